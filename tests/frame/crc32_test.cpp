// The check value of medium blocks: the reflected CRC-32 without the final
// inversion, the same whether computed at once or piece by piece.
#include "frame/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kdm {
namespace {

TEST(CheckValue, IsTheUninvertedReflectedCrc32) {
    // The common CRC-32 of "123456789" is 0xCBF43926 after its inversion.
    EXPECT_EQ(CheckValue("123456789", 9), ~0xCBF43926u);
    EXPECT_EQ(CheckValue("", 0), kCheckValueStart);
    const uint8_t zero = 0;
    EXPECT_EQ(CheckValue(&zero, 1), 0x2DFD1072u);
}

TEST(CheckValue, PiecesGiveTheValueOfTheWhole) {
    std::mt19937 random(7);
    std::vector<uint8_t> bytes(1000);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    // One byte at a time is the definition the eight-byte steps must match.
    uint32_t bytewise = kCheckValueStart;
    for (uint8_t b : bytes)
        bytewise = CheckValue(&b, 1, bytewise);
    EXPECT_EQ(CheckValue(bytes.data(), bytes.size()), bytewise);
    for (size_t cut : {1u, 7u, 8u, 9u, 500u, 999u}) {
        const uint32_t head = CheckValue(bytes.data(), cut);
        EXPECT_EQ(CheckValue(bytes.data() + cut, bytes.size() - cut, head), bytewise) << cut;
    }
}

// Long runs are folded 64 and 16 bytes at a time, the rest bytewise: every
// length around those steps, from any state and any alignment, must give
// the bytewise value.
TEST(CheckValue, FoldedLengthsMatchTheBytewiseValue) {
    std::mt19937 random(11);
    std::vector<uint8_t> bytes(420);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    for (size_t length = 100; length <= 400; ++length) {
        const size_t offset = length % 7;
        const uint32_t state = length % 3 == 0 ? kCheckValueStart : uint32_t(random());
        uint32_t bytewise = state;
        for (size_t i = 0; i < length; ++i)
            bytewise = CheckValue(&bytes[offset + i], 1, bytewise);
        ASSERT_EQ(CheckValue(bytes.data() + offset, length, state), bytewise) << length;
    }
}

} // namespace
} // namespace kdm
