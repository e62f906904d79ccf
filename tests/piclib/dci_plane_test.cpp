// The plane operations against straightforward references of their rules,
// with their size, width and bit-count refusals. CTest runs the suite once
// per SIMD path; every path must give the references' results exactly.
#include "dci_helpers.h"
#include "plane_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

using namespace dcitest;

namespace {

// Checks each plane routine on pictures 352 samples wide against a scalar reference written
// inline, first on valid input and then on tables of refused headers and lengths with their return
// codes. The PlaneTest fixture skips every test when KDM_SIMD forces AVX2 on a processor without
// it, and one test checks that the active kernel set carries the forced name. Inputs come from a
// small seeded generator, so every run sees the same data. Sentinel fills around output buffers
// show exactly which bytes a routine wrote. Refused calls must leave outputs untouched, except
// GradMul, which zero-fills its product buffer before refusing.
constexpr int kW = 352;

// Builds a one-plane header with biSize 40 and the given size and bit count; value-initialisation
// leaves every other field, biCompression included, at zero.
KdmBitmapInfoHeader header(int width, int height, int bits = 8) {
    KdmBitmapInfoHeader h{};
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<uint16_t>(bits);
    return h;
}

// Seeded linear congruential generator, so each test gets the same data on every run and every
// SIMD path.
struct Rng {
    uint32_t s;
    // The state is unsigned 32-bit, so the multiply-add wraps modulo 2^32 by definition.
    uint32_t next() { return s = s * 1664525u + 1013904223u; }
    // Draws from the upper 24 bits of each step and reduces them modulo the span in int64, so a
    // span as wide as the full int32 range (2^32) cannot overflow; the result is then cast to T.
    template <typename T> std::vector<T> fill(size_t n, int lo, int hi) {
        std::vector<T> v(n);
        for (auto& x : v)
            x = static_cast<T>(lo + static_cast<int64_t>(next() >> 8) % (int64_t{hi} - lo + 1));
        return v;
    }
};

class PlaneTest : public ::testing::Test {
protected:
    // Runs before every PlaneTest test: forcing the avx2 path on a CPU without it would fault, so
    // the test is skipped instead; __builtin_cpu_supports is a GCC/Clang builtin.
    void SetUp() override {
        const char* simd = std::getenv("KDM_SIMD");
        if (simd && std::string(simd) == "avx2" && !__builtin_cpu_supports("avx2"))
            GTEST_SKIP() << "this processor has no AVX2";
    }
};

// Only meaningful when KDM_SIMD is set: the dispatched kernel set's name must equal the forced
// path exactly.
TEST_F(PlaneTest, RunsThePathKdmSimdNames) {
    const char* simd = std::getenv("KDM_SIMD");
    if (!simd)
        GTEST_SKIP() << "no path forced";
    EXPECT_STREQ(kdmdci::activePlaneKernels().name, simd);
}

// --- DCI_RemoveHoppMMX --------------------------------------------------------

TEST_F(PlaneTest, RemoveHoppAveragesWithTheLineEightFurtherOn) {
    // With 24 bits a row is 352 x 3 = 1056 bytes, so 8448 bytes is eight rows further on.
    const int h = 288;
    // 3 x 8448 = 25344 = 24 x 1056, so the routine requires 24 times the picture's own 304128
    // bytes.
    const size_t need = size_t{3} * 8448 * h; // 7299072
    Rng rng{3};
    // Sixteen bytes past the required length give a margin that must come back unchanged.
    const auto original = rng.fill<uint8_t>(need + 16, 0, 255);
    auto pic = original;
    KdmBitmapInfoHeader hdr = header(kW, h, 24);
    // The picture and its length are in bytes; the length is narrowed to int32, which 7299072
    // fits.
    ASSERT_EQ(DCI_RemoveHoppMMX(pic.data(), static_cast<int32_t>(need), &hdr), 0);
    const size_t bytes = size_t{1056} * h;
    // Each byte of the picture becomes the truncating mean of itself and the byte 8448 further on,
    // e.g. 3 and 6 give 4.
    for (size_t i = 0; i < bytes; ++i)
        ASSERT_EQ(pic[i], (original[i] + original[i + 8448]) / 2) << i;
    // Everything past the picture's 304128 bytes, including the rest of the required length and
    // the margin, must be left as it was.
    EXPECT_TRUE(std::equal(pic.begin() + bytes, pic.end(), original.begin() + bytes));

    // Each entry breaks one condition: a length below the required 24-fold size, a width other
    // than 352, a bit count other than 24, more than one plane, nonzero compression or a height
    // that is not positive.
    const struct {
        const char* name;
        KdmBitmapInfoHeader h;
        int64_t length;
    } refused[] = {
        {"own size only", header(kW, h, 24), 304128},
        {"one byte short", header(kW, h, 24), int64_t(need) - 1},
        {"width 320", header(320, h, 24), int64_t(need)},
        {"8 bits", header(kW, h, 8), int64_t(need)},
        {"two planes",
         [] {
             auto x = header(kW, 288, 24);
             x.biPlanes = 2;
             return x;
         }(),
         int64_t(need)},
        {"compressed",
         [] {
             auto x = header(kW, 288, 24);
             x.biCompression = 1;
             return x;
         }(),
         int64_t(need)},
        {"height 0", header(kW, 0, 24), int64_t(need)},
        {"height -288", header(kW, -288, 24), int64_t(need)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case, so a partial write by one refused call cannot hide behind
        // another's.
        auto copy = original;
        EXPECT_EQ(DCI_RemoveHoppMMX(copy.data(), static_cast<int32_t>(c.length), &c.h), -1);
        EXPECT_EQ(copy, original);
    }
    // Null picture and null header are both refused with -1, like the header cases.
    EXPECT_EQ(DCI_RemoveHoppMMX(nullptr, static_cast<int32_t>(need), &hdr), -1);
    EXPECT_EQ(DCI_RemoveHoppMMX(pic.data(), static_cast<int32_t>(need), nullptr), -1);
}

// --- DCI_CalcGrad -------------------------------------------------------------

const int kTaps[5][7] = {{0, -1, -2, -1, 0, 0, 0},
                         {-1, 1, 2, 1, 0, 0, -1},
                         {-2, 2, 4, 2, 0, 0, -2},
                         {-1, 1, 2, 1, 0, 0, -1},
                         {0, -1, -2, -1, 0, 0, 0}};

// Sentinel fill: any sample that still holds it was never written by the routine.
constexpr int16_t kUnwritten = 0x3C3C;

// The gradient is written only on a grid of 17 x 28 blocks, each 16 rows by 12 columns, starting
// at row 8 and column 8, so rows 8..279 and columns 8..343; every other sample keeps the sentinel.
std::vector<int16_t> referenceGradient(const std::vector<uint8_t>& luma, int h,
                                       const std::vector<uint8_t>& mask) {
    std::vector<int16_t> g(size_t(kW) * h, kUnwritten);
    for (int gr = 0; gr < 17; ++gr)
        for (int gc = 0; gc < 28; ++gc) {
            // The mask holds one byte per block (17 x 28 = 476) with its rows bottom-up: mask row
            // 0 is grid row 16. Any nonzero byte masks the block, and an empty mask masks none.
            const bool masked = !mask.empty() && mask[(16 - gr) * 28 + gc];
            for (int y = 8 + 16 * gr; y < 24 + 16 * gr; ++y)
                for (int x = 8 + 12 * gc; x < 20 + 12 * gc; ++x) {
                    // The kernel spans 5 rows (dy -2..2) and 7 columns (dx -2..4), indexed from
                    // its third column; at the edges it reads rows 6..281 and columns 6..347, all
                    // inside the plane.
                    int s = 0;
                    for (int dy = -2; dy <= 2; ++dy)
                        for (int dx = -2; dx <= 4; ++dx)
                            s += kTaps[dy + 2][dx + 2] * luma[(y + dy) * kW + x + dx];
                    // Masked samples are written as 0, not left at the sentinel; unmasked sums are
                    // narrowed to int16.
                    g[y * kW + x] = masked ? 0 : static_cast<int16_t>(s);
                }
        }
    return g;
}

TEST_F(PlaneTest, CalcGradMatchesTheKernelAndTheMask) {
    const int h = 288;
    Rng rng{11};
    const auto noise = rng.fill<uint8_t>(size_t(kW) * h, 0, 255);
    std::vector<uint8_t> edges(size_t(kW) * h);
    // A checkerboard of 5-column by 3-row cells alternating 0 and 255, giving the kernel strong
    // edges in both directions.
    for (size_t i = 0; i < edges.size(); ++i)
        edges[i] = ((i % kW) / 5 + (i / kW) / 3) % 2 ? 255 : 0;
    // The taps sum to zero (-4 + 2 + 4 + 2 - 4), so a uniform picture must give 0 across the whole
    // grid.
    const std::vector<uint8_t> uniform(size_t(kW) * h, 77);
    std::vector<uint8_t> someMasked(476, 0);
    someMasked[0] = 1;   // grid row 16, the last in the buffer, column 0
    // Any nonzero mask byte masks its block, not just 1.
    someMasked[27] = 9;  // same row, last column
    someMasked[475] = 1; // grid row 0, last column
    // Scattered blocks in the middle of the mask, every third one from 100 to 139.
    for (int k = 100; k < 140; k += 3)
        someMasked[k] = 1;
    const std::vector<uint8_t> allMasked(476, 0xFF);
    const struct {
        const char* name;
        const std::vector<uint8_t>* luma;
        const std::vector<uint8_t>* mask;
    } cases[] = {{"noise", &noise, nullptr},
                 {"edges", &edges, nullptr},
                 {"uniform", &uniform, nullptr},
                 {"noise, some masked", &noise, &someMasked},
                 {"edges, all masked", &edges, &allMasked}};
    KdmBitmapInfoHeader hdr = header(kW, h);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sentinel-filled plane per case, compared whole, so writes outside the grid are
        // caught too.
        std::vector<int16_t> g(size_t(kW) * h, kUnwritten);
        // Both lengths are in bytes, so the int16 gradient plane is passed as twice its sample
        // count.
        ASSERT_EQ(DCI_CalcGrad(c.luma->data(), int32_t(c.luma->size()), g.data(),
                               int32_t(2 * g.size()), c.mask ? c.mask->data() : nullptr, &hdr),
                  0);
        const auto expected =
            referenceGradient(*c.luma, h, c.mask ? *c.mask : std::vector<uint8_t>());
        ASSERT_EQ(g, expected);
        // For uniform input or a fully masked grid the result is checked as zeros directly, not
        // only through the reference.
        if (c.luma == &uniform || c.mask == &allMasked) {
            for (int y = 8; y < 280; ++y)
                for (int x = 8; x < 344; ++x)
                    ASSERT_EQ(g[y * kW + x], 0);
        }
    }
}

// Return codes seen here: 1 for a short buffer, a null buffer or a bad height, 2 for the width and
// 3 for the bit count.
TEST_F(PlaneTest, CalcGradRefusals) {
    // The buffers hold 300 rows, so only the lengths passed in, not the real allocation, decide
    // each refusal.
    const std::vector<uint8_t> luma(size_t(kW) * 300, 1);
    std::vector<int16_t> g(size_t(kW) * 300, kUnwritten);
    const auto before = g;
    const int32_t n = kW * 288;
    const struct {
        const char* name;
        KdmBitmapInfoHeader h;
        int32_t lumaLength, gradLength;
        int32_t rc;
    } cases[] = {
        {"luma one short", header(kW, 288), n - 1, 2 * n, 1},
        {"gradient one short", header(kW, 288), n, 2 * n - 1, 1},
        {"width 320 before bit count", header(320, 288, 24), n, 2 * n, 2},
        {"24 bits", header(kW, 288, 24), n, 2 * n, 3},
        {"281 rows", header(kW, 281), n, 2 * n, 1},
        {"height -288", header(kW, -288), n, 2 * n, 1},
        {"height overflowing 32 bits", header(kW, 0x7FFFFFFF), n, 2 * n, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DCI_CalcGrad(luma.data(), c.lumaLength, g.data(), c.gradLength, nullptr, &c.h),
                  c.rc);
        // A refused call must leave the gradient plane untouched.
        EXPECT_EQ(g, before);
    }
    const KdmBitmapInfoHeader h = header(kW, 288);
    EXPECT_EQ(DCI_CalcGrad(nullptr, n, g.data(), 2 * n, nullptr, &h), 1);
    EXPECT_EQ(DCI_CalcGrad(luma.data(), n, nullptr, 2 * n, nullptr, &h), 1);
    // A null header gives DCI_ERR_EXCEPTION, while null luma or gradient pointers give 1.
    EXPECT_EQ(DCI_CalcGrad(luma.data(), n, g.data(), 2 * n, nullptr, nullptr), DCI_ERR_EXCEPTION);
    // 282 rows suffice.
    const KdmBitmapInfoHeader h282 = header(kW, 282);
    // The grid ends at row 279 and the kernel reaches two rows below it, row 281, so 282 rows is
    // the minimum accepted.
    EXPECT_EQ(DCI_CalcGrad(luma.data(), kW * 282, g.data(), 2 * kW * 282, nullptr, &h282), 0);
}

// --- DCI_GradMul and DCI_MiddleGrad -------------------------------------------

int32_t referenceGradMul(const std::vector<int16_t>& a, int ca, const std::vector<int16_t>& b,
                         int cb, std::vector<int32_t>* product) {
    // Follows the routine's wrapping rules: differences wrap to 16 bits, products are 32-bit, each
    // row is summed modulo 2^32 before being added as int32 to a 64-bit total.
    int64_t total = 0;
    for (int y = 8; y < 280; ++y) {
        uint32_t row = 0;
        for (int x = 8; x < 344; ++x) {
            // Only the low 16 bits of the offset matter after the wrap; e.g. 0x10064 acts as 100
            // and -0x10025 as -37.
            const int16_t da = static_cast<int16_t>(a[y * kW + x] - ca);
            const int16_t db = static_cast<int16_t>(b[y * kW + x] - cb);
            const int32_t p = int32_t{da} * db;
            if (product)
                (*product)[y * kW + x] = p;
            row += static_cast<uint32_t>(p);
        }
        total += static_cast<int32_t>(row);
    }
    // 91392 = 272 rows x 336 columns, the grid's sample count; the division truncates toward zero.
    return static_cast<int32_t>(total / 91392);
}

TEST_F(PlaneTest, GradMulMeanAndProducts) {
    const int h = 288;
    const size_t n = size_t(kW) * h;
    Rng rng{21};
    const auto small1 = rng.fill<int16_t>(n, -4080, 4080),
               small2 = rng.fill<int16_t>(n, -4080, 4080);
    // Full-range samples with offsets of ±20000 make the 16-bit differences wrap.
    const auto wide1 = rng.fill<int16_t>(n, -32768, 32767),
               wide2 = rng.fill<int16_t>(n, -32768, 32767);
    const std::vector<int16_t> lowest(n, -32768);
    const struct {
        const char* name;
        const std::vector<int16_t>*a, *b;
        int32_t ca, cb;
    } cases[] = {
        {"small", &small1, &small2, 0, 0},
        {"offsets", &small1, &small2, 100, -37},
        {"offsets taken as 16 bits", &small1, &small2, 0x10064, -0x10025},
        {"wrapping subtraction", &wide1, &wide2, 20000, -20000},
        // 2^30 per sample: each row sum wraps to 0.
        {"largest products", &lowest, &lowest, 0, 0},
        {"same plane", &wide1, &wide1, 0, 0},
    };
    KdmBitmapInfoHeader hdr = header(kW, h);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected plane is zero outside the grid, so the routine must write zeros there; one
        // element past the plane keeps its sentinel.
        std::vector<int32_t> expectedProduct(n, 0), product(n + 8, 0x5A5A5A5A);
        const int32_t mean = referenceGradMul(*c.a, c.ca, *c.b, c.cb, &expectedProduct);
        EXPECT_EQ(DCI_GradMul(c.a->data(), int32_t(2 * n), c.ca, c.b->data(), int32_t(2 * n), c.cb,
                              product.data(), int32_t(4 * n), &hdr),
                  mean);
        EXPECT_TRUE(std::equal(expectedProduct.begin(), expectedProduct.end(), product.begin()));
        EXPECT_EQ(product[n], 0x5A5A5A5A) << "written beyond the plane";
        // With a null product buffer of length 0 the mean is still computed and returned.
        EXPECT_EQ(DCI_GradMul(c.a->data(), int32_t(2 * n), c.ca, c.b->data(), int32_t(2 * n), c.cb,
                              nullptr, 0, &hdr),
                  mean);
    }
    // The row sums of 336 x 2^30 wrap to 0 modulo 2^32, so the reference mean is 0.
    EXPECT_EQ(referenceGradMul(lowest, 0, lowest, 0, nullptr), 0);

