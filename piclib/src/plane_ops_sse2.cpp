#include "plane_ops.h"

#include <cstring>
#include <immintrin.h>

// Everything below is compiled for sse2; it runs only after the processor check.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse2")
#endif

namespace kdmdci {
namespace sse2_planes {
#define KDM_WIDE 0
#include "plane_ops_simd.inc"
#undef KDM_WIDE
const PlaneKernels kSse2 = {
    SimdLevel::Sse2,   "sse2",         halveWithPartnerSimd, gradientRowSimd,
    productRowSimd,    sumRowSimd,     gradient16ToLumaSimd, gradient32ToLumaSimd,
    productToLumaSimd, accumulateSimd, scaleAverageSimd};
} // namespace sse2_planes

const PlaneKernels& sse2PlaneKernels() {
    return sse2_planes::kSse2;
}

} // namespace kdmdci

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
