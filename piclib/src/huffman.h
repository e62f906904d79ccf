// Huffman lookup tables and the bit reader of the entropy decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kdmdci {

constexpr int kFastBits = 10;
constexpr uint32_t kFastFull = 0x80, kFastCode = 0x40;
// Takes the zigzag index past the block's end from any position.
constexpr uint32_t kFastEobStep = 64;

// Entry: code length in bits 8-15 and symbol in bits 0-7; 0 where no code
// starts, which the decoder reads as a zero-length category 0 or end of block.
struct HuffLookups {
    uint16_t dc[2][1 << 11]; // [0] luma, [1] chroma, indexed by the next 11 bits
    uint16_t ac[2][1 << 16]; // indexed by the next 16 bits
    // A cache-resident shortcut in front of `ac`, indexed by the next 10 bits:
    // kFastFull or kFastCode and the bits consumed (0-5), then
    // kFastFull: code and magnitude fit: the value (bits 16-31) and the zigzag
    // step past it, run + 1 (8-15), kFastEobStep for an end of block;
    // kFastCode: only the code fits: the symbol (8-15);
    // neither: look up `ac`.
    uint32_t acFast[2][1 << kFastBits];
    // Beside a kFastFull entry that is no end of block: the next symbol when
    // its code and magnitude fit in the rest of the index, laid out the same
    // (flags aside); else a step of 0 bits and 0 positions that stores the
    // first value again, over itself.
    uint32_t acPair[2][1 << kFastBits];
    // DC codes indexed like `dc`: bits consumed by code and magnitude (bits
    // 0-4), kDcReady with the difference in bits 16-31, else the category in
    // bits 8-11; kDcEob when an end-of-block code follows within the index,
    // its length in bits 12-15.
    uint32_t dcFast[2][1 << 11];
};

constexpr uint32_t kDcReady = 0x80, kDcEob = 0x40;

void buildHuffLookups(HuffLookups& t);

// Next unread bits left-aligned in a 64-bit buffer. Past the end of the data
// the reader delivers zero bits; decoding a truncated picture goes on.
class BitReader {
public:
    // Reads from data[start] on; positions (and the separator grid) count
    // from data[0].
    void init(const uint8_t* data, size_t size, bool wordPacked, size_t start = 0) {
        data_ = data;
        size_ = size;
        pos_ = start < size ? start : size;
        buf_ = 0;
        count_ = 0;
        word_ = wordPacked;
        exhausted_ = false;
    }

    // Guarantees at least 32 valid bits (or zero fill at the end). A refill
    // takes whole bytes (or words), up to 57 bits or more; the read position
    // after it is what the separator search starts from.
    void ensure32() {
        if (word_)
            ensureAs<true>(32);
        else
            ensureAs<false>(32);
    }
    // At least n bits (n <= 32) for a packing known at compile time, with the
    // same refill; inlined whole so that a reader copied into a local stays in
    // registers.
    template <bool Word> [[gnu::always_inline]] void ensureAs(int n) {
        if (count_ < n) {
            if (Word)
                refillWords();
            else
                refillBytes();
        }
    }
    // Byte packing: tops the buffer up to 57-64 bits, the bytes that fit.
    // Called at fixed points rather than on a test of the bit count, which
    // follows the data and is mispredicted at about every other refill. The
    // read position then runs ahead of where ensureAs would have left it, by
    // at most 8 bytes of data (16 with stuffing).
    [[gnu::always_inline]] void refillSteady() {
        if (pos_ + 8 <= size_) [[likely]] {
            uint64_t x;
            std::memcpy(&x, data_ + pos_, 8);
            x = __builtin_bswap64(x);
            if ((((~x) - 0x0101010101010101ull) & x & 0x8080808080808080ull) == 0) [[likely]] {
                const int bytes = (64 - count_) >> 3;
                // Two shifts: the count may be 64. Bits past the whole bytes
                // taken are the next byte's, which its own load puts there again.
                const int half = count_ >> 1;
                buf_ |= (x >> half) >> (count_ - half);
                count_ += 8 * bytes;
                pos_ += static_cast<size_t>(bytes);
                return;
            }
        }
        if (count_ <= 56)
            refillBytes();
    }
    bool wordPacked() const { return word_; }
    uint32_t peek(int n) const { return static_cast<uint32_t>(buf_ >> (64 - n)); }
    void skip(int n) {
        buf_ <<= n;
        count_ -= n;
    }
    uint32_t get(int n) {
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }
    bool exhausted() const { return exhausted_; }
    size_t position() const { return pos_; }

