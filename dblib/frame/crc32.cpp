#include "frame/crc32.h"

#include <array>
#include <cstring>

namespace kdm {

namespace {

// Eight tables: eight bytes per step, the directories of a large medium
// are checked while it loads.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables BuildTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t k = 1; k < 8; ++k)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables kTables = BuildTables();

} // namespace

uint32_t CheckValue(const void* data, size_t size, uint32_t state) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= state; // little-endian: the first byte is the low one
        state = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^
                kTables[5][(lo >> 16) & 0xFF] ^ kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^
                kTables[2][(hi >> 8) & 0xFF] ^ kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
        p += 8;
        size -= 8;
    }
    while (size-- > 0)
        state = kTables[0][(state ^ *p++) & 0xFF] ^ (state >> 8);
    return state;
}

} // namespace kdm
