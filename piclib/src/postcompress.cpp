// Difference re-coding of a family-2 picture against a stored reference.
// The reader and block decoder mirror the picture decoder's, so the
// coefficients taken here are those DCI_DecompressImage would store; the
// writer produces what its difference decoding reads.
#include "postcompress.h"

#include "kdmdci.h"
#include "library.h"
#include "tables.h"

#include <algorithm>
#include <cstring>

namespace kdmdci {

namespace {

constexpr int kMbValues = 256;
constexpr int kMbBytes = 2 * kMbValues;
// Largest magnitude categories the standard tables can code.
constexpr int kMaxDcCategory = 11, kMaxAcCategory = 10;

// Decoding lookups (code length << 8 | symbol, 0 where no code starts) and
// encoding codes per symbol, of the four standard tables.
struct Tables {
    uint16_t dc[2][1 << 11];
    uint16_t ac[2][1 << 16];
    uint16_t dcCode[2][256], acCode[2][256];
    uint8_t dcLength[2][256], acLength[2][256];

    Tables() {
        build(kDcLuma, dc[0], 11, dcCode[0], dcLength[0]);
        build(kDcChroma, dc[1], 11, dcCode[1], dcLength[1]);
        build(kAcLuma, ac[0], 16, acCode[0], acLength[0]);
        build(kAcChroma, ac[1], 16, acCode[1], acLength[1]);
    }

    static void build(const HuffSpec& spec, uint16_t* lookup, int indexBits, uint16_t* code,
                      uint8_t* length) {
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
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// Byte-stuffed input: the byte after every 0xFF is skipped whatever its
// value; past the end the reader delivers zero bits.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t peek(int n) {
        fill();
        return static_cast<uint32_t>(buf_ >> (64 - n));
    }
    void skip(int n) {
        buf_ <<= n;
        count_ -= n;
    }
    uint32_t get(int n) {
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }

private:
    void fill() {
        while (count_ <= 56) {
            uint8_t b = 0;
            if (pos_ < size_) {
                b = data_[pos_++];
                if (b == 0xFF)
                    ++pos_;
            }
            buf_ |= static_cast<uint64_t>(b) << (56 - count_);
            count_ += 8;
        }
    }
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    uint64_t buf_ = 0;
    int count_ = 0;
};

int extend(uint32_t v, int s) {
    const int x = static_cast<int>(v);
    return x < (1 << (s - 1)) ? x + 1 - (1 << s) : x;
}

void decodeBlock(Reader& r, const Tables& t, int cls, int16_t& predictor, int16_t* blk) {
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
            if (sym != 0xF0)
                break;
            k += 16;
            continue;
        }
        k += sym >> 4;
        const int v = extend(r.get(s), s);
        if (k <= 63)
            blk[kZigzagToNatural[k]] = static_cast<int16_t>(v);
        ++k;
    }
}

// Most significant bits first, a 0x00 after every 0xFF byte. Bytes beyond
// the capacity are counted but not stored.
class Writer {
public:
    Writer(uint8_t* out, size_t capacity) : out_(out), capacity_(out ? capacity : 0) {}

    void put(uint32_t value, int n) {
        acc_ = (acc_ << n) | (value & ((1u << n) - 1));
        pending_ += n;
        bits_ += static_cast<uint32_t>(n);
        while (pending_ >= 8) {
            pending_ -= 8;
            const uint8_t b = static_cast<uint8_t>(acc_ >> pending_);
            emit(b);
            if (b == 0xFF) {
                emit(0x00);
                bits_ += 8;
            }
        }
    }

    // Eight one bits complete the last byte; the rest of them are dropped.
    void finish() {
        put(0xFF, 8);
        pending_ = 0;
        emit(0xFF);
        emit(0xD9);
        bits_ += 16;
    }

    uint32_t bits() const { return bits_; }

private:
    void emit(uint8_t b) {
        if (pos_ < capacity_)
            out_[pos_] = b;
        ++pos_;
    }
    uint8_t* out_;
    size_t capacity_;
    size_t pos_ = 0;
    uint64_t acc_ = 0;
    int pending_ = 0;
    uint32_t bits_ = 0;
};

int category(int v) {
    unsigned a = static_cast<unsigned>(v < 0 ? -v : v);
    int s = 0;
    while (a) {
        ++s;
        a >>= 1;
    }
    return s;
}

void putValue(Writer& w, int v, int s) {
    if (s)
        w.put(static_cast<uint32_t>(v < 0 ? v - 1 : v), s);
}

