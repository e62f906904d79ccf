#include "local/block_codec.h"

#include <algorithm>
#include <cstring>

namespace kdm::local {

namespace {

// Sixteen bytes at a time; the byte lanes add and subtract modulo 256.
typedef uint8_t Lanes __attribute__((vector_size(16)));

inline Lanes LoadLanes(const uint8_t* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void StoreLanes(uint8_t* p, Lanes v) {
    std::memcpy(p, &v, sizeof v);
}

class NibbleWriter {
public:
    explicit NibbleWriter(std::vector<uint8_t>& out) : m_out(out) {}
    void Put(uint8_t code) {
        if (m_half) {
            m_out.back() |= uint8_t(code << 4);
        } else {
            m_out.push_back(code);
        }
        m_half = !m_half;
    }
    void Finish() {
        if (m_half)
            Put(15);
    }

private:
    std::vector<uint8_t>& m_out;
    bool m_half = false;
};

} // namespace

void DeltaEncode(const uint8_t* records, uint32_t count, uint32_t recordSize, uint8_t* out,
                 uint32_t histogram[256]) {
    std::fill(histogram, histogram + 256, 0u);
    const size_t total = size_t(count) * recordSize;
    if (total == 0)
        return;
    std::memcpy(out, records, recordSize);
    size_t j = recordSize;
    for (; j + sizeof(Lanes) <= total; j += sizeof(Lanes))
        StoreLanes(out + j, LoadLanes(records + j) - LoadLanes(records + j - recordSize));
    for (; j < total; ++j)
        out[j] = uint8_t(records[j] - records[j - recordSize]);
    // Four tables so that runs of one value do not serialise on one counter.
    uint32_t h[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= total; i += 4) {
        ++h[0][out[i]];
        ++h[1][out[i + 1]];
        ++h[2][out[i + 2]];
        ++h[3][out[i + 3]];
    }
    for (; i < total; ++i)
        ++h[0][out[i]];
    for (int v = 0; v < 256; ++v)
        histogram[v] = h[0][v] + h[1][v] + h[2][v] + h[3][v];
}

void DeltaUndo(uint8_t* records, uint32_t count, uint32_t recordSize) {
    const size_t total = size_t(count) * recordSize;
    size_t j = recordSize;
    if (recordSize >= sizeof(Lanes)) {
        // Each 16-byte source lies wholly in the record before: already final.
        for (; j + sizeof(Lanes) <= total; j += sizeof(Lanes))
            StoreLanes(records + j, LoadLanes(records + j) + LoadLanes(records + j - recordSize));
    }
    for (; j < total; ++j)
        records[j] = uint8_t(records[j] + records[j - recordSize]);
}

void BuildCodeTable(const uint32_t histogram[256], uint8_t table[kCodeTableLength]) {
    uint8_t order[256];
    for (int v = 0; v < 256; ++v)
        order[v] = uint8_t(v);
    std::stable_sort(order, order + 256,
                     [&](uint8_t a, uint8_t b) { return histogram[a] > histogram[b]; });
    std::memcpy(table, order, kCodeTableLength);
}

void EncodeNibbles(const uint8_t* data, size_t length, const uint8_t table[kCodeTableLength],
                   std::vector<uint8_t>& out) {
    uint8_t rank[256] = {};
    for (int r = kCodeTableLength; r >= 1; --r)
        rank[table[r - 1]] = uint8_t(r);
    out.reserve(out.size() + (3 * length + 1) / 2);
    NibbleWriter w(out);
    for (size_t i = 0; i < length;) {
        const uint8_t b = data[i];
        const uint8_t r = rank[b];
        if (r == 1) {
            uint8_t k = 0;
            while (k < 8 && i + 1 + k < length && data[i + 1 + k] == b)
                ++k;
            w.Put(k);
            i += size_t(k) + 1;
            continue;
        }
        if (r >= 2 && r <= 6) {
            w.Put(uint8_t(r + 7));
        } else if (r >= 7) {
            w.Put(14);
            w.Put(uint8_t(r - 7));
        } else {
            w.Put(15);
            w.Put(b & 15);
            w.Put(b >> 4);
        }
        ++i;
    }
    w.Finish();
}

bool DecodeNibbles(const uint8_t* in, size_t inLength, const uint8_t table[kCodeTableLength],
                   uint8_t* out, size_t length) {
    // Expansion of every input byte whose two codes need no follow-up code:
    // at most 18 bytes, copied as 24.
    struct Pair {
        uint8_t bytes[24];
        uint8_t length; // 0: the byte holds 14 or 15
    };
    Pair pairs[256];
    {
        uint8_t single[14][9];
        uint8_t singleLength[14];
        for (int c = 0; c <= 8; ++c) {
            std::memset(single[c], table[0], 9);
            singleLength[c] = uint8_t(c + 1);
        }
        for (int c = 9; c <= 13; ++c) {
            single[c][0] = table[c - 8];
            singleLength[c] = 1;
        }
        for (int b = 0; b < 256; ++b) {
            int lo = b & 15, hi = b >> 4;
            Pair& p = pairs[b];
            if (lo > 13 || hi > 13) {
                p.length = 0;
                continue;
            }
            std::memset(p.bytes, 0, sizeof p.bytes);
            std::memcpy(p.bytes, single[lo], singleLength[lo]);
            std::memcpy(p.bytes + singleLength[lo], single[hi], singleLength[hi]);
            p.length = uint8_t(singleLength[lo] + singleLength[hi]);
        }
    }

    size_t o = 0, i = 0;
    int state = 0; // 0 a code, 1 after 14, 2 after 15, 3 after 15 and the low half
    uint8_t low = 0;
    bool ok = true;
    while (i < inLength && ok) {
        if (state == 0) {
            // Fast path: whole bytes of simple codes while the output has room.
            while (i < inLength && o + 18 <= length) {
                const Pair& p = pairs[in[i]];
                if (p.length == 0)
                    break;
                std::memcpy(out + o, p.bytes, sizeof p.bytes);
                o += p.length;
                ++i;
            }
            if (i == inLength)
                break;
        }
        const uint8_t byte = in[i];
        for (int half = 0; half < 2 && ok; ++half) {
            const uint8_t c = half == 0 ? (byte & 15) : (byte >> 4);
            switch (state) {
            case 0:
                if (c == 15 && half == 1 && i + 1 == inLength) {
                    // Padding after an odd number of codes.
                } else if (o >= length) {
                    ok = false;
                } else if (c <= 8) {
                    size_t n = std::min<size_t>(size_t(c) + 1, length - o);
                    std::memset(out + o, table[0], n);
                    o += n;
                } else if (c <= 13) {
                    out[o++] = table[c - 8];
                } else {
                    state = c == 14 ? 1 : 2;
                }
                break;
            case 1:
                if (o >= length) {
                    ok = false;
                    break;
                }
                out[o++] = table[c + 6];
                state = 0;
                break;
            case 2:
                low = c;
                state = 3;
                break;
            default:
                if (o >= length) {
                    ok = false;
                    break;
                }
                out[o++] = uint8_t(low | (c << 4));
                state = 0;
                break;
            }
        }
        ++i;
    }
    ok = ok && state == 0 && i == inLength && o == length;
    if (o < length)
        std::memset(out + o, 0, length - o);
    return ok;
}

} // namespace kdm::local
