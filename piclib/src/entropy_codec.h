// Entropy coding of quantised blocks with the standard Huffman tables, shared
// by the difference coder and the JPEG converter. Reading mirrors the picture
// decoder (an index where no code starts is a zero-length category 0 or end of
// block; past the end the data is zero bits), so the coefficients taken here
// are those DCI_DecompressImage would decode.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdmdci {

// Decoding lookups (code length << 8 | symbol, 0 where no code starts) and
// encoding codes per symbol, of the four standard tables; [0] luma, [1] chroma.
struct EntropyTables {
    uint16_t dc[2][1 << 11];
    uint16_t ac[2][1 << 16];
    uint16_t dcCode[2][256], acCode[2][256];
    uint8_t dcLength[2][256], acLength[2][256];
};

const EntropyTables& entropyTables();

// Byte mode skips the byte after every 0xFF whatever its value; word mode
// takes 16-bit little-endian words, an odd last byte as a word with high byte 0.
class CoefReader {
public:
    CoefReader(const uint8_t* data, size_t size, bool wordPacked)
        : data_(data), size_(size), word_(wordPacked) {}
    uint32_t peek(int n) {
        if (count_ < 32)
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
    // Byte mode: the offset just past the byte (and its stuffing byte) that
    // holds the last bit taken; past the data the size.
    size_t consumedEnd() const;

private:
    void fill();
    const uint8_t* data_;
    size_t size_;
    bool word_;
    size_t pos_ = 0;
    uint64_t buf_ = 0;
    int count_ = 0;
    // Byte mode: bytes loaded, and where each of the last 16 ends.
    uint64_t loaded_ = 0;
    size_t ends_[16] = {};
};

// One block into 64 coefficients, natural order, DC resolved with `predictor`.
void decodeBlock(CoefReader& r, const EntropyTables& t, int cls, int16_t& predictor, int16_t* blk);

// Most significant bits first, a 0x00 after every 0xFF byte. Bytes beyond
// the capacity are counted but not stored.
class CoefWriter {
public:
    CoefWriter(uint8_t* out, size_t capacity) : out_(out), capacity_(out ? capacity : 0) {}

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
    // One bits up to the next byte boundary.
    void padToByte() {
        if (pending_)
            put(0xFF, 8 - pending_);
    }
    // Eight one bits complete the last byte and the rest of them are dropped
    // (still counted); then the end marker.
    void finishWithEnd() {
        put(0xFF, 8);
        pending_ = 0;
        emit(0xFF);
        emit(0xD9);
        bits_ += 16;
    }
    uint32_t bits() const { return bits_; }
    size_t bytes() const { return pos_; }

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

// Codes one block in baseline order: DC difference against `predictor`, AC
// run lengths with ZRL and EOB. Values the standard tables cannot carry
// (DC differences beyond +-2047, AC beyond +-1023) are clamped, and the
// predictor follows what a decoder rebuilds.
void encodeBlock(CoefWriter& w, const EntropyTables& t, int cls, int16_t& predictor,
                 const int16_t* blk);

// Upper bound of the bytes one block can take, stuffing included.
constexpr size_t kMaxBlockBytes = 2 * (27 + 63 * 26) / 8 + 2;

} // namespace kdmdci
