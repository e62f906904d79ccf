// Turns a recorded picture into a baseline JPEG file without transforming
// it: the headers the recorder leaves out come from fixed tables; family-2
// entropy-coded data is already a JPEG scan and is copied. Family 1 packs
// 16-bit words without stuffing and codes the chroma blocks Cr before Cb,
// which a JPEG decoder would show with the two colour differences swapped,
// so its blocks are moved into JPEG order, or where that would not give what
// the decoder reads, entropy-decoded and coded again.
#include "stdjpeg.h"

#include "entropy_codec.h"
#include "kernels.h"
#include "tables.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace kdmdci {

namespace {

// Everything but the scan data and the optional APP0 comes to less than this.
constexpr int64_t kHeaderAllowance = 2048;
// APP0 length field: 16 bits, counting itself.
constexpr int32_t kMaxAppBytes = 65535 - 2;

const char kComment[] = "KALDOMERIS II";
constexpr size_t kCommentLength = sizeof kComment - 1;

// CRC trailer of a recorded picture: FF F0 00 06, then the 32-bit check value.
bool hasCrcTrailer(const uint8_t* p, size_t n) {
    return n >= 8 && p[n - 8] == 0xFF && p[n - 7] == 0xF0 && p[n - 6] == 0x00 && p[n - 5] == 0x06;
}

// Offset of the first field separator (FF FF FF D8 on a 4-byte boundary of
// the picture), or n. Stuffed family-2 data never holds FF FF, so the first
// group found ends the first field.
size_t firstFieldEnd(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 4 <= n; i += 4)
        if (p[i] == 0xFF && p[i + 1] == 0xFF && p[i + 2] == 0xFF && p[i + 3] == 0xD8)
            return i;
    return n;
}

class Writer {
public:
    explicit Writer(uint8_t* out) : out_(out) {}
    void byte(uint8_t b) { out_[pos_++] = b; }
    void word(unsigned w) {
        byte(static_cast<uint8_t>(w >> 8));
        byte(static_cast<uint8_t>(w));
    }
    void bytes(const void* p, size_t n) {
        std::memcpy(out_ + pos_, p, n);
        pos_ += n;
    }
    void marker(uint8_t m, unsigned length) {
        byte(0xFF);
        byte(m);
        word(length);
    }
    size_t size() const { return pos_; }

private:
    uint8_t* out_;
    size_t pos_ = 0;
};

void writeHuffTable(Writer& w, uint8_t classAndIndex, const HuffSpec& spec) {
    w.byte(classAndIndex);
    w.bytes(spec.counts, 16);
    w.bytes(spec.symbols, static_cast<size_t>(spec.symbolCount));
}

size_t huffTableBytes(const HuffSpec& spec) {
    return 17 + static_cast<size_t>(spec.symbolCount);
}

// A quantiser of 0 is not a valid JPEG table entry and would blank every
// coefficient it scales; the smallest valid step is written instead.
uint8_t scaledQuant(uint8_t standard, uint32_t scale) {
    return static_cast<uint8_t>(std::clamp<uint32_t>((standard * scale) >> 8, 1, 255));
}

// Decodes `mbs` macroblocks of word-packed Y0, Y1, Cr, Cb blocks and codes
// them as Y0, Y1, Cb, Cr in stuffed bytes, padded with one bits; answers the
// bytes written. Each component keeps its own predictor, so the swap leaves
// every DC difference as it was.
size_t recodeFamily1(const uint8_t* picture, size_t length, size_t mbs, uint8_t* out,
                     size_t capacity) {
    const EntropyTables& t = entropyTables();
    CoefReader in(picture, length, true);
    CoefWriter w(out, capacity);
    int16_t dec[3] = {}, enc[3] = {};
    int16_t blk[4][64];
    for (size_t m = 0; m < mbs; ++m) {
        decodeBlock(in, t, 0, dec[0], blk[0]);
        decodeBlock(in, t, 0, dec[0], blk[1]);
        decodeBlock(in, t, 1, dec[2], blk[3]); // Cr
        decodeBlock(in, t, 1, dec[1], blk[2]); // Cb
        encodeBlock(w, t, 0, enc[0], blk[0]);
        encodeBlock(w, t, 0, enc[0], blk[1]);
        encodeBlock(w, t, 1, enc[1], blk[2]);
        encodeBlock(w, t, 1, enc[2], blk[3]);
    }
    w.padToByte();
    return w.bytes();
}

