// Each plane operation on a 352 x 288 picture, the AVX2 and SSE2 kernels
// against the scalar ones, measured in the same run.
#include "plane_ops.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using kdmdci::PlaneKernels;

// Median seconds per call of each kernel set on one operation: short rounds
// that take turns between the sets, so that a change in the machine's load
// falls on all of them alike.
std::vector<double> alternatingMedians(const std::function<void(const PlaneKernels&)>& run,
                                       const std::vector<const PlaneKernels*>& sets, int rounds,
                                       int perRound) {
    // One sample vector per kernel set. A null set is skipped, so its vector stays empty and its
    // median becomes 0.
    std::vector<std::vector<double>> t(sets.size());
    for (int r = 0; r < rounds; ++r)
        for (size_t s = 0; s < sets.size(); ++s) {
            if (!sets[s])
                continue;
            const auto t0 = Clock::now();
            for (int i = 0; i < perRound; ++i)
                run(*sets[s]);
            t[s].push_back(std::chrono::duration<double>(Clock::now() - t0).count() / perRound);
        }
    std::vector<double> medians;
    for (auto& v : t) {
        std::sort(v.begin(), v.end());
        medians.push_back(v.empty() ? 0 : v[v.size() / 2]);
    }
    return medians;
}

} // namespace

int main(int argc, char** argv) {
    // An odd default, so the median is a single round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 61;
    constexpr int w = 352, hgt = 288;
    constexpr size_t n = size_t{w} * hgt;
    // A 40-byte header for a 352 x 288 picture with one plane and 8 bits per pixel. The 24-bit
    // copy below serves RemoveHoppMMX.
    KdmBitmapInfoHeader h8{40, w, hgt, 1, 8, 0, 0, 0, 0, 0, 0};
    KdmBitmapInfoHeader h24 = h8;
    h24.biBitCount = 24;
    uint32_t seed = 7;
    // A fixed seed makes the inputs the same in every run. The callers keep only the high bits of
    // each step.
    auto rnd = [&] { return seed = seed * 1664525u + 1013904223u; };
    std::vector<uint8_t> luma(n), out(n), hopp(size_t{3} * 8448 * hgt), mask(476, 0);
    for (auto& v : luma)
        v = static_cast<uint8_t>(rnd() >> 24);
    for (auto& v : hopp)
        v = static_cast<uint8_t>(rnd() >> 24);
    std::vector<int16_t> g1(n), g2(n);
    std::vector<int32_t> product(n);
    std::vector<uint16_t> acc(n);
    // Fills g1 with real gradients using the scalar kernels once, before any timing, so the
    // gradient operations below read meaningful data rather than zeros.
    kdmdci::calcGrad(kdmdci::scalarPlaneKernels(), luma.data(), n, g1.data(), 2 * n, mask.data(),
                     h8);
    // Shifting by 20 leaves 12 bits, so g2 holds values 0 to 4095.
    for (auto& v : g2)
        v = static_cast<int16_t>(rnd() >> 20);

    struct Op {
        const char* name;
        std::function<void(const PlaneKernels&)> run;
    };
    const Op ops[] = {
        {"RemoveHoppMMX",
         [&](const PlaneKernels& k) {
             kdmdci::removeHopp(k, hopp.data(), static_cast<int32_t>(hopp.size()), h24);
         }},
        {"CalcGrad",
         [&](const PlaneKernels& k) {
             // Buffer sizes are byte counts: n for 8-bit planes, 2 * n for 16-bit and 4 * n for
             // 32-bit.
             kdmdci::calcGrad(k, luma.data(), n, g1.data(), 2 * n, mask.data(), h8);
         }},
        {"GradMul",
         [&](const PlaneKernels& k) {
             kdmdci::gradMul(k, g1.data(), 2 * n, 3, g2.data(), 2 * n, -5, product.data(), 4 * n,
                             h8);
         }},
        {"GradMul (no plane)",
         [&](const PlaneKernels& k) {
             // The same operation with no output plane, timing the path that writes no product.
             kdmdci::gradMul(k, g1.data(), 2 * n, 3, g2.data(), 2 * n, -5, nullptr, 0, h8);
         }},
        {"MiddleGrad", [&](const PlaneKernels& k) { kdmdci::middleGrad(k, g1.data(), 2 * n, h8); }},
        {"Grad2YPlane (16-bit)",
         [&](const PlaneKernels& k) {
             kdmdci::grad2YPlane(k, g1.data(), 2 * n, 2, out.data(), n, 4096, h8);
         }},
        {"Grad2YPlane (32-bit)",
         [&](const PlaneKernels& k) {
             kdmdci::grad2YPlane(k, product.data(), 4 * n, 4, out.data(), n, 64, h8);
         }},
        {"Mul2YPlane",
         [&](const PlaneKernels& k) {
             kdmdci::mul2YPlane(k, product.data(), 4 * n, 4, out.data(), n, 300, h8);
         }},
        {"AccumulatePic",
         [&](const PlaneKernels& k) {
             kdmdci::accumulatePic(k, luma.data(), n, acc.data(), 2 * n, h8);
         }},
        {"ScaleAverageBuf",
         [&](const PlaneKernels& k) {
             kdmdci::scaleAverageBuf(k, acc.data(), 2 * n, out.data(), n, 3, h8);
         }},
    };
    const PlaneKernels& scalar = kdmdci::scalarPlaneKernels();
    // Either pointer may be null. alternatingMedians then records 0 for it, and the printed ratio
    // is 0.
    const PlaneKernels* sse2 = kdmdci::planeKernelsFor(kdmdci::SimdLevel::Sse2);
    const PlaneKernels* avx2 = kdmdci::planeKernelsFor(kdmdci::SimdLevel::Avx2);
    std::printf("per 352 x 288 picture; ratios are scalar time / vector time\n");
    std::printf("%-22s %10s %10s %10s %8s %8s\n", "operation", "scalar us", "sse2 us", "avx2 us",
                "sse2 x", "avx2 x");
    for (const Op& op : ops) {
        // Five calls per round for every operation. The vector holds scalar, SSE2 and AVX2 in that
        // order, which is how m[0..2] are read.
        const std::vector<double> m = alternatingMedians(op.run, {&scalar, sse2, avx2}, rounds, 5);
        const double ts = m[0], t2 = m[1], t3 = m[2];
        // A ratio above 1 means the vector kernel is faster; 400 us scalar against 50 us AVX2
        // prints 8.0.
        std::printf("%-22s %10.1f %10.1f %10.1f %8.1f %8.1f\n", op.name, ts * 1e6, t2 * 1e6,
                    t3 * 1e6, t2 > 0 ? ts / t2 : 0, t3 > 0 ? ts / t3 : 0);
    }
    return 0;
}
