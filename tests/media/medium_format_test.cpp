/*
 * Tests the medium format routines: the running check value, the zero-run record coding and how
 * its decoder stays within capacity, record entries appended to a directory, fixed-size block
 * headers with their tag, check value and field bytes, and the table description blocks built from
 * the schema. BlockCases pairs each encoder's output with expected bytes at known offsets, and
 * these same cases drive the verify and byte-flip tests. Several tests damage a block and then
 * reseal it with SealBlock, so that only the content checks, not the check value, can reject it.
 */
#include "media/medium_format.h"

#include <gtest/gtest.h>
#include <random>

#include <cstring>
#include <vector>

#include "schema/schema.h"

namespace kdm::media {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes are seed + 7·i, truncated to 8 bits, so Guid(1) runs 1, 8, 15 … 106. This is why the
// expected tables list a GUID's last byte as seed + 15*7.
KdmGuid Guid(uint8_t seed) {
    KdmGuid g;
    uint8_t b[16];
    for (int i = 0; i < 16; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    std::memcpy(&g, b, 16);
    return g;
}

bool SameGuid(const KdmGuid& a, const KdmGuid& b) {
    return std::memcmp(&a, &b, 16) == 0;
}

uint32_t Le32(const uint8_t* p) {
    // Little-endian read; p[3] is widened before the 24-bit shift, so a high byte of 0x80 or more
    // does not shift into the sign of int.
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

TEST(MediumCheckValue, ReflectedNotInverted) {
    const uint8_t text[] = "123456789";
    // The nine digits give the complement of the standard CRC-32 check value, because the result
    // is not inverted at the end.
    EXPECT_EQ(CheckValue(text, 9), ~0xCBF43926u);
    // Zero bytes of input return the starting value 0xFFFFFFFF unchanged.
    EXPECT_EQ(CheckValue(text, 0), 0xFFFFFFFFu);
    // The third argument continues a running value, so checking 4 bytes and then the remaining 5
    // equals checking all 9 at once.
    EXPECT_EQ(CheckValue(text + 4, 5, CheckValue(text, 4)), CheckValue(text, 9));
}

struct ZeroRunCase {
    const char* name;
    Bytes record;
    Bytes encoded;
};

Bytes NinetyZerosThenSix() {
    Bytes r(90, 0);
    for (uint8_t v = 1; v <= 6; ++v)
        r.push_back(v);
    return r;
}

Bytes Repeat(uint8_t v, size_t n) {
    return Bytes(n, v);
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs of 1 to 9 zeros become one byte from 0xE0 to 0xE8 (0xDF plus the run length); literal bytes
// in that range get a 0x00 escape in front. For example, 90 zeros become ten 0xE8, 10 zeros become
// 0xE8 0xE0 (9+1), three zeros become 0xE2, and 0xDF and 0xE9, just outside the range, stay plain.
const ZeroRunCase kZeroRuns[] = {
    {"ninety_zeros_then_six", NinetyZerosThenSix(),
     Concat(Repeat(0xE8, 10), {0x01, 0x02, 0x03, 0x04, 0x05, 0x06})},
    {"marker_byte_escaped", {0x41, 0xE3, 0x42}, {0x41, 0x00, 0xE3, 0x42}},
    {"lowest_and_highest_marker", {0xE0, 0xE8}, {0x00, 0xE0, 0x00, 0xE8}},
    {"neighbours_of_markers_plain", {0xDF, 0xE9, 0xFF, 0x01}, {0xDF, 0xE9, 0xFF, 0x01}},
    {"one_zero", {0x00}, {0xE0}},
    {"ten_zeros_split", Repeat(0, 10), {0xE8, 0xE0}},
    {"eighteen_zeros", Repeat(0, 18), {0xE8, 0xE8}},
    {"zeros_between_values", {0x07, 0x00, 0x00, 0x00, 0x09}, {0x07, 0xE2, 0x09}},
    {"empty", {}, {}},
};

class ZeroRun : public testing::TestWithParam<ZeroRunCase> {};

TEST_P(ZeroRun, EncodesAndDecodesBack) {
    const ZeroRunCase& c = GetParam();
    Bytes encoded;
    EncodeZeroRun(c.record.data(), c.record.size(), encoded);
    EXPECT_EQ(encoded, c.encoded);
    // The buffer is one record work buffer, and the decoder's return value is the decoded length.
    uint8_t out[kRecordWorkBuffer];
    const size_t n = DecodeZeroRun(c.encoded.data(), c.encoded.size(), out, sizeof out);
    ASSERT_EQ(n, c.record.size());
    EXPECT_EQ(Bytes(out, out + n), c.record);
}

INSTANTIATE_TEST_SUITE_P(Records, ZeroRun, testing::ValuesIn(kZeroRuns),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZeroRunDecode, TrailingEscapeIsDropped) {
    // 0x05 stays literal and 0xE1 gives two zeros; the final 0x00 has no byte to escape, so it
    // adds nothing, for 3 bytes in total.
    const Bytes in = {0x05, 0xE1, 0x00};
    uint8_t out[8] = {};
    ASSERT_EQ(DecodeZeroRun(in.data(), in.size(), out, sizeof out), 3u);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x05, 0x00, 0x00}));
}

TEST(ZeroRunDecode, NeverWritesPastCapacity) {
    // 200 runs of nine zeros = 1800 bytes, far beyond the work buffer.
    const Bytes in = Concat(Repeat(0xE8, 200), {0x33});
    Bytes out(kRecordWorkBuffer + 16, 0xAA);
    // The return is the full decoded length, 200·9 + 1 = 1801, even though only the capacity was
    // written; every byte past it must keep its 0xAA fill.
    EXPECT_EQ(DecodeZeroRun(in.data(), in.size(), out.data(), kRecordWorkBuffer), 1801u);
    for (size_t i = kRecordWorkBuffer; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0xAA) << i;
}

TEST(ZeroRunDecode, LongMixedInputMatchesAByteByByteDecoding) {
    // Literals, escapes and runs in every position of the decoder's 16-byte
    // windows, escapes at the very end, and capacities that cut anywhere.
    auto reference = [](const Bytes& in, size_t capacity, Bytes& out) {
        size_t n = 0;
        auto put = [&](uint8_t v) {
            if (n < capacity)
                out[n] = v;
            ++n;
        };
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] == 0x00) {
                // An escape at the very end has no following byte and writes nothing.
                if (i + 1 < in.size())
                    put(in[++i]);
            } else if (in[i] >= 0xE0 && in[i] <= 0xE8) {
                // 0xE0 to 0xE8 give in[i] - 0xDF zeros, that is 1 to 9.
                for (int k = 0; k < in[i] - 0xDF; ++k)
                    put(0);
            } else {
                put(in[i]);
            }
        }
        return n;
    };
    std::mt19937 random(11);
    for (int round = 0; round < 400; ++round) {
        Bytes in(random() % 300);
        // density sets how many of 16 picks, between 0 and 7, become special bytes; an odd pick
        // gives a run marker 0xE0 to 0xE8, and an even pick gives a 0x00 escape.
        const int density = int(random() % 8);
        for (uint8_t& b : in) {
            const int pick = int(random() % 16);
            b = pick < density ? (pick % 2 ? uint8_t(0xE0 + random() % 9) : 0x00)
                               : uint8_t(random());
        }
        // Every third round uses a random capacity from 0 to 399, which can cut the output
        // anywhere; the other rounds use the full work buffer.
        const size_t capacity = round % 3 == 0 ? random() % 400 : kRecordWorkBuffer;
        // got has 32 spare bytes filled with 0xAA, so any write beyond capacity shows up in the
        // loop below.
        Bytes expected(capacity, 0x55), got(capacity + 32, 0xAA);
        const size_t n = reference(in, capacity, expected);
        ASSERT_EQ(DecodeZeroRun(in.data(), in.size(), got.data(), capacity), n) << round;
        // Only min(n, capacity) bytes are compared, because nothing is stored past the capacity.
        const size_t kept = std::min(n, capacity);
        ASSERT_EQ(Bytes(got.begin(), got.begin() + kept),
                  Bytes(expected.begin(), expected.begin() + kept))
            << round;
        for (size_t i = capacity; i < got.size(); ++i)
            ASSERT_EQ(got[i], 0xAA) << round << " " << i;
    }
}

