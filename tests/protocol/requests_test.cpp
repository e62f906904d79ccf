// Requests: the exact bytes each command's parameters write, and the
// service's reading of them back, whole or damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "frame/exceptions.h"
#include "protocol/command_catalogue.h"
#include "protocol/wire.h"
#include "transport/async_channel.h"

namespace kdm {
namespace {

using test::BookmarkBytes;
using test::Bytes;
using test::PayloadOf;
using test::Receive;
using test::Wire;

using ParamsPtr = std::unique_ptr<CCatalogueParams>;

// The caller's event field list of the start and stop cases, in index order.
TKdmEventFieldDesc MakeField(const char* name, int32_t type) {
    // Zero-initialising leaves next null, the value zero and the name all zeros, so copying at
    // most sizeof name minus 1 characters always keeps a terminating zero. size is set to the full
    // struct size because the constructors reject elements whose size is smaller, as the size test
    // at the end shows.
    TKdmEventFieldDesc d{};
    d.size = sizeof d;
    std::strncpy(d.name, name, sizeof d.name - 1);
    d.present = 1;
    d.type = type;
    return d;
}

// Links three elements as param → text → data; data.next stays null from MakeField, which ends the
// list. It is held in a const global so the start and stop cases can point their records' fields
// at kEventList.param for the whole run.
struct EventList {
    EventList() {
        param.value.asInt64 = 77;
        text.value.asString = "Ali";
        data.value.asBlob.length = 3;
        data.value.asBlob.data = "xyz";
        param.next = &text;
        text.next = &data;
    }
    TKdmEventFieldDesc param = MakeField("EVENTPARAM1", 5);
    TKdmEventFieldDesc text = MakeField("EVENTTEXT1", 11);
    TKdmEventFieldDesc data = MakeField("EVENTDATA", 13);
};
const EventList kEventList;

// Each element is announced by Bool(true) and written as name, present flag, type byte and value,
// and Bool(false) closes the list. Here type 5 carries an I64, 11 a string and 13 a data block.
Wire EventListWire() {
    return Wire()
        .Bool(true)
        .Str("EVENTPARAM1")
        .Bool(true)
        .U8(5)
        .I64(77)
        .Bool(true)
        .Str("EVENTTEXT1")
        .Bool(true)
        .U8(11)
        .Str("Ali")
        .Bool(true)
        .Str("EVENTDATA")
        .Bool(true)
        .U8(13)
        .Data({'x', 'y', 'z'})
        .Bool(false);
}

// An event start request without text and with every number 0 but the
// type, up to its field list.
Wire StartHead(int64_t type) {
    // Same order as the full StartKdmEvent case below: value1, eventTypeId, text, value2 through
    // value6, then the four flags. A null text goes out as an empty string.
    return Wire()
        .U32(0)
        .I64(type)
        .Str("")
        .U32(0)
        .I32(0)
        .U32(0)
        .I64(0)
        .I32(0)
        .Bool(false)
        .Bool(false)
        .Bool(false)
        .Bool(false);
}

TFetchHeader Header(uint32_t cursor, int32_t rows, int32_t step, const Bytes& bookmark) {
    // Clearing the whole bookmark first makes every byte past the given block zero. The copy needs
    // bookmark.size() to fit sizeof h.bookmark, which BookmarkBytes(20, …) fills exactly at 24 +
    // 12 * 20 = 264 bytes.
    TFetchHeader h;
    h.cursor = cursor;
    h.rowCount = rows;
    h.step = step;
    std::memset(h.bookmark, 0, sizeof h.bookmark);
    std::memcpy(h.bookmark, bookmark.data(), bookmark.size());
    return h;
}

// One command's expectations. make builds the client's params, and fresh builds the empty ones the
// service reads into. expected holds only the payload bytes that PayloadOf returns, without the
// frame around them.
struct RequestCase {
    const char* name;
    std::function<ParamsPtr()> make;  // filled as a caller would
    std::function<ParamsPtr()> fresh; // empty, for the service to read into
    uint32_t identity;
    const char* commandName;
    int64_t timeoutMs;
    bool abortable;
    Bytes expected;
};
// Lets gtest print a case by its name instead of dumping the function objects and bytes.
void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

// Captures the arguments by value, so every call of the returned function builds a new P. The
// typed literals in the table, such as uint32_t{3}, fix the argument types the lambda stores and
// passes on.
template <class P, class... A> std::function<ParamsPtr()> Make(A... args) {
    return [=] { return ParamsPtr(new P(args...)); };
}

// The expected bytes spell out each command's field order. For instance, FetchFromNoRow shows that
// default Fetch params write cursor, rows and step 0, a bookmark with no keys and position -2, and
// fetch type 0. A command without parameters, such as GetDateTime, writes an empty payload.
const RequestCase kRequestCases[] = {
    {"Select", Make<CCMD_Select_Params>(uint32_t{3}, std::string("SELECT * FROM EVENTS")),
     Make<CCMD_Select_Params>(), 0x00020001, "SELECT", 60000, true,
     Wire().U32(3).Str("SELECT * FROM EVENTS")},
    {"Execute", Make<CCMD_Execute_Params>(uint32_t{7}), Make<CCMD_Execute_Params>(), 0x00020002,
     "EXECUTE", 60000, false, Wire().U32(7)},
    {"Fetch",
     [] {
         // The header goes out as cursor, rows and step, then a byte of 3, then the bookmark as a
         // data block of only its used length. That is 24 + 12 * 2 = 48 bytes here rather than all
         // 264. fetchType follows as one byte.
         auto p = std::make_unique<CCMD_Fetch_Params>();
         p->header = Header(5, 4, -1, BookmarkBytes(2, 17));
         p->fetchType = 2;
         return ParamsPtr(std::move(p));
     },
     Make<CCMD_Fetch_Params>(), 0x00020003, "FETCH", 0, true,
     Wire().U32(5).I32(4).I32(-1).U8(3).Data(BookmarkBytes(2, 17)).U8(2)},
    {"FetchFromNoRow", Make<CCMD_Fetch_Params>(), Make<CCMD_Fetch_Params>(), 0x00020003, "FETCH", 0,
     true, Wire().U32(0).I32(0).I32(0).U8(3).Data(BookmarkBytes(0, -2)).U8(0)},
    {"LocateWhere",
     [] {
         auto p = std::make_unique<CCMD_LocateWhere_Params>();
         p->header = Header(6, 1, 2, BookmarkBytes(0, 40));
         p->locateType = 1;
         // The condition follows the bookmark and the locate type as the last field.
         p->condition = "EVENTID > 5";
         return ParamsPtr(std::move(p));
     },
     Make<CCMD_LocateWhere_Params>(), 0x00020004, "LOCATEWHERE", 0, true,
     Wire().U32(6).I32(1).I32(2).U8(3).Data(BookmarkBytes(0, 40)).U8(1).Str("EVENTID > 5")},
    {"LocateBookmarkWithTwentyKeys",
     [] {
         auto p = std::make_unique<CCMD_LocateBookmark_Params>();
         // Twenty keys fill the bookmark to 264 bytes, the largest block the writer accepts;
         // twenty-one is refused below. locateMode 130 still fits the single byte it is written
         // as.
         p->header = Header(8, 1, -1, BookmarkBytes(20, 0));
         p->locateMode = 130;
         return ParamsPtr(std::move(p));
     },
     Make<CCMD_LocateBookmark_Params>(), 0x00020006, "LOCATEBOOKMARK", 0, true,
     Wire().U32(8).I32(1).I32(-1).U8(3).Data(BookmarkBytes(20, 0)).U8(130)},
    {"CloseCursor", Make<CCMD_CloseCursor_Params>(uint32_t{9}), Make<CCMD_CloseCursor_Params>(),
     0x00020008, "CLOSECURSOR", 4000, false, Wire().U32(9)},
    {"SetXSwitch", Make<CCMD_RecorderSetXSwitch_Params>(int64_t{-5}, int64_t{1} << 40, true),
     Make<CCMD_RecorderSetXSwitch_Params>(), 0x00020009, "Recorder_SetXSwitch", 60000, false,
     Wire().I64(-5).I64(int64_t{1} << 40).Bool(true)},
    {"ReleaseLockEvent", Make<CCMD_ReleaseLockEvent_Params>(int64_t{42}, false),
     Make<CCMD_ReleaseLockEvent_Params>(), 0x0002000A, "RELEASELOCKEVENT", 300000, false,
     Wire().I64(42).Bool(false)},
    {"GetDateTime", Make<CCMD_GetDateTime_Params>(), Make<CCMD_GetDateTime_Params>(), 0x0002000B,
     "GetDateTime", 60000, false, Wire()},
    {"SetADMode",
     Make<CCMD_RecorderADSetupMode_Params>(int64_t{1}, uint32_t{2}, uint8_t{3}, uint8_t{4},
                                           uint8_t{5}, true, int32_t{-6}),
     Make<CCMD_RecorderADSetupMode_Params>(), 0x0002000C, "Recorder_SetADMode", 60000, false,
     Wire().I64(1).U32(2).U8(3).U8(4).U8(5).Bool(true).I32(-6)},
    {"GetRingInfo", Make<CCMD_GetRingInfo_SQL_Params>(), Make<CCMD_GetRingInfo_SQL_Params>(),
     0x0002000D, "GetRingInfo_SQL", 60000, false, Wire()},
    {"SendTelemetry", Make<CCMD_SendTelemetryCmd_Params>(int64_t{7}, Bytes{1, 2, 3}),
     Make<CCMD_SendTelemetryCmd_Params>(), 0x0002000E, "SendTelemetryCmd", 60000, false,
     Wire().I64(7).Data({1, 2, 3})},
    {"GetServerInfo", Make<CCMD_GetServerInfo_SQL_Params>(), Make<CCMD_GetServerInfo_SQL_Params>(),
     0x0002000F, "CMD_GetServerInfo_SQL", 60000, false, Wire()},
    {"GetDatabaseInfo", Make<CCMD_GetDatabaseInfo_SQL_Params>(),
     Make<CCMD_GetDatabaseInfo_SQL_Params>(), 0x00020010, "CMD_GetDatabaseInfo_SQL", 60000, false,
     Wire()},
    {"StartCamCycle", Make<CCMD_RecorderStartCamCycle_Params>(int64_t{10}, int64_t{30}, true),
     Make<CCMD_RecorderStartCamCycle_Params>(), 0x00020011, "RecorderStartCamCycle", 60000, false,
     Wire().I64(10).I64(30).Bool(true)},
    {"StartKdmEvent",
     [] {
         // r lives only inside this lambda, while Write runs later. So the expected bytes hold
         // only if the constructor takes what it needs from the record when it is built.
         TCmdStartKdmEvent r{};
         r.size = sizeof r;
         r.value1 = 1;
         r.eventTypeId = 1000;
         r.text = "Doc";
         r.value2 = 2;
         r.value3 = -3;
         r.value4 = 4;
         r.value5 = 5;
         r.value6 = -6;
         // Flags 0 and 2 appear as the true, false, true, false Booleans just before the field
         // list.
         r.flags[0] = r.flags[2] = 1;
         r.fields = &kEventList.param;
         return ParamsPtr(new CCMD_StartKdmEvent_Params(&r));
     },
     Make<CCMD_StartKdmEvent_Params>(), 0x00020015, "StartKdmEvent", 60000, false,
     Wire()
         .U32(1)
         .I64(1000)
         .Str("Doc")
         .U32(2)
         .I32(-3)
         .U32(4)
         .I64(5)
         .I32(-6)
         .Bool(true)
         .Bool(false)
         .Bool(true)
         .Bool(false)
         .Raw(EventListWire())},
    {"StartKdmEventWithoutTextOrFields",
     [] {
         // Only the size and type are set, so the text pointer and the field list are null. The
         // text goes out as an empty string and the list as a lone Bool(false).
         TCmdStartKdmEvent r{};
         r.size = sizeof r;
         r.eventTypeId = 9;
         return ParamsPtr(new CCMD_StartKdmEvent_Params(&r));
     },
     Make<CCMD_StartKdmEvent_Params>(), 0x00020015, "StartKdmEvent", 60000, false,
     StartHead(9).Bool(false)},
    {"StopKdmEvent",
     [] {
         // The stop record writes value1, value2, eventId, text and value3, then four flags of
         // which only flags[3] is true, then the same field list as the start case.
         TCmdStopKdmEvent r{};
         r.size = sizeof r;
         r.value1 = 11;
         r.value2 = -12;
         r.eventId = 13;
         r.text = "stop";
         r.value3 = 14;
         r.flags[3] = 1;
         r.fields = &kEventList.param;
         return ParamsPtr(new CCMD_StopKdmEvent_Params(&r));
     },
     Make<CCMD_StopKdmEvent_Params>(), 0x00020016, "StopKdmEvent", 60000, false,
     Wire()
         .U32(11)
         .I64(-12)
         .I64(13)
         .Str("stop")
         .U32(14)
         .Bool(false)
         .Bool(false)
         .Bool(false)
         .Bool(true)
         .Raw(EventListWire())},
    {"PeekKdmEvent",
     [] {
         // A peek carries no flags and no field list, only its four values.
         TCmdPeekKdmEvent r{};
         r.size = sizeof r;
         r.value1 = 21;
         r.eventId = 22;
         r.text = "peek";
         r.value2 = 23;
         return ParamsPtr(new CCMD_PeekKdmEvent_Params(&r));
     },
     Make<CCMD_PeekKdmEvent_Params>(), 0x00020017, "PeekKdmEvent", 60000, false,
     Wire().U32(21).I64(22).Str("peek").U32(23)},
    {"EnableNotifications", Make<CCMD_EnableNotifications_Params>(uint32_t{31}),
     Make<CCMD_EnableNotifications_Params>(), 0x00020018, "EnableNotifications", 60000, false,
     Wire().U32(31)},
    {"SetEventNotificationList",
     [] {
         // Static, so both elements and the link from first to second exist whenever the case is
         // made. first's null name is written as an empty string. The two leading true Booleans
         // are the constructor's flag and the marker of the first element, and Bool(false) ends
         // the list after the second.
         static TKdmEventNotificationDesc second{sizeof second, nullptr, 7, 8, -9, "cam"};
         static TKdmEventNotificationDesc first{sizeof first, &second, 60, 0, 0, nullptr};
         return ParamsPtr(new CCMD_SetEventNotificationList_Params(&first, true));
     },
     Make<CCMD_SetEventNotificationList_Params>(), 0x00020019, "SetEventNotificationList", 60000,
     false,
     Wire()
         .Bool(true)
         .Bool(true)
         .U32(60)
         .U32(0)
         .I64(0)
         .Str("")
         .Bool(true)
         .U32(7)
         .U32(8)
         .I64(-9)
         .Str("cam")
         .Bool(false)},
    {"SetRelay", Make<CCMD_RecorderSetRelay_Params>(uint32_t{3}, int64_t{4}, int64_t{-5}),
     Make<CCMD_RecorderSetRelay_Params>(), 0x0002001A, "Recorder_SetRelay", 60000, false,
     Wire().U32(3).I64(4).I64(-5)},
    {"GetDateTimeInfo", Make<CCMD_GetDateTimeInfo_Params>(true),
     Make<CCMD_GetDateTimeInfo_Params>(), 0x0002001B, "GetDateTimeInfo", 60000, false,
     Wire().Bool(true)},
    {"AggregateFuncCaps", Make<CCMD_AggregateFuncCaps_Params>(std::string("MAX")),
     Make<CCMD_AggregateFuncCaps_Params>(), 0x0002001C, "AggregateFuncCaps", 60000, false,
     Wire().Str("MAX")},
    {"QueryLivePicStructure", Make<CCMD_QueryLivePicStructure_Params>(int32_t{0}, int64_t{-1}),
     Make<CCMD_QueryLivePicStructure_Params>(), 0x0002001D, "QueryLivePicStructure", 60000, false,
     Wire().I32(0).I64(-1)},
    {"GrabPicture",
     Make<CCMD_RecorderGrabPicture_Params>(int64_t{1} << 33, uint8_t{2}, uint8_t{3}, uint32_t{4},
                                           uint32_t{5000}),
     Make<CCMD_RecorderGrabPicture_Params>(), 0x0002001E, "RecorderGrabPicture", 65000, true,
     Wire().I64(int64_t{1} << 33).U8(2).U8(3).U32(4).U32(5000)},
    {"PingPong", Make<CCMD_PingPong_Params>(Bytes{9, 8}), Make<CCMD_PingPong_Params>(), 0x0002001F,
     "PingPong", 60000, false, Wire().Data({9, 8})},
    {"EnableDummyPackets", Make<CCMD_EnableDummyPackets_Params>(int32_t{50}, int32_t{1}),
     Make<CCMD_EnableDummyPackets_Params>(), 0x00020020, "EnableDummyPackets", 60000, false,
     Wire().I32(50).I32(1)},
    {"RecorderAvailable", Make<CCMD_RecorderAvailable_Params>(int64_t{12}),
     Make<CCMD_RecorderAvailable_Params>(), 0x00020021, "RecorderAvailable", 60000, false,
     Wire().I64(12)},
};

class RequestTest : public ::testing::TestWithParam<RequestCase> {
protected:
    // The service's reading of `payload`; the status.
    static int ReadBack(const Bytes& payload, CCatalogueParams& into) {
        // Receive lays the payload out as a received frame would be, so Read parses it as it would
        // parse an incoming request; its status is returned unchanged.
        CKDMIIBuf b;
        Receive(b, payload);
        return into.Read(b);
    }
};

// Checks the payload bytes and the command's identity, name, timeout and abort flag. It then
// checks that the catalogue entry found under the identity carries the same name.
TEST_P(RequestTest, WritesExactBytesUnderItsIdentityAndLimits) {
    const RequestCase& c = GetParam();
    ParamsPtr p = c.make();
    CKDMIIBuf b;
    ASSERT_EQ(p->Write(b), kStatusOk);
    EXPECT_EQ(PayloadOf(b), c.expected);
    EXPECT_EQ(p->Identity(), c.identity);
    EXPECT_STREQ(p->Name(), c.commandName);
    EXPECT_EQ(p->TimeoutMs(), c.timeoutMs);
    EXPECT_EQ(p->Abortable(), c.abortable);
    // ASSERT rather than EXPECT, so the test stops before the next line would use a null entry.
    ASSERT_NE(FindCommand(c.identity), nullptr);
    EXPECT_STREQ(FindCommand(c.identity)->name, c.commandName);
}

// A round trip: after the expected bytes are read into fresh params, writing them again must give
// the same bytes. So Read has to fill every field that Write sends.
TEST_P(RequestTest, ServiceReadsWhatTheClientWrote) {
    const RequestCase& c = GetParam();
    ParamsPtr p = c.fresh();
    ASSERT_EQ(ReadBack(c.expected, *p), kStatusOk);
    CKDMIIBuf again;
    ASSERT_EQ(p->Write(again), kStatusOk);
    EXPECT_EQ(PayloadOf(again), c.expected);
}

// Each damaged form is read into a new fresh params object, so an earlier failed read leaves
// nothing behind.
TEST_P(RequestTest, DamagedRequestsGiveTheirStatus) {
    const RequestCase& c = GetParam();
    Bytes longer = c.expected;
    // One byte past a complete request must be reported as lost data rather than ignored.
    longer.push_back(0x81);
    ParamsPtr p = c.fresh();
    EXPECT_EQ(ReadBack(longer, *p), kStatusDataLost);
    // A command with an empty payload has no byte to drop or retype, so only the longer form
    // applies to it.
    if (c.expected.empty())
        return;
    // Dropping the last byte makes the read run past the end, whatever that byte was.
    Bytes shorter(c.expected.begin(), c.expected.end() - 1);
    p = c.fresh();
    EXPECT_EQ(ReadBack(shorter, *p), kStatusBeyondEnd);
    Bytes retyped = c.expected;
    // Replaces the first tag with one that no parameter expects. The low five bits are checked so
    // the byte always changes: a Bool tag 0x81 becomes 0x8F, while a first tag already ending in
    // 0x0F becomes 0x8E.
    retyped[0] = 0x80 | ((retyped[0] & 0x1F) == 0x0F ? 0x0E : 0x0F); // Float/Double fit nothing
    p = c.fresh();
    EXPECT_EQ(ReadBack(retyped, *p), kStatusWrongType);
}

INSTANTIATE_TEST_SUITE_P(Commands, RequestTest, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each catalogue identity must occur once, and FindCommand must return that very entry. 0x00020005
// lies in the gap between LOCATEWHERE and LOCATEBOOKMARK in the table above, and kCmdAsync is no
// catalogue entry, so both give null. NegotiateInterface is found although no request case covers
// it.
TEST(Catalogue, IdentitiesAreUniqueAndFoundOnlyWhenKnown) {
    std::set<uint32_t> seen;
    for (const TCommandInfo& info : kCommandCatalogue) {
        EXPECT_TRUE(seen.insert(info.identity).second) << info.name;
        EXPECT_EQ(FindCommand(info.identity), &info);
    }
    EXPECT_EQ(FindCommand(0x00020005), nullptr);
    EXPECT_EQ(FindCommand(kCmdAsync), nullptr);
    EXPECT_STREQ(FindCommand(kCmdNegotiateInterface)->name, "NegotiateInterface");
}

// ---- requests that cannot be written: nothing may be sent ----------------------

struct UnwritableCase {
    // A request that Write must refuse; make builds it the way a caller could.
    const char* name;
    std::function<ParamsPtr()> make;
};
void PrintTo(const UnwritableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnwritableTest : public ::testing::TestWithParam<UnwritableCase> {};

// Every case must fail in Write with kStatusBeyondEnd.
TEST_P(UnwritableTest, FailsWithStatusThree) {
    ParamsPtr p = GetParam().make();
    CKDMIIBuf b;
    EXPECT_EQ(p->Write(b), kStatusBeyondEnd);
}

// A negative blob length in an otherwise complete field.
TKdmEventFieldDesc gBadBlob = [] {
    TKdmEventFieldDesc d = MakeField("EVENTDATA", 13);
    d.value.asBlob.length = -1;
    return d;
}();
// A length of 4 with the data pointer left null by MakeField.
TKdmEventFieldDesc gBlobWithoutData = [] {
    TKdmEventFieldDesc d = MakeField("EVENTDATA", 13);
    d.value.asBlob.length = 4;
    return d;
}();
// Points next at itself. The address of a global is usable inside its own initializer, so the list
// never ends, and Write must notice the loop in order to fail.
TKdmEventFieldDesc gCycle = [] {
    TKdmEventFieldDesc d = MakeField("EVENTPARAM2", 5);
    d.next = &gCycle;
    return d;
}();

// Leaves every record value zero and the text null, like the start case without text or fields,
// which writes without error. So only the field list decides the outcome.
ParamsPtr StartWith(const TKdmEventFieldDesc* fields) {
    TCmdStartKdmEvent r{};
    r.size = sizeof r;
    r.fields = fields;
    return ParamsPtr(new CCMD_StartKdmEvent_Params(&r));
}

const UnwritableCase kUnwritableCases[] = {
    {"BookmarkOfTwentyOneKeys",
     [] {
         // Builds a full 264-byte bookmark, then rewrites its key count to 21, which would need 24
         // + 12 * 21 = 276 bytes.
         auto p = std::make_unique<CCMD_Fetch_Params>();
         p->header = Header(1, 4, 1, BookmarkBytes(20, 0));
         const uint32_t n = 21;
         std::memcpy(p->header.bookmark, &n, 4);
         return ParamsPtr(std::move(p));
     }},
    {"BookmarkWithHugeKeyCount",
     [] {
         // Only the key count word is set, to 0xFFFFFFFF, so the announced keys could never fit
         // the bookmark. In the last case, the statement of kMaxPayload characters alone needs
         // kMaxPayload + 6 bytes as a string.
         auto p = std::make_unique<CCMD_LocateBookmark_Params>();
         std::memset(p->header.bookmark, 0xFF, 4);
         return ParamsPtr(std::move(p));
     }},
    {"BlobOfNegativeLength", [] { return StartWith(&gBadBlob); }},
    {"BlobWithoutData", [] { return StartWith(&gBlobWithoutData); }},
    {"CyclicFieldList", [] { return StartWith(&gCycle); }},
    {"StatementBeyondTheCeiling",
     [] { return ParamsPtr(new CCMD_Select_Params(uint32_t{1}, std::string(kMaxPayload, 'S'))); }},
};

INSTANTIATE_TEST_SUITE_P(Requests, UnwritableTest, ::testing::ValuesIn(kUnwritableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the service's view of odd requests -------------------------------------------

TEST(FetchHeaderRead, BookmarksThatDoNotMatchTheirKeyCountAreRefused) {
    // Each bookmark is sent inside an otherwise valid fetch request, so only the block's length
    // against its key count decides the status. A block takes 24 bytes plus 12 per key, at most
    // 264 bytes.
    struct Case {
        const char* name;
        Bytes bookmark;
        int status;
    } cases[] = {
        {"empty", BookmarkBytes(0, -2), kStatusOk},
        {"twenty keys", BookmarkBytes(20, 3), kStatusOk},
        {"over 264 bytes", Bytes(265, 0), kStatusBeyondEnd},
        {"shorter than its head", Bytes(20, 0), kStatusBeyondEnd},
        {"one key announced, none sent",
         [] {
             // Keeps the 24-byte head of a zero-key block but announces one key, so 12 more bytes
             // are owed.
             Bytes b = BookmarkBytes(0, 0);
             b[0] = 1;
             return b;
         }(),
         kStatusBeyondEnd},
        {"two keys sent, one announced",
         [] {
             // Sends 24 + 12 * 2 = 48 bytes while a count of 1 allows only 36. So an oversized
             // block is refused too, not only a short one.
             Bytes b = BookmarkBytes(2, 0);
             b[0] = 1;
             return b;
         }(),
         kStatusBeyondEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKDMIIBuf b;
        Receive(b, Wire().U32(1).I32(1).I32(1).U8(3).Data(c.bookmark).U8(2));
        CCMD_Fetch_Params p;
        EXPECT_EQ(p.Read(b), c.status);
        // On success the stored bookmark holds the sent block followed by zeros up to 264 bytes,
        // so Read clears whatever the params held beyond the block.
        if (c.status == kStatusOk) {
            EXPECT_EQ(Bytes(p.header.bookmark, p.header.bookmark + c.bookmark.size()), c.bookmark);
            EXPECT_EQ(Bytes(p.header.bookmark + c.bookmark.size(), p.header.bookmark + 264),
                      Bytes(264 - c.bookmark.size(), 0));
        }
    }
}

// The service's decoding of an event request's field list.
struct EventReadCase {
    // A payload, the params to read it into, and a check run on those params after a successful
    // Read.
    const char* name;
    std::function<ParamsPtr()> fresh;
    Bytes wire;
    std::function<void(CCatalogueParams&)> check;
};
void PrintTo(const EventReadCase& c, std::ostream* os) {
    *os << c.name;
}

const EventReadCase kEventReadCases[] = {
    {"ByNameAndTypeWithTheFirstUnknownKept", Make<CCMD_StartKdmEvent_Params>(),
     StartHead(5)
         .Bool(true)
         .Str("eventtext1")
         .Bool(true)
         .U8(11)
         .Str(std::string(40, 'T'))
         .Bool(true)
         .Str("EventDouble2")
         .Bool(true)
         .U8(10)
         .I64(0x4000000000000000)
         .Bool(true)
         .Str("EVENTPARAM3")
         .Bool(false)
         .U8(5)
         .I64(99)
         .Bool(true)
         .Str("EVENTTIME1")
         .Bool(true)
         .U8(5)
         .I64(1) // wrong type
         .Bool(true)
         .Str("COLOUR")
         .Bool(true)
         .U8(13)
         .Data({1, 2}) // second unknown
         .Bool(true)
         .Str("EVENTDATA")
         .Bool(true)
         .U8(13)
         .Data({4, 5, 6})
         .Bool(false),
     [](CCatalogueParams& read) {
         // The mask has one bit per recognised field, including the NULL one at index 3. The
         // wrongly typed EVENTTIME1 and the unknown COLOUR set no bit. The lower- and mixed-case
         // names still land on known indices.
         auto& p = static_cast<CCMD_StartKdmEvent_Params&>(read);
         const TKdmEventFields& f = p.fields;
         EXPECT_EQ(int64_t{p.record.eventTypeId}, 5);
         EXPECT_EQ(f.mask, (1u << 9) | (1u << 6) | (1u << 3) | (1u << 11));
         EXPECT_EQ(f.values[9].text, std::string(32, 'T')) << "texts are cut to 32 characters";
         EXPECT_TRUE(f.values[9].present);
         // The eight bytes sent under type 10 read back through AsDouble as 2.0.
         EXPECT_EQ(f.values[6].AsDouble(), 2.0);
         EXPECT_FALSE(f.values[3].present) << "a clear present flag stores NULL";
         EXPECT_EQ(f.values[3].AsInt64(), 0);
         EXPECT_EQ(f.values[11].data, (Bytes{4, 5, 6}));
         EXPECT_FALSE(f.Has(7));
         // Only the first unrecognised name is kept. EVENTTIME1, whose type does not match, comes
         // before COLOUR, so COLOUR is dropped.
         EXPECT_TRUE(f.hasUnknownField);
         EXPECT_EQ(f.unknownField, "EVENTTIME1");
     }},
    {"UnknownNamesAreCutTo32Characters", Make<CCMD_StopKdmEvent_Params>(),
     Wire()
         .U32(0)
         .I64(1)
         .I64(2)
         .Str("")
         .U32(0)
         .Bool(false)
         .Bool(false)
         .Bool(false)
         .Bool(false)
         .Bool(true)
         .Str(std::string(50, 'N'))
         .Bool(true)
         .U8(11)
         .Str("x")
         .Bool(false),
     [](CCatalogueParams& read) {
         // A 50-character unknown name sets no known field, and the kept name is its first 32
         // characters.
         const TKdmEventFields& f = static_cast<CCMD_StopKdmEvent_Params&>(read).fields;
         EXPECT_EQ(f.mask, 0u);
         EXPECT_EQ(f.unknownField, std::string(32, 'N'));
     }},
};

class EventRequestRead : public ::testing::TestWithParam<EventReadCase> {};

// Read must accept the whole payload before the case's check inspects the fields.
TEST_P(EventRequestRead, FieldListDecodes) {
    const EventReadCase& c = GetParam();
    CKDMIIBuf b;
    Receive(b, c.wire);
    ParamsPtr p = c.fresh();
    ASSERT_EQ(p->Read(b), kStatusOk);
    c.check(*p);
}

INSTANTIATE_TEST_SUITE_P(Events, EventRequestRead, ::testing::ValuesIn(kEventReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- size checks of the caller's request records ------------------------------------

TEST(EventRequestSizes, TooSmallRecordsAndElementsRaiseTheSizeError) {
    // Each case's make must throw from a params constructor; the loop checks the start of the
    // message and the error number.
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* text;
    };
    // One byte below the element size; used only as a second element.
    static TKdmEventFieldDesc small = [] {
        TKdmEventFieldDesc d = MakeField("EVENTPARAM1", 5);
        d.size = sizeof d - 1;
        return d;
    }();
    // A valid first element linked to the small one, so the constructor has to check every element
    // of the list, not just the head.
    static TKdmEventFieldDesc firstOk = [] {
        TKdmEventFieldDesc d = MakeField("EVENTPARAM1", 5);
        d.next = &small;
        return d;
    }();
    // A notification element one byte short.
    static TKdmEventNotificationDesc smallNote{
        sizeof(TKdmEventNotificationDesc) - 1, nullptr, 0, 0, 0, nullptr};
    const std::string fieldSize = std::to_string(sizeof(TKdmEventFieldDesc));
    const Case cases[] = {
        {"start record",
         [] {
             // A start record one byte smaller than its type.
             TCmdStartKdmEvent r{};
             r.size = sizeof r - 1;
             CCMD_StartKdmEvent_Params p(&r);
         },
         "StartKdmEvent: Size of TCmdStartKdmEvent argument too small! Expected: "},
        {"null stop record", [] { CCMD_StopKdmEvent_Params p(nullptr); },
         "StopKdmEvent: Size of TCmdStopKdmEvent argument too small! Expected: "},
        {"peek record",
         [] {
             TCmdPeekKdmEvent r{};
             r.size = 24 - 1;
             CCMD_PeekKdmEvent_Params p(&r);
         },
         "PeekKdmEvent: Size of TCmdPeekKdmEvent argument too small! Expected: "},
        {"second field element of a stop",
         [] {
             // The stop record itself is complete; only its second field element is short.
             TCmdStopKdmEvent r{};
             r.size = sizeof r;
             r.fields = &firstOk;
             CCMD_StopKdmEvent_Params p(&r);
         },
         "StopKdmEvent: Size of TKdmEventFieldDesc argument too small! Expected: "},
        {"notification element", [] { CCMD_SetEventNotificationList_Params p(&smallNote, false); },
         "SetEventNotificationList: Size of TKdmEventNotificationDesc argument too small! "
         "Expected: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.make();
            ADD_FAILURE() << "no exception";
        } catch (const EException& e) {
            // rfind from position 0 matches only at the start, so this checks that the message
            // begins with the text. The expected size that follows is not compared.
            EXPECT_EQ(std::string(e.Message()).rfind(c.text, 0), 0u) << e.Message();
            EXPECT_EQ(e.Number1(), 1000);
        }
    }
}

} // namespace
} // namespace kdm
