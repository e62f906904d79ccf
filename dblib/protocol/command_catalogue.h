// The recorder commands: one table of identities, names and time limits,
// and for each command its parameter class (the request's values) and its
// result class (the answer's values). The client writes parameters and
// reads results; the service reads parameters and writes results with the
// same classes, so both sides agree on the wire order by construction.
//
// Every value list is named once, in wire order, in a Transfer function
// that runs in both directions (CCmdStream). Commands whose values are
// plain scalars, texts or byte strings need no class of their own: their
// classes are CCmdParams / CCmdResult over the value types, and their
// values sit in `values` in wire order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "frame/datetime.h"
#include "frame/fields.h"
#include "frame/rows.h"
#include "kdmdbi.h"
#include "platform/sync.h"
#include "protocol/cmd_stream.h"
#include "protocol/kdm_event.h"
#include "transport/commands.h"

namespace kdm {

// Command identities; the request envelope carries them after its
// qualifier. kCmdNegotiateInterface (0x00020000) lives with the transport.
inline constexpr uint32_t kCmdSelect = 0x00020001;
inline constexpr uint32_t kCmdExecute = 0x00020002;
inline constexpr uint32_t kCmdFetch = 0x00020003;
inline constexpr uint32_t kCmdLocateWhere = 0x00020004;
inline constexpr uint32_t kCmdLocateBookmark = 0x00020006;
inline constexpr uint32_t kCmdCloseCursor = 0x00020008;
inline constexpr uint32_t kCmdRecorderSetXSwitch = 0x00020009;
inline constexpr uint32_t kCmdReleaseLockEvent = 0x0002000A;
inline constexpr uint32_t kCmdGetDateTime = 0x0002000B;
inline constexpr uint32_t kCmdRecorderSetADMode = 0x0002000C;
inline constexpr uint32_t kCmdGetRingInfo = 0x0002000D;
inline constexpr uint32_t kCmdSendTelemetryCmd = 0x0002000E;
inline constexpr uint32_t kCmdGetServerInfo = 0x0002000F;
inline constexpr uint32_t kCmdGetDatabaseInfo = 0x00020010;
inline constexpr uint32_t kCmdRecorderStartCamCycle = 0x00020011;
inline constexpr uint32_t kCmdStartKdmEvent = 0x00020015;
inline constexpr uint32_t kCmdStopKdmEvent = 0x00020016;
inline constexpr uint32_t kCmdPeekKdmEvent = 0x00020017;
inline constexpr uint32_t kCmdEnableNotifications = 0x00020018;
inline constexpr uint32_t kCmdSetEventNotificationList = 0x00020019;
inline constexpr uint32_t kCmdRecorderSetRelay = 0x0002001A;
inline constexpr uint32_t kCmdGetDateTimeInfo = 0x0002001B;
inline constexpr uint32_t kCmdAggregateFuncCaps = 0x0002001C;
inline constexpr uint32_t kCmdQueryLivePicStructure = 0x0002001D;
inline constexpr uint32_t kCmdRecorderGrabPicture = 0x0002001E;
inline constexpr uint32_t kCmdPingPong = 0x0002001F;
inline constexpr uint32_t kCmdEnableDummyPackets = 0x00020020;
inline constexpr uint32_t kCmdRecorderAvailable = 0x00020021;

struct TCommandInfo {
    uint32_t identity;
    const char* name;  // the name in error texts
    int64_t timeoutMs; // how long the caller waits; 0: until the answer comes
    bool abortable;    // the wait also ends on the dataset's or grabber's abort event
};

inline constexpr int64_t kCommandTimeoutMs = 60000;
// RecorderGrabPicture waits this much longer than the grab's own wait.
inline constexpr int64_t kGrabTimeoutExtraMs = 60000;

inline constexpr TCommandInfo kCommandCatalogue[] = {
    {kCmdNegotiateInterface, "NegotiateInterface", kNegotiateTimeoutMs, false},
    {kCmdSelect, "SELECT", kCommandTimeoutMs, true},
    {kCmdExecute, "EXECUTE", kCommandTimeoutMs, false},
    {kCmdFetch, "FETCH", 0, true},
    {kCmdLocateWhere, "LOCATEWHERE", 0, true},
    {kCmdLocateBookmark, "LOCATEBOOKMARK", 0, true},
    {kCmdCloseCursor, "CLOSECURSOR", 4000, false},
    {kCmdRecorderSetXSwitch, "Recorder_SetXSwitch", kCommandTimeoutMs, false},
    {kCmdReleaseLockEvent, "RELEASELOCKEVENT", 300000, false},
    {kCmdGetDateTime, "GetDateTime", kCommandTimeoutMs, false},
    {kCmdRecorderSetADMode, "Recorder_SetADMode", kCommandTimeoutMs, false},
    {kCmdGetRingInfo, "GetRingInfo_SQL", kCommandTimeoutMs, false},
    {kCmdSendTelemetryCmd, "SendTelemetryCmd", kCommandTimeoutMs, false},
    {kCmdGetServerInfo, "CMD_GetServerInfo_SQL", kCommandTimeoutMs, false},
    {kCmdGetDatabaseInfo, "CMD_GetDatabaseInfo_SQL", kCommandTimeoutMs, false},
    {kCmdRecorderStartCamCycle, "RecorderStartCamCycle", kCommandTimeoutMs, false},
    {kCmdStartKdmEvent, "StartKdmEvent", kCommandTimeoutMs, false},
    {kCmdStopKdmEvent, "StopKdmEvent", kCommandTimeoutMs, false},
    {kCmdPeekKdmEvent, "PeekKdmEvent", kCommandTimeoutMs, false},
    {kCmdEnableNotifications, "EnableNotifications", kCommandTimeoutMs, false},
    {kCmdSetEventNotificationList, "SetEventNotificationList", kCommandTimeoutMs, false},
    {kCmdRecorderSetRelay, "Recorder_SetRelay", kCommandTimeoutMs, false},
    {kCmdGetDateTimeInfo, "GetDateTimeInfo", kCommandTimeoutMs, false},
    {kCmdAggregateFuncCaps, "AggregateFuncCaps", kCommandTimeoutMs, false},
    {kCmdQueryLivePicStructure, "QueryLivePicStructure", kCommandTimeoutMs, false},
    {kCmdRecorderGrabPicture, "RecorderGrabPicture", kGrabTimeoutExtraMs, true},
    {kCmdPingPong, "PingPong", kCommandTimeoutMs, false},
    {kCmdEnableDummyPackets, "EnableDummyPackets", kCommandTimeoutMs, false},
    {kCmdRecorderAvailable, "RecorderAvailable", kCommandTimeoutMs, false},
};

// Index of a command in the table. Through kCatalogueEntry an identity
// that is not there does not compile.
constexpr size_t CatalogueIndex(uint32_t identity) {
    for (size_t i = 0; i < std::size(kCommandCatalogue); ++i)
        if (kCommandCatalogue[i].identity == identity)
            return i;
    throw "not a recorder command";
}
template <uint32_t Id>
inline constexpr const TCommandInfo& kCatalogueEntry = kCommandCatalogue[CatalogueIndex(Id)];

// The entry of a command received from outside, or null.
const TCommandInfo* FindCommand(uint32_t identity);

// ---- bases ----------------------------------------------------------------

class CCatalogueParams : public CCMD_Base_Params {
public:
    explicit CCatalogueParams(const TCommandInfo& info)
        : CCMD_Base_Params(info.identity, info.name), m_info(info) {}