    // A taller picture and a buffer longer than the plane, not by whole
    // samples: everything outside the grid up to the given length is zero.
    const size_t tall = size_t(kW) * 300;
    const auto t1 = rng.fill<int16_t>(tall, -4080, 4080), t2 = rng.fill<int16_t>(tall, -4080, 4080);
    // Two elements past the plane: 4 x tall + 6 bytes covers one whole element and half of the
    // next.
    std::vector<int32_t> expectedProduct(tall + 2, 0), product(tall + 2, 0x5A5A5A5A);
    expectedProduct[tall + 1] = 0x5A5A0000; // the two bytes past the length, little-endian
    // The reference still covers rows 8..279 and divides by 91392, though the picture has 300
    // rows.
    const int32_t mean = referenceGradMul(t1, 5, t2, -5, &expectedProduct);
    hdr = header(kW, 300);
    EXPECT_EQ(DCI_GradMul(t1.data(), int32_t(2 * tall), 5, t2.data(), int32_t(2 * tall), -5,
                          product.data(), int32_t(4 * tall + 6), &hdr),
              mean);
    EXPECT_EQ(product, expectedProduct);
}

// Lengths are in bytes: 2 per input sample and 4 per product.
TEST_F(PlaneTest, GradMulRefusals) {
    const size_t n = size_t(kW) * 288;
    const std::vector<int16_t> g(n, 3);
    std::vector<int32_t> product(n, 0x7F7F7F7F);
    const KdmBitmapInfoHeader h = header(kW, 288);
    // Too small for 4n: refused, and zero-filled over its whole length first.
    EXPECT_EQ(DCI_GradMul(g.data(), int32_t(2 * n), 0, g.data(), int32_t(2 * n), 0, product.data(),
                          int32_t(4 * n - 2), &h),
              1);
    // The product buffer is 2 bytes short of 4n, and exactly those 4n - 2 bytes are zeroed before
    // the refusal.
    EXPECT_TRUE(std::all_of(product.begin(), product.end() - 1, [](int32_t v) { return v == 0; }));
    EXPECT_EQ(product.back(), 0x7F7F0000) << "only its length";
    const struct {
        const char* name;
        KdmBitmapInfoHeader h;
        int64_t len1, len2;
        int32_t rc;
    } cases[] = {
        {"first short", header(kW, 288), 2 * int64_t(n) - 1, 2 * int64_t(n), 1},
        {"second short", header(kW, 288), 2 * int64_t(n), 2 * int64_t(n) - 2, 1},
        {"width 360", header(360, 200), 2 * int64_t(n), 2 * int64_t(n), 2},
        {"279 rows", header(kW, 279), 2 * int64_t(n), 2 * int64_t(n), 1},
        {"negative height", header(kW, -1), 2 * int64_t(n), 2 * int64_t(n), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DCI_GradMul(g.data(), int32_t(c.len1), 0, g.data(), int32_t(c.len2), 0, nullptr,
                              0, &c.h),
                  c.rc);
    }
}

