// Fuzz target of DCI_ConvertToStdJPEG and DCI_PostCompress: the first 8
// bytes choose the parameters, the rest is the picture. Every buffer is
// allocated at exactly the size the call is told, so any overrun is caught.
#include "kdmdci.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kHeader = 8;
constexpr uint32_t kSizeFlags[4] = {0, DCI_FLAG_HALF_SIZE, DCI_FLAG_QUARTER_SIZE,
                                    DCI_FLAG_HALF_SIZE | DCI_FLAG_QUARTER_SIZE};

struct Started {
    Started() { DCI_Init(); }
};

void convert(const uint8_t* data, const uint8_t* picture, int32_t length) {
    DecompressParams p{};
    p.Size = DCI_PARAMS_BASIC_SIZE;
    p.CompAlg = DCI_MAKE_ALG(data[1] % 5, 5, data[2] | (data[3] << 8));
    p.VideoNorm = data[4] % 3;
    p.Flags = kSizeFlags[data[5] & 3];
    const std::vector<uint8_t> app(data[6] % 32, 0xE0);
    // First ask with a capacity of one byte, then with exactly what was asked.
    std::vector<uint8_t> one(1, 0xAA);
    int32_t rc = DCI_ConvertToStdJPEG(picture, length, one.data(), 1, app.data(),
                                      static_cast<int32_t>(app.size()), &p);
    if (rc > 0 || one[0] != 0xAA)
        __builtin_trap(); // nothing fits in one byte
    if (rc == 0)
        return;
    std::vector<uint8_t> out(static_cast<size_t>(-static_cast<int64_t>(rc)));
    rc = DCI_ConvertToStdJPEG(picture, length, out.data(), static_cast<int32_t>(out.size()),
                              app.data(), static_cast<int32_t>(app.size()), &p);
    if (rc <= 0 || static_cast<size_t>(rc) > out.size())
        __builtin_trap();
    if (out[0] != 0xFF || out[1] != 0xD8 || out[rc - 2] != 0xFF || out[rc - 1] != 0xD9)
        __builtin_trap();
}

void postCompress(const uint8_t* data, const uint8_t* picture, int32_t length) {
    const uint32_t flags = (data[1] & 1) | ((data[1] & 2) ? DCI_POST_HALF_COLUMNS : 0) |
                           ((data[1] & 4) ? DCI_POST_QUARTER_COLUMNS : 0);
    const int norm = data[4] % 3;
    int rows = norm == 1 ? 30 : 36, cols = 44;
    if (flags & DCI_POST_HALF_COLUMNS)
        cols >>= 1;
    if (flags & DCI_POST_QUARTER_COLUMNS) {
        cols >>= 2;
        rows >>= 1;
    }
    std::vector<uint8_t> reference(static_cast<size_t>(rows) * cols * 512);
    for (size_t i = 0; i < reference.size(); ++i)
        reference[i] = static_cast<uint8_t>(i * data[7]);
    const int32_t capacity = (data[5] & 0x80) ? 1 : data[6] * 64;
    std::vector<uint8_t> out(static_cast<size_t>(capacity));
    const int16_t threshold = static_cast<int16_t>(data[2] | (data[3] << 8));
    const int32_t bits = DCI_PostCompress(picture, length, out.data(), capacity, flags, norm,
                                          threshold, reference.data());
    if ((flags & DCI_POST_REFERENCE_MODE) || norm == 2) {
        if (bits != 0)
            __builtin_trap();
    } else if (bits < rows * cols + 24) {
        __builtin_trap(); // a change bit per macroblock, padding and the end marker
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Started started;
    if (size < kHeader)
        return 0;
    const uint8_t* picture = data + kHeader;
    const int32_t length = static_cast<int32_t>(size - kHeader);
    if (data[0] & 1)
        postCompress(data, picture, length);
    else
        convert(data, picture, length);
    return 0;
}
