// Wire bytes spelled out by hand, independent of the encoder under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "transport/kdmii_buf.h"

namespace kdm::test {

using Bytes = std::vector<uint8_t>;

// Builds payload bytes by hand. Each typed value is one tag byte followed by its value in
// little-endian order, while the Raw writers add bytes with no tag. Every writer returns *this so
// calls chain.
class Wire {
public:
    Wire() = default;
    Wire(std::initializer_list<uint8_t> raw) : m_bytes(raw) {}

    Wire& Raw(const Bytes& raw) {
        m_bytes.insert(m_bytes.end(), raw.begin(), raw.end());
        return *this;
    }
    Wire& Raw8(uint8_t v) { return Raw({v}); }
    Wire& Raw32(uint32_t v) { return Le(v, 4); }
    Wire& Raw64(uint64_t v) { return Le(v, 8); }
    // Two bytes: the tag 0x81, then 1 or 0.
    Wire& Bool(bool v) { return Raw({0x81, uint8_t(v ? 1 : 0)}); }
    Wire& U8(uint8_t v) { return Raw({0x84, v}); }
    Wire& U32(uint32_t v) { return Raw8(0x88).Le(v, 4); }
    Wire& I32(int32_t v) { return Raw8(0x89).Le(uint32_t(v), 4); }
    Wire& I64(int64_t v) { return Raw8(0x8B).Le(uint64_t(v), 8); }
    Wire& DT(uint32_t ms, uint32_t day) { return Raw8(0x8C).Le(ms, 4).Le(day, 4); }
    // Tag, four-byte length, the characters, then a zero byte not counted in the length: "Ali"
    // becomes 1 + 4 + 3 + 1 = 9 bytes.
    Wire& Str(const std::string& s) {
        Raw8(0x91).Le(s.size(), 4);
        m_bytes.insert(m_bytes.end(), s.begin(), s.end());
        return Raw8(0);
    }
    // Like Str but with no terminating zero.
    Wire& Data(const Bytes& d) { return Raw8(0x94).Le(d.size(), 4).Raw(d); }
    Wire& Blob(uint32_t attribute, const Bytes& d) {
        return Raw8(0x93).Le(attribute, 4).Le(d.size(), 4).Raw(d);
    }
    // The success status word that opens an answer.
    Wire& Ok() { return Raw32(0); }

    const Bytes& bytes() const { return m_bytes; }
    // Lets a Wire stand wherever Bytes are expected, as in the tests' expected fields and in
    // Receive.
    operator const Bytes&() const { return m_bytes; }
    size_t size() const { return m_bytes.size(); }

private:
    // Writes the low n bytes, lowest first, and drops the rest: Le(0x0102, 4) gives 02 01 00 00.
    Wire& Le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            m_bytes.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Bytes m_bytes;
};

inline Bytes PayloadOf(const CTCPBuffer& b) {
    // Skips the frame header, so callers compare only the payload.
    const uint8_t* p = b.Block() + kPayloadOffset;
    return Bytes(p, p + b.PayloadLength());
}

// Puts `payload` into the buffer as a frame receive would.
inline void Receive(CTCPBuffer& b, const Bytes& payload) {
    // The frame area is sized for header, payload and trailer. The copy is skipped for an empty
    // payload, whose data() may be null.
    uint8_t* block = b.FrameArea(kPayloadOffset + payload.size() + kFrameTrailerSize);
    if (!payload.empty())
        std::memcpy(block + kPayloadOffset, payload.data(), payload.size());
    b.SetReceivedPayload(static_cast<uint32_t>(payload.size()));
}

// A bookmark block with n key items and a position; item i's bytes are
// 0x10 + i.
inline Bytes BookmarkBytes(uint32_t n, int64_t position) {
    // A 24-byte head holds the key count at offset 0 and the position at offset 16, both in host
    // byte order, with zeros between. Then come 12 bytes per key, so n = 2 gives 48 bytes.
    Bytes b(24 + 12 * n, 0);
    std::memcpy(b.data(), &n, 4);
    std::memcpy(b.data() + 16, &position, 8);
    for (uint32_t i = 0; i < n; ++i)
        std::memset(b.data() + 24 + 12 * i, int(0x10 + i), 12);
    return b;
}

inline std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

} // namespace kdm::test