TEST_F(PlaneTest, MiddleGradMeanOverTheInnerRows) {
    Rng rng{5};
    const struct {
        const char* name;
        int h;
        std::vector<int16_t> g;
    } cases[] = {
        {"constant", 288, std::vector<int16_t>(size_t(kW) * 288, -7)},
        {"noise", 288, rng.fill<int16_t>(size_t(kW) * 288, -32768, 32767)},
        {"positive noise", 240, rng.fill<int16_t>(size_t(kW) * 240, 0, 32767)},
        {"17 rows", 17, rng.fill<int16_t>(size_t(kW) * 17, -500, 900)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sums rows 8..h-9 and columns 8..343 modulo 2^32, then divides as int32 by (h - 16) x
        // 336; for 17 rows that is row 8 alone, divided by 336.
        uint32_t total = 0;
        for (int y = 8; y <= c.h - 9; ++y)
            for (int x = 8; x < 344; ++x)
                total += static_cast<uint32_t>(int32_t{c.g[y * kW + x]});
        const int32_t mean = static_cast<int32_t>(total) / ((c.h - 16) * 336);
        const KdmBitmapInfoHeader hdr = header(kW, c.h);
        EXPECT_EQ(DCI_MiddleGrad(c.g.data(), int32_t(2 * c.g.size()), &hdr), mean);
    }
    // 288 rows divide by 91392: a total of 4 x 91392 - 1 gives 3.
    std::vector<int16_t> g(size_t(kW) * 288, 0);
    // 11 x 32767 = 360437 plus 5130 at row 200 gives 365567 = 4 x 91392 - 1, which truncates to 3.
    for (int k = 0; k < 11; ++k)
        g[(100 + k) * kW + 100] = 32767;
    g[200 * kW + 200] = 4 * 91392 - 1 - 11 * 32767;
    const KdmBitmapInfoHeader h288 = header(kW, 288);
    EXPECT_EQ(DCI_MiddleGrad(g.data(), int32_t(2 * g.size()), &h288), 3);
    const KdmBitmapInfoHeader h16 = header(kW, 16), w300 = header(300, 288);
    // 16 rows leave no inner rows, so the call is refused with 1; one byte short also gives 1,
    // width 300 gives 2 and a null plane gives 1.
    EXPECT_EQ(DCI_MiddleGrad(g.data(), int32_t(2 * g.size()), &h16), 1);
    EXPECT_EQ(DCI_MiddleGrad(g.data(), int32_t(2 * g.size() - 1), &h288), 1);
    EXPECT_EQ(DCI_MiddleGrad(g.data(), int32_t(2 * g.size()), &w300), 2);
    EXPECT_EQ(DCI_MiddleGrad(nullptr, int32_t(2 * g.size()), &h288), 1);
}

// --- DCI_Grad2YPlane and DCI_Mul2YPlane ----------------------------------------

uint8_t clampByte(int64_t v) {
    return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

// The multiply wraps in 32 bits, shifts right by 12 and adds 128, then wraps to int16 before
// clamping; scale 4096 gives s + 128, so -128 maps to 0 and 127 to 255.
uint8_t referenceScaled(int32_t s, int32_t scale) {
    const int32_t p = static_cast<int32_t>(static_cast<uint32_t>(s) * static_cast<uint32_t>(scale));
    return clampByte(static_cast<int16_t>((p >> 12) + 128));
}

TEST_F(PlaneTest, Grad2YPlaneScalesAroundGrey) {
    const int h = 288;
    const size_t n = size_t(kW) * h;
    Rng rng{8};
    const auto g16 = rng.fill<int16_t>(n, -32768, 32767);
    const auto g32 = rng.fill<int32_t>(n, INT_MIN, INT_MAX);
    const KdmBitmapInfoHeader hdr = header(kW, h);
    for (int32_t scale : {4096, 1, 300, -4096, 1 << 20, 0x7FFFFFFF, INT_MIN}) {
        SCOPED_TRACE(scale);
        // The luma length is 32 bytes past the plane and the buffer 8 more, to show the whole
        // given length is zeroed and no more.
        std::vector<uint8_t> y(n + 40, 0x55);
        // Element size 2 reads int16 sources; the source length is in bytes.
        ASSERT_EQ(
            DCI_Grad2YPlane(g16.data(), int32_t(2 * n), 2, y.data(), int32_t(n + 32), scale, &hdr),
            0);
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(y[i], referenceScaled(g16[i], scale)) << i;
        EXPECT_TRUE(std::all_of(y.begin() + n, y.begin() + n + 32, [](uint8_t v) {
            return v == 0;
        })) << "the whole luma length is zeroed";
        EXPECT_EQ(y[n + 32], 0x55);
        // 32-bit sources from an odd address: no alignment is assumed.
        std::vector<uint8_t> raw(4 * n + 1);
        std::memcpy(raw.data() + 1, g32.data(), 4 * n);
        ASSERT_EQ(
            DCI_Grad2YPlane(raw.data() + 1, int32_t(4 * n), 4, y.data(), int32_t(n), scale, &hdr),
            0);
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(y[i], referenceScaled(g32[i], scale)) << i;
    }
    // Any other element size leaves the zeroed plane.
    std::vector<uint8_t> y(n, 0x55);
    // Element size 3 is accepted with return 0, but only zeroes the luma plane.
    EXPECT_EQ(DCI_Grad2YPlane(g32.data(), int32_t(3 * n), 3, y.data(), int32_t(n), 4096, &hdr), 0);
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](uint8_t v) { return v == 0; }));
}