// Where the entropy-coded data of the first `mbs` macroblocks of a family-2
// field ends: what follows (the padding in front of a field separator, or
// anything else) would read as bytes a JPEG decoder does not expect.
size_t family2FieldEnd(const uint8_t* picture, size_t length, size_t mbs) {
    const EntropyTables& t = entropyTables();
    CoefReader in(picture, length, false);
    int16_t pred[3] = {};
    int16_t blk[64];
    for (size_t m = 0; m < mbs; ++m) {
        decodeBlock(in, t, 0, pred[0], blk);
        decodeBlock(in, t, 0, pred[0], blk);
        decodeBlock(in, t, 1, pred[1], blk);
        decodeBlock(in, t, 1, pred[2], blk);
    }
    return in.consumedEnd();
}

// Family 1 differs from a JPEG scan only in its word packing and in the order
// of the chroma blocks, and both sides use the standard tables. A block that
// the coder would write again exactly as it was read is moved as it is: the
// codes alone give each block's bit extent, and the DC predictors run per
// component, so swapping whole blocks keeps every difference valid. Anything
// coded differently (a bit pattern without a code, a coefficient past the
// last position, zero runs that no coefficient ends) or data that runs out
// sends the picture back to full re-coding.

// Lookups indexed by the next 12 bits: the bits of as many whole symbols
// (code and magnitude) as fit (bits 0-5, 0 when none does; a shift takes
// them as they are), the coefficient positions they advance (bits 6-12)
// and kEndsBlock when an end of block closes them. A group stops before a
// zero run, a code that does not fit or a bit pattern without a code.
constexpr int kLookBits = 12;
constexpr uint16_t kEndsBlock = 1u << 13;

struct MoveTables {
    uint8_t dcBits[2][1 << 11];        // a DC code and its magnitude; 0 where no code starts
    uint16_t block[2][1 << kLookBits]; // a DC symbol, then AC symbols
    uint16_t ac[2][1 << kLookBits];    // AC symbols
    uint16_t first[2][1 << kLookBits]; // an AC code of up to 12 bits: length << 8 | symbol

    MoveTables() {
        const EntropyTables& t = entropyTables();
        for (int cls = 0; cls < 2; ++cls) {
            for (uint32_t i = 0; i < (1u << 11); ++i) {
                const uint16_t e = t.dc[cls][i];
                dcBits[cls][i] = e ? static_cast<uint8_t>((e >> 8) + (e & 15)) : 0;
            }
            for (uint32_t i = 0; i < (1u << kLookBits); ++i) {
                ac[cls][i] = group(t, cls, i, 0);
                const uint16_t code = t.ac[cls][i << (16 - kLookBits)];
                first[cls][i] = (code >> 8) <= kLookBits ? code : 0;
                const uint16_t e = t.dc[cls][i >> (kLookBits - 11)];
                const int dc = (e >> 8) + (e & 15);
                block[cls][i] = e && dc <= kLookBits ? group(t, cls, i, dc) : 0;
            }
        }
    }

    // The AC group from bit `used` of index `i` on, counting those bits in.
    static uint16_t group(const EntropyTables& t, int cls, uint32_t i, int used) {
        int advance = 0;
        bool ends = false;
        while (!ends) {
            const uint16_t e = t.ac[cls][(i << (16 - kLookBits + used)) & 0xFFFF];
            const int len = e >> 8, sym = e & 0xFF, s = sym & 15;
            if (!e || sym == 0xF0 || (s == 0 && sym != 0) || used + len + s > kLookBits)
                break;
            used += len + s;
            if (sym == 0)
                ends = true;
            else
                advance += (sym >> 4) + 1;
        }
        return static_cast<uint16_t>(used | (advance << 6) | (ends ? kEndsBlock : 0));
    }
};

