// kdm-picgen: writes a family-1, -2 or -3 test picture made from a 24-bit
// BMP file or from a generated natural-looking bitmap.
#include "picgen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Prints the command-line help to standard error and returns 2, which main passes on for every
// argument error.
int usage() {
    std::fprintf(stderr, "usage: kdm-picgen FAMILY OUTPUT [--bmp FILE] [--seed N] [--level N]\n"
                         "                  [--norm 0|1] [--two-fields] [--crc] [--zero]\n"
                         "                  [--size WxH] [--prefix HEX]\n"
                         "  FAMILY 1 or 2: 704-wide fields; 3: a JPEG file of the whole bitmap\n"
                         "  --zero: every block codes DC 0 and end of block (families 1, 2)\n"
                         "  --size: size of the generated bitmap (family 3)\n"
                         "  --prefix: bytes written before the picture (fuzz corpus records)\n");
    return 2;
}

// Assembles an n-byte little-endian value from the highest byte down: bytes 0x36 0x00 0x00 0x00 at
// `at` give 54. The caller must make sure that at + n lies within b.
uint32_t le(const std::string& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

// Loads an uncompressed 24-bit BMP into a top-down Bitmap. Returns false on a missing or short
// file, a wrong signature, another bit depth or compression, a size outside 1..65535, or too few
// bytes for all the rows.
bool readBmp(const char* path, kdmpic::Bitmap& out) {
    std::ifstream in(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Offsets 28 and 30 hold the bit count and the compression, and 54 bytes cover the headers
    // read here. An unreadable file gives an empty string and fails this test.
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M' || le(b, 28, 2) != 24 || le(b, 30, 4) != 0)
        return false;
    const uint32_t offset = le(b, 10, 4);
    const int width = static_cast<int32_t>(le(b, 18, 4));
    // A negative height marks top-down row order, and its magnitude is the row count.
    const int rawHeight = static_cast<int32_t>(le(b, 22, 4));
    const int height = rawHeight < 0 ? -rawHeight : rawHeight;
    if (width <= 0 || width > 65535 || height == 0 || height > 65535)
        return false;
    // Stored rows are padded to a multiple of four bytes: width 5 needs 15 bytes, rounded up to
    // 16.
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
    // Dividing the remaining bytes by the stride, instead of multiplying stride by height, keeps
    // this size check from overflowing.
    if (offset > b.size() || (b.size() - offset) / stride < static_cast<size_t>(height))
        return false;
    out.width = width;
    out.height = height;
    out.bgr.resize(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        // A bottom-up file stores the last image row first, so output row y comes from stored row
        // height - 1 - y.
        const int src = rawHeight < 0 ? y : height - 1 - y;
        std::memcpy(&out.bgr[static_cast<size_t>(y) * width * 3], &b[offset + src * stride],
                    static_cast<size_t>(width) * 3);
    }
    return true;
}

} // namespace

// FAMILY and OUTPUT come first, then options in any order. An unknown option, or one missing its
// value, ends in usage.
int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    const int family = std::atoi(argv[1]);
    const char* output = argv[2];
    const char* bmp = nullptr;
    uint32_t seed = 1;
    int level = 5, norm = 0;
    bool twoFields = false, crc = false, zero = false;
    // Width and height only take effect for family 3 through --size. A height of 0 means none was
    // given, and the generated bitmap is then a field or a frame tall.
    int width = 704, height = 0;
    std::vector<uint8_t> prefix;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--bmp" && i + 1 < argc)
            bmp = argv[++i];
        else if (a == "--seed" && i + 1 < argc)
            seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--level" && i + 1 < argc)
            level = std::atoi(argv[++i]);
        else if (a == "--norm" && i + 1 < argc)
            norm = std::atoi(argv[++i]);
        else if (a == "--two-fields")
            twoFields = true;
        else if (a == "--crc")
            crc = true;
        else if (a == "--zero")
            zero = true;
        else if (a == "--size" && i + 1 < argc) {
            // Both numbers must parse and lie in 1..65535, the same bounds readBmp applies.
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 1 || height < 1 ||
                width > 65535 || height > 65535)
                return usage();
        } else if (a == "--prefix" && i + 1 < argc) {
            const std::string hex = argv[++i];
            // Each pair of hex digits becomes one byte; an odd final digit is ignored.
            for (size_t k = 0; k + 1 < hex.size(); k += 2)
                prefix.push_back(static_cast<uint8_t>(std::stoul(hex.substr(k, 2), nullptr, 16)));
        } else
            return usage();
    }
    if (family < 1 || family > 3 || level < 0 || level > 12 || norm < 0 || norm > 1)
        return usage();
    // Norm 0 gives 288-line fields and norm 1 gives 240-line fields.
    const int fieldHeight = norm == 0 ? 288 : 240;
    kdmpic::Bitmap frame;
    if (bmp) {
        if (!readBmp(bmp, frame)) {
            std::fprintf(stderr, "kdm-picgen: %s is not a 24-bit uncompressed BMP\n", bmp);
            return 1;
        }
    } else {
        // Families 1 and 2 get a 704-wide bitmap, one field tall or two with --two-fields. Family
        // 3 uses --size and falls back to the same 704 width and height.
        frame = kdmpic::naturalBitmap(
            family == 3 ? width : 704,
            family == 3 && height ? height : (twoFields ? 2 : 1) * fieldHeight, seed);
    }
    std::vector<uint8_t> picture;
    try {
        if (family == 3) {
            picture = kdmpic::encodeJpeg(frame, level);
            if (crc)
                kdmpic::appendCrcTrailer(picture);
        } else {
            // A loaded BMP may be taller than needed, since the extra rows are cut off below, but
            // its width must be exactly 704.
            if (frame.width != 704 || frame.height < (twoFields ? 2 : 1) * fieldHeight) {
                std::fprintf(stderr, "kdm-picgen: families 1 and 2 need a 704 x %d bitmap\n",
                             (twoFields ? 2 : 1) * fieldHeight);
                return 1;
            }
            std::vector<kdmpic::FieldCoefs> fields;
            // Each field is JPEG-encoded and read back as quantised coefficients, so families 1
            // and 2 carry the same level tables as a family-3 file.
            for (int f = 0; f < (twoFields ? 2 : 1); ++f) {
                if (zero) {
                    fields.push_back(kdmpic::zeroCoefs(704, fieldHeight));
                    continue;
                }
                // With two fields, field f takes every other frame row starting at row f. The
                // result is then cut to exactly fieldHeight rows, 704 x 288 x 3 bytes for norm 0.
                kdmpic::Bitmap field = twoFields ? kdmpic::fieldOf(frame, f) : frame;
                field.height = fieldHeight;
                field.bgr.resize(static_cast<size_t>(704) * fieldHeight * 3);
                fields.push_back(kdmpic::coefficientsOf(kdmpic::encodeJpeg(field, level)));
            }
            picture = kdmpic::makePicture(family, fields, crc);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kdm-picgen: %s\n", e.what());
        return 1;
    }
    // The prefix goes in front after any CRC trailer was computed, so the check value covers only
    // the picture itself.
    picture.insert(picture.begin(), prefix.begin(), prefix.end());
    std::ofstream out(output, std::ios::binary);
    out.write(reinterpret_cast<const char*>(picture.data()),
              static_cast<std::streamsize>(picture.size()));
    if (!out) {
        std::fprintf(stderr, "kdm-picgen: cannot write %s\n", output);
        return 1;
    }
    // For families 1 and 2 this prints the identifier a recorder would store for that family and
    // level.
    if (family == 3)
        std::printf("%s: family 3, %zu bytes\n", output, picture.size());
    else
        std::printf("%s: family %d, %zu bytes, algorithm identifier 0x%08X\n", output, family,
                    picture.size(), kdmpic::compAlgOf(family, level));
    return 0;
}
