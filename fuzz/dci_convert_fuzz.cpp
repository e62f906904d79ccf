// Fuzz target of DCI_ConvertToStdJPEG and DCI_PostCompress: the first 8
// bytes choose the parameters, the rest is the picture. Every buffer is
// allocated at exactly the size the call is told, so any overrun is caught.
//
// Both calls walk every macroblock of the frame whatever the input's length
// (past the data the bits read as zeros, which code full blocks), so the
// frame size sets the cost of a run: the eighth frame (90 macroblocks), and
// for a quarter of the inputs the quarter frame (198), give a thousand runs
// a second where the full frame gave twenty. The larger frames run the same loops longer; the unit
// tests convert them against libjpeg-turbo.
#include "kdmdci.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kHeader = 8;
constexpr uint32_t kSizeFlags[4] = {
    DCI_FLAG_QUARTER_SIZE, DCI_FLAG_HALF_SIZE | DCI_FLAG_QUARTER_SIZE,
    DCI_FLAG_HALF_SIZE | DCI_FLAG_QUARTER_SIZE, DCI_FLAG_HALF_SIZE | DCI_FLAG_QUARTER_SIZE};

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
    // Ask with a capacity of one byte, then with exactly what was asked; or,
    // for half the inputs (each call codes the whole frame), with room enough.
    int32_t rc;
    const bool probe = data[7] & 1;
    if (probe) {
        std::vector<uint8_t> one(1, 0xAA);
        rc = DCI_ConvertToStdJPEG(picture, length, one.data(), 1, app.data(),
                                  static_cast<int32_t>(app.size()), &p);
        if (rc > 0 || one[0] != 0xAA)
            __builtin_trap(); // nothing fits in one byte
    } else {
        // Every block of the quarter frame (792) at its longest (418 bytes
        // stuffed), and the headers.
        rc = -(length + static_cast<int32_t>(app.size()) + 2048 + 792 * 418 + 2);
    }
    if (rc == 0)
        return;
    // Not cleared: the converter writes what it reports.
    const size_t capacity = static_cast<size_t>(-static_cast<int64_t>(rc));
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
    rc = DCI_ConvertToStdJPEG(picture, length, out.get(), static_cast<int32_t>(capacity),
                              app.data(), static_cast<int32_t>(app.size()), &p);
    if (rc == 0 && !probe)
        return; // not convertible
    if (rc <= 0 || static_cast<size_t>(rc) > capacity)
        __builtin_trap();
    if (out[0] != 0xFF || out[1] != 0xD8 || out[rc - 2] != 0xFF || out[rc - 1] != 0xD9)
        __builtin_trap();
}

void postCompress(const uint8_t* data, const uint8_t* picture, int32_t length) {
    const uint32_t flags =
        (data[1] & 1) | ((data[1] & 6) ? DCI_POST_HALF_COLUMNS : 0) | DCI_POST_QUARTER_COLUMNS;
    const int norm = data[4] % 3;
    int rows = norm == 1 ? 30 : 36, cols = 44;
    if (flags & DCI_POST_HALF_COLUMNS)
        cols >>= 1;
    if (flags & DCI_POST_QUARTER_COLUMNS) {
        cols >>= 2;
        rows >>= 1;
    }
    // Coefficients of a previous picture: small values, as quantised ones
    // are; made once, copied into a buffer of the exact size.
    constexpr size_t kMost = 18 * 11 * 256;
    static const std::vector<int16_t> pattern = [] {
        std::vector<int16_t> v(kMost + 256);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<int16_t>(static_cast<int>((i * 7) % 33) - 16);
        return v;
    }();
    const size_t values = static_cast<size_t>(rows) * cols * 256;
    std::vector<int16_t> coefficients(pattern.begin() + data[7],
                                      pattern.begin() + data[7] + static_cast<ptrdiff_t>(values));
    uint8_t* reference = reinterpret_cast<uint8_t*>(coefficients.data());
    const int32_t capacity = (data[5] & 0x80) ? 1 : data[6] * 64;
    std::vector<uint8_t> out(static_cast<size_t>(capacity));
    const int16_t threshold = static_cast<int16_t>(data[2] | (data[3] << 8));
    const int32_t bits =
        DCI_PostCompress(picture, length, out.data(), capacity, flags, norm, threshold, reference);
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
