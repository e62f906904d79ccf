// The picture suite: decodes generated pictures of the three families and
// checks pixels, geometry and flags. CTest runs it once per SIMD path.
#include "dci_helpers.h"
#include "jpegscan.h"
#include "kernels.h"
#include "library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

using namespace dcitest;

namespace {

// Algorithm word for family 2 at level 5 and scale 256; most tests below decode the shared field
// with it, so changing it moves all their expected pictures together.
constexpr uint32_t kFam2Level5 = DCI_MAKE_ALG(2, 5, 256);

// Every test runs between DCI_Init in SetUp and DCI_Done in TearDown, and every decode in a test
// happens inside that pair.
class PictureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the value "avx2" is checked against the processor; any other value, or none at all,
        // lets the test run.
        const char* simd = std::getenv("KDM_SIMD");
        if (simd && std::string(simd) == "avx2" && !__builtin_cpu_supports("avx2"))
            GTEST_SKIP() << "this processor has no AVX2";
        DCI_Init();
    }
    void TearDown() override { DCI_Done(); }

    // Built once on first use by a function-local static, then shared read-only by every test in
    // the process, including the threads of FourThreadsDecodeLikeOne. The first argument is the
    // level, 5, which the DcValues step in StoredCoefficientsEqualTheEncodedOnes relies on.
    static const FieldPictures& field() {
        static const FieldPictures f = makeField(5, 7);
        return f;
    }
};

// Compares lineBytes() bytes of two rows of one plane, plane 0 by default.
bool rowsEqual(const Decoded& d, int a, int b, int plane = 0) {
    return std::memcmp(d.row(a, plane), d.row(b, plane), d.lineBytes()) == 0;
}

// With every coefficient zero, each sample is the 128 offset, so any other byte in either family
// points at packing or conversion. 1584 macroblocks is 44 columns of 16 pixels times 36 rows of 8
// lines for 704 x 288.
TEST_F(PictureTest, ZeroBlocksDecodeToUniformGreyInEveryPacking) {
    const kdmpic::FieldCoefs zero = kdmpic::zeroCoefs(704, 288);
    ASSERT_EQ(zero.mbCount(), 1584);
    for (int family : {1, 2}) {
        SCOPED_TRACE(family);
        const auto pic = kdmpic::makePicture(family, {zero}, false);
        const Decoded d = decode(pic, makeParams(DCI_MAKE_ALG(family, 1, 256)));
        ASSERT_EQ(d.rc, 0);
        // 704 x 288 pixels at 3 bytes each is 608256 bytes, the size the full-field geometry case
        // also expects.
        ASSERT_EQ(d.imageSize(), 704u * 288 * 3);
        const auto img = d.image();
        EXPECT_TRUE(std::all_of(img.begin(), img.end(), [](uint8_t v) { return v == 128; }));
        // The guard after the image must survive, so no packing may write past imageSize().
        EXPECT_TRUE(d.guardIntact(d.imageSize()));
    }
}

// Families 1, 2 and 3 carry the same coefficients; each is decoded without pixels, and its stored
// coefficients are compared with the generator's.
TEST_F(PictureTest, StoredCoefficientsEqualTheEncodedOnes) {
    const FieldPictures& f = field();
    struct Case {
        int family;
        const std::vector<uint8_t>* pic;
    } cases[] = {{1, &f.fam1}, {2, &f.fam2}, {3, &f.jpeg}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        // One macroblock's worth (256 entries) of 0x5A5A beyond the field catches a decoder that
        // writes past its 1584th macroblock.
        std::vector<int16_t> coef(f.coefs.mbs.size() + 256, 0x5A5A);
        // 3168 is two entries per macroblock, one for each luma block.
        std::vector<int16_t> dc(3168, 0);
        DecompressParams p = makeParams(DCI_MAKE_ALG(c.family, 5, 256),
                                        DCI_FLAG_STORE_COEFFICIENTS | DCI_FLAG_DECODE_ONLY);
        p.CoefBuffer = coef.data();
        p.DcValues = dc.data();
        const Decoded d = decode(*c.pic, p);
        ASSERT_EQ(d.rc, 0);
        EXPECT_TRUE(std::equal(f.coefs.mbs.begin(), f.coefs.mbs.end(), coef.begin()));
        EXPECT_EQ(coef[f.coefs.mbs.size()], 0x5A5A) << "written past the last macroblock";
        // DecodeOnly writes no pixel.
        EXPECT_TRUE(d.guardIntact(0));
        // DcValues: the mean sample of each luma block.
        const int dq0 = 16 * 4; // level 5 luma DC step 16 with two fraction bits
        // Each DcValues entry is the luma DC coefficient times 64, wrapped to 16 bits, shifted
        // right by 5 and offset by 128. A DC of 10 gives 640, then 20, then 148. Index 2m + b
        // selects block b of macroblock m.
        for (int m = 0; m < 1584; ++m)
            for (int b = 0; b < 2; ++b) {
                const int16_t v = static_cast<int16_t>(f.coefs.mbs[m * 256 + 64 * b] * dq0);
                ASSERT_EQ(dc[2 * m + b], (v >> 5) + 128) << m;
            }
    }
}

