// Any bytes as the answer of a recorder command, decoded by the result
// class the first byte chooses; or as a notification block; or as a
// request that the service decodes with a command's parameter class.
//
// Beyond "no crash, no access outside the payload": the status is one a
// decoder may give, a decoded record keeps its texts terminated and its
// counts inside the record, and whatever decoded re-encodes to bytes that
// decode again to the same encoding.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "protocol/command_catalogue.h"
#include "protocol/notifications.h"

using namespace kdm;
using kdm::fuzz::Check;

namespace {

// Builds a received frame around the input: room for the header offset, the payload and the
// trailer, with the bytes copied behind the header and the payload length set. The copy is skipped
// for an empty payload, so a zero-length answer still gets a frame.
void Receive(CKDMIIBuf& b, const uint8_t* data, size_t size) {
    uint8_t* block = b.FrameArea(kPayloadOffset + size + kFrameTrailerSize);
    if (size > 0)
        std::memcpy(block + kPayloadOffset, data, size);
    b.SetReceivedPayload(static_cast<uint32_t>(size));
}

// Copies out only the payload bytes, so a re-encoding can be fed back into a new buffer and
// compared byte for byte.
std::vector<uint8_t> Payload(const CKDMIIBuf& b) {
    const uint8_t* p = b.Block() + kPayloadOffset;
    return std::vector<uint8_t>(p, p + b.PayloadLength());
}

// True only when a zero byte lies within the first `size` bytes; a 64-byte area with no zero gives
// strnlen 64, which is not below 64, so false.
bool Terminated(const char* area, size_t size) {
    return strnlen(area, size) < size;
}

// The row cache of the fetch answers: ID Int32, NAME String(10), DATA Blob.
struct Rows {
    // The list and the single row are built from the same definitions and keep pointing at them;
    // the list is rebuilt before any result reads into it.
    Rows() {
        BuildFieldDefs({{"T", "ID", 4, 0, 0}, {"T", "NAME", 11, 0, 10}, {"T", "DATA", 13, 0, 0}},
                       defs);
        list = std::make_unique<TKdmDBIRowList>(4, &defs);
        list->Rebuild();
        row.BuildFields(defs);
    }
    // A window must lie inside the list, from a start of at least 0 to an end no larger than
    // Count(); a non-empty window must also hold the current row.
    void CheckWindow() const {
        Check(list->WindowStart() >= 0 && list->WindowStart() <= list->WindowEnd());
        Check(list->WindowEnd() <= list->Count());
        if (list->WindowEnd() > list->WindowStart())
            Check(list->CurrentInWindow());
    }
    // Declared before list and row, so it is built before them and destroyed after them, since
    // both refer to it.
    TDBIFieldDefs defs;
    std::unique_ptr<TKdmDBIRowList> list;
    TKdmDBIRow row;
};

// Records keep their texts terminated and their counts inside.
void CheckRecord(CCMD_Custom_Result& result) {
    if (auto* r = dynamic_cast<CCMD_GetDateTimeInfo_Result*>(&result)) {
        Check(Terminated(r->record.text1, 64) && Terminated(r->record.text2, 64));
    } else if (auto* r = dynamic_cast<CCMD_GetRingInfo_SQL_Result*>(&result)) {
        // The count is checked before the loop, so the loop reads entries only when the decoder
        // kept the count within the array.
        Check(r->record.count <= KDM_RING_INFO_MAX_ENTRIES);
        for (uint32_t i = 0; i < r->record.count; ++i)
            Check(Terminated(r->record.entries[i].name, 33));
    } else if (auto* r = dynamic_cast<CCMD_GetServerInfo_SQL_Result*>(&result)) {
        Check(Terminated(r->record.text1, 64) && Terminated(r->record.text4, 128) &&
              Terminated(r->record.text5, 128));
    } else if (auto* r = dynamic_cast<CCMD_GetDatabaseInfo_SQL_Result*>(&result)) {
        Check(Terminated(r->record.name, 260));
    } else if (auto* r = dynamic_cast<CCMD_KdmEventBase_Result*>(&result)) {
        Check(Terminated(r->answer.text, 128));
        // Computed in 64 bits so a large 32-bit itemCount cannot wrap the product; the items
        // pointer must lead into the result's own buffer whenever there are items.
        Check(uint64_t{r->answer.itemCount} * kEventItemSize <= r->items.size());
        Check(r->answer.itemCount == 0 || r->answer.items == r->items.data());
    } else if (auto* r = dynamic_cast<CCMD_Select_Result*>(&result)) {
        for (const TFieldDescription& f : r->fields)
            Check(f.tableName.size() <= kDescriptionNameMaxLength &&
                  f.fieldName.size() <= kDescriptionNameMaxLength);
    }
}

using ResultMaker = std::function<std::unique_ptr<CCMD_Custom_Result>(Rows&)>;

// For results that read no row cache; the Rows argument is ignored.
template <class R> ResultMaker Plain() {
    return [](Rows&) { return std::make_unique<R>(); };
}

// Points the result at the shared row list. Only LocateBookmark has rowsWhenNotFound, so `if
// constexpr` keeps the other types from needing that member.
template <class R> ResultMaker WithRows(bool forward, bool always = false) {
    return [=](Rows& rows) {
        auto r = std::make_unique<R>();
        r->rows = rows.list.get();
        r->forward = forward;
        if constexpr (std::is_same_v<R, CCMD_LocateBookmark_Result>)
            r->rowsWhenNotFound = always;
        return r;
    };
}

// `rows` targets decode into the row cache, so they get a window check instead of a round trip.
struct ResultTarget {
    ResultMaker make;
    bool rows; // reads into the row cache: no re-encoding
};

// The input's first byte indexes this table, then the notification slot, then kRequests, so
// inserting an entry shifts which inputs reach every later target. Fetch appears twice, once
// forward and once backward.
const ResultTarget kResults[] = {
    {Plain<CCmdResult<>>(), false},
    {Plain<CCMD_GetDateTime_Result>(), false},
    {Plain<CCMD_AggregateFuncCaps_Result>(), false},
    {Plain<CCMD_PingPong_Result>(), false},
    {Plain<CCMD_RecorderAvailable_Result>(), false},
    {Plain<CCMD_Select_Result>(), false},
    {Plain<CCMD_QueryLivePicStructure_Result>(), false},
    {Plain<CCMD_GetDateTimeInfo_Result>(), false},
    {Plain<CCMD_GetRingInfo_SQL_Result>(), false},
    {Plain<CCMD_GetServerInfo_SQL_Result>(), false},
    {Plain<CCMD_GetDatabaseInfo_SQL_Result>(), false},
    {Plain<CCMD_KdmEventBase_Result>(), false},
    {WithRows<CCMD_Fetch_Result>(true), true},
    {WithRows<CCMD_Fetch_Result>(false), true},
    {WithRows<CCMD_LocateWhere_Result>(true), true},
    {WithRows<CCMD_LocateBookmark_Result>(false, true), true},
    {[](Rows& rows) {
         // This result decodes into the single row, not the list.
         auto r = std::make_unique<CCMD_RecorderGrabPicture_Result>();
         r->row = &rows.row;
         return r;
     },
     true},
    {Plain<CCMD_NegotiateInterface_Result>(), false},
};
constexpr size_t kResultCount = sizeof kResults / sizeof kResults[0];

using ParamsMaker = std::function<std::unique_ptr<CCMD_Base_Params>()>;
template <class P> ParamsMaker Request() {
    return [] { return std::make_unique<P>(); };
}

const ParamsMaker kRequests[] = {
    Request<CCMD_Select_Params>(),
    Request<CCMD_Execute_Params>(),
    Request<CCMD_Fetch_Params>(),
    Request<CCMD_LocateWhere_Params>(),
    Request<CCMD_LocateBookmark_Params>(),
    Request<CCMD_CloseCursor_Params>(),
    Request<CCMD_RecorderSetXSwitch_Params>(),
    Request<CCMD_ReleaseLockEvent_Params>(),
    Request<CCMD_GetDateTime_Params>(),
    Request<CCMD_RecorderADSetupMode_Params>(),
    Request<CCMD_GetRingInfo_SQL_Params>(),
    Request<CCMD_SendTelemetryCmd_Params>(),
    Request<CCMD_GetServerInfo_SQL_Params>(),
    Request<CCMD_GetDatabaseInfo_SQL_Params>(),
    Request<CCMD_RecorderStartCamCycle_Params>(),
    Request<CCMD_StartKdmEvent_Params>(),
    Request<CCMD_StopKdmEvent_Params>(),
    Request<CCMD_PeekKdmEvent_Params>(),
    Request<CCMD_EnableNotifications_Params>(),
    Request<CCMD_SetEventNotificationList_Params>(),
    Request<CCMD_RecorderSetRelay_Params>(),
    Request<CCMD_GetDateTimeInfo_Params>(),
    Request<CCMD_AggregateFuncCaps_Params>(),
    Request<CCMD_QueryLivePicStructure_Params>(),
    Request<CCMD_RecorderGrabPicture_Params>(),
    Request<CCMD_PingPong_Params>(),
    Request<CCMD_EnableDummyPackets_Params>(),
    Request<CCMD_RecorderAvailable_Params>(),
};
constexpr size_t kRequestCount = sizeof kRequests / sizeof kRequests[0];

// A fresh Rows per input, so no cached rows carry over from an earlier run.
void DecodeResult(const ResultTarget& target, const uint8_t* data, size_t size) {
    Rows rows;
    CKDMIIBuf in;
    Receive(in, data, size);
    auto result = target.make(rows);
    const int status = result->Read(in);
    // Refused is accepted for answers only; requests do not allow it.
    Check(status == kStatusOk || status == kStatusWrongType || status == kStatusBeyondEnd ||
          status == kStatusDataLost || status == kStatusRefused);
    if (target.rows) {
        rows.CheckWindow();
        return;
    }
    // Only a fully decoded answer is checked and re-encoded; a partial one may hold fields that do
    // not round-trip.
    if (status != kStatusOk)
        return;
    CheckRecord(*result);
    CKDMIIBuf first;
    // The comparison is between two encodings, not against the input, since the input may encode
    // the same values differently.
    Check(result->Write(first) == kStatusOk);
    CKDMIIBuf again;
    const std::vector<uint8_t> encoded = Payload(first);
    Receive(again, encoded.data(), encoded.size());
    // A second result from the same maker reads the first encoding; writing it must give identical
    // bytes.
    auto second = target.make(rows);
    Check(second->Read(again) == kStatusOk);
    CKDMIIBuf out;
    Check(second->Write(out) == kStatusOk);
    Check(Payload(out) == encoded);
}

// The same round trip as for answers, with parameter classes and no row cache.
void DecodeRequest(const ParamsMaker& make, const uint8_t* data, size_t size) {
    CKDMIIBuf in;
    Receive(in, data, size);
    auto params = make();
    const int status = params->Read(in);
    Check(status == kStatusOk || status == kStatusWrongType || status == kStatusBeyondEnd ||
          status == kStatusDataLost);
    if (status != kStatusOk)
        return;
    CKDMIIBuf first;
    Check(params->Write(first) == kStatusOk);
    const std::vector<uint8_t> encoded = Payload(first);
    CKDMIIBuf again;
    Receive(again, encoded.data(), encoded.size());
    auto second = make();
    Check(second->Read(again) == kStatusOk);
    CKDMIIBuf out;
    Check(second->Write(out) == kStatusOk);
    Check(Payload(out) == encoded);
}

// The callback runs for each decoded record; a record starts with its own size as a 32-bit value,
// read with memcpy so no aligned access is assumed.
void DecodeNotifications(const uint8_t* data, size_t size) {
    CKDMIIBuf in;
    Receive(in, data, size);
    DecodeNotificationBlock(in, [](int32_t code, const void* record) {
        uint32_t recordSize = 0;
        if (record != nullptr)
            std::memcpy(&recordSize, record, sizeof recordSize);
        switch (code) {
        case kNotifyNoValues:
            Check(record == nullptr);
            break;
        case kNotifyValues:
            Check(recordSize == sizeof(KdmNotifyRecord1));
            break;
        case kNotifyEvent:
        case kNotifyEventFlagged: {
            const auto* r = static_cast<const TNFServer_EventStartStop*>(record);
            Check(recordSize == sizeof *r && Terminated(r->text, sizeof r->text));
            // The second flag byte is set exactly when the code is the flagged event.
            Check((r->flags[1] != 0) == (code == kNotifyEventFlagged));
            break;
        }
        case kNotifyTimes:
            Check(recordSize == sizeof(KdmNotifyRecord4));
            break;
        case kNotifyCounts:
            Check(recordSize == sizeof(KdmNotifyRecord5));
            break;
        // Any other code means the decoder passed on a code it should not give.
        default:
            Check(false);
        }
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::PrepareOnce();
    // At least the selector byte is needed; inputs over 64 KiB are skipped.
    if (size < 1 || size > (1u << 16))
        return 0;
    // With 18 answers and 28 requests the modulus is 47: byte 65 gives 18, the notification slot,
    // and byte 46 gives request 46 minus 19, the last one.
    const size_t choice = data[0] % (kResultCount + 1 + kRequestCount);
    // The selector is consumed; the rest may be empty, which decodes an empty payload.
    ++data;
    --size;
    if (choice < kResultCount)
        DecodeResult(kResults[choice], data, size);
    else if (choice == kResultCount)
        DecodeNotifications(data, size);
    else
        DecodeRequest(kRequests[choice - kResultCount - 1], data, size);
    return 0;
}
