// The caller's records: their size checks and how filled records are
// copied out; rows written by the service and read back by the client.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame/exceptions.h"
#include "protocol/command_catalogue.h"
#include "protocol/records.h"
#include "protocol/wire.h"

namespace kdm {
namespace {

using test::BookmarkBytes;
using test::Bytes;
using test::PayloadOf;
using test::Receive;
using test::Wire;

// Rebuilds the exact text of the size exception; expected is the least size accepted, found is the
// caller's size field.
std::string SizeMessage(const char* function, const char* record, uint32_t expected,
                        uint32_t found) {
    return std::string(function) + ": Size of " + record +
           " argument too small! Expected: " + std::to_string(expected) +
           " or greater; Found: " + std::to_string(found);
}

// For each kind a size one below the kind's size must throw with numbers 1000 and 0, and the exact
// size must pass.
TEST(RecordSizes, ASmallerRecordRaisesItsMessageAndTheExactSizePasses) {
    struct Case {
        const TRecordKind* kind;
        const char* function; // as the message names it
    } cases[] = {
        {&kRecDateTimeInfo, "GetDateTimeInfo"},
        {&kRecRingInfo, "GetRingInfo"},
        {&kRecServerInfo, "GetServerInfo"},
        {&kRecDatabaseInfo, "GetDatabaseInfo"},
        {&kRecStartKdmEvent, "StartKdmEvent"},
        {&kRecStopKdmEvent, "StopKdmEvent"},
        {&kRecPeekKdmEvent, "PeekKdmEvent"},
        {&kRecEventStartStop, "PeekKdmEvent"}, // named by the calling function
        {&kRecEventFieldDesc, "StopKdmEvent"},
        {&kRecEventNotificationDesc, "SetEventNotificationList"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind->record);
        // Zero-filled, with the size field in the first 4 bytes and 8 bytes of slack past the
        // record.
        std::vector<uint8_t> record(c.kind->size + 8, 0);
        // With size one short, the message names size + 1, which is the kind's own size, as the
        // expected value.
        uint32_t size = c.kind->size - 1;
        std::memcpy(record.data(), &size, 4);
        try {
            CheckRecordSize(record.data(), *c.kind, c.function);
            ADD_FAILURE() << "no exception";
        } catch (const EException& e) {
            EXPECT_EQ(e.Message(), SizeMessage(c.function, c.kind->record, size + 1, size));
            EXPECT_EQ(e.Number1(), 1000);
            EXPECT_EQ(e.Number2(), 0);
        }
        size = c.kind->size;
        std::memcpy(record.data(), &size, 4);
        EXPECT_NO_THROW(CheckRecordSize(record.data(), *c.kind, c.function));
    }
}

// The two-argument call still names GetServerInfo, and the message gives 504 as the size expected
// for server info; a null record is reported as found 0.
TEST(RecordSizes, ServerInfoOf500AndANullRecord) {
    TKdmServerInfoStruct info{};
    info.size = 500;
    try {
        CheckRecordSize(&info, kRecServerInfo);
        ADD_FAILURE() << "no exception";
    } catch (const EException& e) {
        EXPECT_STREQ(e.Message(), "GetServerInfo: Size of TKdmServerInfoStruct argument too "
                                  "small! Expected: 504 or greater; Found: 500");
    }
    try {
        CheckRecordSize(nullptr, kRecRingInfo);
        ADD_FAILURE() << "no exception";
    } catch (const EException& e) {
        EXPECT_EQ(e.Message(), SizeMessage("GetRingInfo", "TKdmRingbufferInfoStruct",
                                           sizeof(TKdmRingbufferInfoStruct), 0));
    }
}

// The caller's 600-byte record keeps its size of 600, gets the source's bytes after the size
// field, and has everything past the source zeroed instead of left at 0xCC.
TEST(RecordCopy, ALargerRecordIsFilledThenZeroedAndKeepsItsSize) {
    CCMD_GetServerInfo_SQL_Result result;
    CKDMIIBuf b;
    Receive(b, Wire()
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
                   .Data(Bytes(16, 0x11))
                   .U32(8)
                   .U32(0xFFFFFFFF));
    ASSERT_EQ(result.Read(b), kStatusOk);
    std::vector<uint8_t> caller(600, 0xCC);
    const uint32_t size = 600;
    std::memcpy(caller.data(), &size, 4);
    // Only sizeof result.record bytes come from the source, so bytes 500 to 503 hold the last U32,
    // 0xFFFFFFFF.
    CopyRecordOut(caller.data(), &result.record, sizeof result.record);
    uint32_t sizeAfter;
    std::memcpy(&sizeAfter, caller.data(), 4);
    EXPECT_EQ(sizeAfter, 600u);
    EXPECT_EQ(std::memcmp(caller.data() + 4, reinterpret_cast<uint8_t*>(&result.record) + 4, 500),
              0);
    EXPECT_EQ(Bytes(caller.begin() + 500, caller.begin() + 504), Bytes(4, 0xFF));
    EXPECT_EQ(Bytes(caller.begin() + 504, caller.end()), Bytes(96, 0));
}

// When the sizes match, every byte, the size field included, must equal the source and replace the
// 0x77 filler.
TEST(RecordCopy, ACallerRecordOfExactSizeGetsEveryByte) {
    TKdmDatabaseInfoStruct source{};
    source.size = sizeof source;
    std::memset(source.name, 'n', 259);
    source.kind = 0xABCD;
    TKdmDatabaseInfoStruct caller;
    std::memset(&caller, 0x77, sizeof caller);
    caller.size = sizeof caller;
    CopyRecordOut(&caller, &source, sizeof source);
    EXPECT_EQ(std::memcmp(&caller, &source, sizeof caller), 0);
}

// ---- rows: what the service writes is what the client reads ------------------------

TEST(Rows, EveryFieldTypeRoundTripsByteForByteIncludingNulls) {
    // Each description is table, field name, type code, attribute and declared size; type 8 is
    // left out because BuildFieldDefs rejects it.
    const std::vector<TFieldDescription> columns = {
        {"T", "B", 1, 0, 0},   {"T", "U8", 2, 0, 0},  {"T", "I16", 3, 0, 0}, {"T", "I32", 4, 0, 0},
        {"T", "I64", 5, 0, 0}, {"T", "U16", 6, 0, 0}, {"T", "U32", 7, 0, 0}, {"T", "F", 9, 0, 0},
        {"T", "D", 10, 0, 0},  {"T", "S", 11, 0, 20}, {"T", "DT", 12, 0, 0}, {"T", "BL", 13, 0, 0},
    };
    TDBIFieldDefs defs;
    BuildFieldDefs(columns, defs);
    // The null case writes each field as a lead byte and raw payload, so the round trip also
    // proves the writer reproduces those bytes exactly.
    struct Case {
        const char* name;
        Bytes wire;
    } cases[] = {
        {"values", Wire()
                       .Data(BookmarkBytes(3, 77))
                       .Bool(true)
                       .U8(200)
                       .Raw({0x87, 0xFE, 0xFF})
                       .I32(-5)
                       .I64(1LL << 50)
                       .Raw({0x86, 0x34, 0x12})
                       .U32(0xDEADBEEF)
                       .Raw({0x8E, 0, 0, 0x80, 0x3F})
                       .Raw({0x8F, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})
                       .Str("twenty characters!!!")
                       .DT(1000, 730000)
                       .Blob(0x55, {1, 2, 3, 4})},
        {"nulls with flags", Wire()
                                 .Data(BookmarkBytes(0, 1))
                                 .Raw({0x01, 0})
                                 .Raw({0x24, 9})
                                 .Raw({0x07, 1, 2})
                                 .Raw({0x09, 0, 0, 0, 0})
                                 .Raw({0x4B, 1, 2, 3, 4, 5, 6, 7, 8})
                                 .Raw({0x06, 0, 0})
                                 .Raw({0x08, 0, 0, 0, 0})
                                 .Raw({0x0E, 0, 0, 0, 0})
                                 .Raw({0x0F, 0, 0, 0, 0, 0, 0, 0, 0})
                                 .Raw({0x11, 0, 0, 0, 0, 0})
                                 .Raw({0x0C, 0, 0, 0, 0, 0, 0, 0, 0})
                                 .Raw({0x13, 9, 0, 0, 0, 0, 0, 0, 0})},
        {"no position, no values", Wire().Data(BookmarkBytes(2, -1))},
    };
    // Reading must consume the whole input, and writing the row back must give the same bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKdmDBIRow row;
        row.BuildFields(defs);
        CKDMIIBuf in;
        Receive(in, c.wire);
        int status = kStatusOk;
        ReadRow(in, row, &status);
        ASSERT_EQ(status, kStatusOk);
        EXPECT_TRUE(in.IsFullyRead());
        CKDMIIBuf out;
        WriteRow(out, row, &status);
        ASSERT_EQ(status, kStatusOk);
        EXPECT_EQ(PayloadOf(out), c.wire);
    }
}

TEST(Rows, AFieldWithoutAWireTypeCannotBeWritten) {
    // kFieldUnused8 has no wire type, so writing it must set kStatusWrongType and leave the buffer
    // empty.
    TKdmDBIField field(kFieldUnused8, 0, 0);
    CKDMIIBuf out;
    int status = kStatusOk;
    WriteFieldValue(out, field, &status);
    EXPECT_EQ(status, kStatusWrongType);
    EXPECT_EQ(out.PayloadLength(), 0u);
}

// Field names are cut to 32 characters and upper-cased, table names upper-cased, and each index is
// the field's position.
TEST(Rows, DescriptionsBecomeDefinitionsCutAndUpperCased) {
    TDBIFieldDefs defs;
    BuildFieldDefs({{"events", std::string(40, 'f'), 11, 2, 30}, {"e", "id", 4, 0, 0}}, defs);
    ASSERT_EQ(defs.Count(), 2);
    EXPECT_EQ(std::string(defs[0]->name), std::string(32, 'F'));
    EXPECT_STREQ(defs[0]->tableName, "EVENTS");
    EXPECT_EQ(defs[0]->declaredSize, 30u);
    EXPECT_EQ(defs[0]->attribute, 2u);
    EXPECT_EQ(defs[1]->index, 1);
    try {
        // The second call replaces the earlier two definitions; its first field is kept and the
        // type 8 field throws.
        BuildFieldDefs({{"T", "A", 4, 0, 0}, {"T", "BAD", 8, 0, 0}}, defs);
        ADD_FAILURE() << "no exception";
    } catch (const EException& e) {
        EXPECT_STREQ(e.Message(), "Internal error: Invalid field type.");
    }
    EXPECT_EQ(defs.Count(), 1) << "the definitions before the bad one stay";
}

} // namespace
} // namespace kdm
