#include "picgen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>

namespace kdmpic {

namespace {

// The k-th coefficient in coding order is read from natural index kNatural[k]; codeBlock,
// levelTable and encodeJpeg all go through this one mapping, so coefficients and quantisation
// steps stay paired.
const uint8_t kNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                              12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                              35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                              58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

const uint8_t kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t kChromaHead[4][4] = {
    {17, 18, 24, 47}, {18, 21, 26, 66}, {24, 26, 56, 99}, {47, 66, 99, 99}};
// Multipliers in 1/256 units, indexed by level 0..12; levelTable scales every base step by
// kFactor[level]/256, so level 5 (256) keeps the tables as they are and level 0 (1024) multiplies
// them by four.
const unsigned kFactor[13] = {1024, 640, 512, 409, 307, 256, 230, 204, 179, 153, 128, 107, 89};

// Takes a natural-order index 0..63; row and column come from /8 and %8, e.g. 10 is row 1, column
// 2, giving kChromaHead[1][2] = 26, and any position outside the top-left 4x4 gives 99.
uint8_t stdChroma(int natural) {
    const int r = natural / 8, c = natural % 8;
    return (r < 4 && c < 4) ? kChromaHead[r][c] : 99;
}

// Rounds to nearest, then clamps to 0..255, so 260.4 becomes 255 and -3.2 becomes 0.
uint8_t clamp8(double v) {
    return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Canonical codes of one libjpeg Huffman table, indexed by symbol.
struct Codes {
    uint16_t code[256] = {};
    uint8_t length[256] = {};
};

// Assigns canonical codes: codes of one length are consecutive, and moving to the next length
// doubles the counter. With bits[1]=0 and bits[2]=2, the two symbols get 00 and 01, and the next
// length starts at 100. Symbols that never appear in huffval keep length 0.
Codes codesOf(const JHUFF_TBL* t) {
    Codes c;
    unsigned code = 0;
    int k = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < t->bits[len]; ++i, ++k, ++code) {
            c.code[t->huffval[k]] = static_cast<uint16_t>(code);
            c.length[t->huffval[k]] = static_cast<uint8_t>(len);
        }
        code <<= 1;
    }
    return c;
}

// Table 0 holds the luminance codes and table 1 the chrominance codes; codeBlock selects them with
// cls.
struct StdCodes {
    Codes dc[2], ac[2];
    StdCodes() {
        jpeg_compress_struct cinfo;
        jpeg_error_mgr jerr;
        cinfo.err = jpeg_std_error(&jerr);
        // jpeg_set_defaults installs libjpeg's default DC and AC Huffman tables, which are copied
        // here before the compressor is destroyed; nothing is ever written.
        jpeg_create_compress(&cinfo);
        cinfo.in_color_space = JCS_YCbCr;
        cinfo.input_components = 3;
        jpeg_set_defaults(&cinfo);
        for (int i = 0; i < 2; ++i) {
            dc[i] = codesOf(cinfo.dc_huff_tbl_ptrs[i]);
            ac[i] = codesOf(cinfo.ac_huff_tbl_ptrs[i]);
        }
        jpeg_destroy_compress(&cinfo);
    }
};

const StdCodes& stdCodes() {
    // Built once, on the first call, and shared by every later codeBlock.
    static const StdCodes c;
    return c;
}

// Family 1 collects 16-bit units and writes each with its low byte first; every other family
// writes bytes and puts a 0x00 after each 0xFF byte.
class BitWriter {
public:
    explicit BitWriter(int family) : family_(family) {}
    // Writes the n low bits of bits, most significant first, flushing each time a full unit is
    // collected.
    void put(uint32_t bits, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc_ = (acc_ << 1) | ((bits >> i) & 1);
            if (++count_ == unit())
                flush();
        }
    }
    // Fills the unfinished unit with 1 bits, so the output always ends on a unit boundary; when
    // count_ is already 0, nothing is added.
    std::vector<uint8_t> finish() {
        while (count_ != 0)
            put(1, 1);
        return std::move(out_);
    }

private:
    int unit() const { return family_ == 1 ? 16 : 8; }
    void flush() {
        if (family_ == 1) {
            out_.push_back(static_cast<uint8_t>(acc_ & 0xFF));
            out_.push_back(static_cast<uint8_t>(acc_ >> 8));
        } else {
            out_.push_back(static_cast<uint8_t>(acc_));
            if ((acc_ & 0xFF) == 0xFF)
                out_.push_back(0x00);
        }
        acc_ = 0;
        count_ = 0;
    }
    int family_;
    uint32_t acc_ = 0;
    int count_ = 0;
    std::vector<uint8_t> out_;
};