const MoveTables& moveTables() {
    static const MoveTables m;
    return m;
}

[[gnu::always_inline]] inline uint64_t loadBig64(const uint8_t* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    return __builtin_bswap64(x);
}

// Bits left-aligned in `buf_`, `count_` of them valid and the bits below
// them either zero or the stream's own; the valid bits end where the byte at
// `next_` begins. Reads at most 8 bytes past the bits handed out.
class LinearReader {
public:
    explicit LinearReader(const uint8_t* data) : next_(data), begin_(data) {}
    // At least 56 valid bits, without a branch: takes the whole bytes that fit.
    [[gnu::always_inline]] void refill() {
        buf_ |= loadBig64(next_) >> count_;
        next_ += (63 - count_) >> 3;
        count_ |= 56;
    }
    [[gnu::always_inline]] uint32_t peek(int n) const {
        return static_cast<uint32_t>(buf_ >> (64 - n));
    }
    [[gnu::always_inline]] void skip(int n) {
        buf_ <<= n;
        count_ -= n;
    }
    [[gnu::always_inline]] uint64_t position() const {
        return static_cast<uint64_t>(next_ - begin_) * 8 - count_;
    }

private:
    const uint8_t* next_;
    const uint8_t* begin_;
    uint64_t buf_ = 0;
    int count_ = 0;
};

[[gnu::always_inline]] inline int advanceOf(uint16_t g) {
    return (g >> 6) & 127;
}

// Walks one block; false when the coder would not give back the same bits.
// Each step looks its bits up before it refills, so that the refill is not
// between one lookup and the next: a refill leaves 56 bits, a step takes at
// most 26 of them, and a lookup needs 16.
[[gnu::always_inline]] inline bool skipBlock(LinearReader& r, const MoveTables& m,
                                             const EntropyTables& t, int cls) {
    int k = 1;
    const uint16_t b = m.block[cls][r.peek(kLookBits)];
    r.refill();
    // Most blocks end here; the branch on it waits for nothing else.
    r.skip(b & 63);
    if (b & kEndsBlock)
        return true;
    if (b & 63) {
        k += advanceOf(b);
    } else {
        const int dc = m.dcBits[cls][r.peek(11)];
        if (!dc)
            return false;
        r.skip(dc);
    }
    int zeroRuns = 0;
    for (;;) {
        const uint16_t g = m.ac[cls][r.peek(kLookBits)];
        const int advance = advanceOf(g);
        if ((g & 63) && k + advance < 64) {
            if (advance)
                zeroRuns = 0;
            else if (zeroRuns)
                return false; // the coder drops zero runs before an end of block
            r.refill();
            r.skip(g & 63);
            k += advance;
            if (g & kEndsBlock)
                return true;
            continue;
        }
        // One symbol at a time: long codes, zero runs, the last positions.
        uint16_t e = m.first[cls][r.peek(kLookBits)];
        if (!e)
            e = t.ac[cls][r.peek(16)]; // the long codes share a few cache lines at the top
        const int len = e >> 8, sym = e & 0xFF, s = sym & 15;
        if (!e || (s == 0 && sym != 0xF0))
            return false; // an end of block that fits is always a group
        k += sym == 0xF0 ? 16 : sym >> 4;
        if (k > 63)
            return false; // a coefficient or zero run past the last position
        r.refill();
        r.skip(len + s);
        if (sym == 0xF0) {
            ++zeroRuns;
            continue;
        }
        zeroRuns = 0;
        if (++k == 64)
            return true;
    }
}

