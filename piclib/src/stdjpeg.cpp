// Turns a recorded picture into a baseline JPEG file without transforming
// it: the headers the recorder leaves out come from fixed tables; family-2
// entropy-coded data is already a JPEG scan and is copied. Family 1 packs
// 16-bit words without stuffing and codes the chroma blocks Cr before Cb,
// which a JPEG decoder would show with the two colour differences swapped,
// so its blocks are entropy-decoded and coded again in JPEG order.
#include "stdjpeg.h"

#include "entropy_codec.h"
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
    if (family == 2) {
        if (hasCrcTrailer(picture, scanBytes))
            scanBytes -= 8;
        scanBytes = firstFieldEnd(picture, scanBytes);
    } else {
        const size_t blocks = 4 * static_cast<size_t>((width + 15) / 16) * ((height + 7) / 8);
        // Bounded by the geometry, whatever the picture's length.
        const size_t bound = blocks * kMaxBlockBytes + 2;
        recoded.reset(new uint8_t[bound]);
        scanBytes =
            recodeFamily1(picture, static_cast<size_t>(length), blocks / 4, recoded.get(), bound);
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

    const uint32_t scale = params.CompAlg & 0xFFFF;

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