TEST_F(PlaneTest, Mul2YPlaneDividesAroundGrey) {
    const int h = 288;
    const size_t n = size_t(kW) * h;
    Rng rng{9};
    // The fixed first six values bracket the clamp, e.g. with divisor 0 (acting as 1), -200 + 128
    // = -72 clamps to 0 and 100 + 128 = 228.
    auto p = rng.fill<int32_t>(n, -200000, 200000);
    p[0] = -200;
    p[1] = 100;
    p[2] = INT_MIN;
    p[3] = INT_MAX;
    p[4] = 127;
    p[5] = -128;
    const KdmBitmapInfoHeader hdr = header(kW, h);
    for (int32_t divisor : {0, 1, -1, 7, -3, 1000, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(divisor);
        std::vector<uint8_t> y(n, 0x55);
        ASSERT_EQ(DCI_Mul2YPlane(p.data(), int32_t(4 * n), 4, y.data(), int32_t(n), divisor, &hdr),
                  0);
        // Divisor 0 acts as 1; the reference divides in int64, so INT_MIN / -1 cannot overflow,
        // and division truncates toward zero.
        const int64_t d = divisor ? divisor : 1;
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(y[i], clampByte(p[i] / d + 128)) << i;
        if (divisor == 0) {
            EXPECT_EQ(y[0], 0);
            EXPECT_EQ(y[1], 228);
        }
    }
    std::vector<uint8_t> y(n, 0x55);
    // Element size 2 also returns 0 and leaves the luma plane zeroed.
    EXPECT_EQ(DCI_Mul2YPlane(p.data(), int32_t(4 * n), 2, y.data(), int32_t(n), 1, &hdr), 0);
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](uint8_t v) { return v == 0; }));
}

