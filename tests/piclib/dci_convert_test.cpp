// Standard JPEG conversion: the exact bytes of the headers and the repacked
// scan, the capacity answer, and libjpeg-turbo as the peer that must read
// every converted picture to the pixels KdmDCI decodes.
#include "dci_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>
#include <numeric>
#include <stdexcept>
#include <string>

using namespace dcitest;

namespace {

// Standard tables in zigzag order (luminance, chrominance).
const uint8_t kStdLumaZigzag[64] = {16,  11, 12, 14,  12,  10,  16,  14,  13, 14,  18,  17,  16,
                                    19,  24, 40, 26,  24,  22,  22,  24,  49, 35,  37,  29,  40,
                                    58,  51, 61, 60,  57,  51,  56,  55,  64, 72,  92,  78,  64,
                                    68,  87, 69, 55,  56,  80,  109, 81,  87, 95,  98,  103, 104,
                                    103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
const uint8_t kStdChromaZigzag[64] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

constexpr size_t kHeadBytes = 2 + 17 + 134 + 420 + 19 + 14; // SOI to SOS

struct Converted {
    int32_t rc = 0;
    std::vector<uint8_t> out; // capacity plus guard bytes

    std::vector<uint8_t> file() const {
        return rc > 0 ? std::vector<uint8_t>(out.begin(), out.begin() + rc)
                      : std::vector<uint8_t>();
    }
};

Converted convert(const std::vector<uint8_t>& pic, const DecompressParams& p,
                  const std::vector<uint8_t>& app = {}, int64_t capacity = -1) {
    Converted c;
    if (capacity < 0)
        capacity = static_cast<int64_t>(2 * pic.size() + app.size() + (1 << 20));
    c.out.assign(static_cast<size_t>(capacity) + 64, kGuard);
    c.rc = DCI_ConvertToStdJPEG(pic.data(), static_cast<int32_t>(pic.size()), c.out.data(),
                                static_cast<int32_t>(capacity), app.empty() ? nullptr : app.data(),
                                static_cast<int32_t>(app.size()), &p);
    return c;
}

bool untouched(const Converted& c) {
    return std::all_of(c.out.begin(), c.out.end(), [](uint8_t b) { return b == kGuard; });
}

// Offset of the first marker `m` in a file, or npos.
size_t findMarker(const std::vector<uint8_t>& f, uint8_t m) {
    for (size_t i = 0; i + 1 < f.size(); ++i)
        if (f[i] == 0xFF && f[i + 1] == m)
            return i;
    return std::string::npos;
}

std::vector<uint8_t> scanOf(const std::vector<uint8_t>& file, size_t appBytes = 0) {
    const size_t start = kHeadBytes + (appBytes ? appBytes + 4 : 0);
    return {file.begin() + static_cast<std::ptrdiff_t>(start), file.end() - 2};
}

struct PeerResult {
    kdmpic::Bitmap bitmap;
    int warnings = 0;
};

// libjpeg-turbo reads the whole file, end marker included; an error throws.
PeerResult peerDecode(const std::vector<uint8_t>& file) {
    struct Err {
        jpeg_error_mgr mgr;
        int warnings = 0;
    } err;
    jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = [](j_common_ptr c) {
        char msg[JMSG_LENGTH_MAX];
        (*c->err->format_message)(c, msg);
        throw std::runtime_error(msg);
    };
    err.mgr.emit_message = [](j_common_ptr c, int level) {
        if (level < 0)
            ++reinterpret_cast<Err*>(c->err)->warnings;
    };
    jpeg_create_decompress(&cinfo);
    PeerResult r;
    try {
        jpeg_mem_src(&cinfo, file.data(), file.size());
        jpeg_read_header(&cinfo, TRUE);
        cinfo.out_color_space = JCS_EXT_BGR;
        cinfo.dct_method = JDCT_ISLOW;
        cinfo.do_fancy_upsampling = FALSE;
        jpeg_start_decompress(&cinfo);
        r.bitmap.width = cinfo.output_width;
        r.bitmap.height = cinfo.output_height;
        r.bitmap.bgr.resize(static_cast<size_t>(r.bitmap.width) * r.bitmap.height * 3);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row =
                &r.bitmap.bgr[static_cast<size_t>(cinfo.output_scanline) * r.bitmap.width * 3];
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
    } catch (...) {
        jpeg_destroy_decompress(&cinfo);
        throw;
    }
    jpeg_destroy_decompress(&cinfo);
    r.warnings = err.warnings;
    return r;
}

class ConvertTest : public ::testing::Test {
protected:
    void SetUp() override { DCI_Init(); }
    void TearDown() override { DCI_Done(); }
};

// --- A real peer reads every kind of converted picture ---------------------

struct PeerCase {
    const char* name;
    int family, fields;
    uint32_t sizeFlags;
    int norm, level;
    uint32_t scale;
    bool app, crc;
    double minPsnr;
};

const std::vector<uint8_t> kJfif = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};

const PeerCase kPeerCases[] = {
    {"fam2_one_field", 2, 1, 0, 0, 5, 256, false, false, 38},
    {"fam2_two_fields", 2, 2, 0, 0, 5, 256, false, false, 38},
    {"fam2_two_fields_crc_app", 2, 2, 0, 0, 5, 256, true, true, 38},
    {"fam2_half", 2, 1, DCI_FLAG_HALF_SIZE, 0, 5, 256, true, false, 38},
    {"fam2_quarter", 2, 1, DCI_FLAG_QUARTER_SIZE, 0, 5, 256, false, false, 38},
    {"fam2_norm1_two_fields", 2, 2, 0, 1, 5, 256, false, false, 38},
    {"fam2_level2_scale512", 2, 1, 0, 0, 2, 512, false, true, 38},
    {"fam1_one_field", 1, 1, 0, 0, 5, 256, false, false, 38},
    {"fam1_two_fields_app", 1, 2, 0, 0, 5, 256, true, false, 38},
    {"fam1_half_two_fields_crc", 1, 2, DCI_FLAG_HALF_SIZE, 0, 5, 256, false, true, 38},
    {"fam1_quarter_norm1", 1, 1, DCI_FLAG_QUARTER_SIZE, 1, 5, 256, true, false, 38},
    // Scale 128 writes the standard table halved and truncated, while the
    // decoder's level 10 rounds: the tables differ by one in places.
    {"fam1_scale128", 1, 1, 0, 0, 10, 128, false, false, 30},
};

class PeerTest : public ConvertTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(PeerTest, LibjpegReadsThePixelsOfTheFirstField) {
    const PeerCase& c = GetParam();
    int width = 704, height = c.norm == 0 ? 288 : 240;
    if (c.sizeFlags & DCI_FLAG_HALF_SIZE)
        width /= 2;
    if (c.sizeFlags & DCI_FLAG_QUARTER_SIZE) {
        width /= 4;
        height /= 2;
    }
    const kdmpic::Bitmap frame = kdmpic::naturalBitmap(width, 2 * height, 17);
    std::vector<kdmpic::FieldCoefs> fields;
    for (int f = 0; f < c.fields; ++f)
        fields.push_back(
            kdmpic::coefficientsOf(kdmpic::encodeJpeg(kdmpic::fieldOf(frame, f), c.level)));
    const auto pic = kdmpic::makePicture(c.family, fields, c.crc);
    const uint32_t alg = DCI_MAKE_ALG(c.family, c.family == 1 ? 1 : c.level, c.scale);
    const DecompressParams p = makeParams(alg, c.sizeFlags, c.norm);