    // The service reads a request's values; bytes left after them are
    // status 6.
    int Read(CKDMIIBuf& buffer) override;
    // The request's values; status 3 when they cannot be written (the
    // buffer ceiling, a value that cannot travel). Nothing must be sent
    // then.
    int Write(CKDMIIBuf& buffer) override;

    const TCommandInfo& Info() const { return m_info; }
    virtual int64_t TimeoutMs() const { return m_info.timeoutMs; }
    bool Abortable() const { return m_info.abortable; }

protected:
    virtual void Transfer(CCmdStream& stream) = 0;

private:
    const TCommandInfo& m_info;
};

// The answer after the status word (a refusal is read by CCMD_Async_Result).
class CCatalogueResult : public CCMD_Async_Result {
protected:
    // Bytes after the values are status 6 unless the answer's tail belongs
    // to somebody else (rows beyond the cache).
    int ReadValues(CKDMIIBuf& buffer) override;
    int WriteValues(CKDMIIBuf& buffer) override;
    virtual void Transfer(CCmdStream& stream) = 0;
    virtual bool ExactLength() const { return true; }
};

// A command whose request is the values T..., in this order.
template <uint32_t Id, class... T> class CCmdParams : public CCatalogueParams {
public:
    using Values = std::tuple<T...>;

    CCmdParams() : CCatalogueParams(kCatalogueEntry<Id>) {}
    template <class... U>
    requires(sizeof...(T) > 0 && sizeof...(U) == sizeof...(T)) explicit CCmdParams(U&&... v)
        : CCatalogueParams(kCatalogueEntry<Id>), values(std::forward<U>(v)...) {}

    template <size_t I> auto& Get() { return std::get<I>(values); }
    template <size_t I> const auto& Get() const { return std::get<I>(values); }

    Values values{};

protected:
    void Transfer(CCmdStream& stream) override {
        std::apply([&stream](auto&... v) { (stream.Value(v), ...); }, values);
    }
};

// An answer of the values T..., in this order.
template <class... T> class CCmdResult : public CCatalogueResult {
public:
    using Values = std::tuple<T...>;

    CCmdResult() = default;
    template <class... U>
    requires(sizeof...(T) > 0 && sizeof...(U) == sizeof...(T)) explicit CCmdResult(U&&... v)
        : values(std::forward<U>(v)...) {}

    template <size_t I> auto& Get() { return std::get<I>(values); }
    template <size_t I> const auto& Get() const { return std::get<I>(values); }

    Values values{};

protected:
    void Transfer(CCmdStream& stream) override {
        std::apply([&stream](auto&... v) { (stream.Value(v), ...); }, values);
    }
};

// ---- field descriptions (SELECT and QueryLivePicStructure) --------------------

// Texts of a description are read into room for 47 characters.
inline constexpr uint32_t kDescriptionNameMaxLength = 47;

struct TFieldDescription {
    std::string tableName;
    std::string fieldName;
    uint8_t type = 0;
    uint8_t attribute = 0;
    uint8_t declaredSize = 0; // longest String

