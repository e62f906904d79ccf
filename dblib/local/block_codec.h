// Compression of record blocks: a bytewise delta of each record against
// the one before it, then a nibble code over a per-block table of the 22
// most frequent byte values. Codes go two to a byte, the first in the low
// half:
//   0..8    k+1 copies of table[0] (a run of up to 9)
//   9..13   table[code-8]
//   14 m    table[m+6]
//   15 l h  the byte h<<4|l (not in the table)
// An odd number of codes leaves 15 in the high half of the last byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kdm::local {

inline constexpr int32_t kCodeTableLength = 22;
// Room the decoder may write past the expected length.
inline constexpr size_t kDecodeSlack = 32;

// Replaces each record but the first by its bytewise difference (mod 256)
// to the record before it, into out, and counts every byte of the result.
void DeltaEncode(const uint8_t* records, uint32_t count, uint32_t recordSize, uint8_t* out,
                 uint32_t histogram[256]);
// Inverse of DeltaEncode, in place.
void DeltaUndo(uint8_t* records, uint32_t count, uint32_t recordSize);

// The 22 values with the largest counts, largest first.
void BuildCodeTable(const uint32_t histogram[256], uint8_t table[kCodeTableLength]);

// The result is at most (3 * length + 1) / 2 bytes; the encoder needs a
// word more of room to write it.
inline constexpr size_t EncodedRoom(size_t length) {
    return (3 * length + 1) / 2 + 8;
}
// Writes the code to out, which has EncodedRoom(length) bytes; its length.
size_t EncodeNibbles(const uint8_t* data, size_t length, const uint8_t table[kCodeTableLength],
                     uint8_t* out);
// Appends the code to out.
void EncodeNibbles(const uint8_t* data, size_t length, const uint8_t table[kCodeTableLength],
                   std::vector<uint8_t>& out);
// Writes exactly `length` bytes to out (which has kDecodeSlack bytes of
// room beyond). False unless input and output end together; what was
// decoded stays in out either way.
bool DecodeNibbles(const uint8_t* in, size_t inLength, const uint8_t table[kCodeTableLength],
                   uint8_t* out, size_t length);

} // namespace kdm::local