    const Converted conv = convert(pic, p, c.app ? kJfif : std::vector<uint8_t>{});
    ASSERT_GT(conv.rc, 0);
    const auto file = conv.file();
    EXPECT_TRUE(std::all_of(conv.out.begin() + conv.rc, conv.out.end(),
                            [](uint8_t b) { return b == kGuard; }));
    PeerResult peer;
    ASSERT_NO_THROW(peer = peerDecode(file));
    ASSERT_EQ(peer.bitmap.width, width);
    ASSERT_EQ(peer.bitmap.height, height);
    EXPECT_EQ(peer.warnings, 0);

    const Decoded ours = decode(pic, p);
    ASSERT_EQ(ours.rc, 0);
    const double db = psnr(topDownBgr(ours), peer.bitmap.bgr);
    std::printf("%s: %d x %d, PSNR of libjpeg-turbo's reading against DCI_DecompressImage "
                "%.2f dB\n",
                c.name, width, height, db);
    EXPECT_GT(db, c.minPsnr);
}

INSTANTIATE_TEST_SUITE_P(Pictures, PeerTest, ::testing::ValuesIn(kPeerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every level, one and two fields, both families, with identifiers whose
// scale is the level's factor and with ones whose scale disagrees with the
// level (the generators wrote 256 at every level): libjpeg-turbo reads each
// converted file without a warning, its pixels above 27 dB PSNR against
// DCI_DecompressImage.
// The tables differ only where the decoder rounds (S x F + 128) >> 8 and the
// file carries (S x F) >> 8, which costs most at the fine levels: 28.3 dB
// at level 12, 32.7 dB at level 10, 39 dB at level 5 for this bitmap.
TEST_F(ConvertTest, EveryLevelReadsCleanAndAsDecoded) {
    const uint32_t kFactor[13] = {1024, 640, 512, 409, 307, 256, 230, 204, 179, 153, 128, 107, 89};
    const kdmpic::Bitmap frame = kdmpic::naturalBitmap(704, 576, 29);
    double worst = 100;
    for (int level = 0; level < 13; ++level) {
        std::vector<kdmpic::FieldCoefs> fields;
        for (int f = 0; f < 2; ++f)
            fields.push_back(
                kdmpic::coefficientsOf(kdmpic::encodeJpeg(kdmpic::fieldOf(frame, f), level)));
        for (int family = 1; family <= 2; ++family) {
            // Family 1 takes its level from scales 128, 256 and 512; 300 is none of them.
            const uint32_t scales[2] = {kFactor[level], family == 1 ? 300u : 256u};
            for (size_t count = 1; count <= 2; ++count) {
                const auto pic = kdmpic::makePicture(
                    family, std::vector<kdmpic::FieldCoefs>(fields.begin(), fields.begin() + count),
                    false);
                for (uint32_t scale : scales) {
                    if (family == 1 && scale == 256 && level != 5)
                        continue; // scale 256 is level 5 for family 1
                    SCOPED_TRACE("level " + std::to_string(level) + " family " +
                                 std::to_string(family) + " fields " + std::to_string(count) +
                                 " scale " + std::to_string(scale));
                    const DecompressParams p = makeParams(DCI_MAKE_ALG(family, level, scale));
                    const Converted conv = convert(pic, p);
                    ASSERT_GT(conv.rc, 0);
                    PeerResult peer;
                    ASSERT_NO_THROW(peer = peerDecode(conv.file()));
                    EXPECT_EQ(peer.warnings, 0);
                    const Decoded ours = decode(pic, p);
                    ASSERT_EQ(ours.rc, 0);
                    const double db = psnr(topDownBgr(ours), peer.bitmap.bgr);
                    EXPECT_GT(db, 27.0);
                    worst = std::min(worst, db);
                }
            }
        }
    }
    std::printf("lowest PSNR of libjpeg-turbo's reading against DCI_DecompressImage: %.2f dB\n",
                worst);
}

// --- Exact bytes -------------------------------------------------------------

std::vector<uint8_t> patternBytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>((i * 7 + 3) % 251); // never 0xFF
    return v;
}

TEST_F(ConvertTest, ThousandByteFamily2PictureGivesTheWholeFile) {
    const auto pic = patternBytes(1000);
    const Converted c = convert(pic, makeParams(DCI_MAKE_ALG(2, 5, 256)));
    ASSERT_EQ(c.rc, 1608);
    const auto f = c.file();
    std::vector<uint8_t> head = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0F};
    for (char ch : std::string("KALDOMERIS II"))
        head.push_back(static_cast<uint8_t>(ch));
    head.insert(head.end(), {0xFF, 0xDB, 0x00, 0x84, 0x00});
    head.insert(head.end(), kStdLumaZigzag, kStdLumaZigzag + 64);
    head.push_back(0x01);
    head.insert(head.end(), kStdChromaZigzag, kStdChromaZigzag + 64);
    head.insert(head.end(), {0xFF, 0xC4, 0x01, 0xA2});
    ASSERT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + head.size()), head);
    // The four tables: class and index, 16 counts, their symbols.
    size_t at = head.size();
    for (uint8_t id : {0x00, 0x01, 0x10, 0x11}) {
        ASSERT_EQ(f[at], id);
        const int symbols = std::accumulate(f.begin() + at + 1, f.begin() + at + 17, 0);
        EXPECT_EQ(symbols, id & 0x10 ? 162 : 12);
        at += 17 + symbols;
    }
    const std::vector<uint8_t> frameAndScan = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0x20, 0x02, 0xC0,
                                               0x03, 0x00, 0x21, 0x00, 0x01, 0x11, 0x01, 0x02, 0x11,
                                               0x01, 0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x01,
                                               0x11, 0x02, 0x11, 0x00, 0x3F, 0x00};
    ASSERT_EQ(at, kHeadBytes - frameAndScan.size());
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + at, f.begin() + kHeadBytes), frameAndScan);
    EXPECT_EQ(scanOf(f), pic);
    EXPECT_EQ(f[1606], 0xFF);
    EXPECT_EQ(f[1607], 0xD9);
}