// Writes bits most significant first with a 0x00 after every 0xFF byte,
// storing 8 bytes at a time (up to 8 bytes past the end it reports).
class StuffingWriter {
public:
    explicit StuffingWriter(uint8_t* out) : out_(out), begin_(out) {}
    // n in 1-56, value below 1 << n; fewer than 8 bits wait afterwards.
    [[gnu::always_inline]] void put(uint64_t value, int n) {
        acc_ = (acc_ << n) | value;
        fill_ += n;
        const uint64_t left = acc_ << (64 - fill_);
        const int whole = fill_ >> 3;
        fill_ &= 7;
        // Bytes past the whole ones end in zero bits: only whole ones can be 0xFF.
        if (((~left - 0x0101010101010101ull) & left & 0x8080808080808080ull) == 0) {
            const uint64_t big = __builtin_bswap64(left);
            std::memcpy(out_, &big, 8);
            out_ += whole;
            return;
        }
        for (int i = 0; i < whole; ++i) {
            const uint8_t b = static_cast<uint8_t>(left >> (56 - 8 * i));
            *out_++ = b;
            if (b == 0xFF)
                *out_++ = 0;
        }
    }
    // The bits [from, to) of a big-endian bit stream.
    [[gnu::always_inline]] void copy(const uint8_t* data, uint64_t from, uint64_t to) {
        while (from < to) {
            const int n = static_cast<int>(std::min<uint64_t>(to - from, 56));
            const uint64_t x = loadBig64(data + (from >> 3)) << (from & 7);
            put(x >> (64 - n), n);
            from += static_cast<uint64_t>(n);
        }
    }
    // One bits up to the byte boundary; answers the bytes written.
    [[gnu::always_inline]] size_t finish() {
        if (fill_)
            put((1u << (8 - fill_)) - 1, 8 - fill_);
        return static_cast<size_t>(out_ - begin_);
    }

private:
    uint8_t* out_;
    uint8_t* begin_;
    uint64_t acc_ = 0;
    int fill_ = 0;
};

// Room past the data for the walk over one macroblock and the 8-byte loads.
constexpr size_t kMoveSlack = 4 * kMaxBlockBytes + 16;

// The bytes of a picture the walk can reach: no more than `mbs` macroblocks
// of the longest blocks, so that what it allocates follows the geometry,
// not the length it is given. An even count keeps the words whole.
size_t walkBytes(size_t length, size_t mbs) {
    return std::min(length, mbs * 4 * kMaxBlockBytes);
}

size_t moveCapacity(size_t length) {
    return 2 * (length + 1 + kMoveSlack) + 8;
}

// Walks `mbs` macroblocks of the big-endian bit stream `bits` and writes
// their blocks in JPEG order; SIZE_MAX when the picture needs re-coding.
// Moving the chroma blocks keeps each macroblock's bit extent, so a
// macroblock of up to 56 bits is one rotation of its chroma bits.
[[gnu::always_inline]] inline size_t moveBlocks(const uint8_t* bits, uint64_t dataBits, size_t mbs,
                                                uint8_t* out) {
    const MoveTables& m = moveTables();
    const EntropyTables& t = entropyTables();
    LinearReader r(bits);
    r.refill();
    StuffingWriter w(out);
    for (size_t mb = 0; mb < mbs; ++mb) {
        const uint64_t start = r.position();
        if (start >= dataBits)
            return SIZE_MAX; // the slack covers one macroblock past the data
        if (!skipBlock(r, m, t, 0) || !skipBlock(r, m, t, 0))
            return SIZE_MAX;
        const uint64_t cr = r.position();
        if (!skipBlock(r, m, t, 1))
            return SIZE_MAX;
        const uint64_t cb = r.position();
        if (!skipBlock(r, m, t, 1))
            return SIZE_MAX;
        const uint64_t end = r.position();
        const int n = static_cast<int>(end - start);
        if (n > 56) {
            w.copy(bits, start, cr);
            w.copy(bits, cb, end);
            w.copy(bits, cr, cb);
            continue;
        }
        const int crBits = static_cast<int>(cb - cr), cbBits = static_cast<int>(end - cb);
        const uint64_t v = (loadBig64(bits + (start >> 3)) << (start & 7)) >> (64 - n);
        const uint64_t luma = v >> (crBits + cbBits);
        const uint64_t crPart = (v >> cbBits) & ((1ull << crBits) - 1);
        const uint64_t cbPart = v & ((1ull << cbBits) - 1);
        w.put((((luma << cbBits) | cbPart) << crBits) | crPart, n);
    }
    return w.finish();
}

