// DCI_ConvertToStdJPEG on a 704 x 576 two-field picture against decoding the
// same picture with DCI_DecompressImage and against libjpeg-turbo's lossless
// transcoding (jpeg_read_coefficients + jpeg_write_coefficients, as
// `jpegtran -copy none` does) of a 704 x 576 JPEG file, in the same run.
// Family 2 copies its scan; family 1 moves its blocks into JPEG order.
#include "kdmdci.h"
#include "picgen.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <jpeglib.h>

namespace {

using Clock = std::chrono::steady_clock;

// Reads the JPEG's quantized DCT coefficients without decoding any pixels and writes them to a new
// in-memory JPEG with the same critical parameters, so nothing is requantized. The coefficient
// arrays belong to src, so src is finished and destroyed only after dst has written them. The
// buffer that jpeg_mem_dest allocates is freed on every call, so repeated rounds do not pile up
// memory.
void transcode(const std::vector<uint8_t>& file) {
    jpeg_decompress_struct src;
    jpeg_compress_struct dst;
    jpeg_error_mgr e1, e2;
    src.err = jpeg_std_error(&e1);
    dst.err = jpeg_std_error(&e2);
    jpeg_create_decompress(&src);
    jpeg_create_compress(&dst);
    jpeg_mem_src(&src, file.data(), file.size());
    jpeg_read_header(&src, TRUE);
    jvirt_barray_ptr* coefs = jpeg_read_coefficients(&src);
    jpeg_copy_critical_parameters(&src, &dst);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&dst, &mem, &size);
    jpeg_write_coefficients(&dst, coefs);
    jpeg_finish_compress(&dst);
    jpeg_destroy_compress(&dst);
    jpeg_finish_decompress(&src);
    jpeg_destroy_decompress(&src);
    std::free(mem);
}

// Seconds per call of each job: short rounds that take turns between the
// jobs, so that a change in the machine's load falls on all of them alike
// and most rounds run without being preempted; the median of each job's rounds.
struct Job {
    // One call of the measured work.
    std::function<void()> run;
    // Calls per round, so that a fast job still fills a measurable round: 100 for a family-2
    // conversion, 10 for family 1, 1 otherwise.
    int perRound;
    // Seconds per call, one entry per round.
    std::vector<double> seconds;
};

// Every round runs each job once, in the given order, and divides the round's time by perRound.
// For example, 100 family-2 conversions taking 5 ms record 50 us.
void timeAlternating(std::vector<Job*> jobs, int rounds) {
    for (int r = 0; r < rounds; ++r)
        for (Job* j : jobs) {
            const auto t0 = Clock::now();
            for (int i = 0; i < j->perRound; ++i)
                j->run();
            j->seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count() /
                                 j->perRound);
        }
}

// Takes a copy so the job's own samples stay in round order. With the default 201 rounds, index
// 100 is the exact middle; for an even count it picks the upper of the two middle values.
double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // atoi returns 0 for a non-numeric argument, and max raises it to 1, so every job has at least
    // one sample for median.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 201;
    // Each field is encoded separately at level 5 and its coefficients are taken to build the DCI
    // pictures. The whole frame, encoded at the same level, is what libjpeg-turbo transcodes.
    const kdmpic::Bitmap frame = kdmpic::naturalBitmap(704, 576, 42);
    std::vector<kdmpic::FieldCoefs> fields;
    for (int f = 0; f < 2; ++f)
        fields.push_back(kdmpic::coefficientsOf(kdmpic::encodeJpeg(kdmpic::fieldOf(frame, f), 5)));
    const std::vector<uint8_t> jpeg = kdmpic::encodeJpeg(frame, 5);

    DCI_Init();
    // One 4 MiB buffer is shared by every conversion and decode. The jobs run one after another,
    // and it is larger than a 704 x 576 BGR frame of 1 216 512 bytes.
    std::vector<uint8_t> out(4 << 20);
    KdmBitmapInfoHeader h;
    std::printf("704 x 576, two fields; JPEG file for libjpeg-turbo: %zu bytes\n", jpeg.size());
    Job transcodeJob{[&] { transcode(jpeg); }, 1, {}};
    // The lambdas capture &f, so each Family must stay where it is; the fixed array below
    // guarantees that.
    struct Family {
        int family;
        std::vector<uint8_t> picture;
        DecompressParams params{};
        Job convert, decode;
    };
    Family families[2];
    for (int n = 0; n < 2; ++n) {
        Family& f = families[n];
        // n = 0 gives family 2 and n = 1 gives family 1, so families[0] is family 2.
        f.family = n == 0 ? 2 : 1;
        f.picture = kdmpic::makePicture(f.family, fields, false);
        f.params.Size = DCI_PARAMS_EXTENDED_SIZE;
        f.params.CompAlg = DCI_MAKE_ALG(f.family, f.family == 1 ? 1 : 5, 256);
        f.params.Flags = DCI_FLAG_TWO_FIELDS;
        // A result of 0 or less aborts, so a failing conversion cannot be timed as a fast one.
        f.convert = {[&f, &out] {
                         if (DCI_ConvertToStdJPEG(f.picture.data(),
                                                  static_cast<int32_t>(f.picture.size()),
                                                  out.data(), static_cast<int32_t>(out.size()),
                                                  nullptr, 0, &f.params) <= 0)
                             std::abort();
                     },
                     f.family == 2 ? 100 : 10,
                     {}};
        // DCI_DecompressImage reports success as 0, and every call writes the same header h.
        f.decode = {[&f, &out, &h] {
                        if (DCI_DecompressImage(
                                f.picture.data(), static_cast<int32_t>(f.picture.size()),
                                out.data(), static_cast<int32_t>(out.size()), &f.params, &h) != 0)
                            std::abort();
                    },
                    1,
                    {}};
    }
    timeAlternating({&transcodeJob, &families[0].convert, &families[0].decode, &families[1].convert,
                     &families[1].decode},
                    rounds);
    // Ratios are other time divided by conversion time, so a decode of 2000 us against a
    // conversion of 50 us prints 40.0x.
    const double tTranscode = median(transcodeJob.seconds);
    for (const Family& f : families) {
        const double tConvert = median(f.convert.seconds);
        const double tDecode = median(f.decode.seconds);
        std::printf("family %d picture: %zu bytes\n", f.family, f.picture.size());
        std::printf("  DCI_ConvertToStdJPEG  %10.1f us\n", tConvert * 1e6);
        std::printf("  DCI_DecompressImage   %10.1f us   ratio %.1fx\n", tDecode * 1e6,
                    tDecode / tConvert);
        std::printf("  libjpeg-turbo transcode %8.1f us   ratio %.1fx\n", tTranscode * 1e6,
                    tTranscode / tConvert);
    }
    DCI_Done();
    return 0;
}