// Both conversions share these checks; 1 for lengths, element size or height, 2 for the width.
TEST_F(PlaneTest, ToLumaRefusals) {
    const size_t n = size_t(kW) * 288;
    const std::vector<int32_t> s(n, 1);
    std::vector<uint8_t> y(n, 0x55);
    const struct {
        const char* name;
        KdmBitmapInfoHeader h;
        int32_t length, elementSize, lumaLength, rc;
    } cases[] = {
        {"source short for 2", header(kW, 288), int32_t(2 * n - 1), 2, int32_t(n), 1},
        {"source short for 4", header(kW, 288), int32_t(4 * n - 1), 4, int32_t(n), 1},
        {"luma short", header(kW, 288), int32_t(4 * n), 4, int32_t(n - 1), 1},
        {"negative element size", header(kW, 288), int32_t(4 * n), -4, int32_t(n), 1},
        {"negative source length", header(kW, 288), -1, 4, int32_t(n), 1},
        {"width 351", header(351, 288), int32_t(4 * n), 4, int32_t(n), 2},
        {"height 0", header(kW, 0), int32_t(4 * n), 4, int32_t(n), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            DCI_Grad2YPlane(s.data(), c.length, c.elementSize, y.data(), c.lumaLength, 4096, &c.h),
            c.rc);
        EXPECT_EQ(
            DCI_Mul2YPlane(s.data(), c.length, c.elementSize, y.data(), c.lumaLength, 3, &c.h),
            c.rc);
        // Unlike GradMul, a refused conversion writes nothing, not even the zeroing.
        EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](uint8_t v) { return v == 0x55; }));
    }
}

