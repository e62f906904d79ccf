// Answers: each result class decodes its sample answer, and the same answer
// cut short, lengthened or retyped gives its transfer status, never a
// crash. Then the faults that belong to one answer kind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "frame/exceptions.h"
#include "protocol/command_catalogue.h"
#include "protocol/wire.h"

namespace kdm {
namespace {

using test::BookmarkBytes;
using test::Bytes;
using test::PayloadOf;
using test::Receive;
using test::Wire;

// A result with what it reads rows into.
struct Decoded {
    // result keeps raw pointers into rows or row, so the storage it reads into lives here beside
    // it.
    std::unique_ptr<CCMD_Custom_Result> result;
    TDBIFieldDefs defs;
    std::unique_ptr<TKdmDBIRowList> rows;
    std::unique_ptr<TKdmDBIRow> row;

    // A reference dynamic_cast throws std::bad_cast when the result is of another class.
    template <class R> R& As() { return dynamic_cast<R&>(*result); }
};
using DecodedPtr = std::unique_ptr<Decoded>;

// Columns ID Int32, NAME String(10), DATA Blob.
void DescribeColumns(Decoded& d) {
    // The 10 in NAME's entry is its size: texts read into that field are cut to 10 characters, as
    // the row failure test checks.
    BuildFieldDefs({{"T", "ID", 4, 0, 0}, {"T", "NAME", 11, 0, 10}, {"T", "DATA", 13, 0, 0}},
                   d.defs);
}

// Results that read no rows need no field definitions or cache.
template <class R> DecodedPtr Plain() {
    auto d = std::make_unique<Decoded>();
    d->result = std::make_unique<R>();
    return d;
}

// A fetch-like result over a four-row cache.
template <class R> DecodedPtr WithRows(bool forward, std::function<void(R&)> set = nullptr) {
    auto d = std::make_unique<Decoded>();
    DescribeColumns(*d);
    // Four slots, so one fetch stores at most four rows, however many the answer holds.
    d->rows = std::make_unique<TKdmDBIRowList>(4, &d->defs);
    d->rows->Rebuild();
    auto r = std::make_unique<R>();
    // forward picks the fill direction. Forward fills from slot 0 upwards; backward fills from
    // slot 3 downwards, as the FetchForward and FetchBackward cases check.
    r->rows = d->rows.get();
    r->forward = forward;
    // Lets a case change settings before decoding, such as rowsWhenNotFound.
    if (set)
        set(*r);
    d->result = std::move(r);
    return d;
}

DecodedPtr WithGrabRow() {
    auto d = std::make_unique<Decoded>();
    DescribeColumns(*d);
    d->row = std::make_unique<TKdmDBIRow>();
    // The grab row needs its fields built from the same definitions RowText later binds it to.
    d->row->BuildFields(d->defs);
    auto r = std::make_unique<CCMD_RecorderGrabPicture_Result>();
    r->row = d->row.get();
    d->result = std::move(r);
    return d;
}

Wire Row(int64_t position, int32_t id, const std::string& name, const Bytes& data) {
    // A row on the wire is its bookmark, then one value per column in DescribeColumns order. The
    // second BookmarkBytes argument is the position that Position() later reports.
    return Wire().Data(BookmarkBytes(1, position)).I32(id).Str(name).Blob(7, data);
}

// Reads a fixed character array up to its first zero byte.
std::string Text(const char* area) {
    return std::string(area);
}

// The status; *unread gets the bytes the result left (a row tail that is
// not for it).
int Decode(Decoded& d, const Bytes& answer, int32_t* unread = nullptr) {
    CKDMIIBuf b;
    Receive(b, answer);
    // Read returns a transfer status. Remaining afterwards counts the bytes the result did not
    // consume.
    const int status = d.result->Read(b);
    if (unread != nullptr)
        *unread = b.Remaining();
    return status;
}

// The values of the cache row `index` as "id:name:data".
std::string RowText(Decoded& d, TKdmDBIRow& row) {
    // Bind points the field definitions at this row, so the FieldAs calls read its values.
    row.Bind(d.defs);
    TBlobDesc blob{};
    FieldAsBlob(d.defs[2], &blob);
    char name[16];
    // 15 is the room in name besides its terminator.
    uint8_t length = 15;
    FieldAsString(d.defs[1], name, &length);
    std::string out = std::to_string(FieldAsInt(d.defs[0])) + ":" + name + ":";
    // The blob is appended by length, because it may be empty or hold zero bytes.
    out.append(static_cast<const char*>(blob.data), blob.length);
    return out;
}

struct AnswerCase {
    const char* name;
    std::function<DecodedPtr()> make;
    Bytes answer;
    bool exact;     // bytes after the values are status 6
    bool roundTrip; // the service writes the decoded values back to the same bytes
    std::function<void(Decoded&)> check;
};
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

// Sixteen distinct bytes, so a shifted or reordered copy cannot pass for the original.
const Bytes kId16 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Each sample begins with Ok(), the 4-byte status word, followed by the values in the order the
// result reads them.
const AnswerCase kAnswerCases[] = {
    {"NoValues", Plain<CCmdResult<>>, Wire().Ok(), true, true, [](Decoded&) {}},
    {"GetDateTime", Plain<CCMD_GetDateTime_Result>, Wire().Ok().DT(1, 2).DT(3, 4), true, true,
     [](Decoded& d) {
         auto& r = d.As<CCMD_GetDateTime_Result>();
         EXPECT_EQ(r.Get<0>().ms, 1u);
         EXPECT_EQ(r.Get<0>().day, 2u);
         EXPECT_EQ(r.Get<1>().ms, 3u);
         EXPECT_EQ(r.Get<1>().day, 4u);
     }},
    {"AggregateFuncCaps", Plain<CCMD_AggregateFuncCaps_Result>, Wire().Ok().U32(0x1F), true, true,
     [](Decoded& d) { EXPECT_EQ(d.As<CCMD_AggregateFuncCaps_Result>().Get<0>(), 0x1Fu); }},
    {"PingPong", Plain<CCMD_PingPong_Result>, Wire().Ok().Data({5, 6, 7}), true, true,
     [](Decoded& d) {
         EXPECT_EQ(d.As<CCMD_PingPong_Result>().Get<0>(), (Bytes{5, 6, 7}));
     }},
    {"RecorderAvailable", Plain<CCMD_RecorderAvailable_Result>, Wire().Ok().Bool(true), true, true,
     [](Decoded& d) { EXPECT_TRUE(d.As<CCMD_RecorderAvailable_Result>().Get<0>()); }},
    {"Select", Plain<CCMD_Select_Result>,
     Wire()
         .Ok()
         .U32(12)
         .I32(2)
         .Str("EVENTS")
         .Str("EventId")
         .U8(5)
         .U8(1)
         .U8(0)
         .Str("EVENTS")
         .Str(std::string(50, 'n'))
         .U8(11)
         .U8(0)
         .U8(32),
     true, false,
     [](Decoded& d) {
         auto& r = d.As<CCMD_Select_Result>();
         EXPECT_EQ(r.cursor, 12u);
         ASSERT_EQ(r.fields.size(), 2u);
         EXPECT_EQ(r.fields[0], (TFieldDescription{"EVENTS", "EventId", 5, 1, 0}));
         // roundTrip is false for this case: the 50-letter name is kept as 47 letters, so writing
         // the values back could not reproduce the sample.
         EXPECT_EQ(r.fields[1].fieldName, std::string(47, 'n')) << "names are read into 47";
         EXPECT_EQ(r.fields[1].declaredSize, 32);
     }},
    {"QueryLivePicStructure", Plain<CCMD_QueryLivePicStructure_Result>,
     Wire().Ok().I32(1).Str("LIVE").Str("PICDATA").U8(13).U8(0).U8(0), true, true,
     [](Decoded& d) {
         auto& r = d.As<CCMD_QueryLivePicStructure_Result>();
         ASSERT_EQ(r.fields.size(), 1u);
         EXPECT_EQ(r.fields[0], (TFieldDescription{"LIVE", "PICDATA", 13, 0, 0}));
     }},
    {"GetDateTimeInfo", Plain<CCMD_GetDateTimeInfo_Result>,
     Wire()
         .Ok()
         .DT(10, 20)
         .DT(30, 40)
         .I64(-50)
         .I32(1)
         .I32(2)
         .I32(3)
         .I32(4)
         .Data(Bytes(32, 0xAA))
         .Data(Bytes(32, 0xBB))
         .Str("CET")
         .Str(std::string(63, 'z')),
     true, true,
     [](Decoded& d) {
         const TKdmGetDateTimeInfo& r = d.As<CCMD_GetDateTimeInfo_Result>().record;
         // The record's size field must hold the record's own size.
         EXPECT_EQ(r.size, sizeof r);
         EXPECT_EQ(r.reserved, 0u);
         EXPECT_EQ(r.dateTime1.milliseconds, 10u);
         EXPECT_EQ(r.dateTime2.day, 40u);
         EXPECT_EQ(int64_t{r.value}, -50);
         EXPECT_EQ(r.values[3], 4);
         EXPECT_EQ(Bytes(r.bytes2, r.bytes2 + 32), Bytes(32, 0xBB));
         EXPECT_EQ(Text(r.text1), "CET");
         EXPECT_EQ(Text(r.text2), std::string(63, 'z'));
     }},
    {"GetRingInfo", Plain<CCMD_GetRingInfo_SQL_Result>,
     Wire()
         .Ok()
         .U32(1)
         .U32(2)
         .U32(3)
         .U32(2)
         .U32(11)
         .U32(12)
         .U32(13)
         .U32(14)
         .U32(15)
         .Bool(true)
         .Bool(false)
         .Bool(true)
         .Str("first")
         .U32(21)
         .U32(22)
         .U32(23)
         .U32(24)
         .U32(25)
         .Bool(false)
         .Bool(true)
         .Bool(false)
         .Str(std::string(32, 'r')),
     true, true,
     [](Decoded& d) {
         const TKdmRingbufferInfoStruct& r = d.As<CCMD_GetRingInfo_SQL_Result>().record;
         EXPECT_EQ(r.values[2], 3u);
         ASSERT_EQ(r.count, 2u);
         EXPECT_EQ(r.entries[0].values[4], 15u);
         EXPECT_EQ(r.entries[0].flags[2], 1);
         EXPECT_EQ(Text(r.entries[0].name), "first");
         EXPECT_EQ(r.entries[1].flags[1], 1);
         EXPECT_EQ(Text(r.entries[1].name), std::string(32, 'r'));
         // Only two entries were sent, so the third must stay zeroed.
         EXPECT_EQ(r.entries[2].values[0], 0u);
     }},
    {"GetServerInfo", Plain<CCMD_GetServerInfo_SQL_Result>,
     Wire()
         .Ok()
         .Str("one")
         .Str("two")
         .Str("three")
         .U32(1)
         .U32(2)
         .U32(3)
         .Str("four")
         .U32(4)
         .U32(5)
         .U32(6)
         .U32(7)
         .Str("five")
         .Data(kId16)
         .U32(8)
         .U32(9),
     true, true,
     [](Decoded& d) {
         const TKdmServerInfoStruct& r = d.As<CCMD_GetServerInfo_SQL_Result>().record;
         EXPECT_EQ(Text(r.text3), "three");
         EXPECT_EQ(r.values1[2], 3u);
         EXPECT_EQ(Text(r.text4), "four");
         EXPECT_EQ(r.values2[3], 7u);
         EXPECT_EQ(Text(r.text5), "five");
         EXPECT_EQ(Bytes(r.bytes, r.bytes + 16), kId16);
         // The two values after the 16-byte identifier land in their own fields, which shows the
         // identifier consumed exactly 16 bytes.
         EXPECT_EQ(r.value3, 8u);
         EXPECT_EQ(r.value4, 9u);
     }},
    {"GetDatabaseInfo", Plain<CCMD_GetDatabaseInfo_SQL_Result>,
     Wire()
         .Ok()
         .Str("Recorder 1")
         .U32(700)
         .Data(kId16)
         .Data(Bytes(16, 0xEE))
         .I64(-1)
         .I64(1LL << 40)
         .U32(3),
     true, true,
     [](Decoded& d) {
         const TKdmDatabaseInfoStruct& r = d.As<CCMD_GetDatabaseInfo_SQL_Result>().record;
         EXPECT_EQ(Text(r.name), "Recorder 1");
         EXPECT_EQ(r.sizeMiB, 700u);
         EXPECT_EQ(Bytes(r.identifier, r.identifier + 16), kId16);
         EXPECT_EQ(Bytes(r.identifier2, r.identifier2 + 16), Bytes(16, 0xEE));
         EXPECT_EQ(int64_t{r.value1}, -1);
         EXPECT_EQ(int64_t{r.value2}, 1LL << 40);
         EXPECT_EQ(r.kind, 3u);
     }},
    {"KdmEvent", Plain<CCMD_KdmEventBase_Result>,
     Wire()
         .Ok()
         .U32(5)
         .U32(1)
         .U32(2)
         .U32(3)
         .Bool(true)
         .Bool(true)
         .Bool(false)
         .Bool(true)
         .U32(4)
         .I64(5)
         .I64(-6)
         .Str("event text")
         .DT(1, 2)
         .DT(3, 4)
         .DT(5, 6)
         .DT(7, 8)
         .I32(-9)
         .U32(10)
         .U32(11)
         .Data(Bytes(20, 0x5A)),
     true, false,
     [](Decoded& d) {
         auto& r = d.As<CCMD_KdmEventBase_Result>();
         EXPECT_EQ(r.result, 5u);
         const TNFServer_EventStartStop& a = r.answer;
         // As with the other records, the answer's size field holds its own size.
         EXPECT_EQ(a.size, sizeof a);
         EXPECT_EQ(a.values1[2], 3u);
         EXPECT_EQ(a.flags[1], 1);
         EXPECT_EQ(a.flags[2], 0);
         EXPECT_EQ(int64_t{a.value4}, -6);
         EXPECT_EQ(Text(a.text), "event text");
         EXPECT_EQ(a.times[3].day, 8u);
         EXPECT_EQ(a.value5, -9);
         EXPECT_EQ(a.value7, 11u);
         EXPECT_EQ(a.itemCount, 2u) << "20 bytes are two whole items";
         const void* items = a.items;
         // The answer's items pointer refers to the storage held in the result's items member.
         EXPECT_EQ(items, r.items.data());
     }},
    {"FetchForward", [] { return WithRows<CCMD_Fetch_Result>(true); },
     Wire()
         .Ok()
         .Bool(true)
         .Raw(Row(1, 100, "alpha", {1}))
         .Bool(true)
         .Raw(Row(2, 200, "beta", {2, 2}))
         .Bool(false),
     false, false,
     [](Decoded& d) {
         // Two rows fill slots 0 and 1, so the window is [0, 2) and the current row is the first
         // one read.
         EXPECT_EQ(d.rows->WindowStart(), 0);
         EXPECT_EQ(d.rows->WindowEnd(), 2);
         EXPECT_EQ(d.rows->CurrentIndex(), 0);
         EXPECT_EQ(RowText(d, *(*d.rows)[0]), std::string("100:alpha:\x01"));
         EXPECT_EQ(RowText(d, *(*d.rows)[1]), std::string("200:beta:\x02\x02"));
     }},
    {"FetchBackward", [] { return WithRows<CCMD_Fetch_Result>(false); },
     Wire()
         .Ok()
         .Bool(true)
         .Raw(Row(9, 900, "last", {}))
         .Bool(true)
         .Raw(Row(8, 800, "before", {}))
         .Bool(false),
     false, false,
     [](Decoded& d) {
         // Backward, the first row read goes into slot 3 and the next into slot 2. The window
         // therefore starts at 2, and the current row is slot 3.
         EXPECT_EQ(d.rows->WindowStart(), 2);
         EXPECT_EQ(d.rows->CurrentIndex(), 3);
         EXPECT_EQ(RowText(d, *(*d.rows)[3]), "900:last:");
         EXPECT_EQ(RowText(d, *(*d.rows)[2]), "800:before:");
     }},
    {"FetchMoreRowsThanSlots", [] { return WithRows<CCMD_Fetch_Result>(true); },
     [] {
         Wire w = Wire().Ok();
         for (int i = 0; i < 6; ++i)
             w.Bool(true).Raw(Row(i, i, "r", {}));
         // Six rows are offered, but the window ends at 4, the cache size. exact is false, so the
         // rows the result does not take are not an error.
         return Bytes(w.Bool(false));
     }(),
     false, false, [](Decoded& d) { EXPECT_EQ(d.rows->WindowEnd(), 4); }},
    {"LocateWhereFound", [] { return WithRows<CCMD_LocateWhere_Result>(true); },
     Wire().Ok().Bool(true).Bool(true).Raw(Row(4, 4, "four", {})).Bool(false), false, false,
     [](Decoded& d) {
         // The found flag comes before the row list, and one row is stored.
         EXPECT_TRUE(d.As<CCMD_LocateWhere_Result>().found);
         EXPECT_EQ(d.rows->WindowEnd(), 1);
     }},
    {"LocateWhereNotFoundReadsNoRows", [] { return WithRows<CCMD_LocateWhere_Result>(true); },
     Wire().Ok().Bool(false).Bool(true).Raw(Row(4, 4, "four", {})).Bool(false), false, false,
     [](Decoded& d) {
         EXPECT_FALSE(d.As<CCMD_LocateWhere_Result>().found);
         // When found is false, the row list after it is left unread, so nothing reaches the
         // cache.
         EXPECT_EQ(d.rows->WindowEnd(), 0);
     }},
    {"LocateBookmarkNotFoundWithRows",
     [] {
         // rowsWhenNotFound makes the result read rows even when found is false. The row sent
         // carries only a bookmark; filling backward puts it in slot 3 with position -2.
         return WithRows<CCMD_LocateBookmark_Result>(
             false, [](CCMD_LocateBookmark_Result& r) { r.rowsWhenNotFound = true; });
     },
     Wire().Ok().Bool(false).Bool(true).Raw(Wire().Data(BookmarkBytes(0, -2))).Bool(false), false,
     false,
     [](Decoded& d) {
         EXPECT_FALSE(d.As<CCMD_LocateBookmark_Result>().found);
         EXPECT_EQ(d.rows->WindowStart(), 3);
         EXPECT_EQ((*d.rows)[3]->Position(), -2);
     }},
    {"GrabPicture", WithGrabRow, Wire().Ok().Raw(Row(3, 33, "cam", {9, 9, 9})), true, false,
     [](Decoded& d) { EXPECT_EQ(RowText(d, *d.row), std::string("33:cam:\x09\x09\x09")); }},
};

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, DecodesItsSample) {
    const AnswerCase& c = GetParam();
    DecodedPtr d = c.make();
    ASSERT_EQ(Decode(*d, c.answer), kStatusOk);
    c.check(*d);
    // Cases whose decoded values cannot rebuild the sample stop here.
    if (!c.roundTrip)
        return;
    CKDMIIBuf written;
    ASSERT_EQ(d->result->Write(written), kStatusOk);
    // PayloadOf takes the written bytes after the framing, and they must equal the sample exactly.
    EXPECT_EQ(PayloadOf(written), c.answer);
}

TEST_P(AnswerTest, EveryShorterAnswerIsStatusThree) {
    const AnswerCase& c = GetParam();
    int32_t unread = 0;
    // The first decode measures the tail the result leaves unread. Only prefixes of the consumed
    // part are tried. For NoValues, whose answer is the 4-byte status word, the lengths 0 to 3
    // must each give kStatusBeyondEnd.
    ASSERT_EQ(Decode(*c.make(), c.answer, &unread), kStatusOk);
    for (size_t n = 0; n < c.answer.size() - unread; ++n) {
        SCOPED_TRACE(n);
        DecodedPtr d = c.make();
        EXPECT_EQ(Decode(*d, Bytes(c.answer.begin(), c.answer.begin() + n)), kStatusBeyondEnd);
    }
}

TEST_P(AnswerTest, ALongerAnswerIsStatusSixUnlessRowsFollow) {
    const AnswerCase& c = GetParam();
    Bytes longer = c.answer;
    // For exact answers, one extra byte must give kStatusDataLost. Row answers leave it unread and
    // still report kStatusOk.
    longer.push_back(0x81);
    DecodedPtr d = c.make();
    EXPECT_EQ(Decode(*d, longer), c.exact ? kStatusDataLost : kStatusOk);
}

TEST_P(AnswerTest, AnotherTypeForTheFirstValueIsStatusOne) {
    const AnswerCase& c = GetParam();
    if (c.answer.size() == 4)
        return; // nothing after the status word
    Bytes retyped = c.answer;
    // Byte 4 is the type of the first value after the 4-byte status word.
    retyped[4] = 0x8E; // Float: no answer begins with one
    DecodedPtr d = c.make();
    EXPECT_EQ(Decode(*d, retyped), kStatusWrongType);
}

INSTANTIATE_TEST_SUITE_P(Results, AnswerTest, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- faults of one answer kind ---------------------------------------------------

struct FaultCase {
    const char* name;
    std::function<DecodedPtr()> make;
    Bytes answer;
    // The status the answer must decode to.
    int status;
};
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

// Each case is decoded once, into a fresh result.
TEST_P(FaultTest, GivesItsStatus) {
    DecodedPtr d = GetParam().make();
    EXPECT_EQ(Decode(*d, GetParam().answer), GetParam().status);
}

// Three zero values, then the entry count, which the callers follow with that many entries.
Wire RingHead(uint32_t count) {
    return Wire().Ok().U32(0).U32(0).U32(0).U32(count);
}
Wire RingEntries(uint32_t count) {
    // Each entry has the GetRingInfo sample layout: five U32 values, three flags and a name.
    Wire w;
    for (uint32_t i = 0; i < count; ++i)
        w.U32(i).U32(0).U32(0).U32(0).U32(0).Bool(false).Bool(false).Bool(false).Str("e");
    return w;
}
Wire ServerInfoUpTo16(const Bytes& id) {
    // Every value up to and including the 16-byte one. Callers vary only the length of id and
    // append the two trailing U32 values.
    return Wire()
        .Ok()
        .Str("")
        .Str("")
        .Str("")
        .U32(0)
        .U32(0)
        .U32(0)
        .Str("")
        .U32(0)
        .U32(0)
        .U32(0)
        .U32(0)
        .Str("")
        .Data(id);
}
Wire SelectHead(int32_t count) {
    // Ok, the cursor, then the field count; descriptions follow.
    return Wire().Ok().U32(1).I32(count);
}
Wire Description() {
    // One field description: table, field, then three bytes, as in the Select sample.
    return Wire().Str("T").Str("F").U8(4).U8(0).U8(0);
}

// 64 ring entries decode, but 65 give kStatusBeyondEnd, and so does a count of 0xFFFFFFFF with no
// entries at all. Fixed-width values must have exactly their width, so 15 or 17 bytes where 16 or
// 32 are needed fail. Select counts that are negative, or larger than the descriptions sent, give
// kStatusBeyondEnd. Surplus descriptions leave bytes behind and give kStatusDataLost. A refusal is
// a status word other than Ok, two numbers and a text; without the text it is kStatusBeyondEnd.
const FaultCase kFaultCases[] = {
    {"RingWith64Entries", Plain<CCMD_GetRingInfo_SQL_Result>, RingHead(64).Raw(RingEntries(64)),
     kStatusOk},
    {"RingWith65Entries", Plain<CCMD_GetRingInfo_SQL_Result>, RingHead(65).Raw(RingEntries(65)),
     kStatusBeyondEnd},
    {"RingWithHugeCount", Plain<CCMD_GetRingInfo_SQL_Result>, RingHead(0xFFFFFFFF),
     kStatusBeyondEnd},
    {"SixteenByteValueOf15", Plain<CCMD_GetServerInfo_SQL_Result>,
     ServerInfoUpTo16(Bytes(15, 1)).U32(0).U32(0), kStatusBeyondEnd},
    {"SixteenByteValueOf17", Plain<CCMD_GetServerInfo_SQL_Result>,
     ServerInfoUpTo16(Bytes(17, 1)).U32(0).U32(0), kStatusBeyondEnd},
    {"ThirtyTwoByteValueOf31", Plain<CCMD_GetDateTimeInfo_Result>,
     Wire()
         .Ok()
         .DT(0, 0)
         .DT(0, 0)
         .I64(0)
         .I32(0)
         .I32(0)
         .I32(0)
         .I32(0)
         .Data(Bytes(31, 0))
         .Data(Bytes(32, 0))
         .Str("")
         .Str(""),
     kStatusBeyondEnd},
    {"NullWhereAValueIsRequired", Plain<CCMD_AggregateFuncCaps_Result>,
     Wire().Ok().Raw({0x08, 1, 0, 0, 0}), kStatusWrongType},
    {"SelectWithNegativeFieldCount", Plain<CCMD_Select_Result>, SelectHead(-1), kStatusBeyondEnd},
    {"SelectWithHugeFieldCount", Plain<CCMD_Select_Result>,
     SelectHead(0x7FFFFFFF).Raw(Description()), kStatusBeyondEnd},
    {"SelectWithFewerDescriptionsThanItsCount", Plain<CCMD_Select_Result>,
     SelectHead(3).Raw(Description()).Raw(Description()), kStatusBeyondEnd},
    {"SelectWithMoreDescriptionsThanItsCount", Plain<CCMD_Select_Result>,
     SelectHead(1).Raw(Description()).Raw(Description()), kStatusDataLost},
    {"LiveStructureWithFewerDescriptions", Plain<CCMD_QueryLivePicStructure_Result>,
     Wire().Ok().I32(2).Raw(Description()), kStatusBeyondEnd},
    {"RowBookmarkOver264Bytes", [] { return WithRows<CCMD_Fetch_Result>(true); },
     Wire().Ok().Bool(true).Data(Bytes(265, 0)).I32(1).Str("x").Blob(0, {}).Bool(false),
     kStatusBeyondEnd},
    {"RowWithFewerValuesThanFields", [] { return WithRows<CCMD_Fetch_Result>(true); },
     Wire().Ok().Bool(true).Data(BookmarkBytes(0, 1)).I32(1).Str("x").Bool(false),
     kStatusBeyondEnd},
    {"RowEndingBeforeItsValues", [] { return WithRows<CCMD_Fetch_Result>(true); },
     Wire().Ok().Bool(true).Data(BookmarkBytes(0, 1)).I32(1), kStatusBeyondEnd},
    {"RowValueOfAnotherType", [] { return WithRows<CCMD_Fetch_Result>(true); },
     Wire().Ok().Bool(true).Data(BookmarkBytes(0, 1)).I64(1).Str("x").Blob(0, {}).Bool(false),
     kStatusWrongType},
    {"RowListWithoutItsEnd", [] { return WithRows<CCMD_Fetch_Result>(true); },
     Wire().Ok().Bool(true).Raw(Row(1, 1, "x", {})), kStatusBeyondEnd},
    {"GrabRowWithFewerValues", WithGrabRow, Wire().Ok().Data(BookmarkBytes(0, 1)).I32(1),
     kStatusBeyondEnd},
    {"RefusalWithoutItsMessage", Plain<CCmdResult<>>, Wire().Raw32(1).I32(5).I32(6),
     kStatusBeyondEnd},
    {"RefusalWithAnotherType", Plain<CCmdResult<>>, Wire().Raw32(1).I32(5).Str("x").Str("y"),
     kStatusWrongType},
};

// Test names come from the case names.
INSTANTIATE_TEST_SUITE_P(Answers, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RowAnswers, RowsBeforeAFailureStayAndTextsAreCutToTheirField) {
    DecodedPtr d = WithRows<CCMD_Fetch_Result>(true);
    // The first row is whole. The second sends I32 where NAME's string belongs, so decoding stops
    // with kStatusWrongType.
    const Bytes answer = Wire()
                             .Ok()
                             .Bool(true)
                             .Raw(Row(1, 1, "fifteen letters", {}))
                             .Bool(true)
                             .Data(BookmarkBytes(0, 2))
                             .I32(2)
                             .I32(2)
                             .Bool(false);
    EXPECT_EQ(Decode(*d, answer), kStatusWrongType);
    // The row decoded before the failure stays in the cache; the failed one is not counted.
    EXPECT_EQ(d->rows->WindowEnd(), 1);
    EXPECT_EQ(RowText(*d, *(*d->rows)[0]), "1:fifteen le:") << "NAME holds 10 characters";
}

TEST(RowAnswers, ARowWithoutPositionCarriesNoValues) {
    DecodedPtr d = WithGrabRow();
    ASSERT_EQ(Decode(*d, Wire().Ok().Raw(Row(5, 5, "five", {5}))), kStatusOk);
    // The second grab carries a bookmark with position -2 and no values, and still decodes with
    // kStatusOk.
    ASSERT_EQ(Decode(*d, Wire().Ok().Data(BookmarkBytes(2, -2))), kStatusOk);
    EXPECT_EQ(d->row->Position(), -2);
    // BookmarkBytes gives 48 bytes, and the row keeps all of them.
    EXPECT_EQ(Bytes(d->row->Bookmark(), d->row->Bookmark() + 48), BookmarkBytes(2, -2));
    EXPECT_EQ(RowText(*d, *d->row), std::string("5:five:\x05")) << "values of the last grab stay";
}

TEST(EventAnswer, TextIsCutTo127Characters) {
    CCMD_KdmEventBase_Result r;
    Wire w = Wire().Ok().U32(0).U32(0).U32(0).U32(0);
    w.Bool(false).Bool(false).Bool(false).Bool(false).U32(0).I64(0).I64(0);
    // The 200-letter text is followed by every later value, so a wrong cut would shift them all.
    w.Str(std::string(200, 'e')).DT(0, 0).DT(0, 0).DT(0, 0).DT(0, 0).I32(0).U32(0).U32(7);
    // Empty item data must give an item count of 0.
    w.Data({});
    CKDMIIBuf b;
    Receive(b, w);
    ASSERT_EQ(r.Read(b), kStatusOk);
    EXPECT_EQ(Text(r.answer.text), std::string(127, 'e'));
    EXPECT_EQ(r.answer.value7, 7u) << "the values after the text are read";
    EXPECT_EQ(r.answer.itemCount, 0u);
}

// ---- refusals -----------------------------------------------------------------------

TEST(Refusals, EachErrorTypeIsRaisedAsItsCategoryWithTheServersText) {
    struct Case {
        uint32_t type;
        // The kErr constants are the categories expected for types 0x80000000 to 0x80000005. Every
        // other type, 0 included, expects a plain EException.
        int32_t category; // 0: an EException that is not classified
    } cases[] = {
        {0x80000000u, kErrParameter},
        {0x80000001u, kErrInterface},
        {0x80000002u, kErrDatabaseEngine},
        {0x80000003u, kErrRecorder},
        {0x80000004u, kErrReleaseLockEvent},
        {0x80000005u, kErrSql},
        {0x80000006u, 0},
        {0x7FFFFFFFu, 0},
        {0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CCMD_GetServerInfo_SQL_Result result;
        CKDMIIBuf b;
        // A refusal is the status word 7, then 42, then the type as the second number, then the
        // server's text.
        Receive(b, Wire().Raw32(7).I32(42).I32(int32_t(c.type)).Str("no such thing"));
        const int status = result.Read(b);
        ASSERT_EQ(status, kStatusRefused);
        // A classified exception carries the answer's own numbers and text. An unclassified one
        // prefixes the command name to the text and carries 7 and 600 as its numbers.
        try {
            RaiseTransferError(status, "CMD_GetServerInfo_SQL", &result);
        } catch (const EClassifiedException& e) {
            EXPECT_EQ(e.Classification(), c.category);
            EXPECT_STREQ(e.Message(), "no such thing");
            EXPECT_EQ(e.Number1(), 42);
            EXPECT_EQ(e.Number2(), int32_t(c.type));
        } catch (const EException& e) {
            EXPECT_EQ(c.category, 0);
            EXPECT_STREQ(e.Message(), "CMD_GetServerInfo_SQL: no such thing");
            EXPECT_EQ(e.Number1(), 7);
            EXPECT_EQ(e.Number2(), 600);
        }
        if (c.category != 0) {
            // Every category raised here maps back to the type it came from.
            EXPECT_EQ(RefusalTypeFor(c.category), c.type) << "the service's way back";
        }
    }
    // kErrTimeout has no refusal type, so it maps to 0.
    EXPECT_EQ(RefusalTypeFor(kErrTimeout), 0u);
}

} // namespace
} // namespace kdm
