// The plane kernels in 256-bit AVX2 vectors.
#define KDM_WIDE 1
#include "plane_ops_simd.inc"
