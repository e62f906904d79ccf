// Difference re-coding: the reference the coder stores, the exact stream it
// writes, the threshold, and DCI_DecompressImage reading the stream back.
#include "dci_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace dcitest;

namespace {

// Algorithm code given to makeParams for every decode in this file, so stored coefficients,
// read-backs and direct decodes all use the same settings.
constexpr uint32_t kFam2 = DCI_MAKE_ALG(2, 5, 256);
// One macroblock of the reference is 256 int16 coefficients, the same layout as the 1584 * 256
// buffer in storedCoefficients. A full reference is therefore 1584 * 512 = 811008 bytes.
constexpr size_t kMbBytes = 512;

// Each test runs between DCI_Init and DCI_Done. The two fields are function-local statics, so they
// are built once, shared by all tests and never modified.
class PostCompressTest : public ::testing::Test {
protected:
    void SetUp() override { DCI_Init(); }
    void TearDown() override { DCI_Done(); }

    static const FieldPictures& first() {
        static const FieldPictures f = makeField(5, 41);
        return f;
    }
    static const FieldPictures& second() {
        static const FieldPictures f = makeField(2, 42);
        return f;
    }
};

// bits is DCI_PostCompress's return value. It counts padding bits that are not all stored, so
// stream() keeps bits / 8 whole bytes: a count of 222 gives 27 bytes.
struct Coded {
    int32_t bits = 0;
    std::vector<uint8_t> out; // capacity plus guard bytes
    std::vector<uint8_t> stream() const {
        return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(bits / 8)};
    }
};

// The reference a picture leaves in reference mode, with guard bytes after it.
std::vector<uint8_t> referenceOf(const std::vector<uint8_t>& pic, size_t mbs = 1584,
                                 uint32_t flags = 0, int norm = 0) {
    // The 64 guard bytes after mbs macroblocks let callers check that reference mode wrote no
    // further than the macroblock count.
    std::vector<uint8_t> ref(mbs * kMbBytes + 64, kGuard);
    // Reference mode must return 0 and leave the output untouched; the 16 guard bytes catch any
    // write.
    uint8_t out[16];
    std::fill(std::begin(out), std::end(out), kGuard);
    EXPECT_EQ(DCI_PostCompress(pic.data(), static_cast<int32_t>(pic.size()), out, sizeof out,
                               flags | DCI_POST_REFERENCE_MODE, norm, 0, ref.data()),
              0);
    EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](uint8_t b) { return b == kGuard; }));
    return ref;
}

// ref is taken by value and compared with a copy afterwards. The output gets 64 guard bytes past
// capacity, so tests can see whether anything was stored beyond the capacity passed to the coder.
Coded differenceOf(const std::vector<uint8_t>& pic, std::vector<uint8_t> ref, int threshold,
                   uint32_t flags = 0, int norm = 0, size_t capacity = 1 << 20) {
    Coded c;
    c.out.assign(capacity + 64, kGuard);
    const auto before = ref;
    c.bits = DCI_PostCompress(pic.data(), static_cast<int32_t>(pic.size()), c.out.data(),
                              static_cast<int32_t>(capacity), flags, norm, threshold, ref.data());
    EXPECT_EQ(ref, before) << "difference mode only reads the reference";
    return c;
}

// Coefficients as the decoder stores them.
std::vector<int16_t> storedCoefficients(const std::vector<uint8_t>& pic) {
    // Decode-only with coefficient storing fills 256 int16 per macroblock. Reference mode must
    // reproduce this layout byte for byte.
    std::vector<int16_t> coef(1584 * 256);
    DecompressParams p = makeParams(kFam2, DCI_FLAG_STORE_COEFFICIENTS | DCI_FLAG_DECODE_ONLY);
    p.CoefBuffer = coef.data();
    EXPECT_EQ(decode(pic, p).rc, 0);
    return coef;
}

