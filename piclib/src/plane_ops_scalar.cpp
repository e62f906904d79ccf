// The plane kernels one sample at a time: the reference the vector paths
// must equal.
#include "plane_ops.h"

#include <algorithm>
#include <cstring>

namespace kdmdci {

namespace {

// Band-pass kernel of the gradient, rows dy = -2..2, columns dx = -2..4.
constexpr int8_t kGradientTaps[5][7] = {{0, -1, -2, -1, 0, 0, 0},
                                        {-1, 1, 2, 1, 0, 0, -1},
                                        {-2, 2, 4, 2, 0, 0, -2},
                                        {-1, 1, 2, 1, 0, 0, -1},
                                        {0, -1, -2, -1, 0, 0, 0}};

// Copies the i-th T out of raw bytes with memcpy, which is how the sources of the luma conversions
// need not be aligned.
template <typename T> T loadAt(const void* p, size_t i) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + i * sizeof(T), sizeof(T));
    return v;
}

uint8_t clampByte(int32_t v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// Ascending order reads each partner byte before the loop could reach and rewrite it, so with
// distance above 0 every partner is still unchanged; the int sum cannot overflow, e.g. (255 + 254)
// >> 1 = 254.
void halveWithPartner(uint8_t* line, size_t bytes, size_t distance) {
    for (size_t i = 0; i < bytes; ++i)
        line[i] = static_cast<uint8_t>((line[i] + line[i + distance]) >> 1);
}

// Reads two rows above and below and two columns left to four right of each grid column; the taps
// add to +16 and -16 at most, so g stays within ±4080 and the int16 store loses nothing.
void gradientRow(const uint8_t* luma, size_t stride, int16_t* out) {
    const ptrdiff_t s = static_cast<ptrdiff_t>(stride);
    for (int x = 0; x < kGridWidth; ++x) {
        int g = 0;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 4; ++dx)
                g += kGradientTaps[dy + 2][dx + 2] * luma[dy * s + x + dx];
        out[x] = static_cast<int16_t>(g);
    }
}

uint32_t productRow(const int16_t* a, const int16_t* b, int16_t ca, int16_t cb, int32_t* product) {
    uint32_t sum = 0;
    for (int x = 0; x < kGridWidth; ++x) {
        // Both subtractions wrap in 16 bits, e.g. a = 30000, ca = -10000 gives 40000, stored as
        // -25536; the product of two int16 always fits 32 bits.
        const int16_t da = static_cast<int16_t>(a[x] - ca), db = static_cast<int16_t>(b[x] - cb);
        const int32_t p = int32_t{da} * db;
        if (product)
            product[x] = p;
        sum += static_cast<uint32_t>(p);
    }
    return sum;
}

uint32_t sumRow(const int16_t* g, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += static_cast<uint32_t>(int32_t{g[i]});
    return sum;
}

uint8_t scaledGradient(int32_t s, int32_t scale) {
    // Unsigned multiplication wraps without undefined behaviour; the int16 cast truncates before
    // the clamp, e.g. s = 100, scale = 4096 gives 100 + 128 = 228, while 32896 becomes -32640 and
    // clamps to 0.
    const int32_t p = static_cast<int32_t>(static_cast<uint32_t>(s) * static_cast<uint32_t>(scale));
    return clampByte(static_cast<int16_t>((p >> 12) + 128));
}

void gradient16ToLuma(const void* s, uint8_t* y, size_t n, int32_t scale) {
    for (size_t i = 0; i < n; ++i)
        y[i] = scaledGradient(loadAt<int16_t>(s, i), scale);
}

void gradient32ToLuma(const void* s, uint8_t* y, size_t n, int32_t scale) {
    for (size_t i = 0; i < n; ++i)
        y[i] = scaledGradient(loadAt<int32_t>(s, i), scale);
}

void productToLuma(const void* s, uint8_t* y, size_t n, int32_t divisor) {
    for (size_t i = 0; i < n; ++i) {
        // 64 bits: the most negative product divided by -1 does not fit 32.
        const int64_t q = int64_t{loadAt<int32_t>(s, i)} / divisor + 128;
        y[i] = static_cast<uint8_t>(std::clamp<int64_t>(q, 0, 255));
    }
}

// The sum wraps at 16 bits: 65535 + 1 gives 0.
void accumulate(const uint8_t* y, uint16_t* acc, size_t n) {
    for (size_t i = 0; i < n; ++i)
        acc[i] = static_cast<uint16_t>(acc[i] + y[i]);
}

void scaleAverage(const uint16_t* acc, uint8_t* y, size_t n, uint32_t shift) {
    for (size_t i = 0; i < n; ++i) {
        // Values of 32768 and up turn negative in the int16 cast and give 0, e.g. 40000 becomes
        // -25536; 256 to 32767 give 255.
        const uint16_t v = shift > 15 ? 0 : static_cast<uint16_t>(acc[i] >> shift);
        y[i] = clampByte(static_cast<int16_t>(v));
    }
}

// Positional initialiser: the order must follow the members of PlaneKernels.
const PlaneKernels kScalar = {SimdLevel::None, "none",     halveWithPartner, gradientRow,
                              productRow,      sumRow,     gradient16ToLuma, gradient32ToLuma,
                              productToLuma,   accumulate, scaleAverage};

} // namespace

const PlaneKernels& scalarPlaneKernels() {
    return kScalar;
}

} // namespace kdmdci