// Family 1 codes Cr before Cb, which a JPEG scan cannot say: its blocks are
// coded again in JPEG order, so both families of the same coefficients give
// the same scan: the family-2 stream.
TEST_F(ConvertTest, Family1ScanIsTheFamily2StreamOfTheSameBlocks) {
    // First word FF 12 (little-endian 0x12FF): Y0 with DC difference 0, then
    // AC -3, 15 and a run of one before a 1 give the bits 0001 0010 1111 1111.
    kdmpic::FieldCoefs ff12 = kdmpic::zeroCoefs(704, 288);
    ff12.mbs[1] = -3; // zigzag 1
    ff12.mbs[8] = 15; // zigzag 2
    ff12.mbs[9] = 1;  // zigzag 4
    const FieldPictures natural = makeField(5, 23);
    kdmpic::FieldCoefs colours = natural.coefs;
    for (size_t m = 0; m < colours.mbs.size(); m += 256)
        colours.mbs[m + 192] = static_cast<int16_t>(colours.mbs[m + 192] + 40); // Cr only
    const kdmpic::FieldCoefs half =
        kdmpic::coefficientsOf(kdmpic::encodeJpeg(kdmpic::naturalBitmap(352, 288, 4), 5));
    const struct {
        const char* name;
        const kdmpic::FieldCoefs* coefs;
        uint32_t flags;
    } cases[] = {{"FF 12", &ff12, 0},
                 {"natural", &natural.coefs, 0},
                 {"shifted Cr", &colours, 0},
                 {"half size", &half, DCI_FLAG_HALF_SIZE},
                 {"zero quarter", nullptr, DCI_FLAG_QUARTER_SIZE}};
    const kdmpic::FieldCoefs quarter = kdmpic::zeroCoefs(176, 144);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kdmpic::FieldCoefs& coefs = c.coefs ? *c.coefs : quarter;
        const auto fam1 = kdmpic::makePicture(1, {coefs}, false);
        const auto fam2 = kdmpic::makePicture(2, {coefs}, false);
        const Converted conv = convert(fam1, makeParams(DCI_MAKE_ALG(1, 1, 256), c.flags));
        ASSERT_GT(conv.rc, 0);
        EXPECT_EQ(scanOf(conv.file()), fam2);
        EXPECT_EQ(conv.file(), convert(fam2, makeParams(DCI_MAKE_ALG(2, 5, 256), c.flags)).file());
    }
    const auto fam1 = kdmpic::makePicture(1, {ff12}, false);
    ASSERT_EQ(fam1[0], 0xFF);
    ASSERT_EQ(fam1[1], 0x12);
    const auto scan = scanOf(convert(fam1, makeParams(DCI_MAKE_ALG(1, 1, 256))).file());
    EXPECT_EQ(std::vector<uint8_t>(scan.begin(), scan.begin() + 3),
              (std::vector<uint8_t>{0x12, 0xFF, 0x00}));
}