// Copies the coefficients in host byte order, the form compared against references and passed to
// DCI_PostCompress as one.
std::vector<uint8_t> bytesOf(const std::vector<int16_t>& v) {
    std::vector<uint8_t> b(v.size() * 2);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// Difference decoding uses CoefBuffer as the reference. ref is a copy, so the caller's bytes are
// not changed by the decode.
Decoded readBack(const std::vector<uint8_t>& stream, std::vector<uint8_t> ref) {
    DecompressParams p = makeParams(kFam2, DCI_FLAG_DIFFERENCE_DECODE);
    p.CoefBuffer = ref.data();
    return decode(stream, p);
}

TEST_F(PostCompressTest, ReferenceModeStoresWhatTheDecoderStores) {
    // The top byte of a linear congruential generator gives repeatable noise that is not a valid
    // picture. Together with a cut-off picture, it checks that reference mode matches the decoder
    // on damaged input too.
    std::vector<uint8_t> noise(30000);
    uint32_t x = 5;
    for (auto& b : noise)
        b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    const std::vector<uint8_t> truncated(first().fam2.begin(), first().fam2.begin() + 5000);
    for (const std::vector<uint8_t>* pic :
         {&first().fam2, &truncated, const_cast<const std::vector<uint8_t>*>(&noise)}) {
        const auto ref = referenceOf(*pic);
        // The 811008 bytes are 1584 macroblocks of 512; the 64 bytes after them must still hold
        // kGuard.
        ASSERT_EQ(ref.size(), 811008u + 64);
        EXPECT_EQ(std::vector<uint8_t>(ref.begin(), ref.begin() + 811008),
                  bytesOf(storedCoefficients(*pic)));
        EXPECT_TRUE(
            std::all_of(ref.begin() + 811008, ref.end(), [](uint8_t b) { return b == kGuard; }));
    }
}

TEST_F(PostCompressTest, PictureAgainstItselfIsAllZeroBits) {
    const auto ref = referenceOf(first().fam2);
    const Coded c = differenceOf(first().fam2, ref, 0);
    // There are 1584 zero change bits and 8 padding ones. A stuffed 0x00 follows because 1584 is a
    // multiple of 8, then the two-byte end marker. That makes 1616 bits, the 202 bytes compared
    // below.
    ASSERT_EQ(c.bits, 1584 + 8 + 8 + 16);
    std::vector<uint8_t> expected(198, 0x00);
    expected.insert(expected.end(), {0xFF, 0x00, 0xFF, 0xD9});
    EXPECT_EQ(std::vector<uint8_t>(c.out.begin(), c.out.begin() + 202), expected);
    EXPECT_TRUE(
        std::all_of(c.out.begin() + 202, c.out.end(), [](uint8_t b) { return b == kGuard; }));
}

TEST_F(PostCompressTest, MacroblockCountsOfNormAndSizeFlags) {
    // Change bits only; an unaligned count takes ones up to the byte and the
    // dropped padding bits still count.
    const struct {
        uint32_t flags;
        int norm;
        int mbs;
        std::vector<uint8_t> tail; // after the zero bytes
    } cases[] = {
        {0, 1, 1320, {0xFF, 0x00, 0xFF, 0xD9}},
        {DCI_POST_HALF_COLUMNS, 0, 792, {0xFF, 0x00, 0xFF, 0xD9}},
        {DCI_POST_QUARTER_COLUMNS, 0, 198, {0x03, 0xFF, 0xD9}},
        {DCI_POST_HALF_COLUMNS | DCI_POST_QUARTER_COLUMNS, 0, 90, {0x3F, 0xFF, 0xD9}},
        {DCI_POST_QUARTER_COLUMNS, 1, 165, {0x07, 0xFF, 0xD9}},
    };
    // The picture is all zero and each case stores its reference with the same flags and norm. No
    // macroblock changes, so only the macroblock count differs between cases.
    const auto zero = kdmpic::makePicture(2, {kdmpic::zeroCoefs(704, 288)}, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mbs);
        const auto ref = referenceOf(zero, static_cast<size_t>(c.mbs), c.flags, c.norm);
        EXPECT_TRUE(std::all_of(ref.end() - 64, ref.end(), [](uint8_t b) { return b == kGuard; }))
            << "reference written beyond its macroblocks";
        const Coded d = differenceOf(zero, ref, 0, c.flags, c.norm);
        // Change bits, eight padding ones, a stuffed 0x00 after an aligned
        // 0xFF, the end marker.
        EXPECT_EQ(d.bits, c.mbs + 8 + (c.mbs % 8 == 0 ? 8 : 0) + 16);
        // For 198 macroblocks, 24 zero bytes hold 192 change bits. The last 6 zero bits plus 2
        // padding ones make 0x03, then 0xFF 0xD9 follow. bits is 198 + 8 + 16 = 222, which is 27
        // bytes.
        std::vector<uint8_t> expected(static_cast<size_t>(c.mbs / 8), 0x00);
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(std::vector<uint8_t>(d.out.begin(), d.out.begin() + expected.size()), expected);
        // bits / 8 must end exactly at the last expected byte. The padding ones are counted in
        // full, but only those up to the byte boundary are stored.
        EXPECT_EQ(static_cast<size_t>(d.bits / 8), expected.size());
    }
}

