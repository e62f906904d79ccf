// DCI_DecompressImage on 704 x 576 two-field family-2 pictures against
// libjpeg-turbo decoding the equivalent 704 x 576 JPEG file to BGR, measured
// in the same run, interleaved. The anchor runs twice: with its default
// settings, and with the methods this decoder uses (fast integer transform,
// chroma replicated instead of interpolated). Each line gives the picture and
// the time ratios (processor time of the thread, median of the rounds) and
// the share of each stage from DCI_GetProcessTimes.
//
// Usage: dci_decode_bench [ROUNDS]; KDM_SIMD=none|sse2|avx2 picks the path.
#include "kdmdci.h"
#include "picgen.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include <jpeglib.h>

namespace {

// Processor time of this thread: on a shared machine, time slices given to
// other processes would otherwise count against whichever side ran then.
double threadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void libjpegDecode(const std::vector<uint8_t>& file, std::vector<uint8_t>& out, bool fast) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), file.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_BGR;
    if (fast) {
        cinfo.dct_method = JDCT_IFAST;
        cinfo.do_fancy_upsampling = FALSE;
    }
    jpeg_start_decompress(&cinfo);
    const size_t stride = static_cast<size_t>(cinfo.output_width) * 3;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[16];
        for (int i = 0; i < 16; ++i)
            rows[i] = out.data() +
                      std::min<size_t>(cinfo.output_scanline + i, cinfo.output_height - 1) * stride;
        jpeg_read_scanlines(&cinfo, rows, 16);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
}

double secondsPer(const std::function<void()>& f, int n) {
    const double t0 = threadSeconds();
    for (int i = 0; i < n; ++i)
        f();
    return (threadSeconds() - t0) / n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Scene {
    const char* name;
    kdmpic::Bitmap frame;
    int level;
};

struct Result {
    size_t pictureBytes, jpegBytes;
    double dci, ljt, ljtFast;
    double stage[4]; // shares of the ProcessTimes entries
};

Result measure(const Scene& s, int rounds) {
    std::vector<kdmpic::FieldCoefs> fields;
    for (int f = 0; f < 2; ++f)
        fields.push_back(
            kdmpic::coefficientsOf(kdmpic::encodeJpeg(kdmpic::fieldOf(s.frame, f), s.level)));
    const std::vector<uint8_t> picture = kdmpic::makePicture(2, fields, false);
    const std::vector<uint8_t> jpeg = kdmpic::encodeJpeg(s.frame, s.level);

    DecompressParams p{};
    p.Size = DCI_PARAMS_EXTENDED_SIZE;
    p.CompAlg = DCI_MAKE_ALG(2, s.level, 256);
    p.Flags = DCI_FLAG_TWO_FIELDS;
    std::vector<uint8_t> out(704 * 576 * 3);
    KdmBitmapInfoHeader h;
    auto dci = [&] {
        if (DCI_DecompressImage(picture.data(), static_cast<int32_t>(picture.size()), out.data(),
                                static_cast<int32_t>(out.size()), &p, &h) != 0)
            std::abort();
    };
    auto ljt = [&] { libjpegDecode(jpeg, out, false); };
    auto ljtFast = [&] { libjpegDecode(jpeg, out, true); };
    // Warm up, and size a round to about 20 ms of the anchor.
    dci();
    ljtFast();
    const int perRound = std::max(5, static_cast<int>(0.02 / secondsPer(ljt, 5)));
    std::vector<double> a, b, c;
    for (int r = 0; r < rounds; ++r) {
        a.push_back(secondsPer(dci, perRound));
        b.push_back(secondsPer(ljt, perRound));
        c.push_back(secondsPer(ljtFast, perRound));
    }
    Result res{picture.size(), jpeg.size(), median(a), median(b), median(c), {}};
    double sum[4] = {}, total = 0;
    for (int i = 0; i < 200; ++i) {
        dci();
        ProcessTimes t;
        DCI_GetProcessTimes(&t);
        for (int k = 0; k < 4; ++k) {
            sum[k] += static_cast<double>(t.Times[k]);
            total += static_cast<double>(t.Times[k]);
        }
    }
    for (int k = 0; k < 4; ++k)
        res.stage[k] = total > 0 ? sum[k] / total : 0;
    return res;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 9;
    const Scene scenes[] = {
        {"scene, level 5", kdmpic::naturalBitmap(704, 576, 42), 5},
        {"detailed scene, level 5", kdmpic::detailedBitmap(704, 576, 42), 5},
        {"scene, level 10", kdmpic::naturalBitmap(704, 576, 42), 10},
    };
    DCI_Init();
    const char* simd = std::getenv("KDM_SIMD");
    std::printf("KdmDCI path KDM_SIMD=%s; 704 x 576 two-field family-2 pictures; median of %d "
                "rounds\n",
                simd ? simd : "auto", rounds);
    std::printf("ratio = KdmDCI time / libjpeg-turbo time (default; fast = JDCT_IFAST without "
                "fancy upsampling)\n");
    std::printf("%-24s %8s %8s %9s %9s %9s %7s %7s   stages: entropy idct output other\n",
                "picture", "bytes", "JPEG", "KdmDCI", "ljt", "ljt fast", "ratio", "fast");
    for (const Scene& s : scenes) {
        const Result r = measure(s, rounds);
        std::printf("%-24s %8zu %8zu %7.3fms %7.3fms %7.3fms %7.2f %7.2f   %5.0f%% %4.0f%% %5.0f%% "
                    "%4.0f%%\n",
                    s.name, r.pictureBytes, r.jpegBytes, r.dci * 1e3, r.ljt * 1e3, r.ljtFast * 1e3,
                    r.dci / r.ljt, r.dci / r.ljtFast, 100 * r.stage[0], 100 * r.stage[1],
                    100 * r.stage[2], 100 * r.stage[3]);
    }
    DCI_Done();
    return 0;
}
