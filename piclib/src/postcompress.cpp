// Difference re-coding of a family-2 picture against a stored reference: the
// coefficients are those DCI_DecompressImage would store, the stream is what
// its difference decoding reads.
#include "postcompress.h"

#include "entropy_codec.h"
#include "kdmdci.h"
#include "library.h"

#include <algorithm>
#include <cstring>

namespace kdmdci {

namespace {

constexpr int kMbValues = 256;
constexpr int kMbBytes = 2 * kMbValues;

} // namespace

int32_t postCompress(const uint8_t* picture, int32_t length, uint8_t* output, int32_t capacity,
                     uint32_t flags, int32_t videoNorm, int32_t threshold, uint8_t* reference) {
    // Norm 0 gives 44 x 36 macroblocks, norm 1 gives 44 x 30; the quarter flag also halves the
    // rows, e.g. norm 0 gives 11 x 18 = 198.
    int rows, cols = 44;
    if (videoNorm == 0)
        rows = 36;
    else if (videoNorm == 1)
        rows = 30;
    else
        return 0;
    if (!reference)
        return 0;
    if (flags & DCI_POST_HALF_COLUMNS)
        cols >>= 1;
    if (flags & DCI_POST_QUARTER_COLUMNS) {
        cols >>= 2;
        rows >>= 1;
    }
    const bool referenceMode = flags & DCI_POST_REFERENCE_MODE;
    // Truncated to 16 bits, so 65537 acts as 1; a negative threshold marks every macroblock
    // changed.
    const int t = static_cast<int16_t>(threshold);
    const EntropyTables& tab = entropyTables();

    CoefReader in(picture, picture && length > 0 ? static_cast<size_t>(length) : 0, false);
    CoefWriter out(output, capacity > 0 ? static_cast<size_t>(capacity) : 0);
    // Both luma blocks share predictor 0 and the chroma blocks use 1 and 2; the encoder keeps its
    // own set, since it codes differences, not the decoded values.
    int16_t decPred[3] = {}, encPred[3] = {};
    int64_t tDecode = 0, tEncode = 0, tDiff = 0;
    int16_t mb[kMbValues], diff[kMbValues];
    // The reference advances 512 bytes per macroblock, so it must hold rows x cols of them.
    for (int m = 0; m < rows * cols; ++m, reference += kMbBytes) {
        const uint64_t t0 = ticks();
        decodeBlock(in, tab, 0, decPred[0], mb);
        decodeBlock(in, tab, 0, decPred[0], mb + 64);
        decodeBlock(in, tab, 1, decPred[1], mb + 128);
        decodeBlock(in, tab, 1, decPred[2], mb + 192);
        const uint64_t t1 = ticks();
        tDecode += static_cast<int64_t>(t1 - t0);
        if (referenceMode) {
            // Only the decode time is counted here; the diff and encode times stay 0.
            std::memcpy(reference, mb, kMbBytes);
            continue;
        }
        int16_t ref[kMbValues];
        std::memcpy(ref, reference, kMbBytes);
        bool changed = false;
        for (int i = 0; i < kMbValues; ++i) {
            // The difference spans -65535 to 65535 and saturates to 16 bits, e.g. 30000 - (-30000)
            // = 60000 is stored as 32767.
            const int d = std::clamp(ref[i] - mb[i], -32768, 32767);
            diff[i] = static_cast<int16_t>(d);
            changed |= d < -t || d > t;
        }
        const uint64_t t2 = ticks();
        tDiff += static_cast<int64_t>(t2 - t1);
        // One flag bit per macroblock; an unchanged one writes no blocks and leaves the encoder's
        // predictors as they were.
        out.put(changed ? 1 : 0, 1);
        if (changed) {
            encodeBlock(out, tab, 0, encPred[0], diff);
            encodeBlock(out, tab, 0, encPred[0], diff + 64);
            encodeBlock(out, tab, 1, encPred[1], diff + 128);
            encodeBlock(out, tab, 1, encPred[2], diff + 192);
        }
        tEncode += static_cast<int64_t>(ticks() - t2);
    }
    if (!referenceMode)
        out.finishWithEnd();
    // The three timings go to the calling thread's record: decode, encode, then difference.
    ProcessTimes& times = threadTimes();
    times.Times[0] = tDecode;
    times.Times[1] = tEncode;
    times.Times[2] = tDiff;
    return referenceMode ? 0 : static_cast<int32_t>(out.bits());
}

} // namespace kdmdci