TEST_F(PostCompressTest, ThresholdKeepsDifferencesUpToItself) {
    // Macroblock 5 differs by exactly T in one coefficient, macroblock 9 by
    // T + 1 in another, both in either direction.
    for (int t : {0, 1, 7, 300}) {
        for (int sign : {1, -1}) {
            SCOPED_TRACE(t * sign);
            // Rebuilt on every pass because the two coefficients are shifted in place below.
            std::vector<int16_t> ref = storedCoefficients(first().fam2);
            ref[5 * 256 + 17] = static_cast<int16_t>(ref[5 * 256 + 17] + sign * t);
            ref[9 * 256 + 130] = static_cast<int16_t>(ref[9 * 256 + 130] + sign * (t + 1));
            const Coded c = differenceOf(first().fam2, bytesOf(ref), t);
            ASSERT_GT(c.bits, 0);
            // Change bits of macroblocks 0-9: only the tenth is set.
            EXPECT_EQ(c.out[0], 0x00);
            // Change bits are stored most significant first, so 0x40 in the top two bits of byte 1
            // marks macroblock 9 alone. Macroblock 5, off by exactly t, does not count as changed.
            EXPECT_EQ(c.out[1] & 0xC0, 0x40);
            // Read back: macroblock 9 is the picture again, macroblock 5 keeps
            // the reference.
            std::vector<uint8_t> refBytes = bytesOf(ref);
            std::vector<int16_t> expected = storedCoefficients(first().fam2);
            // Only macroblock 5 keeps the reference's value, because it is the only macroblock the
            // coder left unchanged.
            expected[5 * 256 + 17] = ref[5 * 256 + 17];
            kdmpic::FieldCoefs e = kdmpic::zeroCoefs(704, 288);
            e.mbs = expected;
            const Decoded back = readBack(c.stream(), refBytes);
            ASSERT_EQ(back.rc, 0);
            // Coefficients are compared through images: a picture built from the expected
            // coefficients is decoded directly.
            EXPECT_EQ(back.image(),
                      decode(kdmpic::makePicture(2, {e}, false), makeParams(kFam2)).image());
        }
    }
}

TEST_F(PostCompressTest, StreamReadsBackAsTheCodedPicture) {
    const auto ref = referenceOf(second().fam2);
    const std::vector<int16_t> refCoef = storedCoefficients(second().fam2);
    // These are the source coefficients of the first field; the threshold applies to each
    // coefficient's difference from the second field's stored ones.
    const std::vector<int16_t> picCoef = first().coefs.mbs;
    for (int t : {0, 2, 6, 15}) {
        SCOPED_TRACE(t);
        const Coded c = differenceOf(first().fam2, ref, t);
        ASSERT_GT(c.bits, 0);
        ASSERT_LE(static_cast<size_t>(c.bits / 8), size_t{1} << 20);
        // Macroblocks that changed by more than t come from the picture.
        kdmpic::FieldCoefs expected = kdmpic::zeroCoefs(704, 288);
        int changed = 0;
        for (int m = 0; m < 1584; ++m) {
            bool ch = false;
            for (int i = 0; i < 256; ++i)
                ch |= std::abs(refCoef[m * 256 + i] - picCoef[m * 256 + i]) > t;
            changed += ch;
            for (int i = 0; i < 256; ++i)
                expected.mbs[m * 256 + i] = (ch ? picCoef : refCoef)[m * 256 + i];
        }
        EXPECT_GT(changed, 0);
        const Decoded back = readBack(c.stream(), ref);
        ASSERT_EQ(back.rc, 0);
        const Decoded direct = decode(kdmpic::makePicture(2, {expected}, false), makeParams(kFam2));
        EXPECT_EQ(back.image(), direct.image());
        // At t = 0 every difference is coded, so the read-back equals the picture decoded on its
        // own.
        if (t == 0) {
            EXPECT_EQ(back.image(), decode(first().fam2, makeParams(kFam2)).image());
        }
    }
}

TEST_F(PostCompressTest, DifferencesBeyondTheTablesAreClampedAndLocal) {
    // DC differences above 2047 and AC ones above 1023 cannot be coded with
    // the standard tables: they are coded clamped, and the blocks after them
    // still come out exact.
    std::vector<int16_t> ref = storedCoefficients(first().fam2);
    std::vector<int16_t> expected = first().coefs.mbs;
    const struct {
        int index, difference, coded;
    } cases[] = {
        {3 * 256, 2500, 2047},         // Y0 DC of macroblock 3
        {3 * 256 + 70, 1500, 1023},    // Y1 AC
        {8 * 256 + 200, -1800, -1023}, // Cr AC
        {8 * 256 + 64, -2100, -2047},  // Y1 DC
    };
    for (const auto& c : cases) {
        ref[c.index] = static_cast<int16_t>(ref[c.index] + c.difference);
        // The read-back is the reference minus the clamped difference. For macroblock 3's DC, 2500
        // is coded as 2047, so the result is the reference's original value plus 453.
        expected[c.index] = static_cast<int16_t>(ref[c.index] - c.coded);
    }
    // Threshold 0 codes every macroblock that differs, so all unmodified coefficients must still
    // come back exact.
    const Coded coded = differenceOf(first().fam2, bytesOf(ref), 0);
    kdmpic::FieldCoefs e = kdmpic::zeroCoefs(704, 288);
    e.mbs = expected;
    const Decoded back = readBack(coded.stream(), bytesOf(ref));
    ASSERT_EQ(back.rc, 0);
    EXPECT_EQ(back.image(), decode(kdmpic::makePicture(2, {e}, false), makeParams(kFam2)).image());
}