size_t moveBlocksPlain(const uint8_t* bits, uint64_t dataBits, size_t mbs, uint8_t* out) {
    return moveBlocks(bits, dataBits, mbs, out);
}

#if defined(__x86_64__) || defined(__i386__)
// Shifts by a register amount without the count register: a good part of the walk.
[[gnu::target("bmi2")]] size_t moveBlocksBmi2(const uint8_t* bits, uint64_t dataBits, size_t mbs,
                                              uint8_t* out) {
    return moveBlocks(bits, dataBits, mbs, out);
}
#endif

// The walk compiled for BMI2 goes with the AVX2 kernels, so forcing a lesser
// SIMD level also tests the plain one.
using MoveFn = size_t (*)(const uint8_t*, uint64_t, size_t, uint8_t*);
MoveFn chooseMove() {
#if defined(__x86_64__) || defined(__i386__)
    if (activeKernels().level == SimdLevel::Avx2 && __builtin_cpu_supports("bmi2"))
        return moveBlocksBmi2;
#endif
    return moveBlocksPlain;
}

// Moves the blocks of `mbs` macroblocks into JPEG order. Answers the bytes
// written to `out` (moveCapacity(length) at most), or SIZE_MAX when the
// picture needs re-coding.
size_t moveFamily1(const uint8_t* picture, size_t length, size_t mbs, uint8_t* out) {
    // The words as one big-endian bit stream; an odd last byte is the low
    // half of a word. Zero bits follow, as the decoder reads past the end.
    const size_t words = (length + 1) / 2;
    std::unique_ptr<uint8_t[]> bits(new uint8_t[2 * words + kMoveSlack]);
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t x;
        std::memcpy(&x, picture + i, 8);
        x = ((x & 0x00FF00FF00FF00FFull) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFull);
        std::memcpy(bits.get() + i, &x, 8);
    }
    for (; i + 1 < length; i += 2) {
        bits[i] = picture[i + 1];
        bits[i + 1] = picture[i];
    }
    if (length & 1) {
        bits[length - 1] = 0;
        bits[length] = picture[length - 1];
    }
    std::memset(bits.get() + 2 * words, 0, kMoveSlack);
    static const MoveFn move = chooseMove();
    return move(bits.get(), 16 * static_cast<uint64_t>(words), mbs, out);
}

} // namespace

