#include "frame/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

uint32_t TableCheckValue(const uint8_t* p, size_t size, uint32_t state) {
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

#if defined(__x86_64__)
// Carry-less multiplication folds 64 bytes per step into four 128-bit
// remainders, then those into one; the tables finish its 16 bytes and the
// tail. The constants are x^(512+-32) and x^(128+-32) modulo the
// generator, bit-reflected: a fold keeps the value modulo the generator.
#define KDM_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

KDM_FOLD_TARGET inline __m128i Load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x times the two halves of k (low by low, high by high), plus next.
KDM_FOLD_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

KDM_FOLD_TARGET uint32_t FoldedCheckValue(const uint8_t* p, size_t size, uint32_t state) {
    const __m128i by4 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i by1 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    __m128i x0 = _mm_xor_si128(Load16(p), _mm_cvtsi32_si128(int(state)));
    __m128i x1 = Load16(p + 16), x2 = Load16(p + 32), x3 = Load16(p + 48);
    p += 64;
    size -= 64;
    while (size >= 64) {
        x0 = Fold(x0, by4, Load16(p));
        x1 = Fold(x1, by4, Load16(p + 16));
        x2 = Fold(x2, by4, Load16(p + 32));
        x3 = Fold(x3, by4, Load16(p + 48));
        p += 64;
        size -= 64;
    }
    x0 = Fold(x0, by1, x1);
    x0 = Fold(x0, by1, x2);
    x0 = Fold(x0, by1, x3);
    while (size >= 16) {
        x0 = Fold(x0, by1, Load16(p));
        p += 16;
        size -= 16;
    }
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x0);
    return TableCheckValue(p, size, TableCheckValue(rest, sizeof rest, 0));
}

bool CanFold() {
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return can;
}
#endif

} // namespace

uint32_t CheckValue(const void* data, size_t size, uint32_t state) {
    const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
    if (size >= 128 && CanFold())
        return FoldedCheckValue(p, size, state);
#endif
    return TableCheckValue(p, size, state);
}

} // namespace kdm
