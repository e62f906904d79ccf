#include "decoder.h"

#include "crc32.h"
#include "jpegscan.h"
#include "kernels.h"
#include "library.h"
#include "tables.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kdmdci {

namespace {

// Macroblock: Y0, Y1, Cb, Cr, 64 coefficients or samples each.
constexpr int kMbValues = 256;
constexpr int kMbBytes = kMbValues * 2;

struct Call {
    // Geometry
    int family = 0;
    int width = 0, height = 0; // one stored field
    int format = 0;
    uint32_t flags = 0;
    int videoNorm = 0;
    bool planar = false, lumaOnly = false, twoFields = false, fieldToFrame = false;
    bool topDown = false;
    int bw = 0, bh = 0, lineBytes = 0, border = 0;
    size_t planeBytes = 0; // luma plane (or the whole 24-bit image)
    int mbCols = 0, mbRows = 0;
    // Adjustments
    int16_t brightness = 128;
    int16_t sharpGain = 0;
    int16_t dqLuma[64] = {}, dqChroma[64] = {};
    // Buffers
    uint8_t* out = nullptr;
    uint8_t* coefOut = nullptr; // CoefBuffer cursor
    int16_t* dcValues = nullptr;
    int dcIndex = 0;
    uint16_t* byKind = nullptr; // the transform's block lists, 16 x mbCols entries
    int16_t predictor[3] = {};
    int pass = 0;
};

inline int bufferLine(const Call& c, int row) {
    return c.topDown ? row : c.bh - 1 - row;
}

// What the transform needs to do for a block, known from the positions the
// entropy decoder wrote: only DC, AC only at natural 1, 8, 9, all inside the
// top-left 4 x 4, or anything.
enum BlockKind : uint8_t { kDcOnly, kSparse2x2, kSparse4x4, kDense };

// The signed value of s magnitude bits, without a branch that the random
// sign would make unpredictable.
inline int extendBits(uint32_t bits, int s) {
    const int v = static_cast<int>(bits);
    const int below = static_cast<int>((bits >> (s - 1)) ^ 1); // 1 when the top bit is clear
    return v + ((-below) & (1 - (1 << s)));
}

// The AC symbols of a block in byte packing, up to five lookups after each
// refill: a lookup that needs no more than kFastBits bits of the 57 or more
// needs no test of the bit count. k and last as in decodeBlock.
[[gnu::always_inline]] inline void decodeAcSteady(BitReader& br, const uint16_t* ac,
                                                  const uint32_t* fast, const uint32_t* pair,
                                                  int16_t* blk, int& k, int& last) {
    for (;;) {
        br.refillSteady();
#pragma GCC unroll 5
        for (int j = 0; j < 5; ++j) {
            const uint32_t i = br.peek(kFastBits);
            const uint32_t f = fast[i];
            if (f & kFastFull) [[likely]] {
                const uint32_t g = pair[i];
                br.skip(f & 63);
                k += (f >> 8) & 0xFF;
                blk[kPastToNatural[k]] = static_cast<int16_t>(f >> 16);
                if (k >= 64) {
                    if (k == 64)
                        last = 64;
                    return;
                }
                last = k;
                br.skip(g & 63);
                k += (g >> 8) & 0xFF;
                blk[kPastToNatural[k]] = static_cast<int16_t>(g >> 16);
                if (k >= 64) {
                    if (k == 64)
                        last = 64;
                    return;
                }
                last = k;
                continue;
            }
            int sym;
            if (f & kFastCode) {
                br.skip(f & 63);
                sym = (f >> 8) & 0xFF;
            } else {
                br.ensureAs<false>(16);
                const uint32_t e = ac[br.peek(16)];
                br.skip(e >> 8);
                sym = e & 0xFF;
            }
            const int s = sym & 15;
            if (s == 0) {
                if (sym != 0xF0)
                    return;
                k += 16;
                if (k > 63)
                    return;
                break;
            }
            k += sym >> 4;
            br.ensureAs<false>(s);
            const int v = extendBits(br.get(s), s);
            if (k > 63)
                return;
            blk[kZigzagToNatural[k]] = static_cast<int16_t>(v);
            last = ++k;
            if (k > 63)
                return;
            break;
        }
    }
}

// Decodes one block into an all-zero `blk`: DC category and difference, then
// run/size AC symbols. Answers the block's kind. The reader refills only when
// a lookup or a magnitude needs more bits than it holds: every refill is a
// branch that follows the data, and mispredicted ones cost more than the rest
// of a symbol. The buffer still holds at most 8 bytes past the last bit read,
// which the second field's search backs off from the read position.
// Steady (byte packing only): the AC symbols come from decodeAcSteady instead.
template <bool Word, bool Steady>
[[gnu::always_inline]] inline BlockKind decodeBlock(BitReader& br, const HuffLookups& h, int cls,
                                                    int16_t& predictor, int16_t* blk,
                                                    int16_t* dcOut) {
    br.ensureAs<Word>(11);
    const uint32_t d = h.dcFast[cls][br.peek(11)];
    br.skip(d & 63); // the mask a 64-bit shift applies anyway
    int v;
    if (d & kDcReady) {
        v = static_cast<int16_t>(d >> 16);
    } else {
        const int s = (d >> 8) & 15;
        br.ensureAs<Word>(s);
        v = static_cast<int>(br.get(s));
        if (v < (1 << (s - 1)))
            v += 1 - (1 << s);
    }
    predictor = static_cast<int16_t>(predictor + v);
    if (dcOut)
        *dcOut = predictor;
    if (d & kDcEob) {
        blk[0] = predictor;
        br.skip((d >> 12) & 15);
        return kDcOnly;
    }
    const uint16_t* ac = h.ac[cls];
    const uint32_t* fast = h.acFast[cls];
    const uint32_t* pair = h.acPair[cls];
    // k: the next zigzag position; last: one past the last position written.
    int k = 1, last = 0;
    static_assert(!(Word && Steady), "steady refills take bytes");
    if constexpr (Steady) {
        decodeAcSteady(br, ac, fast, pair, blk, k, last);
    } else {
        for (;;) {
            br.ensureAs<Word>(kFastBits);
            const uint32_t i = br.peek(kFastBits);
            const uint32_t f = fast[i];
            if (f & kFastFull) {
                const uint32_t g = pair[i];
                // Stored before the end test: steps past the end land on the DC
                // cell, written last.
                br.skip(f & 63);
                k += (f >> 8) & 0xFF;
                blk[kPastToNatural[k]] = static_cast<int16_t>(f >> 16);
                if (k >= 64) {
                    if (k == 64)
                        last = 64;
                    break;
                }
                last = k;
                // The second symbol of the lookup, its bits already read.
                br.skip(g & 63);
                k += (g >> 8) & 0xFF;
                blk[kPastToNatural[k]] = static_cast<int16_t>(g >> 16);
                if (k >= 64) {
                    if (k == 64)
                        last = 64;
                    break;
                }
                last = k;
                continue;
            }
            int sym;
            if (f & kFastCode) {
                br.skip(f & 63);
                sym = (f >> 8) & 0xFF;
            } else {
                br.ensureAs<Word>(16);
                const uint32_t e = ac[br.peek(16)];
                br.skip(e >> 8);
                sym = e & 0xFF;
            }
            const int s = sym & 15;
            if (s == 0) {
                if (sym != 0xF0)
                    break;
                k += 16;
                if (k > 63)
                    break;
                continue;
            }
            k += sym >> 4;
            br.ensureAs<Word>(s);
            const int v = extendBits(br.get(s), s);
            if (k > 63)
                break;
            blk[kZigzagToNatural[k]] = static_cast<int16_t>(v);
            last = ++k;
            if (k > 63)
                break;
        }
    }
    blk[0] = predictor;
    // Zigzag 1, 2 and 4 are natural 1, 8 and 9; zigzag 3 (natural 16) is not.
    if (last == 0)
        return kDcOnly;
    if (last <= 5 && blk[16] == 0)
        return kSparse2x2;
    // Up to zigzag 24, these are the positions outside the top-left 4 x 4.
    if (last <= 25 && (blk[4] | blk[5] | blk[12] | blk[32] | blk[33] | blk[34] | blk[40] | blk[41] |
                       blk[48]) == 0)
        return kSparse4x4;
    return kDense;
}

inline int16_t sat16(int v) {
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Entropy-decodes one macroblock row into the all-zero `coef`, recording each
// block's kind in `kinds`.
template <bool Word, bool Steady>
[[gnu::always_inline]] inline void entropyRowAs(BitReader& reader, const HuffLookups& h, Call& c,
                                                int16_t* coef, uint8_t* kinds) {
    BitReader br = reader; // a local copy the compiler keeps in registers
    const bool difference = (c.flags & DCI_FLAG_DIFFERENCE_DECODE) && c.coefOut;
    const bool store = !difference && (c.flags & DCI_FLAG_STORE_COEFFICIENTS) && c.coefOut;
    // Family 1 codes the chroma blocks as Cr, Cb.
    const int cb = c.family == 1 ? 3 : 2, cr = c.family == 1 ? 2 : 3;
    auto dcCell = [&c]() -> int16_t* {
        if (!c.dcValues)
            return nullptr;
        const int i = c.dcIndex++;
        return i < kDcValueCount ? c.dcValues + i : nullptr;
    };
    for (int m = 0; m < c.mbCols; ++m) {
        int16_t* blk = coef + m * kMbValues;
        uint8_t* kind = kinds + 4 * m;
        if (difference) {
            br.ensureAs<Word>(1);
            if (br.get(1)) {
                decodeBlock<Word, Steady>(br, h, 0, c.predictor[0], blk, dcCell());
                decodeBlock<Word, Steady>(br, h, 0, c.predictor[0], blk + 64, dcCell());
                decodeBlock<Word, Steady>(br, h, 1, c.predictor[1], blk + 128, nullptr);
                decodeBlock<Word, Steady>(br, h, 1, c.predictor[2], blk + 192, nullptr);
                const int16_t* ref = reinterpret_cast<const int16_t*>(c.coefOut);
                for (int i = 0; i < kMbValues; ++i) {
                    int16_t r;
                    std::memcpy(&r, ref + i, sizeof r);
                    blk[i] = sat16(r - blk[i]);
                }
            } else {
                std::memcpy(blk, c.coefOut, kMbBytes);
            }
            kind[0] = kind[1] = kind[2] = kind[3] = kDense;
            c.coefOut += kMbBytes;
            continue;
        }
        kind[0] = decodeBlock<Word, Steady>(br, h, 0, c.predictor[0], blk, dcCell());
        kind[1] = decodeBlock<Word, Steady>(br, h, 0, c.predictor[0], blk + 64, dcCell());
        kind[cb] = decodeBlock<Word, Steady>(br, h, 1, c.predictor[cb - 1], blk + 64 * cb, nullptr);
        kind[cr] = decodeBlock<Word, Steady>(br, h, 1, c.predictor[cr - 1], blk + 64 * cr, nullptr);
        if (store) {
            std::memcpy(c.coefOut, blk, kMbBytes);
            c.coefOut += kMbBytes;
        }
    }
    reader = br;
}

void entropyRow(BitReader& br, const HuffLookups& h, Call& c, int16_t* coef, uint8_t* kinds) {
    if (br.wordPacked())
        entropyRowAs<true, false>(br, h, c, coef, kinds);
    else
        entropyRowAs<false, true>(br, h, c, coef, kinds);
}

// Byte packing with a refill only where the bits run short: the read position
// that the second field's search starts from, exactly.
void entropyRowExact(BitReader& br, const HuffLookups& h, Call& c, int16_t* coef, uint8_t* kinds) {
    entropyRowAs<false, false>(br, h, c, coef, kinds);
}

#if defined(__x86_64__) || defined(__i386__)
// The same with BMI2's shifts by a register (one instruction, no flags), which
// sit on the chain from one code to the next. Only the AVX2 level uses it: the
// others stand for processors without these instructions.
[[gnu::target("bmi2")]] void entropyRowBmi2(BitReader& br, const HuffLookups& h, Call& c,
                                            int16_t* coef, uint8_t* kinds) {
    if (br.wordPacked())
        entropyRowAs<true, false>(br, h, c, coef, kinds);
    else
        entropyRowAs<false, true>(br, h, c, coef, kinds);
}

bool useBmi2(const Kernels& k) {
    static const bool has = __builtin_cpu_supports("bmi2");
    return has && k.level == SimdLevel::Avx2;
}
#else
void entropyRowBmi2(BitReader& br, const HuffLookups& h, Call& c, int16_t* coef, uint8_t* kinds) {
    entropyRow(br, h, c, coef, kinds);
}

bool useBmi2(const Kernels&) {
    return false;
}
#endif

// Eight 16-byte stores: a memset of this size becomes `rep stos`, whose start-up
// costs more than the stores. Written out, as GCC turns a loop of them back
// into a memset.
inline void clearBlock(int16_t* blk) {
    typedef int16_t Lanes __attribute__((vector_size(16), aligned(2), may_alias));
    const Lanes zero = {};
    Lanes* v = reinterpret_cast<Lanes*>(blk);
    v[0] = zero;
    v[1] = zero;
    v[2] = zero;
    v[3] = zero;
    v[4] = zero;
    v[5] = zero;
    v[6] = zero;
    v[7] = zero;
}

// Returns a block to all zero, touching only what its kind allows to be set.
inline void clearKind(int16_t* blk, uint8_t kind) {
    switch (kind) {
    case kDcOnly:
        blk[0] = 0;
        break;
    case kSparse2x2:
        std::memset(blk, 0, 4);
        std::memset(blk + 8, 0, 4);
        break;
    case kSparse4x4:
        for (int r = 0; r < 4; ++r)
            std::memset(blk + 8 * r, 0, 8);
        break;
    default:
        clearBlock(blk);
        break;
    }
}

// Returns the row's coefficient blocks to all zero.
void clearRow(const Call& c, int16_t* coef, const uint8_t* kinds) {
    for (int b = 0; b < 4 * c.mbCols; ++b)
        clearKind(coef + 64 * b, kinds[b]);
}

// Where the second field starts: what the search finds from the read position
// that refills on demand would have left after the first field. `br` has read
// the first field (with steady refills in byte packing), which started at
// `firstStart`.
size_t secondFieldStart(const BitReader& br, const uint8_t* picture, size_t length,
                        size_t firstStart, const HuffLookups& h, const Call& c,
                        uint8_t* coefStart) {
    if (br.wordPacked())
        return br.separatorEndFrom(br.position());
    size_t next;
    if (br.separatorEndAfterSteady(next))
        return next;
    // A group near the end of the first field, or its end near the end of the
    // data: read its bits again the exact way, writing nothing but scratch
    // buffers. A difference stream reads its reference coefficients (which
    // decide no bits); stored ones are not written again.
    Call e = c;
    e.dcValues = nullptr;
    e.predictor[0] = e.predictor[1] = e.predictor[2] = 0;
    const bool difference = (c.flags & DCI_FLAG_DIFFERENCE_DECODE) && coefStart;
    e.coefOut = difference ? coefStart : nullptr;
    BitReader r;
    r.init(picture, length, false, firstStart);
    std::vector<int16_t> coef(static_cast<size_t>(c.mbCols) * kMbValues);
    std::vector<uint8_t> kinds(static_cast<size_t>(c.mbCols) * 4);
    for (int row = 0; row < c.mbRows; ++row) {
        entropyRowExact(r, h, e, coef.data(), kinds.data());
        clearRow(e, coef.data(), kinds.data());
    }
    return r.separatorEndFrom(r.position());
}

// A block with only a DC coefficient transforms to 64 equal samples.
inline void fillDc(const int16_t* blk, const int16_t* dq, int16_t* out) {
    const int16_t v = static_cast<int16_t>(static_cast<int16_t>(blk[0] * dq[0]) >> 5);
    for (int i = 0; i < 64; ++i)
        out[i] = v;
}

// Transforms the row's blocks one kind after another, so that no branch per
// block depends on its kind (which follows the picture, not a pattern): DC-only
// blocks are filled, the others transformed two at a time whatever their
// macroblock and table. Each block is returned to all zero once transformed.
void transformBlocks(const Kernels& k, const Call& c, int16_t* coef, const uint8_t* kinds,
                     int16_t* samples) {
    const int blocks = 4 * c.mbCols;
    uint16_t* lists = c.byKind; // [kind][blocks]
    uint64_t counts = 0;        // 16 bits per kind: a row has at most 4 x 4096 blocks
    for (int b = 0; b < blocks; ++b) {
        // Luma-only rows never transform the chroma blocks, which the entropy
        // decoder has written all the same.
        if (c.lumaOnly && (b & 2)) {
            clearKind(coef + 64 * b, kinds[b]);
            continue;
        }
        const int shift = 16 * kinds[b];
        lists[(shift >> 4) * blocks + ((counts >> shift) & 0xFFFF)] = static_cast<uint16_t>(b);
        counts += uint64_t{1} << shift;
    }
    const int16_t* const tables[2] = {c.dqLuma, c.dqChroma};
    auto dqOf = [&tables](int b) { return tables[(b >> 1) & 1]; };
    auto countOf = [counts](int kind) {
        return static_cast<int>((counts >> (16 * kind)) & 0xFFFF);
    };
    for (int i = 0, n = countOf(kDcOnly); i < n; ++i) {
        const int b = lists[i];
        fillDc(coef + 64 * b, dqOf(b), samples + 64 * b);
        coef[64 * b] = 0;
    }
    for (int kind = kSparse2x2; kind <= kDense; ++kind) {
        const uint16_t* list = lists + kind * blocks;
        const int n = countOf(kind);
        const auto two = kind == kSparse2x2   ? k.idctTwoSparse
                         : kind == kSparse4x4 ? k.idctTwoQuad
                                              : k.idctTwo;
        int i = 0;
        for (; i + 2 <= n; i += 2) {
            const int a = list[i], b = list[i + 1];
            two(coef + 64 * a, dqOf(a), samples + 64 * a, coef + 64 * b, dqOf(b), samples + 64 * b);
            clearKind(coef + 64 * a, static_cast<uint8_t>(kind));
            clearKind(coef + 64 * b, static_cast<uint8_t>(kind));
        }
        if (i < n) {
            const int a = list[i];
            k.idctOne(coef + 64 * a, dqOf(a), samples + 64 * a);
            clearKind(coef + 64 * a, static_cast<uint8_t>(kind));
        }
    }
}

// Transforms a macroblock row into samples.
void transformRow(const Kernels& k, Call& c, int16_t* coef, const uint8_t* kinds,
                  int16_t* samples) {
    if (c.format == 3) {
        for (int m = 0; m < c.mbCols; ++m) {
            const int16_t* blk = coef + m * kMbValues;
            int16_t* smp = samples + m * kMbValues;
            for (int b = 0; b < 4; ++b) {
                const int16_t* dq = b < 2 ? c.dqLuma : c.dqChroma;
                smp[b * 64] = static_cast<int16_t>(static_cast<int16_t>(blk[b * 64] * dq[0]) >> 5);
            }
            if (c.lumaOnly)
                smp[128] = smp[192] = 0;
        }
        clearRow(c, coef, kinds);
        return;
    }
    transformBlocks(k, c, coef, kinds, samples);
    const bool averageChroma =
        (c.flags & DCI_FLAG_CHROMA_LINE_AVERAGE) && c.videoNorm == 0 && !c.lumaOnly;
    if (!c.lumaOnly && !averageChroma && !c.sharpGain)
        return;
    int16_t carry[8] = {};
    for (int m = 0; m < c.mbCols; ++m) {
        int16_t* smp = samples + m * kMbValues;
        if (c.lumaOnly)
            std::memset(smp + 128, 0, 128 * sizeof(int16_t));
        if (averageChroma) {
            for (int b = 2; b < 4; ++b)
                for (int j = 0; j < 4; ++j) {
                    int16_t* r0 = smp + b * 64 + 16 * j;
                    for (int x = 0; x < 8; ++x) {
                        const int16_t a = static_cast<int16_t>(add16(r0[x], r0[x + 8]) >> 1);
                        r0[x] = r0[x + 8] = a;
                    }
                }
        }
        if (c.sharpGain) {
            for (int r = 0; r < 8; ++r) {
                int16_t p = carry[r];
                for (int x = 0; x < 16; ++x) {
                    int16_t& y = smp[(x < 8 ? 0 : 64) + r * 8 + (x & 7)];
                    const int16_t orig = y;
                    const int16_t d = mulhi16(sub16(orig, p), c.sharpGain);
                    y = add16(orig, static_cast<int16_t>(4 * d));
                    p = orig;
                }
                carry[r] = p;
            }
        }
    }
}

inline int imageRow(const Call& c, int fieldLine) {
    if (c.twoFields)
        return 2 * fieldLine + c.pass;
    if (c.fieldToFrame)
        return 2 * fieldLine + 1;
    return fieldLine;
}

inline void bgrPixel(int16_t y, int16_t cb, int16_t cr, uint8_t* o) {
    o[0] = sat8(add16(y, static_cast<int16_t>(4 * mulhi16(cb, kCbToB))));
    o[1] =
        sat8(sub16(sub16(y, mulhi16(cb, kCbToG)), static_cast<int16_t>(2 * mulhi16(cr, kCrToG))));
    o[2] = sat8(add16(y, static_cast<int16_t>(4 * mulhi16(cr, kCrToR))));
}

void outputRow(const Kernels& k, Call& c, int mbRow, const int16_t* samples) {
    const int16_t bright = c.brightness;
    if (c.format == 3) {
        for (int half = 0; half < 2; ++half) {
            const int row = 2 * mbRow + half;
            if (row >= c.bh)
                break;
            uint8_t* line = c.out + static_cast<size_t>(bufferLine(c, row)) * c.lineBytes;
            for (int m = 0; m < c.mbCols; ++m) {
                const int16_t* s = samples + m * kMbValues;
                const int16_t cb = s[128], cr = s[192];
                for (int b = 0; b < 2; ++b) {
                    const int x = 2 * m + b;
                    if (x >= c.bw)
                        break;
                    const int16_t y = add16(s[b * 64], bright);
                    uint8_t* o = line + 3 * x;
                    o[0] = sat8(add16(y, static_cast<int16_t>(4 * mulhi16(cb, kCbToB))));
                    o[1] = sat8(sub16(sub16(y, static_cast<int16_t>(4 * mulhi16(cr, kDcCrToG))),
                                      static_cast<int16_t>(4 * mulhi16(cb, kDcCbToG))));
                    o[2] = sat8(add16(y, static_cast<int16_t>(4 * mulhi16(cr, kCrToR))));
                }
            }
        }
        return;
    }
    for (int r = 0; r < 8; ++r) {
        const int fieldLine = 8 * mbRow + r;
        if (fieldLine >= c.height)
            break;
        const size_t line = static_cast<size_t>(bufferLine(c, imageRow(c, fieldLine)));
        if (c.planar) {
            uint8_t* luma = c.out + line * c.bw + c.border;
            uint8_t* chroma = c.out + c.planeBytes + line * c.bw + c.border;
            for (int m = 0; m < c.mbCols; ++m) {
                const int16_t* s = samples + m * kMbValues + r * 8;
                const int n = std::min(16, c.width - 16 * m);
                uint8_t* lo = luma + 16 * m;
                for (int x = 0; x < n; ++x)
                    lo[x] = sat8(add16(s[(x < 8 ? 0 : 64) + (x & 7)], bright));
                if (c.lumaOnly)
                    continue;
                uint8_t* co = chroma + 16 * m;
                for (int x = 0; x < n; x += 2) {
                    co[x] = sat8(add16(s[128 + (x >> 1)], bright));
                    if (x + 1 < n)
                        co[x + 1] = sat8(add16(s[192 + (x >> 1)], bright));
                }
            }
            continue;
        }
        uint8_t* dst = c.out + line * c.lineBytes;
        if (c.format == 0) {
            const int whole = c.width / 16;
            k.bgrLine(samples + r * 8, whole, bright, dst);
            if (whole < c.mbCols) {
                const int16_t* s = samples + whole * kMbValues + r * 8;
                uint8_t tmp[48];
                k.bgr16(s, s + 64, s + 128, s + 192, bright, tmp);
                std::memcpy(dst + 48 * whole, tmp, 3 * (c.width - 16 * whole));
            }
        } else {
            // Half width: luma of every second column, one chroma sample each.
            for (int m = 0; m < c.mbCols; ++m) {
                const int16_t* s = samples + m * kMbValues + r * 8;
                for (int i = 0; i < 8; ++i) {
                    const int x = 8 * m + i;
                    if (x >= c.bw)
                        break;
                    const int16_t y = add16(s[(i < 4 ? 0 : 64) + 2 * (i & 3)], bright);
                    bgrPixel(y, s[128 + i], s[192 + i], dst + 3 * x);
                }
            }
        }
    }
}

// Copies image row `from` over image row `to` in every plane written.
void copyRow(const Call& c, int to, int from) {
    const size_t lt = static_cast<size_t>(bufferLine(c, to)) * c.lineBytes;
    const size_t lf = static_cast<size_t>(bufferLine(c, from)) * c.lineBytes;
    std::memmove(c.out + lt, c.out + lf, c.lineBytes);
    if (c.planar && !c.lumaOnly)
        std::memmove(c.out + c.planeBytes + lt, c.out + c.planeBytes + lf, c.lineBytes);
}

void postProcess(Call& c) {
    if ((c.flags & DCI_FLAG_EDGE_REPAIR) && c.videoNorm == 0) {
        const bool edgeTop = c.flags & DCI_FLAG_EDGE_TOP;
        if (c.twoFields) {
            if (c.bh >= 2) {
                copyRow(c, 0, 1);
                copyRow(c, c.bh - 1, c.bh - 2);
            }
        } else {
            const int lines = c.format == 0 ? c.height : c.bh;
            auto rowOf = [&](int i) { return c.fieldToFrame ? 2 * i + 1 : i; };
            if (lines >= 2) {
                if (edgeTop)
                    copyRow(c, rowOf(0), rowOf(1));
                else
                    copyRow(c, rowOf(lines - 1), rowOf(lines - 2));
            }
        }
    }
    if (c.fieldToFrame) {
        const bool fromAbove =
            (c.flags & DCI_FLAG_FILL_FROM_NEXT) && !(c.flags & DCI_FLAG_EDGE_TOP);
        for (int i = 0; i < c.height; ++i) {
            const int src = fromAbove ? (i >= 1 ? 2 * i - 1 : 1) : 2 * i + 1;
            copyRow(c, 2 * i, src);
        }
    }
}

} // namespace

int32_t decodePicture(const uint8_t* picture, size_t length, uint8_t* output, size_t capacity,
                      const DecompressParams& p, KdmBitmapInfoHeader& header) {
    ProcessTimes& times = threadTimes();
    times = ProcessTimes{};
    uint64_t t0 = ticks();

    Call c;
    c.flags = p.Flags;
    const bool extended =
        (c.flags & DCI_FLAG_EXTENDED_PARAMS) && p.Size >= DCI_PARAMS_EXTENDED_SIZE;
    int slot = (p.CompAlg >> 16) & 31;
    uint32_t contrast = 256, saturation = 256;
    if (extended) {
        slot = (p.TableSlot < 0 || p.TableSlot > 36) ? 36 : p.TableSlot;
        c.brightness = static_cast<int16_t>(p.Brightness & 0xFF);
        contrast = static_cast<uint32_t>(p.Contrast);
        saturation = static_cast<uint32_t>(p.Saturation);
        c.sharpGain = static_cast<int16_t>(static_cast<uint16_t>(p.Sharpness) * 64);
    }
    c.family = static_cast<int>(p.CompAlg >> 24);
    const uint32_t scale = p.CompAlg & 0xFFFF;
    c.videoNorm = p.VideoNorm;

    JpegScan scan;
    if (c.family == 1 || c.family == 2) {
        c.width = 704;
        if (p.VideoNorm == 0)
            c.height = 288;
        else if (p.VideoNorm == 1)
            c.height = 240;
        else
            return DCI_ERR_PARAMETERS;
    } else if (c.family == 3) {
        scan = scanJpeg(picture, length);
        if (scan.problems)
            return static_cast<int32_t>(scan.problems);
        c.width = scan.width;
        c.height = scan.height;
    } else {
        return DCI_ERR_PARAMETERS;
    }

    c.format = p.OutputFormat;
    int sizeShift = 0;
    if (c.flags & DCI_FLAG_HALF_SIZE) {
        c.format = 0;
        c.flags &= ~DCI_FLAG_FIELD_TO_FRAME;
        c.width /= 2;
        sizeShift = 1;
    }
    if (c.flags & DCI_FLAG_QUARTER_SIZE) {
        c.format = 0;
        c.flags &= ~DCI_FLAG_FIELD_TO_FRAME;
        c.width /= 4;
        c.height /= 2;
        sizeShift = 2;
    }

    header = KdmBitmapInfoHeader{40, 0, 0, 1, 24, 0, 0, 300, 300, 0, 0};
    c.planar = c.flags & DCI_FLAG_PLANAR_OUTPUT;
    if (c.planar) {
        header.biBitCount = 8;
        c.format = 0;
    }
    if (c.format < 0 || c.format > 3)
        return DCI_ERR_PARAMETERS;
    if (c.format != 0)
        c.flags &= ~(DCI_FLAG_FIELD_TO_FRAME | DCI_FLAG_TWO_FIELDS);
    if (c.flags & DCI_FLAG_TWO_FIELDS)
        c.flags &= ~(DCI_FLAG_FIELD_TO_FRAME | DCI_FLAG_FILL_FROM_NEXT);
    c.twoFields = c.flags & DCI_FLAG_TWO_FIELDS;
    c.fieldToFrame = c.flags & DCI_FLAG_FIELD_TO_FRAME;
    c.lumaOnly = c.flags & DCI_FLAG_LUMA_ONLY;
    c.topDown = c.flags & DCI_FLAG_TOP_DOWN;
    const int passes = c.twoFields ? 2 : 1;

    switch (c.format) {
    case 0:
        c.bw = c.width;
        c.bh = (c.fieldToFrame || c.twoFields) ? 2 * c.height : c.height;
        break;
    case 1:
    case 2:
        c.bw = c.width / 2;
        c.bh = c.height;
        break;
    default:
        c.bw = c.width / 8;
        c.bh = (c.height / 8) * 2;
        break;
    }
    if (c.planar && (c.flags & DCI_FLAG_PLANAR_720)) {
        c.bw = 720 >> sizeShift;
        c.border = 8 >> sizeShift;
        // Only a family-3 file can be wider than the 720-sample line allows.
        if (c.width + 2 * c.border > c.bw)
            return DCI_ERR_PARAMETERS;
    }
    const int bpp = c.planar ? 8 : 24;
    c.lineBytes = c.bw * bpp / 8;
    c.planeBytes = static_cast<size_t>(c.lineBytes) * c.bh;
    const uint64_t imageSize =
        static_cast<uint64_t>(c.planeBytes) * ((c.planar && !c.lumaOnly) ? 2 : 1);
    header.biWidth = c.bw;
    header.biHeight = c.bh;
    header.biSizeImage = static_cast<uint32_t>(imageSize);
    if (!output || imageSize > capacity)
        return kOutputTooSmall;
    c.out = output;
    c.mbCols = (c.width + 15) / 16;
    c.mbRows = (c.height + 7) / 8;

    Library& lib = library();
    {
        std::lock_guard<std::mutex> guard(lib.lock);
        if (lib.ready.load() <= 0)
            return DCI_ERR_NOT_STARTED;
        if (c.family == 3) {
            std::memcpy(c.dqLuma, scan.luma, sizeof c.dqLuma);
            std::memcpy(c.dqChroma, scan.chroma, sizeof c.dqChroma);
        } else {
            const int level = quantLevelOf(p.CompAlg);
            TableSlot& s = lib.slots[slot];
            const uint32_t kl = scale * contrast, kc = scale * saturation;
            if (s.keyLuma != kl || s.keyChroma != kc || s.level != level) {
                computeDequant(level, contrast, saturation, s.luma, s.chroma);
                s.keyLuma = kl;
                s.keyChroma = kc;
                s.level = level;
                lib.tableFills.fetch_add(1);
            }
            std::memcpy(c.dqLuma, s.luma, sizeof c.dqLuma);
            std::memcpy(c.dqChroma, s.chroma, sizeof c.dqChroma);
        }
    }
    BitReader br;
    const size_t firstStart = c.family == 3 ? scan.scanData : 0;
    br.init(picture, length, c.family == 1, firstStart);
    c.coefOut = static_cast<uint8_t*>(p.CoefBuffer);
    c.dcValues = p.DcValues;
    times.Times[3] = static_cast<int64_t>(ticks() - t0);

    const bool decodeOnly = c.flags & DCI_FLAG_DECODE_ONLY;
    if (c.border && !decodeOnly) {
        for (int l = 0; l < c.bh; ++l) {
            uint8_t* line = c.out + static_cast<size_t>(l) * c.bw;
            std::memset(line, 8, c.border);
            std::memset(line + c.bw - c.border, 8, c.border);
        }
    }

    const Kernels& k = activeKernels();
    const HuffLookups& h = lib.huff;
    const bool bmi2 = useBmi2(k);
    // All zero between rows: each row's consumer clears what was written.
    std::vector<int16_t> coef(static_cast<size_t>(c.mbCols) * kMbValues);
    std::vector<uint8_t> kinds(static_cast<size_t>(c.mbCols) * 4);
    std::vector<int16_t> samples(static_cast<size_t>(c.mbCols) * kMbValues);
    std::vector<uint16_t> byKind(static_cast<size_t>(c.mbCols) * 16);
    c.byKind = byKind.data();
    for (c.pass = 0; c.pass < passes; ++c.pass) {
        if (c.pass > 0)
            br.restartAt(secondFieldStart(br, picture, length, firstStart, h, c,
                                          static_cast<uint8_t*>(p.CoefBuffer)));
        c.predictor[0] = c.predictor[1] = c.predictor[2] = 0;
        c.dcIndex = 0;
        for (int row = 0; row < c.mbRows; ++row) {
            uint64_t t = ticks();
            if (bmi2)
                entropyRowBmi2(br, h, c, coef.data(), kinds.data());
            else
                entropyRow(br, h, c, coef.data(), kinds.data());
            uint64_t t1 = ticks();
            times.Times[0] += static_cast<int64_t>(t1 - t);
            if (decodeOnly) {
                clearRow(c, coef.data(), kinds.data());
                continue;
            }
            transformRow(k, c, coef.data(), kinds.data(), samples.data());
            uint64_t t2 = ticks();
            times.Times[1] += static_cast<int64_t>(t2 - t1);
            outputRow(k, c, row, samples.data());
            times.Times[2] += static_cast<int64_t>(ticks() - t2);
        }
    }
    // Back to the field index used by the line post-processing.
    c.pass = 0;

    t0 = ticks();
    if (!decodeOnly)
        postProcess(c);
    if (c.dcValues) {
        for (int i = 0; i < kDcValueCount; ++i) {
            const int16_t v = static_cast<int16_t>(c.dcValues[i] * c.dqLuma[0]);
            c.dcValues[i] = static_cast<int16_t>((v >> 5) + 128);
        }
    }
    times.Times[3] += static_cast<int64_t>(ticks() - t0);

    if ((c.flags & DCI_FLAG_VERIFY_CRC) && length >= 8) {
        const uint8_t* t = picture + length - 8;
        if (t[0] == 0xFF && t[1] == 0xF0 && t[2] == 0x00 && t[3] == 0x06) {
            const uint32_t stored =
                t[4] | (t[5] << 8) | (t[6] << 16) | (static_cast<uint32_t>(t[7]) << 24);
            if (checkValue(picture, length - 8) != stored)
                return DCI_ERR_CRC;
        }
    }
    return DCI_OK;
}

} // namespace kdmdci