// Counts the bits of |v|, e.g. -5 gives 3 and 0 gives 0.
int category(int v) {
    int a = v < 0 ? -v : v, s = 0;
    while (a) {
        ++s;
        a >>= 1;
    }
    return s;
}

// Negative values are written as v + 2^s - 1, so -5 with s = 3 becomes 2 (binary 010); a zero
// value has s = 0 and writes no bits.
void putValue(BitWriter& w, int v, int s) {
    if (s)
        w.put(static_cast<uint32_t>(v < 0 ? v + (1 << s) - 1 : v), s);
}

// pred carries the previous DC value of the same component across blocks, so blocks must be coded
// in the same order the decoder reads them. Zero AC coefficients are counted as runs; each full
// 16-zero run emits symbol 0xF0, and any other value emits (run << 4) | category before its bits.
// For example, 20 zeros then 3 give 0xF0, then 0x42 and bits 11. Zeros at the end emit symbol 0,
// and a block whose last coefficient is nonzero gets no end symbol.
void codeBlock(BitWriter& w, const int16_t* blk, int cls, int& pred) {
    const StdCodes& sc = stdCodes();
    const int diff = blk[0] - pred;
    pred = blk[0];
    const int s = category(diff);
    w.put(sc.dc[cls].code[s], sc.dc[cls].length[s]);
    putValue(w, diff, s);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        const int v = blk[kNatural[k]];
        if (v == 0) {
            ++run;
            continue;
        }
        while (run > 15) {
            w.put(sc.ac[cls].code[0xF0], sc.ac[cls].length[0xF0]);
            run -= 16;
        }
        const int cs = category(v);
        const int sym = (run << 4) | cs;
        w.put(sc.ac[cls].code[sym], sc.ac[cls].length[sym]);
        putValue(w, v, cs);
        run = 0;
    }
    if (run > 0)
        w.put(sc.ac[cls].code[0], sc.ac[cls].length[0]);
}

// Takes the place of libjpeg's default error_exit, which ends the process; the formatted libjpeg
// message becomes a std::runtime_error for the caller.
[[noreturn]] void throwError(j_common_ptr cinfo) {
    char msg[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, msg);
    throw std::runtime_error(msg);
}

} // namespace

// A seeded generator gives noise of -4..4 for every channel. Over a horizontal and vertical
// gradient, the code paints a disc, then a rectangle that overrides it where they overlap, then
// 24-pixel tiles in the bottom quarter. Pixels are stored as B, G, R.
Bitmap naturalBitmap(int width, int height, uint32_t seed) {
    Bitmap b;
    b.width = width;
    b.height = height;
    b.bgr.resize(static_cast<size_t>(width) * height * 3);
    uint32_t rng = seed * 2654435761u + 12345u;
    auto noise = [&] {
        rng = rng * 1664525u + 1013904223u;
        return static_cast<int>((rng >> 24) % 9) - 4;
    };
    const double cx = width * 0.35, cy = height * 0.45, rad = std::min(width, height) * 0.22;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // max(1, width - 1) keeps a one-pixel-wide picture from dividing by zero.
            double r = 40 + 150.0 * x / std::max(1, width - 1);
            double g = 60 + 120.0 * y / std::max(1, height - 1);
            double bl = 90 + 60 * std::sin(x * 0.02 + seed) * std::cos(y * 0.03);
            const double dx = x - cx, dy = y - cy;
            if (dx * dx + dy * dy < rad * rad) {
                r = 220;
                g = 200 - 0.3 * dy;
                bl = 40;
            }
            if (x > width * 0.6 && x < width * 0.85 && y > height * 0.2 && y < height * 0.7) {
                r = 30;
                g = 70 + 0.2 * x - 0.1 * y;
                bl = 180;
            }
            if (((x / 24) + (y / 24)) % 7 == 0 && y > height * 0.75) {
                r = g = bl = 240;
            }
            uint8_t* p = &b.bgr[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = clamp8(bl + noise());
            p[1] = clamp8(g + noise());
            p[2] = clamp8(r + noise());
        }
    return b;
}