std::string repeat(const std::string& s, int n) {
    std::string r;
    while (n-- > 0)
        r += s;
    return r;
}

// A family-1 field of empty blocks, with the bits `block` (a string of 0 and
// 1) for the block at `index` of stored order (Y0 Y1 Cr Cb per macroblock).
// The last word is filled with zero bits, which read as empty blocks.
std::vector<uint8_t> family1Field(size_t index, const std::string& block) {
    const char* empty[4] = {"001010", "001010", "0000", "0000"};
    std::string bits;
    for (size_t i = 0; i < 1584 * 4; ++i)
        bits += i == index ? block : empty[i % 4];
    bits.resize((bits.size() + 15) / 16 * 16, '0');
    std::vector<uint8_t> words;
    for (size_t i = 0; i < bits.size(); i += 16) {
        const unsigned w = static_cast<unsigned>(std::stoul(bits.substr(i, 16), nullptr, 2));
        words.push_back(static_cast<uint8_t>(w));
        words.push_back(static_cast<uint8_t>(w >> 8));
    }
    return words;
}

TEST_F(ConvertTest, Family1RecodingReadsLikeTheDecoder) {
    // Whatever the bytes, the scan holds the blocks DCI_DecompressImage reads
    // from them: truncated data, words without a code, an odd last byte, and
    // pictures with one bit flipped, whose blocks are moved up to the flip
    // and may have to be coded again after it.
    const FieldPictures& f = []() -> const FieldPictures& {
        static const FieldPictures p = makeField(5, 29);
        return p;
    }();
    std::vector<std::pair<std::string, std::vector<uint8_t>>> pictures;
    pictures.emplace_back("truncated", std::vector<uint8_t>(f.fam1.begin(), f.fam1.begin() + 3001));
    pictures.emplace_back("ones", std::vector<uint8_t>(500, 0xFF));
    std::vector<uint8_t> noise(20000);
    uint32_t x = 99;
    for (auto& b : noise)
        b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 23);
    pictures.emplace_back("noise", noise);
    for (int i = 0; i < 12; ++i) {
        std::vector<uint8_t> flipped = f.fam1;
        const size_t bit = (x = x * 1103515245u + 12345u) % (flipped.size() * 8);
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        pictures.emplace_back("bit " + std::to_string(bit) + " flipped", std::move(flipped));
    }
    // Blocks the coder writes back differently, and blocks it keeps, after
    // some macroblocks and in either chroma position. Luma: DC 00, EOB 1010,
    // ZRL 11111111001, run 0 size 1 00x, run 15 size 1 1111111111110101x,
    // run 0 size 9 1111111110000010x (no DC code starts with nine ones).
    // Chroma: DC 00, DC size 2 10xx, EOB 00, ZRL 1111111010, run 12 size 7
    // 1111111111100000x (no DC code starts with eleven ones).
    const std::string zrl = "11111111001", eob = "1010", full = "00" + repeat("001", 63);
    enum { Y0, Y1, Cr, Cb };
    const struct {
        size_t mb;
        int block;
        std::string bits;
    } crafted[] = {
        {5, Y0, "00" + zrl + eob},                            // zero run then end of block
        {5, Y1, "00" + repeat(zrl, 4)},                       // zero runs to the last position
        {6, Y0, "00" + repeat(zrl, 3) + "11111111111101011"}, // a coefficient past it
        {6, Y1,
         "1111111110000010"
         "100000000" +
             eob}, // no DC code
        {6, Cr,
         "1111111111100000"
         "1000000"
         "00"},                             // no chroma DC code
        {1583, Cb, "00" + repeat("1", 16)}, // no AC code
        {7, Cb,
         "00"
         "1111111010"
         "00"},                                                // chroma zero run, end of block
        {8, Y1, "00" + zrl + "001" + eob},                     // a zero run a coefficient ends
        {9, Y0, full},                                         // 63 coefficients, no end of block
        {10, Y1, "00" + repeat(zrl, 3) + "11111111111101010"}, // the last position exactly
        // Bits after the last position that read as an end of block belong
        // to the next block: here Cr, DC size 2.
        {1583, Y1,
         full + "1010"
                "00"},
    };
    for (const auto& c : crafted)
        pictures.emplace_back(std::to_string(c.mb) + "/" + std::to_string(c.block) + ": " + c.bits,
                              family1Field(4 * c.mb + c.block, c.bits));
    for (const auto& [name, picture] : pictures) {
        SCOPED_TRACE(name);
        std::vector<int16_t> coef(1584 * 256);
        DecompressParams p =
            makeParams(DCI_MAKE_ALG(1, 1, 256), DCI_FLAG_STORE_COEFFICIENTS | DCI_FLAG_DECODE_ONLY);
        p.CoefBuffer = coef.data();
        ASSERT_EQ(decode(picture, p).rc, 0);
        kdmpic::FieldCoefs read = kdmpic::zeroCoefs(704, 288);
        read.mbs = coef;
        const Converted conv = convert(picture, makeParams(DCI_MAKE_ALG(1, 1, 256)));
        ASSERT_GT(conv.rc, 0);
        EXPECT_EQ(scanOf(conv.file()), kdmpic::entropyCode(read, 2));
    }
}