    bool operator==(const TFieldDescription&) const = default;
};

// Int32 count, then per field String table, String field, UInt8 type,
// UInt8 attribute, UInt8 declared size. A negative count, or one that the
// rest of the answer cannot hold, is status 3.
void TransferFieldDescriptions(CCmdStream& stream, std::vector<TFieldDescription>& fields);

// Replaces `defs` by one definition per description, indexes 0, 1, ...
// A type without a value buffer raises "Internal error: Invalid field
// type."; the definitions made before it stay.
void BuildFieldDefs(const std::vector<TFieldDescription>& fields, TDBIFieldDefs& defs);

// ---- rows on the wire ---------------------------------------------------------

// Bookmark block: u32 n (key items, at most 20) | 12 bytes | i64 position |
// n key items of 12 bytes. Only the first 24 + 12 n bytes travel.
inline constexpr uint32_t kBookmarkHeadSize = 24;
inline constexpr uint32_t kBookmarkItemSize = 12;
inline constexpr uint32_t kBookmarkMaxItems = 20;

// Bytes of the block's used part; n beyond 20 is status 3 (not sent).
// Reading requires 24 + 12 n bytes, at most 264, and zeroes the rest of
// the block.
void TransferBookmark(CCmdStream& stream, uint8_t* bookmark);

// A row as the fetch answers carry it: the bookmark, then, when its
// position is not negative, one value per field with the flags writers.
// A field of a type without a wire type is status 1.
void WriteFieldValue(CKDMIIBuf& buffer, const TKdmDBIField& field, int* status);
void WriteRow(CKDMIIBuf& buffer, const TKdmDBIRow& row, int* status);

// ---- the commands -------------------------------------------------------------

using CCMD_Select_Params = CCmdParams<kCmdSelect, uint32_t, std::string>; // open mode, statement
class CCMD_Select_Result : public CCatalogueResult {
public:
    uint32_t cursor = 0;
    std::vector<TFieldDescription> fields;

protected:
    void Transfer(CCmdStream& stream) override;
};

using CCMD_Execute_Params = CCmdParams<kCmdExecute, uint32_t>; // cursor
using CCMD_Execute_Result = CCmdResult<>;
using CCMD_CloseCursor_Params = CCmdParams<kCmdCloseCursor, uint32_t>; // cursor
using CCMD_CloseCursor_Result = CCmdResult<>;

// The common head of FETCH, LOCATEWHERE and LOCATEBOOKMARK.
struct TFetchHeader {
    TFetchHeader() { SetEmptyBookmark(bookmark); }
    uint32_t cursor = 0;
    int32_t rowCount = 0;
    int32_t step = 0;
    uint8_t format = 3; // always 3
    uint8_t bookmark[kBookmarkSize];
};

class CCMD_Base_Fetch_Params : public CCatalogueParams {
public:
    using CCatalogueParams::CCatalogueParams;
    TFetchHeader header;

protected:
    void Transfer(CCmdStream& stream) override;
};

class CCMD_Fetch_Params : public CCMD_Base_Fetch_Params {
public:
    CCMD_Fetch_Params() : CCMD_Base_Fetch_Params(kCatalogueEntry<kCmdFetch>) {}
    uint8_t fetchType = 0;

protected:
    void Transfer(CCmdStream& stream) override;
};

class CCMD_LocateWhere_Params : public CCMD_Base_Fetch_Params {
public:
    CCMD_LocateWhere_Params() : CCMD_Base_Fetch_Params(kCatalogueEntry<kCmdLocateWhere>) {}
    uint8_t locateType = 0;
    std::string condition;

protected:
    void Transfer(CCmdStream& stream) override;
};

class CCMD_LocateBookmark_Params : public CCMD_Base_Fetch_Params {
public:
    CCMD_LocateBookmark_Params() : CCMD_Base_Fetch_Params(kCatalogueEntry<kCmdLocateBookmark>) {}
    uint8_t locateMode = 0;

protected:
    void Transfer(CCmdStream& stream) override;
};

// The row list of a fetch answer: per row Bool true and the row; Bool
// false ends it. Reading fills `rows` as TKdmDBIRowList::Fill does (at most
// its slot count, the tail of a longer list is not read); without a row
// list nothing is read. Writing sends `outRows` in order.
class CCMD_Base_Fetch_Result : public CCatalogueResult {
public:
    TKdmDBIRowList* rows = nullptr;
    bool forward = true;
    std::vector<const TKdmDBIRow*> outRows;

protected:
    bool ExactLength() const override { return false; }
    void TransferRows(CCmdStream& stream);
};

class CCMD_Fetch_Result : public CCMD_Base_Fetch_Result {
protected:
    void Transfer(CCmdStream& stream) override { TransferRows(stream); }
};

// Bool found, then the rows when found.
class CCMD_LocateWhere_Result : public CCMD_Base_Fetch_Result {
public:
    bool found = false;

protected:
    void Transfer(CCmdStream& stream) override;
};

// Bool found, then the rows when found or when the caller's locate mode
// always reads them (modes 3 and 4).
class CCMD_LocateBookmark_Result : public CCMD_Base_Fetch_Result {
public:
    bool found = false;
    bool rowsWhenNotFound = false;

protected:
    void Transfer(CCmdStream& stream) override;
};

// Values: first, second, third argument.
using CCMD_RecorderSetXSwitch_Params = CCmdParams<kCmdRecorderSetXSwitch, int64_t, int64_t, bool>;
using CCMD_RecorderSetXSwitch_Result = CCmdResult<>;
// Values: the argument, then a Bool that is always false.
using CCMD_ReleaseLockEvent_Params = CCmdParams<kCmdReleaseLockEvent, int64_t, bool>;
using CCMD_ReleaseLockEvent_Result = CCmdResult<>;
using CCMD_GetDateTime_Params = CCmdParams<kCmdGetDateTime>;
using CCMD_GetDateTime_Result = CCmdResult<TNativeDateTime, TNativeDateTime>;
using CCMD_RecorderADSetupMode_Params =
    CCmdParams<kCmdRecorderSetADMode, int64_t, uint32_t, uint8_t, uint8_t, uint8_t, bool, int32_t>;
using CCMD_RecorderADSetupMode_Result = CCmdResult<>;
// Values: argument, telemetry data.
using CCMD_SendTelemetryCmd_Params =
    CCmdParams<kCmdSendTelemetryCmd, int64_t, std::vector<uint8_t>>;
using CCMD_SendTelemetryCmd_Result = CCmdResult<>;
// Values: first argument, third argument, second argument (the wire order).
using CCMD_RecorderStartCamCycle_Params =
    CCmdParams<kCmdRecorderStartCamCycle, int64_t, int64_t, bool>;
using CCMD_RecorderStartCamCycle_Result = CCmdResult<>;
using CCMD_EnableNotifications_Params = CCmdParams<kCmdEnableNotifications, uint32_t>; // mask
using CCMD_EnableNotifications_Result = CCmdResult<>;
using CCMD_RecorderSetRelay_Params = CCmdParams<kCmdRecorderSetRelay, uint32_t, int64_t, int64_t>;
using CCMD_RecorderSetRelay_Result = CCmdResult<>;
using CCMD_GetDateTimeInfo_Params = CCmdParams<kCmdGetDateTimeInfo, bool>;
// Value: function name, empty when none is given. Answer: capabilities.
using CCMD_AggregateFuncCaps_Params = CCmdParams<kCmdAggregateFuncCaps, std::string>;
using CCMD_AggregateFuncCaps_Result = CCmdResult<uint32_t>;
// The picture grabber sends 0 and -1.
using CCMD_QueryLivePicStructure_Params = CCmdParams<kCmdQueryLivePicStructure, int32_t, int64_t>;
using CCMD_PingPong_Params = CCmdParams<kCmdPingPong, std::vector<uint8_t>>;
using CCMD_PingPong_Result = CCmdResult<std::vector<uint8_t>>;
// Values: interval in seconds, packet count.
using CCMD_EnableDummyPackets_Params = CCmdParams<kCmdEnableDummyPackets, int32_t, int32_t>;
using CCMD_EnableDummyPackets_Result = CCmdResult<>;
using CCMD_RecorderAvailable_Params = CCmdParams<kCmdRecorderAvailable, int64_t>;
using CCMD_RecorderAvailable_Result = CCmdResult<bool>;
using CCMD_GetRingInfo_SQL_Params = CCmdParams<kCmdGetRingInfo>;
using CCMD_GetServerInfo_SQL_Params = CCmdParams<kCmdGetServerInfo>;
using CCMD_GetDatabaseInfo_SQL_Params = CCmdParams<kCmdGetDatabaseInfo>;

// Values V (Int64), A (UInt8), B (UInt8), C (UInt32), W (UInt32); the
// answer is awaited W + 60000 milliseconds.
class CCMD_RecorderGrabPicture_Params
    : public CCmdParams<kCmdRecorderGrabPicture, int64_t, uint8_t, uint8_t, uint32_t, uint32_t> {
public:
    using CCmdParams::CCmdParams;
    int64_t TimeoutMs() const override { return Get<4>() + kGrabTimeoutExtraMs; }
};

// One row into `row` (the grabber's); writing sends `outRow`.
class CCMD_RecorderGrabPicture_Result : public CCatalogueResult {
public:
    TKdmDBIRow* row = nullptr;
    const TKdmDBIRow* outRow = nullptr;

protected:
    void Transfer(CCmdStream& stream) override;
};

// Int32 count and the field descriptions of the live-picture record.
class CCMD_QueryLivePicStructure_Result : public CCatalogueResult {
public:
    std::vector<TFieldDescription> fields;

protected:
    void Transfer(CCmdStream& stream) override { TransferFieldDescriptions(stream, fields); }
};

// An answer that is one record. `record` starts zeroed with its size word
// set to its sizeof; the caller's record gets it through CopyRecordOut.
template <class Record> class CCmdRecordResult : public CCatalogueResult {
public:
    CCmdRecordResult() { Clear(); }
    Record record;

protected:
    void Clear() {
        record = Record{};
        record.size = sizeof(Record);
    }
    void Transfer(CCmdStream& stream) override {
        if (stream.Reading())
            Clear();
        TransferRecord(stream, record);
    }
};

// The record values in wire order. Texts are cut to their room, byte
// strings must have their exact length, a ring buffer count above 64 is
// status 3.
void TransferRecord(CCmdStream& stream, TKdmGetDateTimeInfo& record);
void TransferRecord(CCmdStream& stream, TKdmRingbufferInfoStruct& record);
void TransferRecord(CCmdStream& stream, TKdmServerInfoStruct& record);
void TransferRecord(CCmdStream& stream, TKdmDatabaseInfoStruct& record);

using CCMD_GetDateTimeInfo_Result = CCmdRecordResult<TKdmGetDateTimeInfo>;
using CCMD_GetRingInfo_SQL_Result = CCmdRecordResult<TKdmRingbufferInfoStruct>;
using CCMD_GetServerInfo_SQL_Result = CCmdRecordResult<TKdmServerInfoStruct>;
using CCMD_GetDatabaseInfo_SQL_Result = CCmdRecordResult<TKdmDatabaseInfoStruct>;

// ---- events ---------------------------------------------------------------------

// The request record's values (its text and field pointers are not used:
// the text travels in `text`, the fields from `fieldList` when it is set,
// else from `fields`, which is also what the service decodes).
class CCMD_KdmEventBase_Params : public CCatalogueParams {
public:
    using CCatalogueParams::CCatalogueParams;
    std::string text;
    TKdmEventFields fields;
    const TKdmEventFieldDesc* fieldList = nullptr;

protected:
    void TransferFields(CCmdStream& stream);
};

// Wire: UInt32, Int64, String, UInt32, Int32, UInt32, Int64, Int32, four
// Bool, field list.
class CCMD_StartKdmEvent_Params : public CCMD_KdmEventBase_Params {
public:
    CCMD_StartKdmEvent_Params();
    // Takes the caller's request after its size checks (the record's and
    // every field element's), which raise the size error.
    explicit CCMD_StartKdmEvent_Params(const TCmdStartKdmEvent* request);
    TCmdStartKdmEvent record;

protected:
    void Transfer(CCmdStream& stream) override;
};

// Wire: UInt32, Int64, Int64, String, UInt32, four Bool, field list.
class CCMD_StopKdmEvent_Params : public CCMD_KdmEventBase_Params {
public:
    CCMD_StopKdmEvent_Params();
    explicit CCMD_StopKdmEvent_Params(const TCmdStopKdmEvent* request);
    TCmdStopKdmEvent record;

protected:
    void Transfer(CCmdStream& stream) override;
};

// Wire: UInt32, Int64, String, UInt32.
class CCMD_PeekKdmEvent_Params : public CCMD_KdmEventBase_Params {
public:
    CCMD_PeekKdmEvent_Params();
    explicit CCMD_PeekKdmEvent_Params(const TCmdPeekKdmEvent* request);
    TCmdPeekKdmEvent record;

protected:
    void Transfer(CCmdStream& stream) override;
};

// UInt32 result, then the answer record. After a read, answer.items points
// into `items`: keep the result object while the caller may read them.
class CCMD_KdmEventBase_Result : public CCatalogueResult {
public:
    CCMD_KdmEventBase_Result();
    uint32_t result = 0;
    TNFServer_EventStartStop answer;
    std::vector<uint8_t> items;

protected:
    void Transfer(CCmdStream& stream) override;
};

// Bool flag, then the notification list (from `list` when it is set, else
// from `entries`, which is also what the service decodes).
class CCMD_SetEventNotificationList_Params : public CCatalogueParams {
public:
    CCMD_SetEventNotificationList_Params()
        : CCatalogueParams(kCatalogueEntry<kCmdSetEventNotificationList>) {}
    // Checks every element's size first (the size error).
    CCMD_SetEventNotificationList_Params(const TKdmEventNotificationDesc* first, bool flag);
    bool flag = false;
    std::vector<TEventNotificationEntry> entries;
    const TKdmEventNotificationDesc* list = nullptr;

protected:
    void Transfer(CCmdStream& stream) override;
};
using CCMD_SetEventNotificationList_Result = CCmdResult<>;

} // namespace kdm
