// The picture analysis operations on 352-pixel-wide planes: the checks and
// loops of each export, and the per-line kernels they run on. Every kernel
// set (scalar, SSE2, AVX2) gives identical results; the exports use the one
// the decoder's dispatch chose (KDM_SIMD=none|sse2|avx2 forces one).
#pragma once

#include "kdmdci.h"
#include "kernels.h"

#include <cstddef>
#include <cstdint>

namespace kdmdci {

constexpr int kPlaneWidth = 352;
// Gradient grid: 17 x 28 blocks of 16 rows x 12 columns from row 8, column 8.
constexpr int kGridTop = 8, kGridLeft = 8, kGridRows = 17, kGridCols = 28;
constexpr int kGridBlockRows = 16, kGridBlockCols = 12;
constexpr int kGridWidth = kGridCols * kGridBlockCols;  // 336
constexpr int kGridHeight = kGridRows * kGridBlockRows; // 272
constexpr int kHoppLineBytes = 3 * kPlaneWidth;         // 1056
constexpr int kHoppPartnerLines = 8;

struct PlaneKernels {
    SimdLevel level;
    const char* name;
    // Lines in place: line[i] = floor((line[i] + partner[i]) / 2) over
    // `bytes`, the partner `distance` bytes further on and still unchanged.
    void (*halveWithPartner)(uint8_t* line, size_t bytes, size_t distance);
    // Gradient samples of grid columns of one row: `luma` and `out` point at
    // the row's grid column 0; the luma rows above and below are `stride` apart.
    void (*gradientRow)(const uint8_t* luma, size_t stride, int16_t* out);
    // (a - ca) x (b - cb) of the grid columns of one row in 16-bit wrapping
    // subtraction, stored when `product` is not null; answers the 32-bit
    // wrapping sum.
    uint32_t (*productRow)(const int16_t* a, const int16_t* b, int16_t ca, int16_t cb,
                           int32_t* product);
    // 32-bit wrapping sum of `count` samples.
    uint32_t (*sumRow)(const int16_t* g, size_t count);
    // clamp(int16(((s x scale) wrapping) >> 12) + 128), 0, 255)
    // of 16-bit or 32-bit sources; sources need not be aligned.
    void (*gradient16ToLuma)(const void* s, uint8_t* y, size_t n, int32_t scale);
    void (*gradient32ToLuma)(const void* s, uint8_t* y, size_t n, int32_t scale);
    // clamp(s / divisor + 128, 0, 255) of 32-bit sources, divisor not 0.
    void (*productToLuma)(const void* s, uint8_t* y, size_t n, int32_t divisor);
    void (*accumulate)(const uint8_t* y, uint16_t* acc, size_t n);
    // clamp(int16(acc >> shift), 0, 255); a shift above 15 gives 0.
    void (*scaleAverage)(const uint16_t* acc, uint8_t* y, size_t n, uint32_t shift);
};

const PlaneKernels& scalarPlaneKernels();
#if defined(__x86_64__) || defined(__i386__)
const PlaneKernels& sse2PlaneKernels();
const PlaneKernels& avx2PlaneKernels();
#endif
// The kernels of one level, or null when this processor lacks it.
const PlaneKernels* planeKernelsFor(SimdLevel level);
// The kernels of the level the decoder runs.
const PlaneKernels& activePlaneKernels();

// The operations, with the results of the exports.
int32_t removeHopp(const PlaneKernels& k, uint8_t* picture, int32_t length,
                   const KdmBitmapInfoHeader& h);
int32_t calcGrad(const PlaneKernels& k, const uint8_t* luma, int32_t lumaLength, int16_t* gradient,
                 int32_t gradientLength, const uint8_t* mask, const KdmBitmapInfoHeader& h);
int32_t gradMul(const PlaneKernels& k, const int16_t* first, int32_t firstLength,
                int32_t firstOffset, const int16_t* second, int32_t secondLength,
                int32_t secondOffset, int32_t* product, int32_t productLength,
                const KdmBitmapInfoHeader& h);
int32_t middleGrad(const PlaneKernels& k, const int16_t* gradient, int32_t length,
                   const KdmBitmapInfoHeader& h);
int32_t grad2YPlane(const PlaneKernels& k, const void* source, int32_t length, int32_t elementSize,
                    uint8_t* luma, int32_t lumaLength, int32_t scale, const KdmBitmapInfoHeader& h);
int32_t mul2YPlane(const PlaneKernels& k, const void* source, int32_t length, int32_t elementSize,
                   uint8_t* luma, int32_t lumaLength, int32_t divisor,
                   const KdmBitmapInfoHeader& h);
int32_t accumulatePic(const PlaneKernels& k, const uint8_t* luma, int32_t length,
                      uint16_t* accumulator, int32_t accLength, const KdmBitmapInfoHeader& h);
int32_t scaleAverageBuf(const PlaneKernels& k, const uint16_t* accumulator, int32_t length,
                        uint8_t* luma, int32_t lumaLength, int32_t shift,
                        const KdmBitmapInfoHeader& h);

} // namespace kdmdci