TEST_F(ConvertTest, ScanStopsBeforeSeparatorAndTrailer) {
    const auto first = patternBytes(37);
    auto twoFields = first;
    twoFields.insert(twoFields.end(), {0, 0, 0}); // padding to the 4-byte grid
    for (int g = 0; g < 2; ++g)
        twoFields.insert(twoFields.end(), {0xFF, 0xFF, 0xFF, 0xD8});
    twoFields.insert(twoFields.end(), first.begin(), first.end());
    auto withCrc = first;
    kdmpic::appendCrcTrailer(withCrc);
    // Off the grid the group is data (and not valid stuffing, but copied).
    auto offGrid = patternBytes(10);
    offGrid.insert(offGrid.begin() + 5, {0xFF, 0xFF, 0xFF, 0xD8});
    const struct {
        const char* name;
        const std::vector<uint8_t>* pic;
        std::vector<uint8_t> scan;
    } cases[] = {
        {"two fields", &twoFields, {twoFields.begin(), twoFields.begin() + 40}},
        {"crc trailer", &withCrc, first},
        {"group off the grid", &offGrid, offGrid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Converted conv = convert(*c.pic, makeParams(DCI_MAKE_ALG(2, 5, 256)));
        ASSERT_GT(conv.rc, 0);
        EXPECT_EQ(scanOf(conv.file()), c.scan);
    }
}

// The tables are min(255, (S x scale) >> 8) with the scale of the level the
// decoder uses: the identifier's own scale where it is that level's factor.
// A scale that disagrees with its level would show another picture than the
// decoded one, so the level's factor replaces it.
TEST_F(ConvertTest, QuantisationTablesAreThoseOfThePicturesLevel) {
    const uint32_t kFactor[13] = {1024, 640, 512, 409, 307, 256, 230, 204, 179, 153, 128, 107, 89};
    struct Case {
        std::string name;
        uint32_t alg;
        uint32_t scale; // the scale the tables are made with
    };
    std::vector<Case> cases;
    for (int level = 0; level < 13; ++level)
        cases.push_back({"family 2 level " + std::to_string(level),
                         DCI_MAKE_ALG(2, level, kFactor[level]), kFactor[level]});
    const Case others[] = {
        {"family 2 level 3 scale 256", DCI_MAKE_ALG(2, 3, 256), 409},
        {"family 2 level 3 scale 0", DCI_MAKE_ALG(2, 3, 0), 409},
        {"family 2 level 3 scale 0xFFFF", DCI_MAKE_ALG(2, 3, 0xFFFF), 409},
        {"family 2 level 14 (no table: 12)", DCI_MAKE_ALG(2, 14, 256), 89},
        {"family 1 scale 512", DCI_MAKE_ALG(1, 1, 512), 512},
        {"family 1 scale 128", DCI_MAKE_ALG(1, 1, 128), 128},
        {"family 1 scale 300 level 7", DCI_MAKE_ALG(1, 7, 300), 204},
        {"family 1 scale 1024 level 0", DCI_MAKE_ALG(1, 0, 1024), 1024},
    };
    cases.insert(cases.end(), std::begin(others), std::end(others));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Converted conv = convert(patternBytes(64), makeParams(c.alg));
        ASSERT_GT(conv.rc, 0);
        const auto f = conv.file();
        const size_t dqt = findMarker(f, 0xDB);
        ASSERT_EQ(dqt, 19u);
        ASSERT_EQ(f[dqt + 4], 0x00);
        ASSERT_EQ(f[dqt + 69], 0x01);
        auto want = [&](uint8_t s) {
            return static_cast<uint8_t>(std::clamp<uint32_t>(s * c.scale >> 8, 1, 255));
        };
        for (int k = 0; k < 64; ++k) {
            EXPECT_EQ(f[dqt + 5 + k], want(kStdLumaZigzag[k])) << k;
            EXPECT_EQ(f[dqt + 70 + k], want(kStdChromaZigzag[k])) << k;
        }
    }
    // Level 0's scale: luma starts 64, 44, 48, 56 and chroma reaches 255.
    const auto f = convert(patternBytes(8), makeParams(DCI_MAKE_ALG(1, 0, 1024))).file();
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 24, f.begin() + 28),
              (std::vector<uint8_t>{64, 44, 48, 56}));
    EXPECT_EQ(f[19 + 70 + 63], 255);
}