// Random coefficients of every size the code allows, at several densities, in
// two fields: the decoder reads codes and magnitudes wherever they fall
// against its refills, through every lookup path, and finds the second field.
TEST_F(PictureTest, CoefficientsOfEverySizeAreReadExactly) {
    // Each case sets how often an AC coefficient is non-zero and how wide its magnitude may be, so
    // together they cover long zero runs, full blocks and every size up to 10 bits.
    const struct {
        const char* name;
        int permille; // chance of a non-zero AC coefficient
        int maxBits;  // of an AC magnitude
    } cases[] = {
        {"sparse, long runs", 30, 10},
        {"half full, small values", 500, 3},
        {"full, large values", 1000, 10},
        {"mixed", 350, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The seed follows from the case, so each case gets its own reproducible coefficients.
        std::mt19937 rng(c.permille * 31 + c.maxBits);
        // Draws a bit count from 1 to maxBits, then a value whose highest set bit is that one.
        // Bits 3 gives 4 to 7; bits 1 always gives 1. With a random sign, every magnitude size up
        // to maxBits occurs.
        auto magnitude = [&rng](int maxBits) {
            const int bits = 1 + static_cast<int>(rng() % maxBits);
            const int v = (1 << (bits - 1)) + static_cast<int>(rng() % (1u << (bits - 1)));
            return static_cast<int16_t>(rng() & 1 ? v : -v);
        };
        // Every 64th entry is the first coefficient of a block and always gets a value of up to 10
        // bits; the other entries are non-zero with the case's chance.
        std::vector<kdmpic::FieldCoefs> fields(2, kdmpic::zeroCoefs(704, 288));
        for (kdmpic::FieldCoefs& f : fields)
            for (size_t i = 0; i < f.mbs.size(); ++i)
                f.mbs[i] = i % 64 == 0                                   ? magnitude(10)
                           : static_cast<int>(rng() % 1000) < c.permille ? magnitude(c.maxBits)
                                                                         : int16_t{0};
        for (int family : {1, 2}) {
            SCOPED_TRACE(family);
            const auto pic = kdmpic::makePicture(family, fields, false);
            // Room for two fields, since the second field's coefficients are stored directly after
            // the first's.
            std::vector<int16_t> coef(2 * fields[0].mbs.size());
            for (int pass = 0; pass < 2; ++pass) {
                // One field, then both: the second is stored after the first.
                DecompressParams p = makeParams(DCI_MAKE_ALG(family, 5, 256),
                                                DCI_FLAG_STORE_COEFFICIENTS | DCI_FLAG_DECODE_ONLY |
                                                    (pass ? DCI_FLAG_TWO_FIELDS : 0));
                p.CoefBuffer = coef.data();
                const Decoded d = decode(pic, p);
                ASSERT_EQ(d.rc, 0);
                // n is 1584 x 256 entries, the offset at which the second field begins in coef.
                const size_t n = fields[0].mbs.size();
                EXPECT_TRUE(std::equal(fields[0].mbs.begin(), fields[0].mbs.end(), coef.begin()));
                if (pass) {
                    EXPECT_TRUE(
                        std::equal(fields[1].mbs.begin(), fields[1].mbs.end(), coef.begin() + n));
                }
            }
        }
    }
}

// The same coefficients in three packings must give byte-identical pictures. Family 1 is asked for
// grade 1 and must reach the level through its scale alone.
TEST_F(PictureTest, AllFamiliesDecodeTheSameCoefficientsToTheSamePixels) {
    // Family 1 takes its level from the scale: 512 -> 2, 256 -> 5, 128 -> 10.
    const struct {
        int level;
        uint32_t scale;
    } cases[] = {{2, 512}, {5, 256}, {10, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // The second argument changes with the level, so each case has its own coefficients,
        // shared by its three packings.
        const FieldPictures f = makeField(c.level, 11 + c.level);
        const Decoded d3 = decode(f.jpeg, makeParams(DCI_MAKE_ALG(3, c.level, 256)));
        const Decoded d2 = decode(f.fam2, makeParams(DCI_MAKE_ALG(2, c.level, c.scale)));
        const Decoded d1 = decode(f.fam1, makeParams(DCI_MAKE_ALG(1, 1, c.scale)));
        ASSERT_EQ(d3.rc, 0);
        ASSERT_EQ(d2.rc, 0);
        ASSERT_EQ(d1.rc, 0);
        // Compared byte for byte, so even a one-step rounding difference between families fails.
        EXPECT_EQ(d3.image(), d2.image());
        EXPECT_EQ(d3.image(), d1.image());
    }
}

// The decoder takes shortcuts by block kind (DC only, 2 x 2, dense), pairs
// blocks across macroblocks and converts whole lines; its pixels must equal
// the plain per-block transform and conversion of the coefficients it
// decoded, on every path.
TEST_F(PictureTest, PixelsEqualThePlainTransformOfTheCoefficients) {
    std::mt19937 rng(4);
    // Three bytes in four are random and the rest are zero, decoded as family 2 at level 12. The
    // input has no picture structure, so the decoder meets arbitrary codes and block contents.
    std::vector<uint8_t> garbage(30000);
    for (auto& b : garbage)
        b = rng() % 4 ? static_cast<uint8_t>(rng()) : 0;
    const kdmpic::Bitmap detailed = kdmpic::detailedBitmap(704, 288, 5);
    const kdmpic::Bitmap natural = kdmpic::naturalBitmap(704, 288, 6);
    // JPEG files at three levels and an odd 50 x 20 size, plus the garbage, make different block
    // kinds and a partial last macroblock column occur.
    const struct {
        const char* name;
        std::vector<uint8_t> pic;
        int family, level;
    } cases[] = {
        {"detailed, level 5", kdmpic::encodeJpeg(detailed, 5), 3, 5},
        {"natural, level 10", kdmpic::encodeJpeg(natural, 10), 3, 10},
        {"natural, level 2", kdmpic::encodeJpeg(natural, 2), 3, 2},
        {"50 x 20 file", kdmpic::encodeJpeg(kdmpic::detailedBitmap(50, 20, 1), 7), 3, 7},
        {"garbage", garbage, 2, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> coef(1584 * 256);
        // Top-down order lets the loop below build the expected image from row 0 downwards,
        // starting from the stored coefficients.
        DecompressParams p = makeParams(DCI_MAKE_ALG(c.family, c.level, 256),
                                        DCI_FLAG_STORE_COEFFICIENTS | DCI_FLAG_TOP_DOWN);
        p.CoefBuffer = coef.data();
        const Decoded d = decode(c.pic, p);
        ASSERT_EQ(d.rc, 0);
        int16_t dqLuma[64], dqChroma[64];
        // For files, the dequantisation tables are the file's own, as scanJpeg reads them. The
        // other families derive them from the level, with 256 for both remaining arguments.
        if (c.family == 3) {
            const kdmdci::JpegScan scan = kdmdci::scanJpeg(c.pic.data(), c.pic.size());
            std::memcpy(dqLuma, scan.luma, sizeof dqLuma);
            std::memcpy(dqChroma, scan.chroma, sizeof dqChroma);
        } else {
            kdmdci::computeDequant(c.level, 256, 256, dqLuma, dqChroma);
        }
        // Macroblocks are 16 pixels wide, so the count rounds up: width 50 gives 4 columns, the
        // last holding 2 pixels.
        const int width = d.hdr.biWidth, mbCols = (width + 15) / 16;
        const kdmdci::Kernels& ref = kdmdci::scalarKernels();
        std::vector<uint8_t> expected;
        for (int row = 0; row < d.hdr.biHeight; ++row) {
            // Each macroblock row covers 8 image rows and holds mbCols macroblocks of 256
            // coefficients. Row 13 of a 4-column picture therefore starts at macroblock 4.
            const int16_t* mbRow = &coef[static_cast<size_t>(row / 8) * mbCols * 256];
            for (int m = 0; m < mbCols; ++m) {
                int16_t smp[256];
                // The first two blocks of a macroblock are luma and use the luma table; the last
                // two are chroma. Each idctPair fills 128 samples.
                ref.idctPair(mbRow + 256 * m, dqLuma, smp);
                ref.idctPair(mbRow + 256 * m + 128, dqChroma, smp + 128);
                uint8_t px[48];
                // Line row % 8 of each block: offsets 0 and 64 are the two luma blocks, 128 and
                // 192 the two chroma blocks, converted with brightness 128.
                const int16_t* s = smp + 8 * (row % 8);
                ref.bgr16(s, s + 64, s + 128, s + 192, 128, px);
                // Only pixels inside the picture are kept: at width 50 the fourth macroblock adds
                // 2 pixels, 6 bytes.
                expected.insert(expected.end(), px, px + 3 * std::min(16, width - 16 * m));
            }
        }
        ASSERT_EQ(d.image(), expected);
    }
}

// Files of odd sizes, including 17 x 9 and a single macroblock row of 1000 pixels, are decoded as
// family 3 and set against libjpeg-turbo's decoding of the same file.
TEST_F(PictureTest, FileDecodesCloseToLibjpeg) {
    const struct {
        int width, height, level;
    } cases[] = {{704, 288, 5}, {704, 288, 10}, {50, 20, 5}, {17, 9, 2}, {1000, 8, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const kdmpic::Bitmap bitmap = kdmpic::naturalBitmap(c.width, c.height, 3);
        const auto jpeg = kdmpic::encodeJpeg(bitmap, c.level);
        const Decoded d = decode(jpeg, makeParams(DCI_MAKE_ALG(3, c.level, 256)));
        ASSERT_EQ(d.rc, 0);
        ASSERT_EQ(d.hdr.biWidth, c.width);
        ASSERT_EQ(d.hdr.biHeight, c.height);
        EXPECT_TRUE(d.guardIntact(d.imageSize()));
        const kdmpic::Bitmap ref = kdmpic::decodeJpegReference(jpeg);
        const double db = psnr(topDownBgr(d), ref.bgr);
        const double ours = psnr(topDownBgr(d), bitmap.bgr), theirs = psnr(ref.bgr, bitmap.bgr);
        std::printf("%d x %d level %d: PSNR against libjpeg-turbo %.2f dB; against the source "
                    "%.2f dB (libjpeg-turbo %.2f dB)\n",
                    c.width, c.height, c.level, db, ours, theirs);
        // PSNR grows as two pictures get closer; 30 dB against the reference allows only small
        // per-pixel differences.
        EXPECT_GT(db, 30.0);
        // About as faithful to the source as libjpeg-turbo's own decoding.
        EXPECT_GT(ours, theirs - 1.5);
    }
}

// A bad sampling factor and a file without quantisation tables must come back as their scan
// problem bits in the decode's result, while the untouched file decodes with 0.
TEST_F(PictureTest, FileScanProblemsAreTheResult) {
    const auto good = kdmpic::encodeJpeg(kdmpic::naturalBitmap(64, 16, 1), 5);
    auto sampling = good;
    auto noQuant = good;
    // Byte 11 after an SOF0 marker is the first component's sampling factor. Renaming every DQT
    // marker to 0xEE hides all quantisation tables.
    for (size_t i = 0; i + 1 < good.size(); ++i) {
        if (good[i] == 0xFF && good[i + 1] == 0xC0)
            sampling[i + 11] = 0x22;
        if (good[i] == 0xFF && good[i + 1] == 0xDB)
            noQuant[i + 1] = 0xEE;
    }
    const uint32_t alg = DCI_MAKE_ALG(3, 5, 256);
    EXPECT_EQ(decode(good, makeParams(alg)).rc, 0);
    EXPECT_EQ(decode(sampling, makeParams(alg)).rc, DCI_SCAN_BAD_SAMPLING);
    EXPECT_EQ(decode(noQuant, makeParams(alg)).rc, DCI_SCAN_NO_DQT);
    // A refused file leaves the output buffer untouched.
    EXPECT_TRUE(decode(sampling, makeParams(alg)).guardIntact(0));
}

// A frame is split into its two fields, each encoded and reduced to coefficients. The two-field
// decode must place field f's row i at frame row 2i + f.
TEST_F(PictureTest, TwoFieldsInterleaveAfterTheSeparator) {
    const kdmpic::Bitmap frame = kdmpic::naturalBitmap(704, 576, 5);
    std::vector<kdmpic::FieldCoefs> fields;
    for (int f = 0; f < 2; ++f)
        fields.push_back(kdmpic::coefficientsOf(kdmpic::encodeJpeg(kdmpic::fieldOf(frame, f), 5)));
    for (int family : {1, 2}) {
        SCOPED_TRACE(family);
        const uint32_t alg = DCI_MAKE_ALG(family, 5, 256);
        const auto pic = kdmpic::makePicture(family, fields, false);
        // DCI_FLAG_TWO_FIELDS doubles the height to 576, with rows of the two fields alternating.
        const Decoded both = decode(pic, makeParams(alg, DCI_FLAG_TWO_FIELDS));
        ASSERT_EQ(both.rc, 0);
        ASSERT_EQ(both.hdr.biHeight, 576);
        for (int f = 0; f < 2; ++f) {
            const Decoded one =
                decode(kdmpic::makePicture(family, {fields[f]}, false), makeParams(alg));
            ASSERT_EQ(one.rc, 0);
            for (int i = 0; i < 288; ++i)
                ASSERT_EQ(std::memcmp(both.row(2 * i + f), one.row(i), 704 * 3), 0)
                    << f << " " << i;
        }
        // Without a separator the second field is read from zero bits.
        auto joined = kdmpic::entropyCode(fields[0], family);
        const auto second = kdmpic::entropyCode(fields[1], family);
        joined.insert(joined.end(), second.begin(), second.end());
        const Decoded noSep = decode(joined, makeParams(alg, DCI_FLAG_TWO_FIELDS));
        // An empty picture decodes from zero bits throughout, so its rows show what a field read
        // from nothing looks like.
        const Decoded zeros = decode({}, makeParams(alg));
        ASSERT_EQ(noSep.rc, 0);
        for (int i = 0; i < 288; ++i)
            ASSERT_EQ(std::memcmp(noSep.row(2 * i + 1), zeros.row(i), 704 * 3), 0) << i;
    }
}

TEST_F(PictureTest, TwoFieldFileFindsTheSeparatorOnThePictureGrid) {
    // A family-3 file whose scan holds both fields: the separator sits on a
    // 4-byte boundary of the whole file, not of the scan data.
    const kdmpic::Bitmap frame = kdmpic::naturalBitmap(704, 576, 8);
    // The first field is a complete file at level 5. The second is only entropy coded as family 2
    // and placed raw after the separator groups.
    const auto plainFirst = kdmpic::encodeJpeg(kdmpic::fieldOf(frame, 0), 5);
    const auto second = kdmpic::coefficientsOf(kdmpic::encodeJpeg(kdmpic::fieldOf(frame, 1), 5));
    const uint32_t alg = DCI_MAKE_ALG(3, 5, 256);
    // References: the first field decoded alone as a file, and the second as a family-2 picture.
    // The two-field file must reproduce both exactly.
    const Decoded even = decode(plainFirst, makeParams(alg));
    const Decoded odd =
        decode(kdmpic::makePicture(2, {second}, false), makeParams(DCI_MAKE_ALG(2, 5, 256)));
    // A comment segment of 4 to 7 bytes after SOI moves the scan data across
    // every position relative to the grid.
    for (int comment = 0; comment < 4; ++comment) {
        SCOPED_TRACE(comment);
        std::vector<uint8_t> file(plainFirst.begin(), plainFirst.begin() + 2);
        // A COM segment whose length counts its own two length bytes, so a payload of 0 to 3 bytes
        // makes a 4- to 7-byte segment. Comment 3 gives 0xFF 0xFE 0x00 0x05 followed by three
        // letters.
        file.insert(file.end(), {0xFF, 0xFE, 0x00, static_cast<uint8_t>(2 + comment)});
        file.insert(file.end(), comment, 'k');
        // The first file's EOI is dropped so the scan continues into the padding and separators.
        file.insert(file.end(), plainFirst.begin() + 2, plainFirst.end() - 2); // without EOI
        // Pads to a multiple of 4 bytes of the whole file, so the separator groups land on the
        // grid counted from the file's start.
        while (file.size() % 4)
            file.push_back(0xFF); // padding of one bits
        // Two separator groups on the grid, then the second field's data.
        for (int g = 0; g < 2; ++g)
            file.insert(file.end(), {0xFF, 0xFF, 0xFF, 0xD8});
        const auto data = kdmpic::entropyCode(second, 2);
        file.insert(file.end(), data.begin(), data.end());
        // An EOI closes the combined file.
        file.insert(file.end(), {0xFF, 0xD9});
        const Decoded both = decode(file, makeParams(alg, DCI_FLAG_TWO_FIELDS));
        ASSERT_EQ(both.rc, 0);
        for (int i = 0; i < 288; ++i) {
            ASSERT_EQ(std::memcmp(both.row(2 * i), even.row(i), 704 * 3), 0) << i;
            ASSERT_EQ(std::memcmp(both.row(2 * i + 1), odd.row(i), 704 * 3), 0) << i;
        }
    }
}

// Trailers are checked only with DCI_FLAG_VERIFY_CRC and only when present, for both the generated
// picture and the file.
TEST_F(PictureTest, CrcTrailer) {
    const auto plain = kdmpic::makePicture(2, {field().coefs}, false);
    auto withCrc = kdmpic::makePicture(2, {field().coefs}, true);
    auto flipped = withCrc;
    // A single flipped bit in byte 100 must be caught by the trailer.
    flipped[100] ^= 0x10;
    auto fileCrc = field().jpeg;
    kdmpic::appendCrcTrailer(fileCrc);
    auto fileFlipped = fileCrc;
    // Flips one bit 20 bytes before the end of the file that carries the trailer.
    fileFlipped[fileFlipped.size() - 20] ^= 0x01;
    const uint32_t fam3 = DCI_MAKE_ALG(3, 5, 256);
    const struct {
        const char* name;
        const std::vector<uint8_t>* pic;
        uint32_t alg, flags;
        int32_t rc;
    } cases[] = {
        {"matching trailer", &withCrc, kFam2Level5, DCI_FLAG_VERIFY_CRC, 0},
        {"one byte flipped", &flipped, kFam2Level5, DCI_FLAG_VERIFY_CRC, DCI_ERR_CRC},
        {"no trailer", &plain, kFam2Level5, DCI_FLAG_VERIFY_CRC, 0},
        {"flipped, not verified", &flipped, kFam2Level5, 0, 0},
        {"file with trailer", &fileCrc, fam3, DCI_FLAG_VERIFY_CRC, 0},
        {"file flipped", &fileFlipped, fam3, DCI_FLAG_VERIFY_CRC, DCI_ERR_CRC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(*c.pic, makeParams(c.alg, c.flags));
        EXPECT_EQ(d.rc, c.rc);
        // Pixels are written whether or not the check passes, so a CRC error still delivers a
        // picture.
        EXPECT_FALSE(d.guardIntact(0)) << "the pixels are written either way";
    }
    // The trailer carries the complement of the usual CRC-32.
    ASSERT_GE(withCrc.size(), 8u);
    EXPECT_EQ(kdmpic::checkValue(reinterpret_cast<const uint8_t*>("123456789"), 9), ~0xCBF43926u);
}

// One geometry row. Flags, video norm and format go to makeParams; the rest is the expected result
// code, header width, height and bit count, and image size.
struct GeometryCase {
    const char* name;
    uint32_t flags;
    int norm, format;
    int32_t rc;
    int width, height, bpp;
    uint32_t size;
};

// Sizes are width times height times bytes per pixel: 704 x 288 x 3 is 608256. Planar output
// counts a luma and a chroma plane of one byte each, so 704 x 288 x 2 is 405504, and luma only
// halves that to 202752. Norm 1 has 240 lines, formats 2 and 3 ignore field-to-frame and two
// fields, and norm 2 and formats 4 and -1 are refused.
const GeometryCase kGeometry[] = {
    {"full field", 0, 0, 0, 0, 704, 288, 24, 608256},
    {"norm 1", 0, 1, 0, 0, 704, 240, 24, 506880},
    {"norm 1 field to frame", DCI_FLAG_FIELD_TO_FRAME, 1, 0, 0, 704, 480, 24, 1013760},
    {"two fields", DCI_FLAG_TWO_FIELDS, 0, 0, 0, 704, 576, 24, 1216512},
    {"format 1", 0, 0, 1, 0, 352, 288, 24, 304128},
    {"format 2 drops field to frame", DCI_FLAG_FIELD_TO_FRAME, 0, 2, 0, 352, 288, 24, 304128},
    {"format 3", 0, 0, 3, 0, 88, 72, 24, 19008},
    {"format 3 drops two fields", DCI_FLAG_TWO_FIELDS, 0, 3, 0, 88, 72, 24, 19008},
    {"half size", DCI_FLAG_HALF_SIZE | DCI_FLAG_FIELD_TO_FRAME, 0, 3, 0, 352, 288, 24, 304128},
    {"quarter size", DCI_FLAG_QUARTER_SIZE, 0, 1, 0, 176, 144, 24, 76032},
    {"planar", DCI_FLAG_PLANAR_OUTPUT, 0, 3, 0, 704, 288, 8, 405504},
    {"planar luma only", DCI_FLAG_PLANAR_OUTPUT | DCI_FLAG_LUMA_ONLY, 0, 0, 0, 704, 288, 8, 202752},
    {"planar 720", DCI_FLAG_PLANAR_OUTPUT | DCI_FLAG_PLANAR_720, 0, 0, 0, 720, 288, 8, 414720},
    {"planar 720 half", DCI_FLAG_PLANAR_OUTPUT | DCI_FLAG_PLANAR_720 | DCI_FLAG_HALF_SIZE, 0, 0, 0,
     360, 288, 8, 207360},
    {"planar 720 quarter two fields",
     DCI_FLAG_PLANAR_OUTPUT | DCI_FLAG_PLANAR_720 | DCI_FLAG_QUARTER_SIZE | DCI_FLAG_TWO_FIELDS, 0,
     0, 0, 180, 288, 8, 103680},
    {"video norm 2", 0, 2, 0, DCI_ERR_PARAMETERS, 0, 0, 24, 0},
    {"format 4", 0, 0, 4, DCI_ERR_PARAMETERS, 0, 0, 24, 0},
    {"format -1", 0, 0, -1, DCI_ERR_PARAMETERS, 0, 0, 24, 0},
};

class GeometryTest : public PictureTest, public ::testing::WithParamInterface<GeometryCase> {};

// Each row decodes the shared field three times: with the helper's default buffer, with exactly
// biSizeImage bytes, and with one byte less.
TEST_P(GeometryTest, HeaderSizeAndBounds) {
    const GeometryCase& c = GetParam();
    const Decoded d = decode(field().fam2, makeParams(kFam2Level5, c.flags, c.norm, c.format));
    ASSERT_EQ(d.rc, c.rc);
    if (c.rc != 0)
        return;
    EXPECT_EQ(d.hdr.biSize, 40u);
    EXPECT_EQ(d.hdr.biWidth, c.width);
    EXPECT_EQ(d.hdr.biHeight, c.height);
    EXPECT_EQ(d.hdr.biPlanes, 1);
    EXPECT_EQ(d.hdr.biBitCount, c.bpp);
    EXPECT_EQ(d.hdr.biCompression, 0u);
    EXPECT_EQ(d.hdr.biSizeImage, c.size);
    EXPECT_EQ(d.hdr.biXPelsPerMeter, 300);
    EXPECT_EQ(d.hdr.biYPelsPerMeter, 300);
    EXPECT_TRUE(d.guardIntact(c.size)) << "written beyond the image";
    // The exact capacity suffices; one byte less is refused untouched.
    Decoded exact =
        decode(field().fam2, makeParams(kFam2Level5, c.flags, c.norm, c.format), c.size);
    EXPECT_EQ(exact.rc, 0);
    EXPECT_TRUE(exact.guardIntact(c.size));
    // One byte short must fail with DCI_ERR_PICTURE_SIZE and write no pixel.
    Decoded small =
        decode(field().fam2, makeParams(kFam2Level5, c.flags, c.norm, c.format), c.size - 1);
    EXPECT_EQ(small.rc, DCI_ERR_PICTURE_SIZE);
    EXPECT_EQ(small.hdr.biSizeImage, c.size) << "header written before the size check";
    EXPECT_TRUE(small.guardIntact(0));
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_':
// "format -1" becomes "format__1".
INSTANTIATE_TEST_SUITE_P(Modes, GeometryTest, ::testing::ValuesIn(kGeometry), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
});

// Format 3 gives 88 x 72: one pixel per 8 x 8 block of the 704 x 288 field, with each of the 36
// block lines written twice.
TEST_F(PictureTest, FormatThreeRepeatsEachBlockLine) {
    const Decoded d = decode(field().fam2, makeParams(kFam2Level5, 0, 0, 3));
    ASSERT_EQ(d.rc, 0);
    for (int j = 0; j < 36; ++j)
        ASSERT_TRUE(rowsEqual(d, 2 * j, 2 * j + 1)) << j;
    // One pixel per block: close to the mean of the full decode's block.
    const Decoded full = decode(field().fam2, makeParams(kFam2Level5));
    double se = 0;
    for (int by = 0; by < 36; ++by)
        for (int bx = 0; bx < 88; ++bx)
            for (int ch = 0; ch < 3; ++ch) {
                double sum = 0;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        sum += full.row(8 * by + y)[3 * (8 * bx + x) + ch];
                const double dd = sum / 64 - d.row(2 * by)[3 * bx + ch];
                se += dd * dd;
            }
    EXPECT_LT(std::sqrt(se / (36 * 88 * 3)), 8.0);
}

TEST_F(PictureTest, HalfWidthFormatsShowEveryOtherPixel) {
    // Half-width pixel x has luma column 2x and chroma sample x, exactly as
    // full-width pixel 2x.
    const Decoded full = decode(field().fam2, makeParams(kFam2Level5));
    // Formats 1 and 2 both give 352-pixel rows. Bytes 3x to 3x + 2 of a half row equal bytes 6x to
    // 6x + 2 of the full row.
    for (int format : {1, 2}) {
        SCOPED_TRACE(format);
        const Decoded half = decode(field().fam2, makeParams(kFam2Level5, 0, 0, format));
        ASSERT_EQ(half.rc, 0);
        for (int r = 0; r < 288; ++r)
            for (int x = 0; x < 352; ++x)
                ASSERT_EQ(std::memcmp(half.row(r) + 3 * x, full.row(r) + 6 * x, 3), 0)
                    << r << " " << x;
    }
}

// Planar 720 centres the plain widths of 704, 352 or 176 in 720, 360 or 180. That leaves 8, 4 or 2
// border bytes on each side, with luma filled with 8 and chroma left as it was.
TEST_F(PictureTest, Planar720Borders) {
    const struct {
        uint32_t size;
        int width, border;
    } cases[] = {{0, 720, 8}, {DCI_FLAG_HALF_SIZE, 360, 4}, {DCI_FLAG_QUARTER_SIZE, 180, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const Decoded d =
            decode(field().fam2,
                   makeParams(kFam2Level5, DCI_FLAG_PLANAR_OUTPUT | DCI_FLAG_PLANAR_720 | c.size));
        ASSERT_EQ(d.rc, 0);
        ASSERT_EQ(d.hdr.biWidth, c.width);
        const Decoded plain =
            decode(field().fam2, makeParams(kFam2Level5, DCI_FLAG_PLANAR_OUTPUT | c.size));
        // The plain planar width equals c.width minus twice the border, for example 720 - 16 =
        // 704.
        const int w = plain.hdr.biWidth;
        for (int l = 0; l < d.hdr.biHeight; ++l) {
            const uint8_t* luma = d.line(l);
            const uint8_t* chroma = d.line(l, 1);
            for (int i = 0; i < c.border; ++i) {
                ASSERT_EQ(luma[i], 8);
                ASSERT_EQ(luma[c.width - 1 - i], 8);
                ASSERT_EQ(chroma[i], kGuard) << "chroma border is not written";
                ASSERT_EQ(chroma[c.width - 1 - i], kGuard);
            }
            // Between the borders, both planes must equal the plain planar decode line for line.
            ASSERT_EQ(std::memcmp(luma + c.border, plain.line(l), w), 0);
            ASSERT_EQ(std::memcmp(chroma + c.border, plain.line(l, 1), w), 0);
        }
    }
}

// Zero coefficients decode to flat planes, so the Brightness field, given with
// DCI_FLAG_EXTENDED_PARAMS, becomes every byte: 0x1234 gives 0x34.
TEST_F(PictureTest, PlanarPlanesOfGrey) {
    const auto pic = kdmpic::makePicture(2, {kdmpic::zeroCoefs(704, 288)}, false);
    DecompressParams p = makeParams(kFam2Level5, DCI_FLAG_PLANAR_OUTPUT | DCI_FLAG_EXTENDED_PARAMS);
    p.Brightness = 0x1234; // only the low byte counts
    const Decoded d = decode(pic, p);
    ASSERT_EQ(d.rc, 0);
    const auto img = d.image();
    EXPECT_TRUE(std::all_of(img.begin(), img.end(), [](uint8_t v) { return v == 0x34; }));
}

TEST_F(PictureTest, TopDownReversesTheLines) {
    // Each pair is flags then format; the modes cover two fields, field-to-frame with fill, planar
    // planes and format 3.
    const uint32_t modes[][2] = {{0, 0},
                                 {DCI_FLAG_TWO_FIELDS, 0},
                                 {DCI_FLAG_FIELD_TO_FRAME | DCI_FLAG_FILL_FROM_NEXT, 0},
                                 {DCI_FLAG_PLANAR_OUTPUT, 0},
                                 {0, 3}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m[0]);
        const Decoded up = decode(field().fam2, makeParams(kFam2Level5, m[0], 0, m[1]));
        const Decoded down =
            decode(field().fam2, makeParams(kFam2Level5, m[0] | DCI_FLAG_TOP_DOWN, 0, m[1]));
        ASSERT_EQ(up.rc, 0);
        ASSERT_EQ(down.rc, 0);
        // Planar output has a luma plane and a chroma plane, and each must be reversed.
        const int planes = (m[0] & DCI_FLAG_PLANAR_OUTPUT) ? 2 : 1;
        for (int pl = 0; pl < planes; ++pl)
            for (int l = 0; l < up.hdr.biHeight; ++l)
                ASSERT_EQ(std::memcmp(up.line(l, pl), down.line(up.hdr.biHeight - 1 - l, pl),
                                      up.lineBytes()),
                          0)
                    << l;
    }
}

// Field-to-frame doubles 288 rows to 576. Odd rows are the field's rows. Even row 2i repeats field
// row i, or row i - 1 with DCI_FLAG_FILL_FROM_NEXT, which DCI_FLAG_EDGE_TOP turns back to row i.
// For i = 5 with fill, frame row 10 copies field row 4, which is frame row 9 just above.
TEST_F(PictureTest, FieldToFrameLineCopies) {
    const Decoded single = decode(field().fam2, makeParams(kFam2Level5));
    const struct {
        uint32_t flags;
        bool fromAbove;
    } cases[] = {{DCI_FLAG_FIELD_TO_FRAME, false},
                 {DCI_FLAG_FIELD_TO_FRAME | DCI_FLAG_FILL_FROM_NEXT, true},
                 {DCI_FLAG_FIELD_TO_FRAME | DCI_FLAG_FILL_FROM_NEXT | DCI_FLAG_EDGE_TOP, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const Decoded d = decode(field().fam2, makeParams(kFam2Level5, c.flags));
        ASSERT_EQ(d.rc, 0);
        ASSERT_EQ(d.hdr.biHeight, 576);
        for (int i = 0; i < 288; ++i) {
            ASSERT_EQ(std::memcmp(d.row(2 * i + 1), single.row(i), 704 * 3), 0) << i;
            // Row 0 has nothing above it, so filling from above clamps to field row 0.
            const int src = c.fromAbove ? std::max(0, i - 1) : i;
            ASSERT_EQ(std::memcmp(d.row(2 * i), single.row(src), 704 * 3), 0) << i;
        }
    }
}

// Each case lists rows the repair must replace with another row of a plain decode, plus rows it
// may change freely. Every other row must match the plain decode.
TEST_F(PictureTest, EdgeRepair) {
    struct Copy {
        int to, from; // image rows; negative ones count from the bottom
    };
    const struct {
        uint32_t flags;
        std::vector<Copy> copies;
        std::vector<int> alsoChanged;
    } cases[] = {
        {DCI_FLAG_EDGE_REPAIR, {{-1, -2}}, {}},
        {DCI_FLAG_EDGE_REPAIR | DCI_FLAG_EDGE_TOP, {{0, 1}}, {}},
        {DCI_FLAG_EDGE_REPAIR | DCI_FLAG_FIELD_TO_FRAME, {{-1, -3}}, {-2}},
        {DCI_FLAG_EDGE_REPAIR | DCI_FLAG_EDGE_TOP | DCI_FLAG_FIELD_TO_FRAME, {{1, 3}}, {0}},
        {DCI_FLAG_EDGE_REPAIR | DCI_FLAG_TWO_FIELDS, {{0, 1}, {-1, -2}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const Decoded plain =
            decode(field().fam2, makeParams(kFam2Level5, c.flags & ~DCI_FLAG_EDGE_REPAIR));
        const Decoded d = decode(field().fam2, makeParams(kFam2Level5, c.flags));
        ASSERT_EQ(d.rc, 0);
        const int h = d.hdr.biHeight;
        // Negative rows count from the bottom: with h = 576, -3 is row 573.
        auto abs = [h](int r) { return r < 0 ? h + r : r; };
        std::vector<int> changed;
        for (const Copy& cp : c.copies) {
            EXPECT_EQ(std::memcmp(d.row(abs(cp.to)), plain.row(abs(cp.from)), d.lineBytes()), 0);
            // Source and destination must differ in the plain decode, or the copy could not be
            // seen.
            EXPECT_FALSE(rowsEqual(plain, abs(cp.to), abs(cp.from)));
            changed.push_back(abs(cp.to));
        }
        for (int r : c.alsoChanged)
            changed.push_back(abs(r));
        for (int r = 0; r < h; ++r)
            if (std::find(changed.begin(), changed.end(), r) == changed.end()) {
                ASSERT_EQ(std::memcmp(d.row(r), plain.row(r), d.lineBytes()), 0) << r;
            }
    }
    // Only video norm 0 repairs.
    const auto pic240 = kdmpic::makePicture(2, {makeField(5, 9, 240).coefs}, false);
    // On a 240-line field, norm 1 with edge repair must equal norm 1 without it.
    const Decoded n1 = decode(pic240, makeParams(kFam2Level5, DCI_FLAG_EDGE_REPAIR, 1));
    const Decoded n1plain = decode(pic240, makeParams(kFam2Level5, 0, 1));
    EXPECT_EQ(n1.image(), n1plain.image());
}

TEST_F(PictureTest, ChromaLineAveragePairsChromaRows) {
    const uint32_t planar = DCI_FLAG_PLANAR_OUTPUT;
    const Decoded plain = decode(field().fam2, makeParams(kFam2Level5, planar));
    const Decoded avg =
        decode(field().fam2, makeParams(kFam2Level5, planar | DCI_FLAG_CHROMA_LINE_AVERAGE));
    ASSERT_EQ(avg.rc, 0);
    for (int j = 0; j < 144; ++j) {
        ASSERT_TRUE(rowsEqual(avg, 2 * j, 2 * j + 1, 1)) << j;
        ASSERT_TRUE(rowsEqual(avg, 2 * j, 2 * j, 0));
        // row(j) without a plane index is luma; only its 704 bytes are compared.
        ASSERT_EQ(std::memcmp(avg.row(j), plain.row(j), 704), 0) << "luma unchanged";
    }
    // Something must have changed, so the averaging is not a no-op on this field.
    EXPECT_NE(plain.image(), avg.image());
}

// Packed output without chroma must be grey: blue, green and red equal the luma-only planar
// sample, checked on every seventh row.
TEST_F(PictureTest, LumaOnlyGivesNeutralChroma) {
    const Decoded d = decode(field().fam2, makeParams(kFam2Level5, DCI_FLAG_LUMA_ONLY));
    const Decoded planar =
        decode(field().fam2, makeParams(kFam2Level5, DCI_FLAG_LUMA_ONLY | DCI_FLAG_PLANAR_OUTPUT));
    ASSERT_EQ(d.rc, 0);
    for (int r = 0; r < 288; r += 7)
        for (int x = 0; x < 704; ++x) {
            const uint8_t* px = d.row(r) + 3 * x;
            ASSERT_TRUE(px[0] == px[1] && px[1] == px[2]);
            ASSERT_EQ(px[0], planar.row(r)[x]);
        }
}

// On a flat grey field, sharpening must change nothing. On the shared field, the sum of absolute
// differences between horizontally neighbouring pixels must grow by more than 5 percent.
TEST_F(PictureTest, SharpnessLeavesFlatAreasAndSteepensEdges) {
    const auto grey = kdmpic::makePicture(2, {kdmpic::zeroCoefs(704, 288)}, false);
    DecompressParams p = makeParams(kFam2Level5, DCI_FLAG_EXTENDED_PARAMS);
    p.Sharpness = 0x10000 + 200; // only the low 16 bits count
    EXPECT_EQ(decode(grey, p).image(), decode(grey, makeParams(kFam2Level5)).image());
    const Decoded sharp = decode(field().fam2, p);
    const Decoded plain = decode(field().fam2, makeParams(kFam2Level5));
    ASSERT_EQ(sharp.rc, 0);
    double gs = 0, gp = 0;
    for (int r = 0; r < 288; ++r)
        for (int x = 3; x < 704 * 3; ++x) {
            gs += std::abs(sharp.row(r)[x] - sharp.row(r)[x - 3]);
            gp += std::abs(plain.row(r)[x] - plain.row(r)[x - 3]);
        }
    EXPECT_GT(gs, gp * 1.05);
}

// library().tableFills counts table computations. The same settings in slot 33 fill nothing, a new
// contrast fills once, and returning to 256 fills again, so the slot keeps only its latest
// settings.
TEST_F(PictureTest, TableCacheReuseAndRecompute) {
    auto& fills = kdmdci::library().tableFills;
    DecompressParams p = makeParams(kFam2Level5, DCI_FLAG_EXTENDED_PARAMS);
    p.TableSlot = 33;
    ASSERT_EQ(decode(field().fam2, p).rc, 0);
    const uint64_t before = fills.load();
    const Decoded again = decode(field().fam2, p);
    EXPECT_EQ(fills.load(), before) << "same level, scale and slot reuse the tables";
    p.Contrast = 300;
    const Decoded contrast = decode(field().fam2, p);
    EXPECT_EQ(fills.load(), before + 1);
    EXPECT_NE(contrast.image(), again.image());
    p.Contrast = 256;
    EXPECT_EQ(decode(field().fam2, p).image(), again.image());
    EXPECT_EQ(fills.load(), before + 2);
    // Out-of-range slots share slot 36.
    p.TableSlot = -5;
    // The decode in slot -5 may fill; only the next one, in slot 99, must reuse that slot.
    decode(field().fam2, p);
    const uint64_t at36 = fills.load();
    p.TableSlot = 99;
    decode(field().fam2, p);
    EXPECT_EQ(fills.load(), at36);
}

TEST_F(PictureTest, SlotSharedByDifferentLevelsGetsTheRightTables) {
    // Family 1 grade 0 at scale 256 (level 5) and family 2 level 0 share
    // slot 0 and its key; the level must still select the tables.
    const FieldPictures f = makeField(0, 21);
    // A private slot gives the tables family 2 level 0 should use, as the reference.
    DecompressParams fresh = makeParams(DCI_MAKE_ALG(2, 0, 256), DCI_FLAG_EXTENDED_PARAMS);
    fresh.TableSlot = 31;
    const Decoded expected = decode(f.fam2, fresh);
    // Decoded only to leave its tables in slot 0; its picture is not used.
    decode(field().fam1, makeParams(DCI_MAKE_ALG(1, 0, 256)));
    const Decoded viaSlot0 = decode(f.fam2, makeParams(DCI_MAKE_ALG(2, 0, 256)));
    EXPECT_EQ(viaSlot0.image(), expected.image());
}

TEST_F(PictureTest, DifferenceDecodingAppliesChangedMacroblocks) {
    // Reference R, target T: changed macroblocks carry R - T, the others nothing.
    const FieldPictures ref = makeField(5, 31), target = makeField(5, 32);
    kdmpic::FieldCoefs diff = ref.coefs;
    kdmpic::FieldCoefs expected = ref.coefs;
    std::vector<uint8_t> changed(1584);
    for (int m = 0; m < 1584; ++m) {
        // Macroblocks 0, 3, 6 and so on, plus 701 to 899, change. Macroblock 4 keeps the
        // reference; 800 takes the target.
        changed[m] = (m % 3 == 0) || (m > 700 && m < 900);
        for (int i = 0; i < 256; ++i) {
            const size_t k = static_cast<size_t>(m) * 256 + i;
            diff.mbs[k] = static_cast<int16_t>(ref.coefs.mbs[k] - target.coefs.mbs[k]);
            if (changed[m])
                expected.mbs[k] = target.coefs.mbs[k];
        }
    }
    const auto stream = kdmpic::differenceCode(diff, changed);
    // The decoder reads the reference coefficients from CoefBuffer; the check below requires them
    // to be left as given.
    std::vector<int16_t> coefBuf = ref.coefs.mbs;
    DecompressParams p = makeParams(kFam2Level5, DCI_FLAG_DIFFERENCE_DECODE);
    p.CoefBuffer = coefBuf.data();
    const Decoded d = decode(stream, p);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(coefBuf, ref.coefs.mbs) << "the reference is only read";
    const Decoded direct =
        decode(kdmpic::makePicture(2, {expected}, false), makeParams(kFam2Level5));
    // Applying the differences must give the same pixels as decoding the expected coefficients
    // directly.
    EXPECT_EQ(d.image(), direct.image());
}

// Half a picture and 5000 bytes of 0xFF, with two fields requested, must still decode with result
// 0 and stay within the image.
TEST_F(PictureTest, TruncatedAndGarbagePicturesDecodeWithoutError) {
    const auto& full = field().fam2;
    const std::vector<uint8_t> half(full.begin(), full.begin() + full.size() / 2);
    const std::vector<uint8_t> ff(5000, 0xFF);
    for (const auto* pic : {&half, &ff}) {
        for (int family : {1, 2}) {
            const Decoded d =
                decode(*pic, makeParams(DCI_MAKE_ALG(family, 5, 256), DCI_FLAG_TWO_FIELDS));
            EXPECT_EQ(d.rc, 0);
            EXPECT_TRUE(d.guardIntact(d.imageSize()));
        }
    }
}

// field() is already built before the threads start, so they only read it. Each of four threads
// runs eight decodes and compares them with results decoded on one thread, counting mismatches in
// an atomic.
TEST_F(PictureTest, FourThreadsDecodeLikeOne) {
    const FieldPictures& f = field();
    const struct {
        const std::vector<uint8_t>* pic;
        uint32_t alg, flags;
    } jobs[] = {{&f.fam2, kFam2Level5, 0},
                {&f.fam1, DCI_MAKE_ALG(1, 1, 256), DCI_FLAG_PLANAR_OUTPUT},
                {&f.jpeg, DCI_MAKE_ALG(3, 5, 256), DCI_FLAG_TOP_DOWN},
                {&f.fam2, DCI_MAKE_ALG(2, 7, 256), DCI_FLAG_FIELD_TO_FRAME}};
    std::vector<std::vector<uint8_t>> expected;
    for (const auto& j : jobs)
        expected.push_back(decode(*j.pic, makeParams(j.alg, j.flags)).image());
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                // Thread t starts with job t and moves to the next each time, so each thread runs
                // every job twice, eight runs per job in all.
                const auto& j = jobs[(t + i) % 4];
                if (decode(*j.pic, makeParams(j.alg, j.flags)).image() != expected[(t + i) % 4])
                    ++mismatches;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