// Produces fine, high-contrast detail with noise of -24..24: drifting stripes on every pixel, 2x2
// checkers on the left half and rings about (0.5w, 0.4h) on the right half, with different sine
// and cosine offsets on blue and red.
Bitmap detailedBitmap(int width, int height, uint32_t seed) {
    Bitmap b;
    b.width = width;
    b.height = height;
    b.bgr.resize(static_cast<size_t>(width) * height * 3);
    uint32_t rng = seed * 2246822519u + 374761393u;
    auto noise = [&] {
        rng = rng * 1664525u + 1013904223u;
        return static_cast<int>((rng >> 24) % 49) - 24;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Stripes whose direction and period drift across the picture.
            const double stripes = 45 * std::sin(x * (0.6 + 0.4 * y / height) + y * 0.35 + seed);
            const double checker = ((x / 2 + y / 2) & 1) ? 22 : -22;
            const double ring = 30 * std::cos(std::hypot(x - width * 0.5, y - height * 0.4) * 0.9);
            const double lum = 128 + stripes + (x < width / 2 ? checker : ring);
            uint8_t* p = &b.bgr[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = clamp8(lum + 35 * std::sin(x * 0.45 - y * 0.2) + noise());
            p[1] = clamp8(lum + noise());
            p[2] = clamp8(lum + 35 * std::cos(x * 0.3 + y * 0.5) + noise());
        }
    return b;
}

// Each region's bounds are whole-number fractions of the size, e.g. width 720 gives pageX0 = 93
// and pageX1 = 626. next() is drawn for every pixel in scan order, so the same seed and size
// always give the same picture.
Bitmap documentBitmap(int width, int height, uint32_t seed) {
    Bitmap b;
    b.width = width;
    b.height = height;
    b.bgr.resize(static_cast<size_t>(width) * height * 3);
    uint32_t rng = seed * 2654435761u + 97u;
    auto next = [&] {
        rng = rng * 1664525u + 1013904223u;
        return rng >> 8;
    };
    auto put = [&](int x, int y, int blue, int green, int red) {
        uint8_t* p = &b.bgr[(static_cast<size_t>(y) * width + x) * 3];
        p[0] = clamp8(blue);
        p[1] = clamp8(green);
        p[2] = clamp8(red);
    };
    // Page, photograph and print in fractions of the picture.
    const int pageX0 = width * 13 / 100, pageX1 = width * 87 / 100;
    const int pageY0 = height * 15 / 100, pageY1 = height * 78 / 100;
    const int photoX0 = pageX0 + width * 4 / 100, photoX1 = photoX0 + width * 18 / 100;
    const int photoY0 = pageY0 + height * 10 / 100, photoY1 = pageY1 - height * 18 / 100;
    const int textX0 = photoX1 + width * 5 / 100, textX1 = pageX1 - width * 4 / 100;
    const int mrzY0 = pageY1 - height * 13 / 100, mrzY1 = pageY1 - height * 3 / 100;
    const int tint = static_cast<int>(next() % 30);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int grain = static_cast<int>(next() % 9) - 4;
            if (x < pageX0 || x >= pageX1 || y < pageY0 || y >= pageY1) {
                // A wooden desk.
                const int wood =
                    static_cast<int>(18 * std::sin(y * 0.21 + std::sin(x * 0.013) * 3));
                put(x, y, 40 + wood + grain, 70 + wood + grain, 105 + wood + grain);
                continue;
            }
            int lum = 225 + grain;
            if (x >= photoX0 && x < photoX1 && y >= photoY0 && y < photoY1) {
                // A face: a lighter oval on a darker ground.
                const double dx = (x - (photoX0 + photoX1) * 0.5) / ((photoX1 - photoX0) * 0.32);
                const double dy = (y - (photoY0 + photoY1) * 0.45) / ((photoY1 - photoY0) * 0.36);
                const bool face = dx * dx + dy * dy < 1;
                put(x, y, face ? 140 : 90, face ? 165 : 95, face ? 205 : 100);
                continue;
            }
            // Print falls on 3-pixel lines every 12 rows from the page top, only between the photo
            // top and 4 rows above the mrz band.
            const bool printRow = ((y - pageY0) / 3) % 4 == 1 && y >= photoY0 && y < mrzY0 - 4;
            if (printRow && x >= textX0 && x < textX1) {
                // Words of dark print with gaps between them.
                const int word = (x - textX0) / 9 + (y - pageY0) / 12 * 7;
                if ((word * 2654435761u + seed) % 5 != 0 && (x - textX0) % 9 < 7)
                    lum = 60 + grain;
            }
            // The band below the print has 6-pixel bars with gaps, in 3-row lines where every
            // third line is blank.
            if (y >= mrzY0 && y < mrzY1 && x >= photoX0 && x < textX1 && (x / 6) % 2 == 0 &&
                ((y - mrzY0) / 3) % 3 != 2)
                lum = 50 + grain;
            // tint, drawn once per picture, raises blue and lowers red by the same small amount
            // across the whole page.
            put(x, y, lum - 12 + tint / 3, lum - 4, lum - tint / 2);
        }
    return b;
}