TEST_F(ConvertTest, FrameSizeFollowsNormAndSizeFlags) {
    const struct {
        uint32_t flags;
        int norm, width, height;
    } cases[] = {
        {0, 0, 704, 288},
        {0, 1, 704, 240},
        {DCI_FLAG_HALF_SIZE, 0, 352, 288},
        {DCI_FLAG_QUARTER_SIZE, 0, 176, 144},
        {DCI_FLAG_QUARTER_SIZE, 1, 176, 120},
        {DCI_FLAG_HALF_SIZE | DCI_FLAG_QUARTER_SIZE, 0, 88, 144},
        {DCI_FLAG_TWO_FIELDS | DCI_FLAG_FIELD_TO_FRAME, 0, 704, 288},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const auto f =
            convert(patternBytes(16), makeParams(DCI_MAKE_ALG(2, 5, 256), c.flags, c.norm)).file();
        const size_t sof = findMarker(f, 0xC0);
        ASSERT_NE(sof, std::string::npos);
        EXPECT_EQ((f[sof + 5] << 8) | f[sof + 6], c.height);
        EXPECT_EQ((f[sof + 7] << 8) | f[sof + 8], c.width);
    }
}

TEST_F(ConvertTest, ApplicationBytesBecomeAnApp0AfterTheComment) {
    const std::vector<uint8_t> app = {'K', 0xFF, 0x00, 'z'};
    const auto pic = patternBytes(20);
    const Converted c = convert(pic, makeParams(DCI_MAKE_ALG(2, 5, 256)), app);
    ASSERT_EQ(c.rc, static_cast<int32_t>(kHeadBytes + 8 + 20 + 2));
    const auto f = c.file();
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 19, f.begin() + 27),
              (std::vector<uint8_t>{0xFF, 0xE0, 0x00, 0x06, 'K', 0xFF, 0x00, 'z'}));
    EXPECT_EQ(f[27], 0xFF);
    EXPECT_EQ(f[28], 0xDB);
    EXPECT_EQ(scanOf(f, app.size()), pic);
    // A zero length or a null address: no segment.
    DecompressParams p = makeParams(DCI_MAKE_ALG(2, 5, 256));
    std::vector<uint8_t> out(4096);
    EXPECT_EQ(DCI_ConvertToStdJPEG(pic.data(), 20, out.data(), 4096, app.data(), 0, &p),
              static_cast<int32_t>(kHeadBytes + 22));
    EXPECT_EQ(DCI_ConvertToStdJPEG(pic.data(), 20, out.data(), 4096, nullptr, 50, &p),
              static_cast<int32_t>(kHeadBytes + 22));
    // The longest segment the length field can describe.
    const std::vector<uint8_t> longest(65533, 'a');
    const Converted big = convert(pic, p, longest);
    ASSERT_GT(big.rc, 0);
    EXPECT_EQ(big.file()[21], 0xFF);
    EXPECT_EQ(big.file()[22], 0xFF);
}

