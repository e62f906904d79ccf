/*
 * Builds the entropy decoder's lookup tables from the four fixed Huffman specifications. fill
 * expands each spec canonically into a direct table, indexed by 11 bits for DC and 16 for AC.
 * buildFast folds each AC code and its magnitude into a 10-bit table, buildPair chains a second AC
 * symbol onto that, and buildDcFast adds the DC difference and a test for a following end of
 * block. Each later table is read from an earlier one, so the order in buildHuffLookups must hold.
 */
#include "huffman.h"

#include "tables.h"

namespace kdmdci {

namespace {
// Canonical code assignment: codes of each length follow the previous
// length's last code plus one, shifted left.
void fill(uint16_t* table, int indexBits, const HuffSpec& spec) {
    std::memset(table, 0, sizeof(uint16_t) << indexBits);
    uint32_t code = 0;
    int k = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < spec.counts[len - 1]; ++i, ++k, ++code) {
            // Codes too long for the index still advance code and k, so the codes of later lengths
            // keep their canonical values.
            if (len > indexBits)
                continue;
            // Each code owns 2^(indexBits - len) entries: with 11 bits, length 2 and code 1 fill
            // indices 512 to 1023.
            const uint32_t first = code << (indexBits - len);
            const uint32_t last = (code + 1) << (indexBits - len);
            const uint16_t entry = static_cast<uint16_t>((len << 8) | spec.symbols[k]);
            for (uint32_t j = first; j < last; ++j)
                table[j] = entry;
        }
        code <<= 1;
    }
}

void buildFast(const uint16_t* ac, uint32_t* fast) {
    for (uint32_t i = 0; i < (1u << kFastBits); ++i) {
        // Left-aligns the 10 index bits in the 16-bit index; the zero low bits only decide codes
        // longer than 10 bits, and those are rejected next.
        const uint16_t e = ac[i << (16 - kFastBits)];
        const int len = e >> 8, sym = e & 0xFF, s = sym & 15;
        if (len == 0 || len > kFastBits) {
            fast[i] = 0;
            continue;
        }
        if (sym == 0) {
            fast[i] = (kFastEobStep << 8) | kFastFull | len;
            continue;
        }
        if (s == 0 || len + s > kFastBits) {
            fast[i] = static_cast<uint32_t>(sym << 8) | kFastCode | len;
            continue;
        }
        // The magnitude bits follow the code and are sign-extended: s = 3 with bits 010 gives 2 +
        // 1 - 8 = -5.
        int v = static_cast<int>((i >> (kFastBits - len - s)) & ((1u << s) - 1));
        if (v < (1 << (s - 1)))
            v += 1 - (1 << s);
        fast[i] = (static_cast<uint32_t>(static_cast<uint16_t>(v)) << 16) |
                  static_cast<uint32_t>(((sym >> 4) + 1) << 8) | kFastFull | (len + s);
    }
}

void buildPair(const uint32_t* fast, uint32_t* pair) {
    constexpr uint32_t mask = (1u << kFastBits) - 1;
    for (uint32_t i = 0; i <= mask; ++i) {
        const uint32_t f = fast[i], len = f & 63;
        pair[i] = 0;
        if (!(f & kFastFull) || ((f >> 8) & 0xFF) == kFastEobStep)
            continue;
        pair[i] = f & 0xFFFF0000u; // the repeat
        // The rest of the index, its unknown low bits zero: an entry that
        // consumes no more than what is known does not depend on them.
        const uint32_t g = fast[(i << len) & mask];
        // The second entry must fit in the bits left after the first entry's, because the
        // shifted-in low bits of the index are zeros, not data.
        if ((g & kFastFull) && (g & 63) <= kFastBits - len)
            pair[i] = g & ~(kFastFull | kFastCode);
    }
}

int extend(uint32_t bits, int s) {
    const int v = static_cast<int>(bits);
    return v < (1 << (s - 1)) ? v + 1 - (1 << s) : v;
}

// `eob`: the end-of-block entry of the class's AC table (its code length and
// the code itself, left-aligned in 16 bits).
void buildDcFast(const uint16_t* dc, const uint16_t* ac, uint32_t* fast) {
    uint32_t eobLen = 0, eobCode = 0;
    for (uint32_t i = 0; i < (1u << 16); ++i)
        if (ac[i] >> 8 && (ac[i] & 0xFF) == 0) {
            eobLen = ac[i] >> 8;
            eobCode = i >> (16 - eobLen);
            break;
        }
    for (uint32_t i = 0; i < (1u << 11); ++i) {
        const uint32_t len = dc[i] >> 8, s = dc[i] & 0xFF;
        // Too long to resolve within 11 bits: only the code length and category are stored,
        // without kDcReady.
        if (len + s > 11) {
            fast[i] = (s << 8) | len;
            continue;
        }
        const int v = s ? extend((i >> (11 - len - s)) & ((1u << s) - 1), static_cast<int>(s)) : 0;
        uint32_t e = (static_cast<uint32_t>(static_cast<uint16_t>(v)) << 16) | kDcReady | (len + s);
        const uint32_t rest = 11 - len - s;
        // Compares the bits left after code and magnitude: len 3 and s 2 leave 6, so a 4-bit EOB
        // code is matched against (i >> 2) & 15.
        if (eobLen && eobLen <= rest && ((i >> (rest - eobLen)) & ((1u << eobLen) - 1)) == eobCode)
            e |= kDcEob | (eobLen << 12);
        fast[i] = e;
    }
}

} // namespace

void buildHuffLookups(HuffLookups& t) {
    fill(t.dc[0], 11, kDcLuma);
    fill(t.dc[1], 11, kDcChroma);
    fill(t.ac[0], 16, kAcLuma);
    fill(t.ac[1], 16, kAcChroma);
    buildFast(t.ac[0], t.acFast[0]);
    buildFast(t.ac[1], t.acFast[1]);
    buildPair(t.acFast[0], t.acPair[0]);
    buildPair(t.acFast[1], t.acPair[1]);
    buildDcFast(t.dc[0], t.ac[0], t.dcFast[0]);
    buildDcFast(t.dc[1], t.ac[1], t.dcFast[1]);
}

} // namespace kdmdci
