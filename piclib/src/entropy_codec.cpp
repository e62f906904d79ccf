/*
 * Builds the Huffman tables once into decoding lookups and per-symbol codes, then codes quantised
 * blocks with them. decodeBlock peeks a fixed-width index (11 bits for DC, 16 for AC), skips the
 * code length stored in the entry, then reads the magnitude bits. encodeBlock writes the same
 * symbols through CoefWriter. The caller's `predictor` carries the DC value from block to block.
 */
#include "entropy_codec.h"

#include "tables.h"

#include <algorithm>
#include <cstring>

namespace kdmdci {

namespace {

constexpr int kMaxDcCategory = 11, kMaxAcCategory = 10;

// Codes are assigned canonically: codes of one length count up, and the counter doubles when the
// length grows. Each code no longer than indexBits fills every lookup slot sharing its prefix; a
// 2-bit code 01 at indexBits 11 fills slots 0x200 to 0x3FF.
void build(const HuffSpec& spec, uint16_t* lookup, int indexBits, uint16_t* code, uint8_t* length) {
    // Slots no code reaches stay 0, which the decoder reads as a zero-length symbol 0.
    std::memset(lookup, 0, sizeof(uint16_t) << indexBits);
    std::memset(code, 0, 256 * sizeof(uint16_t));
    std::memset(length, 0, 256);
    uint32_t c = 0;
    int k = 0;
    for (int len = 1; len <= 16; ++len, c <<= 1) {
        for (int i = 0; i < spec.counts[len - 1]; ++i, ++k, ++c) {
            const uint8_t sym = spec.symbols[k];
            code[sym] = static_cast<uint16_t>(c);
            length[sym] = static_cast<uint8_t>(len);
            if (len > indexBits)
                continue;
            const uint32_t first = c << (indexBits - len), last = (c + 1) << (indexBits - len);
            for (uint32_t j = first; j < last; ++j)
                lookup[j] = static_cast<uint16_t>((len << 8) | sym);
        }
    }
}

struct Built : EntropyTables {
    Built() {
        // Widths 11 and 16 match the lookup array sizes; a code longer than its width would get
        // only an encoding entry.
        build(kDcLuma, dc[0], 11, dcCode[0], dcLength[0]);
        build(kDcChroma, dc[1], 11, dcCode[1], dcLength[1]);
        build(kAcLuma, ac[0], 16, acCode[0], acLength[0]);
        build(kAcChroma, ac[1], 16, acCode[1], acLength[1]);
    }
};

// Raw values below 2^(s-1) stand for negatives: s=3, v=2 gives 2+1-8=-5, while v=5 stays 5.
int extend(uint32_t v, int s) {
    const int x = static_cast<int>(v);
    return x < (1 << (s - 1)) ? x + 1 - (1 << s) : x;
}

// Bit count of the magnitude: -5 gives 3, and 0 gives 0.
int category(int v) {
    const unsigned a = static_cast<unsigned>(v < 0 ? -v : v);
    return a ? 32 - __builtin_clz(a) : 0;
}

// Negatives are written as v-1 in s bits, the inverse of extend: -5 becomes -6, low three bits
// 010.
void putValue(CoefWriter& w, int v, int s) {
    if (s)
        w.put(static_cast<uint32_t>(v < 0 ? v - 1 : v), s);
}

} // namespace

const EntropyTables& entropyTables() {
    static const Built t;
    return t;
}

void CoefReader::fill() {
    if (word_) {
        // Refills only while 16 more bits fit; past the data, zero words still add 16 bits.
        while (count_ <= 48) {
            uint32_t w = 0;
            if (pos_ + 1 < size_) {
                w = data_[pos_] | (static_cast<uint32_t>(data_[pos_ + 1]) << 8);
                pos_ += 2;
            } else if (pos_ < size_) {
                w = data_[pos_++];
            }
            buf_ |= static_cast<uint64_t>(w) << (48 - count_);
            count_ += 16;
        }
        return;
    }
    while (count_ <= 56) {
        uint8_t b = 0;
        if (pos_ < size_) {
            b = data_[pos_++];
            // The byte after 0xFF is dropped whatever its value.
            if (b == 0xFF)
                ++pos_;
        }
        buf_ |= static_cast<uint64_t>(b) << (56 - count_);
        count_ += 8;
        // Ring of the offset just past each loaded byte, capped at size.
        ends_[loaded_++ & 15] = pos_ < size_ ? pos_ : size_;
    }
}

size_t CoefReader::consumedEnd() const {
    // Taken bits are loaded bits minus buffered ones; 8 bytes loaded with 20 buffered gives 44, so
    // byte 5 holds the last bit.
    const uint64_t taken = 8 * loaded_ - static_cast<uint64_t>(count_);
    if (taken == 0)
        return 0;
    return ends_[((taken - 1) / 8) & 15];
}

void decodeBlock(CoefReader& r, const EntropyTables& t, int cls, int16_t& predictor, int16_t* blk) {
    std::memset(blk, 0, 64 * sizeof(int16_t));
    uint32_t e = t.dc[cls][r.peek(11)];
    r.skip(static_cast<int>(e >> 8));
    int s = e & 0xFF;
    if (s)
        predictor = static_cast<int16_t>(predictor + extend(r.get(s), s));
    blk[0] = predictor;
    for (int k = 1; k < 64;) {
        e = t.ac[cls][r.peek(16)];
        r.skip(static_cast<int>(e >> 8));
        const int sym = e & 0xFF;
        s = sym & 15;
        if (s == 0) {
            // Category 0 is ZRL when the symbol is 0xF0, otherwise end of block.
            if (sym != 0xF0)
                break;
            k += 16;
            continue;
        }
        k += sym >> 4;
        const int v = extend(r.get(s), s);
        // Values past position 63 are still read, so the bit position stays right, but they are
        // dropped.
        if (k <= 63)
            blk[kZigzagToNatural[k]] = static_cast<int16_t>(v);
        ++k;
    }
}

void encodeBlock(CoefWriter& w, const EntropyTables& t, int cls, int16_t& predictor,
                 const int16_t* blk) {
    constexpr int kMaxDc = (1 << kMaxDcCategory) - 1, kMaxAc = (1 << kMaxAcCategory) - 1;
    // The decoder adds in 16 bits, so the difference wraps like its sum.
    int diff = static_cast<int16_t>(blk[0] - predictor);
    diff = std::clamp(diff, -kMaxDc, kMaxDc);
    // Uses the clamped difference, so the predictor matches the decoder's.
    predictor = static_cast<int16_t>(predictor + diff);
    int s = category(diff);
    w.put(t.dcCode[cls][s], t.dcLength[cls][s]);
    putValue(w, diff, s);
    // Only the nonzero coefficients are visited, from a bit mask in zigzag order.
    uint64_t nonzero = 0;
    for (int k = 1; k < 64; ++k)
        nonzero |= static_cast<uint64_t>(blk[kZigzagToNatural[k]] != 0) << k;
    int last = 0;
    while (nonzero) {
        const int k = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        // Zeros since the previous nonzero; a run of 20 gives one ZRL, then run 4.
        int run = k - last - 1;
        last = k;
        for (; run >= 16; run -= 16)
            w.put(t.acCode[cls][0xF0], t.acLength[cls][0xF0]);
        const int v = std::clamp<int>(blk[kZigzagToNatural[k]], -kMaxAc, kMaxAc);
        s = category(v);
        const int sym = (run << 4) | s;
        w.put(t.acCode[cls][sym], t.acLength[cls][sym]);
        putValue(w, v, s);
    }
    // No EOB when position 63 was coded.
    if (last < 63)
        w.put(t.acCode[cls][0x00], t.acLength[cls][0x00]);
}

} // namespace kdmdci