// --- Capacity and refusals ---------------------------------------------------

TEST_F(ConvertTest, CapacityAnswerAndExactFit) {
    const auto pic = patternBytes(1000);
    const std::vector<uint8_t> app(30, 'x');
    const DecompressParams p = makeParams(DCI_MAKE_ALG(2, 5, 256));
    const Converted small = convert(pic, p, {}, 1000 + 2047);
    EXPECT_EQ(small.rc, -(1000 + 2048));
    EXPECT_TRUE(untouched(small));
    EXPECT_EQ(convert(pic, p, {}, 1000 + 2048).rc, 1608);
    EXPECT_EQ(convert(pic, p, app, 1000 + 30 + 2047).rc, -(1000 + 30 + 2048));
    EXPECT_EQ(convert(pic, p, {}, 1).rc, -(1000 + 2048));
    // A short family-1 picture still codes all its blocks, which can need
    // more than the allowance: the answer is the real size, and that
    // capacity suffices to the byte.
    const std::vector<uint8_t> shortPic(10, 0x00);
    const DecompressParams p1 = makeParams(DCI_MAKE_ALG(1, 1, 256));
    const int32_t fileBytes = convert(shortPic, p1).rc;
    ASSERT_GT(fileBytes, 10 + 2048);
    const Converted tight = convert(shortPic, p1, {}, fileBytes - 1);
    EXPECT_EQ(tight.rc, -fileBytes);
    EXPECT_TRUE(untouched(tight));
    const Converted fits = convert(shortPic, p1, {}, fileBytes);
    EXPECT_EQ(fits.rc, fileBytes);
    EXPECT_TRUE(std::all_of(fits.out.begin() + fileBytes, fits.out.end(),
                            [](uint8_t b) { return b == kGuard; }));
}