// Codes one difference block. Values the standard tables cannot carry are
// clamped to the largest they can; the DC predictor follows what the
// decoder will rebuild, so one clamped block does not spoil the next.
void encodeBlock(Writer& w, const Tables& t, int cls, int16_t& predictor, const int16_t* blk) {
    constexpr int kMaxDc = (1 << kMaxDcCategory) - 1, kMaxAc = (1 << kMaxAcCategory) - 1;
    // The decoder adds in 16 bits, so the difference wraps like its sum.
    int diff = static_cast<int16_t>(blk[0] - predictor);
    diff = std::clamp(diff, -kMaxDc, kMaxDc);
    predictor = static_cast<int16_t>(predictor + diff);
    int s = category(diff);
    w.put(t.dcCode[cls][s], t.dcLength[cls][s]);
    putValue(w, diff, s);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        const int v = std::clamp<int>(blk[kZigzagToNatural[k]], -kMaxAc, kMaxAc);
        if (v == 0) {
            ++run;
            continue;
        }
        for (; run >= 16; run -= 16)
            w.put(t.acCode[cls][0xF0], t.acLength[cls][0xF0]);
        s = category(v);
        const int sym = (run << 4) | s;
        w.put(t.acCode[cls][sym], t.acLength[cls][sym]);
        putValue(w, v, s);
        run = 0;
    }
    if (run > 0)
        w.put(t.acCode[cls][0x00], t.acLength[cls][0x00]);
}

} // namespace

int32_t postCompress(const uint8_t* picture, int32_t length, uint8_t* output, int32_t capacity,
                     uint32_t flags, int32_t videoNorm, int32_t threshold, uint8_t* reference) {
    int rows, cols = 44;
    if (videoNorm == 0)
        rows = 36;
    else if (videoNorm == 1)
        rows = 30;
    else
        return 0;
    if (!reference)
        return 0;
    if (flags & DCI_POST_HALF_COLUMNS)
        cols >>= 1;
    if (flags & DCI_POST_QUARTER_COLUMNS) {
        cols >>= 2;
        rows >>= 1;
    }
    const bool referenceMode = flags & DCI_POST_REFERENCE_MODE;
    const int t = static_cast<int16_t>(threshold);
    const Tables& tab = tables();

    Reader in(picture, picture && length > 0 ? static_cast<size_t>(length) : 0);
    Writer out(output, capacity > 0 ? static_cast<size_t>(capacity) : 0);
    int16_t decPred[3] = {}, encPred[3] = {};
    int64_t tDecode = 0, tEncode = 0, tDiff = 0;
    int16_t mb[kMbValues], diff[kMbValues];
    for (int m = 0; m < rows * cols; ++m, reference += kMbBytes) {
        const uint64_t t0 = ticks();
        decodeBlock(in, tab, 0, decPred[0], mb);
        decodeBlock(in, tab, 0, decPred[0], mb + 64);
        decodeBlock(in, tab, 1, decPred[1], mb + 128);
        decodeBlock(in, tab, 1, decPred[2], mb + 192);
        const uint64_t t1 = ticks();
        tDecode += static_cast<int64_t>(t1 - t0);
        if (referenceMode) {
            std::memcpy(reference, mb, kMbBytes);
            continue;
        }
        int16_t ref[kMbValues];
        std::memcpy(ref, reference, kMbBytes);
        bool changed = false;
        for (int i = 0; i < kMbValues; ++i) {
            const int d = std::clamp(ref[i] - mb[i], -32768, 32767);
            diff[i] = static_cast<int16_t>(d);
            changed |= d < -t || d > t;
        }
        const uint64_t t2 = ticks();
        tDiff += static_cast<int64_t>(t2 - t1);
        out.put(changed ? 1 : 0, 1);
        if (changed) {
            encodeBlock(out, tab, 0, encPred[0], diff);
            encodeBlock(out, tab, 0, encPred[0], diff + 64);
            encodeBlock(out, tab, 1, encPred[1], diff + 128);
            encodeBlock(out, tab, 1, encPred[2], diff + 192);
        }
        tEncode += static_cast<int64_t>(ticks() - t2);
    }
    if (!referenceMode)
        out.finish();
    ProcessTimes& times = threadTimes();
    times.Times[0] = tDecode;
    times.Times[1] = tEncode;
    times.Times[2] = tDiff;
    return referenceMode ? 0 : static_cast<int32_t>(out.bits());
}

} // namespace kdmdci
