#include "plane_ops.h"

#include <cstring>
#include <immintrin.h>

// Everything below is compiled for avx2; it runs only after the processor check.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace kdmdci {
namespace avx2_planes {
#define KDM_WIDE 1
#include "plane_ops_simd.inc"
#undef KDM_WIDE
const PlaneKernels kAvx2 = {
    SimdLevel::Avx2,   "avx2",         halveWithPartnerSimd, gradientRowSimd,
    productRowSimd,    sumRowSimd,     gradient16ToLumaSimd, gradient32ToLumaSimd,
    productToLumaSimd, accumulateSimd, scaleAverageSimd};
} // namespace avx2_planes

const PlaneKernels& avx2PlaneKernels() {
    return avx2_planes::kAvx2;
}

} // namespace kdmdci

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