TEST_F(PostCompressTest, SmallOutputCountsOnButStoresNothingBeyond) {
    const auto ref = referenceOf(second().fam2);
    // The unlimited run supplies the bit count and the bytes that each cut-off run must match.
    const Coded full = differenceOf(first().fam2, ref, 3);
    for (size_t capacity : {size_t{0}, size_t{1}, size_t{100}}) {
        SCOPED_TRACE(capacity);
        const Coded cut = differenceOf(first().fam2, ref, 3, 0, 0, capacity);
        // The count does not depend on capacity: coding goes on after the output is full.
        EXPECT_EQ(cut.bits, full.bits);
        EXPECT_TRUE(std::equal(cut.out.begin(), cut.out.begin() + capacity, full.out.begin()));
        EXPECT_TRUE(std::all_of(cut.out.begin() + capacity, cut.out.end(),
                                [](uint8_t b) { return b == kGuard; }));
    }
    std::vector<uint8_t> r = ref;
    // With a null output, the call still returns the full count for a nonzero capacity.
    EXPECT_EQ(DCI_PostCompress(first().fam2.data(), int32_t(first().fam2.size()), nullptr, 1000, 0,
                               0, 3, r.data()),
              full.bits);
}

TEST_F(PostCompressTest, RefusalsWriteNothing) {
    std::vector<uint8_t> ref(1584 * kMbBytes, kGuard);
    std::vector<uint8_t> out(1000, kGuard);
    const auto& pic = first().fam2;
    // Norms 2, -1 and 7 are refused with 0 in both modes, as is a null reference below. None of
    // these calls may touch out or ref.
    for (int norm : {2, -1, 7}) {
        for (uint32_t mode : {0u, DCI_POST_REFERENCE_MODE}) {
            EXPECT_EQ(DCI_PostCompress(pic.data(), int32_t(pic.size()), out.data(), 1000, mode,
                                       norm, 0, ref.data()),
                      0);
        }
    }
    EXPECT_EQ(DCI_PostCompress(pic.data(), int32_t(pic.size()), out.data(), 1000, 0, 0, 0, nullptr),
              0);
    EXPECT_TRUE(std::all_of(ref.begin(), ref.end(), [](uint8_t b) { return b == kGuard; }));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == kGuard; }));
    // No picture: every block reads as zero bits, like the decoder's.
    const auto zeroRef = referenceOf({});
    EXPECT_EQ(std::vector<uint8_t>(zeroRef.begin(), zeroRef.begin() + 811008),
              bytesOf(storedCoefficients({})));
    // A null picture with a nonzero size is treated like the empty one: the call returns 0 and the
    // reference equals the empty picture's.
    EXPECT_EQ(
        DCI_PostCompress(nullptr, 50, out.data(), 1000, DCI_POST_REFERENCE_MODE, 0, 0, ref.data()),
        0);
    EXPECT_EQ(std::vector<uint8_t>(ref.begin(), ref.end()),
              std::vector<uint8_t>(zeroRef.begin(), zeroRef.begin() + 811008));
}

TEST_F(PostCompressTest, TimesOfTheThreeStagesKeepTheFourth) {
    // The decode sets slot 3 of the process times, and DCI_GetProcessTimes returns 1 here. The
    // post-compress must set slots 0 to 2 and leave slot 3 as it was.
    ASSERT_EQ(decode(first().fam2, makeParams(kFam2)).rc, 0);
    ProcessTimes before{};
    ASSERT_EQ(DCI_GetProcessTimes(&before), 1);
    ASSERT_GT(before.Times[3], 0);
    const auto ref = referenceOf(second().fam2);
    const Coded c = differenceOf(first().fam2, ref, 0);
    ProcessTimes after{};
    ASSERT_EQ(DCI_GetProcessTimes(&after), 1);
    EXPECT_GT(after.Times[0], 0);
    EXPECT_GT(after.Times[1], 0);
    EXPECT_GT(after.Times[2], 0);
    EXPECT_EQ(after.Times[3], before.Times[3]);
}

} // namespace