TEST_F(ConvertTest, NotConvertibleAnswersZeroAndWritesNothing) {
    const auto pic = patternBytes(100);
    std::vector<uint8_t> out(8192, kGuard);
    const std::vector<uint8_t> tooLong(65534, 'a');
    const struct {
        const char* name;
        uint32_t alg;
        int norm;
        const uint8_t* picture;
        int32_t length;
        bool output;
        const std::vector<uint8_t>* app;
    } cases[] = {
        {"norm 2", DCI_MAKE_ALG(2, 5, 256), 2, pic.data(), 100, true, nullptr},
        {"norm -1", DCI_MAKE_ALG(1, 1, 256), -1, pic.data(), 100, true, nullptr},
        {"wavelet", DCI_MAKE_ALG(0, 5, 256), 0, pic.data(), 100, true, nullptr},
        {"JPEG file", DCI_MAKE_ALG(3, 5, 256), 0, pic.data(), 100, true, nullptr},
        {"family 4", DCI_MAKE_ALG(4, 5, 256), 0, pic.data(), 100, true, nullptr},
        {"no picture", DCI_MAKE_ALG(2, 5, 256), 0, nullptr, 100, true, nullptr},
        {"zero length", DCI_MAKE_ALG(2, 5, 256), 0, pic.data(), 0, true, nullptr},
        {"negative length", DCI_MAKE_ALG(2, 5, 256), 0, pic.data(), -4, true, nullptr},
        {"no output", DCI_MAKE_ALG(2, 5, 256), 0, pic.data(), 100, false, nullptr},
        {"APP0 longer than its length field", DCI_MAKE_ALG(2, 5, 256), 0, pic.data(), 100, true,
         &tooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DecompressParams p = makeParams(c.alg, 0, c.norm);
        std::vector<uint8_t> big(80000, kGuard);
        EXPECT_EQ(DCI_ConvertToStdJPEG(c.picture, c.length, c.output ? big.data() : nullptr,
                                       static_cast<int32_t>(big.size()),
                                       c.app ? c.app->data() : nullptr,
                                       c.app ? static_cast<int32_t>(c.app->size()) : 0, &p),
                  0);
        EXPECT_TRUE(std::all_of(big.begin(), big.end(), [](uint8_t b) { return b == kGuard; }));
    }
    EXPECT_EQ(DCI_ConvertToStdJPEG(pic.data(), 100, out.data(), 8192, nullptr, 0, nullptr), 0);
}

} // namespace