// --- DCI_AccumulatePic and DCI_ScaleAverageBuf ----------------------------------

TEST_F(PlaneTest, AccumulateWrapsAndScaleAverageClamps) {
    const int h = 288;
    const size_t n = size_t(kW) * h;
    Rng rng{13};
    const auto luma = rng.fill<uint8_t>(n, 0, 255);
    // Eight accumulator elements past the plane must stay unchanged.
    auto acc = rng.fill<uint16_t>(n + 8, 0, 65535);
    acc[0] = 65535;
    const auto before = acc;
    const KdmBitmapInfoHeader hdr = header(kW, h);
    // The accumulator length is in bytes, 2 per uint16 sample.
    ASSERT_EQ(DCI_AccumulatePic(luma.data(), int32_t(n), acc.data(), int32_t(2 * n), &hdr), 0);
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(acc[i], static_cast<uint16_t>(before[i] + luma[i])) << i;
    // 65535 plus the luma wraps modulo 2^16 to luma - 1.
    EXPECT_EQ(acc[0], static_cast<uint16_t>(luma[0] - 1));
    EXPECT_TRUE(std::equal(acc.begin() + n, acc.end(), before.begin() + n));

    acc[0] = 1020;
    acc[1] = 1019;
    acc[2] = 32768;
    acc[3] = 300;
    // The shift is read as unsigned: above 15, including -1 seen as 0xFFFFFFFF, every output is 0.
    for (int32_t shift : {0, 1, 2, 5, 15, 16, 40, -1}) {
        SCOPED_TRACE(shift);
        std::vector<uint8_t> y(n + 8, 0x55);
        ASSERT_EQ(
            DCI_ScaleAverageBuf(acc.data(), int32_t(2 * n), y.data(), int32_t(n), shift, &hdr), 0);
        for (size_t i = 0; i < n; ++i) {
            const uint32_t u = static_cast<uint32_t>(shift);
            // The shifted value is reinterpreted as int16 before clamping, so 32768 at shift 0
            // becomes -32768 and gives 0, while 300 gives 255.
            const uint16_t v = u > 15 ? 0 : static_cast<uint16_t>(acc[i] >> u);
            ASSERT_EQ(y[i], clampByte(static_cast<int16_t>(v))) << i;
        }
        EXPECT_EQ(y[n], 0x55);
        if (shift == 2) {
            // 1020 >> 2 = 255 and 1019 >> 2 = 254, the top of the range and just below.
            EXPECT_EQ(y[0], 255);
            EXPECT_EQ(y[1], 254);
        }
        if (shift == 0) {
            EXPECT_EQ(y[2], 0);
            EXPECT_EQ(y[3], 255);
        }
    }
}