// parity 0 takes rows 0, 2, 4, and parity 1 takes rows 1, 3; a 5-row frame gives fields of 3 and 2
// rows.
Bitmap fieldOf(const Bitmap& frame, int parity) {
    Bitmap f;
    f.width = frame.width;
    f.height = (frame.height + 1 - parity) / 2;
    const size_t line = static_cast<size_t>(frame.width) * 3;
    for (int y = parity; y < frame.height; y += 2)
        f.bgr.insert(f.bgr.end(), frame.bgr.begin() + y * line, frame.bgr.begin() + (y + 1) * line);
    return f;
}

// Family goes in the top byte, level in the next byte and the level's factor in the low 16 bits;
// family 2 at level 5 gives 0x02050100.
uint32_t compAlgOf(int family, int level) {
    return uint32_t(family & 0xFF) << 24 | uint32_t(level & 0xFF) << 16 |
           kFactor[std::clamp(level, 0, 12)];
}

// Returns the steps in coding order, each rounded to s * kFactor[level] / 256 and capped at 255;
// level indexes kFactor directly, so it must be 0..12. At level 0, luma base 16 gives (16384 +
// 128) >> 8 = 64.
std::vector<uint8_t> levelTable(int level, bool chroma) {
    std::vector<uint8_t> t(64);
    for (int k = 0; k < 64; ++k) {
        const unsigned s = chroma ? stdChroma(kNatural[k]) : kLuma[kNatural[k]];
        t[k] = static_cast<uint8_t>(std::min(255u, (s * kFactor[level] + 128) >> 8));
    }
    return t;
}

// Each MCU has two horizontal Y blocks and one Cb and one Cr block, which is the 16x8 macroblock
// layout coefficientsOf and entropyCode expect. The accurate integer DCT is selected.
std::vector<uint8_t> encodeJpeg(const Bitmap& bitmap, int level) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jerr.error_exit = throwError;
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = bitmap.width;
    cinfo.image_height = bitmap.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&cinfo);
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 1;
    for (int c = 1; c < 3; ++c)
        cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    // Table 0 is used for Y and table 1 for Cb and Cr by the defaults. The coding-order steps are
    // moved to natural order, and scale 100 keeps them as given.
    for (int t = 0; t < 2; ++t) {
        const std::vector<uint8_t> zz = levelTable(level, t == 1);
        unsigned natural[64];
        for (int k = 0; k < 64; ++k)
            natural[kNatural[k]] = zz[k];
        jpeg_add_quant_table(&cinfo, t, natural, 100, TRUE);
    }
    jpeg_start_compress(&cinfo, TRUE);
    // row only supplies the stride for the scanline pointers; it is zero when the bitmap has no
    // pixels.
    std::vector<uint8_t> row(bitmap.bgr.size() ? static_cast<size_t>(bitmap.width) * 3 : 0);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW r = const_cast<JSAMPROW>(&bitmap.bgr[cinfo.next_scanline * row.size()]);
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    // jpeg_mem_dest allocated mem with malloc, so it is copied out and freed before the compressor
    // is destroyed.
    std::vector<uint8_t> out(mem, mem + size);
    std::free(mem);
    jpeg_destroy_compress(&cinfo);
    return out;
}

