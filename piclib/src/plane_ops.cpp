// Checks and loops of the plane operations. Sizes are computed in 64 bits so
// that no header can make a length check pass by wrapping around; a picture
// too short for the fixed grid is refused like any other size error.
#include "plane_ops.h"

#include <cstring>

namespace kdmdci {

namespace {

constexpr int32_t kSizes = 1, kWidth = 2, kBitCount = 3;
constexpr int32_t kHoppRefused = -1;
// Last luma row the gradient reads (grid bottom plus two), last gradient row
// the product reads.
constexpr int kGradRowsNeeded = kGridTop + kGridHeight + 2;
constexpr int kProductRowsNeeded = kGridTop + kGridHeight;

int64_t samples(const KdmBitmapInfoHeader& h) {
    return int64_t{h.biWidth} * h.biHeight;
}

// A missing buffer holds nothing, whatever length comes with it.
int64_t usable(const void* p, int32_t length) {
    return p ? length : 0;
}

// Zeroes the bytes of a product buffer outside the grid's samples: the rows
// above, the columns left and right of each grid row, and everything after.
void clearOutsideGrid(int32_t* product, size_t bytes) {
    constexpr size_t kSample = sizeof(int32_t);
    constexpr size_t kGap = (kPlaneWidth - kGridWidth) * kSample;
    uint8_t* p = reinterpret_cast<uint8_t*>(product);
    size_t at = (size_t{kGridTop} * kPlaneWidth + kGridLeft) * kSample;
    std::memset(p, 0, at);
    for (int row = 0; row < kGridHeight; ++row) {
        at += kGridWidth * kSample;
        std::memset(p + at, 0, row + 1 < kGridHeight ? kGap : bytes - at);
        at += kGap;
    }
}

} // namespace

const PlaneKernels* planeKernelsFor(SimdLevel level) {
    switch (level) {
    case SimdLevel::None:
        return &scalarPlaneKernels();
#if defined(__x86_64__) || defined(__i386__)
    case SimdLevel::Sse2:
        return __builtin_cpu_supports("sse2") ? &sse2PlaneKernels() : nullptr;
    case SimdLevel::Avx2:
        return __builtin_cpu_supports("avx2") ? &avx2PlaneKernels() : nullptr;
#endif
    default:
        return nullptr;
    }
}

const PlaneKernels& activePlaneKernels() {
    static const PlaneKernels& k = []() -> const PlaneKernels& {
        const PlaneKernels* p = planeKernelsFor(activeKernels().level);
        return p ? *p : scalarPlaneKernels();
    }();
    return k;
}

int32_t removeHopp(const PlaneKernels& k, uint8_t* picture, int32_t length,
                   const KdmBitmapInfoHeader& h) {
    if (h.biWidth != kPlaneWidth || h.biPlanes != 1 || h.biBitCount != 24 || h.biCompression != 0)
        return kHoppRefused;
    // The partner lies eight lines on, so the rule asks for far more than the
    // picture; the last lines' partners are read from beyond it.
    const int64_t distance = int64_t{h.biBitCount} * h.biWidth;
    if (!picture || h.biHeight <= 0 || length < 3 * distance * h.biHeight)
        return kHoppRefused;
    k.halveWithPartner(picture, static_cast<size_t>(h.biHeight) * kHoppLineBytes,
                       static_cast<size_t>(distance));
    return 0;
}

int32_t calcGrad(const PlaneKernels& k, const uint8_t* luma, int32_t lumaLength, int16_t* gradient,
                 int32_t gradientLength, const uint8_t* mask, const KdmBitmapInfoHeader& h) {
    const int64_t n = samples(h);
    if (n > usable(luma, lumaLength) || 2 * n > usable(gradient, gradientLength))
        return kSizes;
    if (h.biWidth != kPlaneWidth)
        return kWidth;
    if (h.biBitCount != 8)
        return kBitCount;
    if (h.biHeight < kGradRowsNeeded)
        return kSizes;
    for (int gr = 0; gr < kGridRows; ++gr) {
        // The mask runs top-down over a bottom-up plane.
        const uint8_t* rowMask = mask ? mask + (kGridRows - 1 - gr) * kGridCols : nullptr;
        bool anyOpen = !rowMask;
        for (int c = 0; rowMask && c < kGridCols; ++c)
            anyOpen |= rowMask[c] == 0;
        for (int r = 0; r < kGridBlockRows; ++r) {
            const size_t row = static_cast<size_t>(kGridTop + gr * kGridBlockRows + r);
            int16_t* out = gradient + row * kPlaneWidth + kGridLeft;
            if (anyOpen)
                k.gradientRow(luma + row * kPlaneWidth + kGridLeft, kPlaneWidth, out);
            for (int c = 0; rowMask && c < kGridCols; ++c)
                if (rowMask[c])
                    std::memset(out + c * kGridBlockCols, 0, kGridBlockCols * sizeof(int16_t));
        }
    }
    return 0;
}

int32_t gradMul(const PlaneKernels& k, const int16_t* first, int32_t firstLength,
                int32_t firstOffset, const int16_t* second, int32_t secondLength,
                int32_t secondOffset, int32_t* product, int32_t productLength,
                const KdmBitmapInfoHeader& h) {
    // A refusal clears the whole product buffer; otherwise the rows write
    // the grid and only the rest is cleared, so no sample is written twice.
    const auto refuse = [&](int32_t rc) {
        if (product && productLength > 0)
            std::memset(product, 0, static_cast<size_t>(productLength));
        return rc;
    };
    const int64_t n = samples(h);
    if (product && 4 * n > productLength)
        return refuse(kSizes);
    if (2 * n > usable(first, firstLength) || 2 * n > usable(second, secondLength))
        return refuse(kSizes);
    if (h.biWidth != kPlaneWidth)
        return refuse(kWidth);
    if (h.biHeight < kProductRowsNeeded)
        return refuse(kSizes);
    if (product)
        clearOutsideGrid(product, static_cast<size_t>(productLength));
    const int16_t ca = static_cast<int16_t>(firstOffset), cb = static_cast<int16_t>(secondOffset);
    int64_t total = 0;
    for (int row = kGridTop; row < kGridTop + kGridHeight; ++row) {
        const size_t at = static_cast<size_t>(row) * kPlaneWidth + kGridLeft;
        total += static_cast<int32_t>(
            k.productRow(first + at, second + at, ca, cb, product ? product + at : nullptr));
    }
    return static_cast<int32_t>(total / (kGridWidth * kGridHeight));
}

int32_t middleGrad(const PlaneKernels& k, const int16_t* gradient, int32_t length,
                   const KdmBitmapInfoHeader& h) {
    const int64_t n = samples(h);
    if (2 * n > usable(gradient, length))
        return kSizes;
    if (h.biWidth != kPlaneWidth)
        return kWidth;
    // Rows 8 to h - 9: nothing to average below 17 rows.
    if (h.biHeight <= 16)
        return kSizes;
    uint32_t total = 0;
    for (int row = 8; row <= h.biHeight - 9; ++row)
        total +=
            k.sumRow(gradient + static_cast<size_t>(row) * kPlaneWidth + kGridLeft, kGridWidth);
    return static_cast<int32_t>(total) / ((h.biHeight - 16) * kGridWidth);
}

namespace {

// The checks shared by the two conversions to a viewable plane.
int32_t toLumaChecks(const void* source, int32_t length, int32_t elementSize, uint8_t* luma,
                     int32_t lumaLength, const KdmBitmapInfoHeader& h) {
    const int64_t n = samples(h);
    // The element size is compared as unsigned, so a negative one asks too much.
    const uint64_t need = n > 0 ? static_cast<uint64_t>(n) * static_cast<uint32_t>(elementSize) : 0;
    const int64_t have = usable(source, length);
    if (have < 0 || need > static_cast<uint64_t>(have) || n > usable(luma, lumaLength))
        return kSizes;
    if (h.biWidth != kPlaneWidth)
        return kWidth;
    if (h.biHeight <= 0)
        return kSizes;
    return 0;
}

} // namespace

int32_t grad2YPlane(const PlaneKernels& k, const void* source, int32_t length, int32_t elementSize,
                    uint8_t* luma, int32_t lumaLength, int32_t scale,
                    const KdmBitmapInfoHeader& h) {
    if (const int32_t rc = toLumaChecks(source, length, elementSize, luma, lumaLength, h))
        return rc;
    std::memset(luma, 0, static_cast<size_t>(lumaLength));
    const size_t n = static_cast<size_t>(samples(h));
    if (elementSize == 2)
        k.gradient16ToLuma(source, luma, n, scale);
    else if (elementSize == 4)
        k.gradient32ToLuma(source, luma, n, scale);
    return 0;
}

int32_t mul2YPlane(const PlaneKernels& k, const void* source, int32_t length, int32_t elementSize,
                   uint8_t* luma, int32_t lumaLength, int32_t divisor,
                   const KdmBitmapInfoHeader& h) {
    if (const int32_t rc = toLumaChecks(source, length, elementSize, luma, lumaLength, h))
        return rc;
    std::memset(luma, 0, static_cast<size_t>(lumaLength));
    if (elementSize == 4)
        k.productToLuma(source, luma, static_cast<size_t>(samples(h)), divisor ? divisor : 1);
    return 0;
}

int32_t accumulatePic(const PlaneKernels& k, const uint8_t* luma, int32_t length,
                      uint16_t* accumulator, int32_t accLength, const KdmBitmapInfoHeader& h) {
    const int64_t n = samples(h);
    if (n > usable(luma, length) || 2 * n > usable(accumulator, accLength))
        return kSizes;
    if (h.biWidth != kPlaneWidth)
        return kWidth;
    if (h.biHeight <= 0)
        return kSizes;
    k.accumulate(luma, accumulator, static_cast<size_t>(n / 8 * 8));
    return 0;
}

int32_t scaleAverageBuf(const PlaneKernels& k, const uint16_t* accumulator, int32_t length,
                        uint8_t* luma, int32_t lumaLength, int32_t shift,
                        const KdmBitmapInfoHeader& h) {
    const int64_t n = samples(h);
    if (2 * n > usable(accumulator, length) || n > usable(luma, lumaLength))
        return kSizes;
    if (h.biWidth != kPlaneWidth)
        return kWidth;
    if (h.biHeight <= 0)
        return kSizes;
    k.scaleAverage(accumulator, luma, static_cast<size_t>(n / 8 * 8), static_cast<uint32_t>(shift));
    return 0;
}

} // namespace kdmdci