    // Continues after the field separator: groups of FF FF FF D8 on a 4-byte
    // boundary, searched from a little before the read position because the
    // buffer has already taken up to eight bytes.
    void resyncAtSeparator() { restartAt(separatorEndFrom(pos_)); }

    // Where resyncAtSeparator continues when the read position is `pos`.
    size_t separatorEndFrom(size_t pos) const {
        size_t p = (pos >= 8 ? pos - 8 : 0) & ~static_cast<size_t>(3);
        for (; p + 4 <= size_; p += 4) {
            if (isSeparator(p)) {
                p += 4;
                while (p + 4 <= size_ && isSeparator(p))
                    p += 4;
                return p;
            }
        }
        return size_;
    }

    // After refills by refillSteady: where resyncAtSeparator would continue
    // had every refill been ensureAs's, whose read position is not known but
    // bounded. That reader had loaded at least the byte of the next unread
    // bit, at most 16 bytes back (every byte stuffed), and each of its
    // refills stopped at the last whole byte that fits behind the bit then
    // next, which is no further than the one behind the bit next now. False
    // when the search from either end of that range differs, or near the end
    // of the data.
    bool separatorEndAfterSteady(size_t& next) const {
        if (exhausted_ || pos_ + 24 > size_)
            return false;
        const size_t back = 2 * static_cast<size_t>(count_ >> 3);
        size_t high = pos_;
        for (int i = (64 - count_) >> 3; i > 0; --i)
            high += data_[high] == 0xFF ? 2 : 1;
        const size_t low = separatorEndFrom(pos_ > back ? pos_ - back : 0);
        if (low != separatorEndFrom(high))
            return false;
        next = low;
        return true;
    }

    // Reads on from `pos` with an empty buffer.
    void restartAt(size_t pos) {
        pos_ = pos;
        buf_ = 0;
        count_ = 0;
        exhausted_ = false;
    }

private:
    bool isSeparator(size_t p) const {
        return data_[p] == 0xFF && data_[p + 1] == 0xFF && data_[p + 2] == 0xFF &&
               data_[p + 3] == 0xD8;
    }

    [[gnu::always_inline]] void refillWords() {
        while (count_ <= 48) {
            uint32_t w;
            if (pos_ + 1 < size_) {
                w = data_[pos_] | (static_cast<uint32_t>(data_[pos_ + 1]) << 8);
                pos_ += 2;
            } else if (pos_ < size_) {
                w = data_[pos_];
                pos_ = size_;
            } else {
                exhausted_ = true;
                count_ = 64;
                return;
            }
            buf_ |= static_cast<uint64_t>(w) << (48 - count_);
            count_ += 16;
        }
    }

    [[gnu::always_inline]] void refillBytes() {
        if (pos_ + 8 <= size_) {
            uint64_t x;
            std::memcpy(&x, data_ + pos_, 8);
            x = __builtin_bswap64(x);
            // No 0xFF among the next 8 bytes: take as many whole bytes as fit.
            if ((((~x) - 0x0101010101010101ull) & x & 0x8080808080808080ull) == 0) {
                const int n = (64 - count_) >> 3;
                const int bits = n * 8;
                buf_ |= (x >> (64 - bits)) << (64 - count_ - bits);
                count_ += bits;
                pos_ += n;
                return;
            }
        }
        while (count_ <= 56) {
            if (pos_ >= size_) {
                exhausted_ = true;
                count_ = 64;
                return;
            }
            const uint8_t b = data_[pos_++];
            if (b == 0xFF)
                ++pos_; // the stuffed byte after 0xFF, whatever its value
            buf_ |= static_cast<uint64_t>(b) << (56 - count_);
            count_ += 8;
        }
        if (pos_ > size_)
            pos_ = size_;
    }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    uint64_t buf_ = 0;
    int count_ = 0;
    bool word_ = false;
    bool exhausted_ = false;
};

} // namespace kdmdci
