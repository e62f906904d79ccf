// The plane kernels in 128-bit SSE2 vectors.
#define KDM_WIDE 0
#include "plane_ops_simd.inc"