// The zero-run payload is kept only when it is strictly shorter than the record. {0,1} encodes to
// {0xE0,0x01}, the same length, so it is stored as is; {0xE1,0xE2} would grow to four escaped
// bytes.
TEST(RecordEntry, CompressesOnlyWhenShorter) {
    struct Case {
        const char* name;
        Bytes record;
        uint8_t method;
        Bytes payload;
    };
    const Case cases[] = {
        {"sparse_record_packed", NinetyZerosThenSix(), kMethodZeroRun,
         Concat(Repeat(0xE8, 10), {1, 2, 3, 4, 5, 6})},
        {"dense_record_stored", {1, 2, 3, 4}, kMethodNone, {1, 2, 3, 4}},
        {"equal_length_stored", {0, 1}, kMethodNone, {0, 1}},
        {"markers_grow_stored", {0xE1, 0xE2}, kMethodNone, {0xE1, 0xE2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The leading 0x99 shows that the entry is appended after the existing bytes rather than
        // replacing them.
        Bytes dir = {0x99};
        AppendRecordEntry(dir, 37, c.record.data(), static_cast<uint16_t>(c.record.size()));
        // After the existing byte, the entry is method, record type, then a little-endian 16-bit
        // payload length, and the payload starts at offset 5.
        ASSERT_EQ(dir.size(), 1 + kEntryHeaderSize + c.payload.size());
        EXPECT_EQ(dir[1], c.method);
        EXPECT_EQ(dir[2], 37);
        EXPECT_EQ(dir[3] | dir[4] << 8, static_cast<int>(c.payload.size()));
        EXPECT_EQ(Bytes(dir.begin() + 5, dir.end()), c.payload);
    }
}

// One block of each kind, its known field bytes and its encoder.
struct BlockCase {
    const char* name;
    EBlock kind;
    THeaderBytes bytes;
    // Pairs of offset and byte within the encoded header; multi-byte values appear lowest byte
    // first.
    std::vector<std::pair<size_t, uint8_t>> expected; // offset, byte
};

std::vector<BlockCase> BlockCases() {
    TMediumHeader mhd;
    mhd.tableCount = 14;
    mhd.mediumId = Guid(1);
    mhd.mediumChanges = 3;
    mhd.hasReservedRegion = true;
    TReservedRegionHeader reg{0x01020304};
    TClusterHeader clu{Guid(2), 0x1122334455667788ull, 7, Guid(3)};
    // The length 1000 is 0x03E8, so bytes 24 and 25 hold E8 and 03; 1008 is 0x03F0, at 28; the
    // position 0x0000000100000080 puts 0x80 at 36 and 1 at 40; 0xCAFEBABE runs BE…CA over 44 to
    // 47.
    TDirectoryHeader dir{Guid(4), 1000, 1008, 9, 0x0000000100000080ull, 0xCAFEBABE, true, Guid(5)};
    // 3600000 is 0x36EE80, so bytes 36 and 37 hold 80 and EE; 732000 is 0xB2B60, so its low byte
    // 0x60 sits at 40.
    TTapeHeader mta{Guid(6), 65536, 3600000, 732000};
    TSessionFooter meos{Guid(7), 12, 0xABCDull};
    return {
        {"MHD0",
         EBlock::MediumHeader,
         Encode(mhd),
         {{8, 1}, {12, 14}, {16, 1}, {31, 1 + 15 * 7}, {32, 0}, {40, 3}, {44, 1}, {45, 0}}},
        {"REG0", EBlock::Reserved, Encode(reg), {{12, 4}, {13, 3}, {14, 2}, {15, 1}, {8, 0}}},
        {"CLU0",
         EBlock::Cluster,
         Encode(clu),
         {{8, 2}, {24, 0x88}, {31, 0x11}, {32, 7}, {36, 3}, {51, 3 + 15 * 7}, {52, 0}}},
        {"DIR0",
         EBlock::Directory,
         Encode(dir),
         {{8, 4},
          {24, 0xE8},
          {25, 3},
          {28, 0xF0},
          {29, 3},
          {32, 9},
          {36, 0x80},
          {40, 1},
          {44, 0xBE},
          {47, 0xCA},
          {56, 1},
          {60, 5},
          {75, 5 + 15 * 7},
          {76, 0}}},
        {"MTA0",
         EBlock::TapeHeader,
         Encode(mta),
         {{8, 6}, {24, 0}, {26, 1}, {28, 0}, {34, 1}, {36, 0x80}, {37, 0xEE}, {40, 0x60}}},
        {"MEOS", EBlock::SessionFooter, Encode(meos), {{8, 7}, {24, 12}, {28, 0xCD}, {29, 0xAB}}},
    };
}

TEST(MediumBlocks, TagCheckValueAndFieldBytes) {
    for (const BlockCase& c : BlockCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::memcmp(c.bytes.data(), c.name, 4), 0);
        // Bytes 0 to 3 are the four-character tag equal to the case name, and bytes 4 to 7 hold,
        // little-endian, the check value over everything from byte 8 to the end of the header.
        EXPECT_EQ(Le32(&c.bytes[4]), CheckValue(&c.bytes[8], kHeaderSize - 8));
        for (auto [at, v] : c.expected)
            EXPECT_EQ(c.bytes[at], v) << "offset " << at;
        EXPECT_EQ(VerifyBlock(c.kind, c.bytes.data()), EBlockCheck::Ok);
    }
}

// Any single flipped byte is caught: in the tag as a wrong tag, elsewhere
// by the check value.
TEST(MediumBlocks, EveryFlippedByteIsCaught) {
    for (const BlockCase& c : BlockCases()) {
        SCOPED_TRACE(c.name);
        for (size_t at = 0; at < kHeaderSize; ++at) {
            THeaderBytes b = c.bytes;
            // XOR with 0x5A changes every byte value. A change inside bytes 4 to 7 also gives
            // BadCheckValue, because the stored value no longer matches the data.
            b[at] ^= 0x5A;
            EXPECT_EQ(VerifyBlock(c.kind, b.data()),
                      at < 4 ? EBlockCheck::BadTag : EBlockCheck::BadCheckValue)
                << "offset " << at;
        }
    }
}

TEST(MediumBlocks, OtherKindsTagIsRejected) {
    const THeaderBytes clu = Encode(TClusterHeader{Guid(1), 0, 0, Guid(2)});
    TDirectoryHeader dir;
    EXPECT_EQ(Decode(clu.data(), dir), EBlockCheck::BadTag);
}

TEST(MediumBlocks, DecodeGivesBackWhatWasEncoded) {
    TMediumHeader m;
    m.tableCount = 3;
    m.mediumId = Guid(9);
    m.hasReservedRegion = true;
    TMediumHeader m2;
    ASSERT_EQ(Decode(Encode(m).data(), m2), EBlockCheck::Ok);
    // m.version is never set here and still comes back as 1.
    EXPECT_EQ(m2.version, 1u);
    EXPECT_EQ(m2.tableCount, 3u);
    EXPECT_TRUE(SameGuid(m2.mediumId, m.mediumId));
    EXPECT_TRUE(m2.hasReservedRegion);

    const TDirectoryHeader d{Guid(1), 17, 32, 4, 1ull << 40, 0x12345678, false, Guid(2)};
    TDirectoryHeader d2;
    ASSERT_EQ(Decode(Encode(d).data(), d2), EBlockCheck::Ok);
    EXPECT_EQ(d2.length, 17u);
    EXPECT_EQ(d2.storedLength, 32u);
    EXPECT_EQ(d2.clusterNo, 4u);
    EXPECT_EQ(d2.position, 1ull << 40);
    EXPECT_EQ(d2.directoryCheck, 0x12345678u);
    EXPECT_TRUE(SameGuid(d2.sourceId, d.sourceId));

    // Values wider than 32 bits, or with every bit set, show that position and cluster number keep
    // their full width through the round trip.
    const TClusterHeader c{Guid(3), 0xFFFFFFFF0ull, 0xFFFFFFFFu, Guid(4)};
    TClusterHeader c2;
    ASSERT_EQ(Decode(Encode(c).data(), c2), EBlockCheck::Ok);
    EXPECT_EQ(c2.directoryPosition, 0xFFFFFFFF0ull);
    EXPECT_EQ(c2.clusterNo, 0xFFFFFFFFu);
}

// A stored length shorter than the directory would make a reader run past
// the bytes it read.
TEST(MediumBlocks, DirectoryStoredLengthShorterThanLengthIsBad) {
    // A stored length of 96 below the length of 100 is BadContent. StoredLength rounds up to a
    // multiple of 16: 100 gives 112, while 0 and 16 are unchanged.
    TDirectoryHeader d{Guid(1), 100, 96, 0, 0, 0, false, Guid(2)};
    TDirectoryHeader out;
    EXPECT_EQ(Decode(Encode(d).data(), out), EBlockCheck::BadContent);
    EXPECT_EQ(StoredLength(100), 112u);
    EXPECT_EQ(StoredLength(0), 0u);
    EXPECT_EQ(StoredLength(16), 16u);
}

TEST(TableDescriptions, EveryBackupTableDescribedFromTheSchema) {
    ASSERT_EQ(BackupRecordTypes().size(), 14u);
    for (uint8_t type : BackupRecordTypes()) {
        const sql::TKdmStructTableDef* t = sql::FindSchemaTableById(type);
        ASSERT_NE(t, nullptr);
        SCOPED_TRACE(t->name);
        // The block starts with the tag MTI0, then the name at 8, the record type at 41, the
        // little-endian record size at 42 and the field count at 95. 40-byte field entries start
        // at 96, each with a 32-bit type, a 16-bit offset, a string size at +6 and the name from
        // +7.
        const Bytes block = EncodeTableDescription(DescribeTable(*t));
        ASSERT_EQ(block.size(), kTableDescSize);
        EXPECT_EQ(std::memcmp(block.data(), "MTI0", 4), 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(&block[8]), t->name);
        EXPECT_EQ(block[41], type);
        EXPECT_EQ(block[42] | block[43] << 8, static_cast<int>(t->recordSize));
        EXPECT_EQ(block[95], t->fieldCount);
        for (uint32_t i = 0; i < t->fieldCount; ++i) {
            const uint8_t* e = &block[96 + 40 * i];
            EXPECT_EQ(Le32(e), t->fields[i].type);
            EXPECT_EQ(e[4] | e[5] << 8, static_cast<int>(t->fields[i].offset));
            EXPECT_EQ(e[6], t->fields[i].strSize);
            EXPECT_STREQ(reinterpret_cast<const char*>(e + 7), t->fields[i].name);
        }
        // Decoding must give back the name, the record length, the field count and the last
        // field's name.
        TTableDescription back;
        ASSERT_EQ(DecodeTableDescription(block.data(), back), EBlockCheck::Ok);
        EXPECT_EQ(back.name, t->name);
        EXPECT_EQ(back.physicalLength, t->recordSize);
        ASSERT_EQ(back.fields.size(), t->fieldCount);
        EXPECT_EQ(back.fields.back().name, t->fields[t->fieldCount - 1].name);
    }
}

TEST(TableDescriptions, PictureDataReferenceAtItsOffset) {
    const TTableDescription d = DescribeTable(*sql::FindSchemaTableById(sql::kIdPictures));
    // PicData is the last field, at offset 78, so it has the remaining 18 bytes of the 96-byte
    // record.
    ASSERT_EQ(d.physicalLength, 96);
    EXPECT_EQ(d.fields.back().name, "PicData");
    EXPECT_EQ(d.fields.back().type, 13u);
    EXPECT_EQ(d.fields.back().offset, 78);
}

TEST(TableDescriptions, DamageIsRejected) {
    const Bytes good = EncodeTableDescription(DescribeTable(*sql::FindSchemaTableById(1)));
    TTableDescription out;
    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
        bool reseal;
        EBlockCheck expected;
    };
    // Offset 2000 lies in the field entry area, and 4095 is the last byte of the block. 96 +
    // 100·40 = 4096, so a count of 101 or 255 cannot fit; those two cases are resealed, leaving
    // only the content check to reject them.
    const Case cases[] = {
        {"tag", 0, 'X', false, EBlockCheck::BadTag},
        {"field_entry_byte", 2000, 0x01, false, EBlockCheck::BadCheckValue},
        {"last_byte", 4095, 0x01, false, EBlockCheck::BadCheckValue},
        {"count_over_100_resealed", 95, 101, true, EBlockCheck::BadContent},
        {"count_255_resealed", 95, 255, true, EBlockCheck::BadContent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = good;
        b[c.at] = c.value;
        // Resealing recomputes the check value, so the changed count gets past the check-value
        // test.
        if (c.reseal)
            SealBlock(EBlock::TableDesc, b.data());
        EXPECT_EQ(DecodeTableDescription(b.data(), out), c.expected);
    }
}

TEST(TableDescriptions, UnterminatedNamesEndAtThirtyTwo) {
    TTableDescription d;
    // The 40-character names are kept to 32 characters. Overwriting each terminator slot (8+32 for
    // the table name, entry+7+32 for the field name) and resealing shows that the decoder stops at
    // 32 characters without relying on a terminator.
    d.name = std::string(40, 'T');
    d.recordType = 5;
    d.physicalLength = 8;
    d.fields.push_back({2, 0, 0, std::string(40, 'F')});
    Bytes b = EncodeTableDescription(d);
    b[8 + 32] = 'x'; // the terminator slot of the table name
    b[96 + 7 + 32] = 'y';
    SealBlock(EBlock::TableDesc, b.data());
    TTableDescription out;
    ASSERT_EQ(DecodeTableDescription(b.data(), out), EBlockCheck::Ok);
    EXPECT_EQ(out.name, std::string(32, 'T'));
    ASSERT_EQ(out.fields.size(), 1u);
    EXPECT_EQ(out.fields[0].name, std::string(32, 'F'));
}

} // namespace
} // namespace kdm::media
