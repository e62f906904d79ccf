#include "local/block_codec.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace kdm::local {

namespace {

// Sixteen bytes at a time; the byte lanes add and subtract modulo 256.
typedef uint8_t Lanes __attribute__((vector_size(16)));

inline Lanes LoadLanes(const uint8_t* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void StoreLanes(uint8_t* p, Lanes v) {
    std::memcpy(p, &v, sizeof v);
}

} // namespace

void DeltaEncode(const uint8_t* records, uint32_t count, uint32_t recordSize, uint8_t* out,
                 uint32_t histogram[256]) {
    std::fill(histogram, histogram + 256, 0u);
    const size_t total = size_t(count) * recordSize;
    if (total == 0)
        return;
    std::memcpy(out, records, recordSize);
    size_t j = recordSize;
    for (; j + sizeof(Lanes) <= total; j += sizeof(Lanes))
        StoreLanes(out + j, LoadLanes(records + j) - LoadLanes(records + j - recordSize));
    for (; j < total; ++j)
        out[j] = uint8_t(records[j] - records[j - recordSize]);
    // Four tables so that runs of one value do not serialise on one counter;
    // words of eight zero bytes, the commonest in a delta, counted apart.
    uint32_t h[4][256] = {};
    size_t zeros = 0;
    size_t i = 0;
    for (; i + 8 <= total; i += 8) {
        uint64_t w;
        std::memcpy(&w, out + i, sizeof w);
        if (w == 0) {
            zeros += 8;
            continue;
        }
        ++h[0][w & 0xFF];
        ++h[1][(w >> 8) & 0xFF];
        ++h[2][(w >> 16) & 0xFF];
        ++h[3][(w >> 24) & 0xFF];
        ++h[0][(w >> 32) & 0xFF];
        ++h[1][(w >> 40) & 0xFF];
        ++h[2][(w >> 48) & 0xFF];
        ++h[3][w >> 56];
    }
    for (; i < total; ++i)
        ++h[0][out[i]];
    for (int v = 0; v < 256; ++v)
        histogram[v] = h[0][v] + h[1][v] + h[2][v] + h[3][v];
    histogram[0] += uint32_t(zeros);
}

void DeltaUndo(uint8_t* records, uint32_t count, uint32_t recordSize) {
    const size_t total = size_t(count) * recordSize;
    size_t j = recordSize;
    if (recordSize >= sizeof(Lanes)) {
        // Each 16-byte source lies wholly in the record before: already final.
        for (; j + sizeof(Lanes) <= total; j += sizeof(Lanes))
            StoreLanes(records + j, LoadLanes(records + j) + LoadLanes(records + j - recordSize));
    }
    for (; j < total; ++j)
        records[j] = uint8_t(records[j] + records[j - recordSize]);
}

void BuildCodeTable(const uint32_t histogram[256], uint8_t table[kCodeTableLength]) {
    uint8_t order[256];
    for (int v = 0; v < 256; ++v)
        order[v] = uint8_t(v);
    std::stable_sort(order, order + 256,
                     [&](uint8_t a, uint8_t b) { return histogram[a] > histogram[b]; });
    std::memcpy(table, order, kCodeTableLength);
}

size_t EncodeNibbles(const uint8_t* data, size_t length, const uint8_t table[kCodeTableLength],
                     uint8_t* out) {
    static_assert(std::endian::native == std::endian::little);
    // Each byte but the first entry's as its codes (first code in the low
    // bits) and their number: one lookup and one shift per byte.
    uint16_t codes[256];
    uint8_t counts[256];
    for (int b = 0; b < 256; ++b) {
        codes[b] = uint16_t(15 | (b & 15) << 4 | (b >> 4) << 8);
        counts[b] = 3;
    }
    for (int r = kCodeTableLength; r >= 2; --r) {
        const uint8_t b = table[r - 1];
        if (r <= 6) {
            codes[b] = uint16_t(r + 7);
            counts[b] = 1;
        } else {
            codes[b] = uint16_t(14 | (r - 7) << 4);
            counts[b] = 2;
        }
    }
    const uint8_t first = table[0];
    const uint64_t firstLanes = 0x0101010101010101ull * first;

    uint8_t* p = out;
    uint64_t bits = 0; // codes not yet stored, the oldest in the low bits
    unsigned held = 0; // their number of bits, below 32 between codes
    // Without a branch: the low word is stored every time and kept only
    // when it is full (the next store overwrites it otherwise).
    auto put = [&](uint64_t code, unsigned nibbles) {
        bits |= code << held;
        held += 4 * nibbles;
        const uint32_t word = uint32_t(bits);
        std::memcpy(p, &word, sizeof word);
        const unsigned full = held >> 5; // 0 or 1
        p += 4 * full;
        bits >>= 32 * full;
        held -= 32 * full;
    };
    // A run of the first entry: codes of nine copies, then one for the rest.
    auto putRun = [&](size_t run) {
        for (size_t nines = run / 9; nines > 0;) {
            const size_t n = std::min<size_t>(nines, 7);
            put(0x8888888ull & ((uint64_t(1) << (4 * n)) - 1), unsigned(n));
            nines -= n;
        }
        if (run % 9 != 0)
            put(run % 9 - 1, 1);
    };
    // 64 bytes at a time, as a mask of those that differ from the first
    // entry: the loop visits those bytes only, and a run is the distance
    // between two of them, however long.
    size_t run = 0, w = 0;
    for (; w + 64 <= length; w += 64) {
        uint64_t others = 0;
        for (int k = 0; k < 8; ++k) {
            uint64_t x;
            std::memcpy(&x, data + w + 8 * k, sizeof x);
            x ^= firstLanes;
            // The high bit of each byte of x that is not zero, then those
            // eight bits gathered into the top byte.
            const uint64_t nonzero =
                (((x & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | x) & 0x8080808080808080ull;
            others |= ((nonzero >> 7) * 0x0102040810204080ull) >> 56 << (8 * k);
        }
        size_t at = 0;
        while (others != 0) {
            const size_t j = size_t(std::countr_zero(others));
            run += j - at;
            const uint8_t b = data[w + j];
            if (run < 9) {
                // A short run's one code (none for no run) and the byte's
                // codes in one put.
                const unsigned n = run != 0;
                const uint64_t runCode = (run - 1) & (0 - uint64_t(n));
                put(runCode | uint64_t(codes[b]) << (4 * n), n + counts[b]);
            } else {
                putRun(run);
                put(codes[b], counts[b]);
            }
            run = 0;
            at = j + 1;
            others &= others - 1;
        }
        run += 64 - at;
    }
    for (; w < length; ++w) {
        const uint8_t b = data[w];
        if (b == first) {
            ++run;
            continue;
        }
        if (run != 0) {
            putRun(run);
            run = 0;
        }
        put(codes[b], counts[b]);
    }
    if (run != 0)
        putRun(run);
    if (held % 8 != 0)
        put(15, 1); // an odd number of codes: the padding half
    for (; held >= 8; held -= 8, bits >>= 8)
        *p++ = uint8_t(bits);
    return size_t(p - out);
}

void EncodeNibbles(const uint8_t* data, size_t length, const uint8_t table[kCodeTableLength],
                   std::vector<uint8_t>& out) {
    const size_t base = out.size();
    out.resize(base + EncodedRoom(length));
    out.resize(base + EncodeNibbles(data, length, table, out.data() + base));
}

namespace {

// Decoder states between two nibbles.
enum : uint8_t { kCode, kAfterRank, kAfterLiteral, kAfterLiteralLow };

// What one input byte expands to in one state: at most 18 bytes (copied
// as 24) and the state after it. A byte in kAfterLiteralLow completes the
// literal begun in the byte before: bytes[0] holds only its high half.
// Bytes past the length are don't-care: the next step overwrites them.
struct alignas(32) Step {
    uint8_t bytes[29];
    // The literal's low half that a byte leaving the decoder in
    // kAfterLiteralLow carries to the next byte's first output (else 0).
    uint8_t carry;
    uint8_t length;
    uint8_t next;
};

// Expansion of a code in kCode that needs no follow-up nibble (0..13),
// copied as 16 bytes.
struct Single {
    uint8_t bytes[16];
    uint8_t length;
};

// The state after each input byte for each state before it, a byte per
// state: byte s holds 8 * next. A shift by 8 * state and a mask give the
// next state without a load, so the walk through the states is not a
// chain of dependent table loads; 8 * state, times 4, is also the offset
// of the state's step among the byte's four.
using Transitions = uint32_t[256];

void BuildSteps(const uint8_t table[kCodeTableLength], Step steps[256][4],
                Transitions transitions) {
    Single single[14] = {};
    for (int c = 0; c <= 8; ++c) {
        std::memset(single[c].bytes, table[0], 9);
        single[c].length = uint8_t(c + 1);
    }
    for (int c = 9; c <= 13; ++c) {
        single[c].bytes[0] = table[c - 8];
        single[c].length = 1;
    }
    std::memset(steps, 0, sizeof(Step) * 4 * 256);
    // The high half of a byte whose low half left the decoder in kCode,
    // appended to what the low half wrote (at most 9 bytes).
    auto high = [&](Step& s, int hi) {
        if (hi <= 13) {
            std::memcpy(s.bytes + s.length, single[hi].bytes, sizeof single[hi].bytes);
            s.length = uint8_t(s.length + single[hi].length);
            s.next = kCode;
        } else {
            s.next = hi == 14 ? kAfterRank : kAfterLiteral;
        }
    };
    for (int b = 0; b < 256; ++b) {
        const int lo = b & 15, hi = b >> 4;
        Step& code = steps[b][kCode];
        if (lo <= 13) {
            std::memcpy(code.bytes, single[lo].bytes, sizeof single[lo].bytes);
            code.length = single[lo].length;
            high(code, hi);
        } else if (lo == 14) {
            code.bytes[0] = table[hi + 6];
            code.length = 1;
            code.next = kCode;
        } else {
            code.next = kAfterLiteralLow; // hi is the literal's low half
            code.carry = uint8_t(hi);
        }

        Step& rank = steps[b][kAfterRank];
        rank.bytes[0] = table[lo + 6];
        rank.length = 1;
        high(rank, hi);

        Step& literal = steps[b][kAfterLiteral];
        literal.bytes[0] = uint8_t(b);
        literal.length = 1;
        literal.next = kCode;

        Step& literalLow = steps[b][kAfterLiteralLow];
        literalLow.bytes[0] = uint8_t(lo << 4);
        literalLow.length = 1;
        high(literalLow, hi);

        uint32_t t = 0;
        for (int state = 0; state < 4; ++state)
            t |= uint32_t(steps[b][state].next * 8) << (8 * state);
        transitions[b] = t;
    }
}

} // namespace

bool DecodeNibbles(const uint8_t* in, size_t inLength, const uint8_t table[kCodeTableLength],
                   uint8_t* out, size_t length) {
    Step steps[256][4];
    Transitions transitions;
    BuildSteps(table, steps, transitions);
    const uint8_t* const stepBytes = reinterpret_cast<const uint8_t*>(steps);
    static_assert(sizeof(Step) == 32);
    // The low half of a literal is ORed into the first byte as the low bits of a word.
    static_assert(std::endian::native == std::endian::little);

    // Whole bytes through the table while any expansion still fits. The
    // state is kept as 8 * state (see Transitions).
    size_t o = 0, i = 0;
    uint32_t state8 = 8 * kCode;
    uint64_t carry = 0;
    auto step = [&] {
        const uint8_t byte = in[i];
        const uint8_t* s = stepBytes + (size_t(byte) << 7) + size_t(state8) * 4;
        uint64_t head;
        std::memcpy(&head, s, sizeof head);
        head |= carry;
        std::memcpy(out + o, &head, sizeof head);
        std::memcpy(out + o + 8, s + 8, 16);
        carry = s[offsetof(Step, carry)];
        state8 = (transitions[byte] >> state8) & 0xFFu;
        ++i;
        o += s[offsetof(Step, length)];
    };
    // A byte expands to at most 18: batches of steps that cannot reach the
    // end of either side need no check between them.
    for (;;) {
        const size_t room = o + 18 <= length ? (length - 18 - o) / 18 : 0;
        const size_t batch = std::min(room, inLength - i) & ~size_t(1);
        if (batch < 8)
            break;
        for (size_t k = 0; k < batch; k += 2) {
            step();
            step();
        }
    }
    if (length >= 18) {
        const size_t limit = length - 18;
        while (i < inLength && o <= limit)
            step();
    }
    uint8_t state = uint8_t(state8 / 8);
    uint8_t low = state == kAfterLiteralLow ? uint8_t(in[i - 1] >> 4) : 0;
    // A 15 in the high half of the last byte is the padding of an odd
    // number of codes, not the start of a literal.
    if (i == inLength && state == kAfterLiteral)
        state = kCode;

    // The rest one nibble at a time, checking the room before each byte.
    bool ok = true;
    while (i < inLength && ok) {
        const uint8_t byte = in[i];
        for (int half = 0; half < 2 && ok; ++half) {
            const uint8_t c = half == 0 ? (byte & 15) : (byte >> 4);
            switch (state) {
            case kCode:
                if (c == 15 && half == 1 && i + 1 == inLength) {
                    // Padding.
                } else if (o >= length) {
                    ok = false;
                } else if (c <= 8) {
                    size_t n = std::min<size_t>(size_t(c) + 1, length - o);
                    std::memset(out + o, table[0], n);
                    o += n;
                } else if (c <= 13) {
                    out[o++] = table[c - 8];
                } else {
                    state = c == 14 ? kAfterRank : kAfterLiteral;
                }
                break;
            case kAfterRank:
                if (o >= length) {
                    ok = false;
                    break;
                }
                out[o++] = table[c + 6];
                state = kCode;
                break;
            case kAfterLiteral:
                low = c;
                state = kAfterLiteralLow;
                break;
            default:
                if (o >= length) {
                    ok = false;
                    break;
                }
                out[o++] = uint8_t(low | (c << 4));
                low = 0;
                state = kCode;
                break;
            }
        }
        ++i;
    }
    ok = ok && state == kCode && i == inLength && o == length;
    if (o < length)
        std::memset(out + o, 0, length - o);
    return ok;
}

} // namespace kdm::local