// Both routines share these checks, and a refusal writes to neither buffer.
TEST_F(PlaneTest, AccumulateAndScaleRefusals) {
    const size_t n = size_t(kW) * 288;
    std::vector<uint8_t> y(n, 9);
    std::vector<uint16_t> acc(n, 9);
    const struct {
        const char* name;
        KdmBitmapInfoHeader h;
        int32_t lumaLength, accLength, rc;
    } cases[] = {
        {"luma short", header(kW, 288), int32_t(n - 1), int32_t(2 * n), 1},
        {"accumulator short", header(kW, 288), int32_t(n), int32_t(2 * n - 1), 1},
        {"width 704", header(704, 144), int32_t(n), int32_t(2 * n), 2},
        {"height 0", header(kW, 0), int32_t(n), int32_t(2 * n), 1},
        {"height -5", header(kW, -5), int32_t(n), int32_t(2 * n), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DCI_AccumulatePic(y.data(), c.lumaLength, acc.data(), c.accLength, &c.h), c.rc);
        EXPECT_EQ(DCI_ScaleAverageBuf(acc.data(), c.accLength, y.data(), c.lumaLength, 1, &c.h),
                  c.rc);
        EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](uint8_t v) { return v == 9; }));
        EXPECT_TRUE(std::all_of(acc.begin(), acc.end(), [](uint16_t v) { return v == 9; }));
    }
    EXPECT_EQ(DCI_AccumulatePic(y.data(), int32_t(n), acc.data(), int32_t(2 * n), nullptr),
              DCI_ERR_EXCEPTION);
    // A null header gives DCI_ERR_EXCEPTION even when the accumulator pointer is null as well.
    EXPECT_EQ(DCI_ScaleAverageBuf(nullptr, int32_t(2 * n), y.data(), int32_t(n), 1, nullptr),
              DCI_ERR_EXCEPTION);
}

} // namespace