// Reads the quantised DCT blocks without an inverse transform and packs each 16x8 macroblock as
// 256 values: left Y, right Y, Cb, Cr. A 720x288 field gives 45 by 36 macroblocks.
FieldCoefs coefficientsOf(const std::vector<uint8_t>& jpeg) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jerr.error_exit = throwError;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    FieldCoefs f;
    f.width = cinfo.image_width;
    f.height = cinfo.image_height;
    const int mbCols = (f.width + 15) / 16, mbRows = (f.height + 7) / 8;
    f.mbs.assign(static_cast<size_t>(mbCols) * mbRows * 256, 0);
    for (int r = 0; r < mbRows; ++r) {
        JBLOCKARRAY rows[3];
        for (int c = 0; c < 3; ++c)
            rows[c] = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                       arrays[c], r, 1, FALSE);
        for (int m = 0; m < mbCols; ++m) {
            int16_t* mb = &f.mbs[(static_cast<size_t>(r) * mbCols + m) * 256];
            for (int i = 0; i < 64; ++i) {
                mb[i] = rows[0][0][2 * m][i];
                mb[64 + i] = rows[0][0][2 * m + 1][i];
                mb[128 + i] = rows[1][0][m][i];
                mb[192 + i] = rows[2][0][m][i];
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return f;
}

// Same size and layout as coefficientsOf, all zero.
FieldCoefs zeroCoefs(int width, int height) {
    FieldCoefs f;
    f.width = width;
    f.height = height;
    f.mbs.assign(static_cast<size_t>((width + 15) / 16) * ((height + 7) / 8) * 256, 0);
    return f;
}

// Luma blocks share pred[0] across the whole field, and each chroma component keeps its own
// predictor. Family 1 codes Cr before Cb; other families code Cb first.
std::vector<uint8_t> entropyCode(const FieldCoefs& field, int family) {
    BitWriter w(family);
    int pred[3] = {0, 0, 0};
    for (int m = 0; m < field.mbCount(); ++m) {
        const int16_t* mb = &field.mbs[static_cast<size_t>(m) * 256];
        codeBlock(w, mb, 0, pred[0]);
        codeBlock(w, mb + 64, 0, pred[0]);
        if (family == 1) {
            codeBlock(w, mb + 192, 1, pred[2]);
            codeBlock(w, mb + 128, 1, pred[1]);
        } else {
            codeBlock(w, mb + 128, 1, pred[1]);
            codeBlock(w, mb + 192, 1, pred[2]);
        }
    }
    return w.finish();
}

// Always uses the byte-oriented writer with 0xFF stuffing. Each macroblock gets one flag bit, and
// only flagged ones are coded, so DC predictors move only across changed macroblocks. Indexes
// beyond changed count as unchanged.
std::vector<uint8_t> differenceCode(const FieldCoefs& diffs, const std::vector<uint8_t>& changed) {
    BitWriter w(2);
    int pred[3] = {0, 0, 0};
    for (int m = 0; m < diffs.mbCount(); ++m) {
        const bool c = static_cast<size_t>(m) < changed.size() && changed[m];
        w.put(c ? 1 : 0, 1);
        if (!c)
            continue;
        const int16_t* mb = &diffs.mbs[static_cast<size_t>(m) * 256];
        codeBlock(w, mb, 0, pred[0]);
        codeBlock(w, mb + 64, 0, pred[0]);
        codeBlock(w, mb + 128, 1, pred[1]);
        codeBlock(w, mb + 192, 1, pred[2]);
    }
    return w.finish();
}

// Fields are coded one after another. Before every field but the first, zero bytes pad the stream
// to a multiple of 4, and then two 4-byte separators follow: a 37-byte first field is padded to
// 40, and the second field starts at 48.
std::vector<uint8_t> makePicture(int family, const std::vector<FieldCoefs>& fields,
                                 bool crcTrailer) {
    std::vector<uint8_t> pic;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            while (pic.size() % 4)
                pic.push_back(0);
            for (int g = 0; g < 2; ++g)
                pic.insert(pic.end(), {0xFF, 0xFF, 0xFF, 0xD8});
        }
        const std::vector<uint8_t> data = entropyCode(fields[i], family);
        pic.insert(pic.end(), data.begin(), data.end());
    }
    if (crcTrailer)
        appendCrcTrailer(pic);
    return pic;
}

// Processes each byte bit by bit, least significant bit first, with polynomial 0xEDB88320,
// starting from all ones; the register is returned as it stands.
uint32_t checkValue(const uint8_t* data, size_t size) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return c;
}

// The check value covers everything before the trailer. Four fixed bytes follow, then the value
// with its least significant byte first, so the picture grows by 8 bytes.
void appendCrcTrailer(std::vector<uint8_t>& picture) {
    const uint32_t v = checkValue(picture.data(), picture.size());
    picture.insert(picture.end(), {0xFF, 0xF0, 0x00, 0x06});
    for (int i = 0; i < 4; ++i)
        picture.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Disabling fancy upsampling makes libjpeg repeat chroma samples rather than interpolate them; the
// scanlines are written into a packed BGR bitmap.
Bitmap decodeJpegReference(const std::vector<uint8_t>& jpeg) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jerr.error_exit = throwError;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_BGR;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    Bitmap b;
    b.width = cinfo.output_width;
    b.height = cinfo.output_height;
    b.bgr.resize(static_cast<size_t>(b.width) * b.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = &b.bgr[static_cast<size_t>(cinfo.output_scanline) * b.width * 3];
        jpeg_read_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return b;
}

} // namespace kdmpic