int32_t convertToStdJpeg(const uint8_t* picture, int32_t length, uint8_t* output, int32_t capacity,
                         const uint8_t* app, int32_t appLength, const DecompressParams& params) {
    const uint32_t family = params.CompAlg >> 24;
    if ((params.VideoNorm != 0 && params.VideoNorm != 1) || (family != 1 && family != 2))
        return 0;
    if (!picture || length <= 0 || !output)
        return 0;
    const bool withApp = app && appLength > 0;
    if (withApp && appLength > kMaxAppBytes)
        return 0;
    const size_t appBytes = withApp ? static_cast<size_t>(appLength) : 0;

    int width = 704, height = params.VideoNorm == 0 ? 288 : 240;
    if (params.Flags & DCI_FLAG_HALF_SIZE)
        width /= 2;
    if (params.Flags & DCI_FLAG_QUARTER_SIZE) {
        width /= 4;
        height /= 2;
    }

    // The scan data. Family 2: the picture without its CRC trailer, and of a
    // two-field picture only the first field, since the separator would read
    // as a marker in the middle of the file. Family 1: the first field coded again.
    const uint8_t* scan = picture;
    size_t scanBytes = static_cast<size_t>(length);
    std::unique_ptr<uint8_t[]> recoded;
    const size_t blocks = 4 * static_cast<size_t>((width + 15) / 16) * ((height + 7) / 8);
    if (family == 2) {
        if (hasCrcTrailer(picture, scanBytes))
            scanBytes -= 8;
        const size_t separator = firstFieldEnd(picture, scanBytes);
        // The first field's padding stays behind; a single field keeps its
        // bytes as they are.
        if (separator < scanBytes)
            scanBytes = std::min(separator, family2FieldEnd(picture, separator, blocks / 4));
    } else {
        // Bounded by the geometry, whatever the picture's length.
        const size_t bound = blocks * kMaxBlockBytes + 2;
        const size_t walk = walkBytes(scanBytes, blocks / 4);
        recoded.reset(new uint8_t[moveCapacity(walk)]);
        scanBytes = moveFamily1(picture, walk, blocks / 4, recoded.get());
        if (scanBytes == SIZE_MAX) {
            recoded.reset(new uint8_t[bound]);
            scanBytes = recodeFamily1(picture, static_cast<size_t>(length), blocks / 4,
                                      recoded.get(), bound);
        }
        scan = recoded.get();
    }
    const size_t dhtBytes = huffTableBytes(kDcLuma) + huffTableBytes(kDcChroma) +
                            huffTableBytes(kAcLuma) + huffTableBytes(kAcChroma);
    const size_t fileBytes = 2 + (4 + kCommentLength) + (withApp ? 4 + appBytes : 0) +
                             (4 + 2 * 65) + (4 + dhtBytes) + 19 + 14 + scanBytes + 2;

    // A re-coded scan can outgrow the usual allowance: ask for the real size then.
    const int64_t needed =
        std::max<int64_t>(int64_t{length} + static_cast<int64_t>(appBytes) + kHeaderAllowance,
                          static_cast<int64_t>(fileBytes));
    if (needed > INT32_MAX)
        return 0;
    if (capacity < needed)
        return static_cast<int32_t>(-needed);

    // The scale of the level the decoder uses, which is the identifier's own
    // scale wherever the two agree; where they do not, the identifier's
    // scale would show another picture than the decoded one.
    const uint32_t scale = levelFactor(quantLevelOf(params.CompAlg));

    Writer w(output);
    w.word(0xFFD8);
    w.marker(0xFE, 2 + kCommentLength);
    w.bytes(kComment, kCommentLength);
    if (withApp) {
        w.marker(0xE0, static_cast<unsigned>(2 + appBytes));
        w.bytes(app, appBytes);
    }
    w.marker(0xDB, 2 + 2 * 65);
    const uint8_t* standard[2] = {kStdLumaQuant, kStdChromaQuant};
    for (int t = 0; t < 2; ++t) {
        w.byte(static_cast<uint8_t>(t));
        for (int k = 0; k < 64; ++k)
            w.byte(scaledQuant(standard[t][kZigzagToNatural[k]], scale));
    }
    w.marker(0xC4, static_cast<unsigned>(2 + dhtBytes));
    writeHuffTable(w, 0x00, kDcLuma);
    writeHuffTable(w, 0x01, kDcChroma);
    writeHuffTable(w, 0x10, kAcLuma);
    writeHuffTable(w, 0x11, kAcChroma);
    w.marker(0xC0, 17);
    w.byte(8);
    w.word(static_cast<unsigned>(height));
    w.word(static_cast<unsigned>(width));
    w.byte(3);
    const uint8_t components[3][3] = {{0, 0x21, 0}, {1, 0x11, 1}, {2, 0x11, 1}};
    for (const auto& c : components)
        w.bytes(c, 3);
    w.marker(0xDA, 12);
    w.byte(3);
    const uint8_t scanTables[3][2] = {{0, 0x00}, {1, 0x11}, {2, 0x11}};
    for (const auto& s : scanTables)
        w.bytes(s, 2);
    w.byte(0);
    w.byte(63);
    w.byte(0);

    w.bytes(scan, scanBytes);
    w.word(0xFFD9);
    return static_cast<int32_t>(w.size());
}

} // namespace kdmdci
