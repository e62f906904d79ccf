// The record-block compression: the nibble code byte for byte, its round
// trip over blocks of every character, and decoding of damaged input.
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "local/block_codec.h"

using namespace kdm::local;

namespace {

std::vector<uint8_t> Table(std::initializer_list<uint8_t> head) {
    // The listed values first, then others not used by the cases.
    std::vector<uint8_t> t(head);
    for (int v = 0xE0; t.size() < size_t(kCodeTableLength); ++v)
        t.push_back(uint8_t(v));
    return t;
}

struct NibbleCase {
    const char* name;
    std::vector<uint8_t> input;
    std::vector<uint8_t> table;
    std::vector<uint8_t> encoded;
};

class NibbleCodeTest : public ::testing::TestWithParam<NibbleCase> {};

TEST_P(NibbleCodeTest, EncodesExactlyAndDecodesBack) {
    const NibbleCase& c = GetParam();
    std::vector<uint8_t> out;
    EncodeNibbles(c.input.data(), c.input.size(), c.table.data(), out);
    EXPECT_EQ(out, c.encoded);
    std::vector<uint8_t> decoded(c.input.size() + kDecodeSlack);
    EXPECT_TRUE(
        DecodeNibbles(out.data(), out.size(), c.table.data(), decoded.data(), c.input.size()));
    decoded.resize(c.input.size());
    EXPECT_EQ(decoded, c.input);
}

std::vector<uint8_t> Zeros(size_t n, std::initializer_list<uint8_t> tail = {}) {
    std::vector<uint8_t> v(n, 0);
    v.insert(v.end(), tail);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, NibbleCodeTest,
    ::testing::Values(
        // Code 8 (nine zeros), then code 9 (the second entry).
        NibbleCase{"NineZerosThenSecond", Zeros(9, {0x41}), Table({0x00, 0x41}), {0x98}},
        // Codes 8, 0, 9 and the padding 15.
        NibbleCase{"TenZerosThenSecond", Zeros(10, {0x41}), Table({0x00, 0x41}), {0x08, 0xF9}},
        // Outside the table: 15, low half, high half (and padding).
        NibbleCase{"ByteOutsideTheTable", {0x5A}, Table({0x00, 0x41}), {0xAF, 0xF5}},
        // Ranks 2..6 are codes 9..13; rank 7 is 14 followed by 0; rank 22 is 14, 15.
        NibbleCase{"RanksTwoToSix",
                   {0x01, 0x02, 0x03, 0x04, 0x05},
                   Table({0x00, 0x01, 0x02, 0x03, 0x04, 0x05}),
                   {0xA9, 0xCB, 0xFD}},
        NibbleCase{"RankSevenAndTwentyTwo",
                   {0x06, 0xF1},
                   [] {
                       std::vector<uint8_t> t = Table({0x00, 1, 2, 3, 4, 5, 0x06});
                       t[21] = 0xF1;
                       return t;
                   }(),
                   {0x0E, 0xFE}},
        // A lone first-entry byte is code 0; a run longer than nine splits.
        NibbleCase{"LoneFirstEntry", {0x00}, Table({0x00}), {0xF0}},
        NibbleCase{"EighteenThenOne", Zeros(19), Table({0x00}), {0x88, 0xF0}},
        NibbleCase{"Empty", {}, Table({0x00}), {}}),
    [](const ::testing::TestParamInfo<NibbleCase>& info) { return info.param.name; });

struct DamageCase {
    const char* name;
    std::vector<uint8_t> encoded;
    size_t expectedLength;
};

class DamagedBlockTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedBlockTest, FailsAndStaysInsideTheBuffer) {
    const DamageCase& c = GetParam();
    std::vector<uint8_t> table = Table({0x00, 0x41});
    std::vector<uint8_t> out(c.expectedLength + kDecodeSlack, 0xCC);
    EXPECT_FALSE(DecodeNibbles(c.encoded.data(), c.encoded.size(), table.data(), out.data(),
                               c.expectedLength));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedBlockTest,
    ::testing::Values(DamageCase{"InputEndsEarly", {0x98}, 11},
                      DamageCase{"OutputFullBeforeInputEnds", {0x98, 0x99}, 10},
                      DamageCase{"EscapeCutOff", {0xF8}, 10},
                      DamageCase{"RankEscapeCutOff", {0xE8}, 10},
                      DamageCase{"NothingExpectedButInput", {0x00}, 0},
                      DamageCase{"RunOverflowsTheOutput", {0x88, 0x88, 0x88}, 5},
                      // The same faults far from the end of the output, where
                      // whole bytes are decoded through the table.
                      DamageCase{"LongInputEndsEarly", std::vector<uint8_t>(10, 0x88), 1000},
                      DamageCase{"LongInputOverflows", std::vector<uint8_t>(100, 0x88), 500},
                      DamageCase{"LiteralCutOffMidByte", {0x88, 0x88, 0xFF}, 1000},
                      DamageCase{"RankCutOff", {0x88, 0x88, 0xE8}, 1000}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// The decoder takes whole bytes through its table while an expansion fits
// and the rest nibble by nibble: every output length up to a few hundred
// bytes hands over in each decoder state somewhere, with runs, ranks and
// literals mixed.
TEST(NibbleCodeHandOver, EveryLengthRoundTrips) {
    std::mt19937 rng(7);
    const std::vector<uint8_t> table = Table({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
    for (size_t length = 0; length <= 300; ++length) {
        std::vector<uint8_t> input(length);
        for (uint8_t& b : input) {
            const uint32_t pick = rng() % 10;
            b = pick < 5 ? 0x00 : pick < 8 ? uint8_t(pick - 4) : uint8_t(rng());
        }
        std::vector<uint8_t> encoded;
        EncodeNibbles(input.data(), length, table.data(), encoded);
        std::vector<uint8_t> decoded(length + kDecodeSlack);
        ASSERT_TRUE(
            DecodeNibbles(encoded.data(), encoded.size(), table.data(), decoded.data(), length))
            << length;
        decoded.resize(length);
        ASSERT_EQ(decoded, input) << length;
    }
}

// Blocks shaped like record lists: ascending keys, repeated values, noise.
struct BlockShape {
    const char* name;
    uint32_t recordSize;
    uint32_t count;
    int noisePercent;
};

class BlockRoundTripTest : public ::testing::TestWithParam<BlockShape> {};

TEST_P(BlockRoundTripTest, DeltaAndNibbleCodeRestoreEveryByte) {
    const BlockShape& s = GetParam();
    std::mt19937 rng(s.recordSize * 131 + s.count);
    const size_t raw = size_t(s.recordSize) * s.count;
    std::vector<uint8_t> block(raw);
    for (uint32_t r = 0; r < s.count; ++r) {
        uint8_t* rec = block.data() + size_t(r) * s.recordSize;
        for (uint32_t b = 0; b < s.recordSize; ++b)
            rec[b] = int(rng() % 100) < s.noisePercent ? uint8_t(rng()) : uint8_t(b * 7);
        rec[0] = 0x80;
        uint64_t key = 1000 + r * 3;
        std::memcpy(rec + 1, &key, sizeof key);
    }
    std::vector<uint8_t> delta(raw);
    uint32_t histogram[256];
    DeltaEncode(block.data(), s.count, s.recordSize, delta.data(), histogram);
    uint64_t counted = 0;
    for (uint32_t h : histogram)
        counted += h;
    EXPECT_EQ(counted, raw);
    uint8_t table[kCodeTableLength];
    BuildCodeTable(histogram, table);
    for (int i = 1; i < kCodeTableLength; ++i)
        EXPECT_GE(histogram[table[i - 1]], histogram[table[i]]);
    std::vector<uint8_t> encoded;
    EncodeNibbles(delta.data(), raw, table, encoded);
    EXPECT_LE(encoded.size(), (3 * raw + 1) / 2);
    std::vector<uint8_t> decoded(raw + kDecodeSlack);
    ASSERT_TRUE(DecodeNibbles(encoded.data(), encoded.size(), table, decoded.data(), raw));
    DeltaUndo(decoded.data(), s.count, s.recordSize);
    decoded.resize(raw);
    EXPECT_EQ(decoded, block);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BlockRoundTripTest,
    ::testing::Values(BlockShape{"Pictures", 96, 1024, 5}, BlockShape{"Events", 252, 512, 20},
                      BlockShape{"AllNoise", 40, 128, 100}, BlockShape{"NoNoise", 52, 128, 0},
                      BlockShape{"OneRecord", 276, 1, 50}, BlockShape{"LockEvents", 252, 8, 30},
                      BlockShape{"OddSize", 17, 33, 10}),
    [](const ::testing::TestParamInfo<BlockShape>& info) { return info.param.name; });

} // namespace
