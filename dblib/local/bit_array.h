// A fixed bit set with range-checked indexes, the bit part of the block
// summaries. Trivially copyable: summaries are stored as byte images.
#pragma once

#include <cstdint>

namespace kdm::local {

// TBitArrayException (0, 230) "TStaticBitArray: Bit-Index out of range\n".
[[noreturn]] void ThrowBitIndexOutOfRange();

template <int32_t N> class TStaticBitArray {
    static_assert(N > 0 && N % 32 == 0);

public:
    static constexpr int32_t kBits = N;

    void Clear() {
        for (uint32_t& w : m_words)
            w = 0;
    }
    void Set(int32_t i) {
        Check(i);
        m_words[i >> 5] |= 1u << (i & 31);
    }
    bool Test(int32_t i) const {
        Check(i);
        return (m_words[i >> 5] >> (i & 31)) & 1u;
    }
    // First set bit in [a, b], -1 when there is none or b < a.
    int32_t FirstSet(int32_t a, int32_t b) const {
        if (b < a)
            return -1;
        Check(a);
        Check(b);
        for (int32_t w = a >> 5; w <= b >> 5; ++w) {
            uint32_t bits = m_words[w];
            if (w == a >> 5)
                bits &= ~0u << (a & 31);
            if (w == b >> 5 && (b & 31) != 31)
                bits &= (1u << ((b & 31) + 1)) - 1;
            if (bits != 0)
                return (w << 5) + __builtin_ctz(bits);
        }
        return -1;
    }

private:
    static void Check(int32_t i) {
        if (i < 0 || i >= N)
            ThrowBitIndexOutOfRange();
    }
    uint32_t m_words[N / 32] = {};
};

} // namespace kdm::local
