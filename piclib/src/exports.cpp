// The exported interface: each export is a few lines behind one guard that
// turns any escaping exception into the export's failure value.
#include "kdmdci.h"

#include "decoder.h"
#include "library.h"
#include "plane_ops.h"
#include "postcompress.h"
#include "stdjpeg.h"

#include <cstdio>
#include <cstring>

namespace {

// Runs body and returns its result; an exception of any type ends as failure instead, so none
// crosses the C boundary. R is deduced from failure, so each body's result must convert to the
// export's return type.
template <typename F, typename R> R guarded(R failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// Whether the processor can run the decoder: on x86-64 always, on 32-bit x86 only with MMX, and
// elsewhere with no check at all.
bool capable() {
#if defined(__x86_64__)
    return true;
#elif defined(__i386__)
    // Queried on the first call and kept for every later one.
    static const bool mmx = __builtin_cpu_supports("mmx");
    return mmx;
#else
    return true;
#endif
}

} // namespace

extern "C" {

// Returns a fixed value with no guard, since nothing here can throw.
KDM_DCI_EXPORT int32_t KDM_API DCI_InterfaceVersion(void) {
    return 0x10005;
}

KDM_DCI_EXPORT uint8_t KDM_API DCI_CheckCapabilities(void) {
    // Answers 1 when capable() holds and 0 otherwise; a throw also gives 0. The empty template
    // list deduces both arguments as a plain call would.
    return guarded<>(uint8_t{0}, [] { return static_cast<uint8_t>(capable() ? 1 : 0); });
}

KDM_DCI_EXPORT void KDM_API DCI_Init(void) {
    // guarded needs a result type, so the body returns 0 and the export drops it; a throw from
    // libraryInit is swallowed and leaves the caller no sign of it.
    guarded(0, [] {
        kdmdci::libraryInit();
        return 0;
    });
}

KDM_DCI_EXPORT void KDM_API DCI_Done(void) {
    // As in DCI_Init, a throw from libraryDone is swallowed.
    guarded(0, [] {
        kdmdci::libraryDone();
        return 0;
    });
}

KDM_DCI_EXPORT int32_t KDM_API DCI_DecompressImage(const void* picture, int32_t length,
                                                   void* output, int32_t capacity,
                                                   const DecompressParams* params,
                                                   KdmBitmapInfoHeader* header) {
    // The checks run in this order, so a processor without the capability reports
    // DCI_ERR_CAPABILITY even when the other arguments are missing.
    return guarded(int32_t{DCI_ERR_EXCEPTION}, [&]() -> int32_t {
        if (!capable())
            return DCI_ERR_CAPABILITY;
        // A missing params block has no refusal code of its own and answers as a fault would.
        if (!params)
            return DCI_ERR_EXCEPTION;
        // The family is the top byte of CompAlg, so 0x02010000 gives 2. Only families 1 to 3 are
        // decoded; any other, family 0 included, is DCI_ERR_ALGORITHM.
        const uint32_t family = params->CompAlg >> 24;
        if (family < 1 || family > 3)
            return DCI_ERR_ALGORITHM;
        // A null picture or a length of zero or less becomes an empty input, and a non-positive
        // capacity an empty output, so no negative int32 reaches the decoder as a huge size_t.
        const size_t len = (picture && length > 0) ? static_cast<size_t>(length) : 0;
        const size_t cap = capacity > 0 ? static_cast<size_t>(capacity) : 0;
        // The decoder always gets a header to fill; when the caller passes none, it writes here
        // and the result is dropped.
        KdmBitmapInfoHeader scratch;
        const int32_t r = kdmdci::decodePicture(static_cast<const uint8_t*>(picture), len,
                                                static_cast<uint8_t*>(output), cap, *params,
                                                header ? *header : scratch);
        // Only the decoder's too-small-output code is renamed for callers; every other result
        // passes through unchanged.
        return r == kdmdci::kOutputTooSmall ? DCI_ERR_PICTURE_SIZE : r;
    });
}

KDM_DCI_EXPORT int32_t KDM_API DCI_ConvertToStdJPEG(const void* picture, int32_t length,
                                                    void* output, int32_t capacity,
                                                    const void* appSegment, int32_t appLength,
                                                    const DecompressParams* params) {
    // Failure is 0, the same value as a missing params block; lengths and capacities reach
    // convertToStdJpeg unclamped, unlike in DCI_DecompressImage.
    return guarded(int32_t{0}, [&]() -> int32_t {
        if (!params)
            return 0;
        return kdmdci::convertToStdJpeg(
            static_cast<const uint8_t*>(picture), length, static_cast<uint8_t*>(output), capacity,
            static_cast<const uint8_t*>(appSegment), appLength, *params);
    });
}

KDM_DCI_EXPORT char* KDM_API DCI_GetCompressionModeText(uint32_t alg, char* text,
                                                        int32_t capacity) {
    // The failure value is the caller's own pointer, so text comes back whether or not a string
    // was written.
    return guarded(text, [&] {
        // With no buffer or no room, nothing is written and text is returned as given.
        if (!text || capacity <= 0)
            return text;
        // The string is formatted here first and then cut to fit, so a short caller buffer still
        // gets a terminated prefix.
        char local[292];
        // The family is the top byte and the level the next one: 0x01020000 gives family 1, level
        // 2, the low-compression text; 0x00050000 gives the wavelet text with Level5.
        const unsigned family = alg >> 24, level = (alg >> 16) & 0xFF;
        static const char* const kFamily1[3] = {"High compression (Kaldomeris I - JPeg)",
                                                "Medium compression (Kaldomeris I - JPeg)",
                                                "Low compression (Kaldomeris I - JPeg)"};
        const char* unknown = "Unknown compression format";
        switch (family) {
        case 0:
            std::snprintf(local, sizeof local, "Kaldomeris II - Wavelet (Level%u)", level);
            break;
        case 1:
            // Family 1 names its levels from the table, so level 3 and above read as unknown.
            std::snprintf(local, sizeof local, "%s", level < 3 ? kFamily1[level] : unknown);
            break;
        case 2:
            std::snprintf(local, sizeof local, "Kaldomeris II - JPeg (Level%u)", level);
            break;
        case 3:
            std::snprintf(local, sizeof local, "Kaldomeris II - JPeg-File (Level%u)", level);
            break;
        default:
            std::snprintf(local, sizeof local, "%s", unknown);
            break;
        }
        // Room is kept for the terminator: capacity 1 yields an empty string, and capacity 10
        // yields the first 9 characters.
        const size_t n = std::min(std::strlen(local), static_cast<size_t>(capacity) - 1);
        std::memcpy(text, local, n);
        text[n] = '\0';
        return text;
    });
}

KDM_DCI_EXPORT int32_t KDM_API DCI_PostCompress(const void* picture, int32_t length, void* output,
                                                int32_t capacity, uint32_t flags, int32_t videoNorm,
                                                int32_t threshold, void* reference) {
    // Failure is 0; the arguments pass to postCompress without any check here.
    return guarded(int32_t{0}, [&] {
        return kdmdci::postCompress(static_cast<const uint8_t*>(picture), length,
                                    static_cast<uint8_t*>(output), capacity, flags, videoNorm,
                                    threshold, static_cast<uint8_t*>(reference));
    });
}

KDM_DCI_EXPORT int32_t KDM_API DCI_GetProcessTimes(ProcessTimes* times) {
    // Returns 1 after a copy and 0 for a missing destination or a throw.
    return guarded(int32_t{0}, [&]() -> int32_t {
        if (!times)
            return 0;
        // Copies sizeof(ProcessTimes) bytes from the record threadTimes() refers to, so that
        // record must share the caller's layout.
        std::memcpy(times, &kdmdci::threadTimes(), sizeof(ProcessTimes));
        return 1;
    });
}

KDM_DCI_EXPORT int32_t KDM_API DCI_RemoveHoppMMX(void* picture, int32_t length,
                                                 const KdmBitmapInfoHeader* header) {
    return guarded(int32_t{DCI_ERR_EXCEPTION}, [&]() -> int32_t {
        // A missing header gives -1, the same value removeHopp uses for a refused picture, rather
        // than DCI_ERR_EXCEPTION.
        if (!header)
            return -1;
        // activePlaneKernels() picks its kernels on first use and keeps them, so every plane
        // export runs at one level.
        return kdmdci::removeHopp(kdmdci::activePlaneKernels(), static_cast<uint8_t*>(picture),
                                  length, *header);
    });
}

// The other plane operations have no refusal code for a missing header and
// answer as a fault would.
KDM_DCI_EXPORT int32_t KDM_API DCI_CalcGrad(const uint8_t* luma, int32_t lumaLength,
                                            int16_t* gradient, int32_t gradientLength,
                                            const uint8_t* blockMask,
                                            const KdmBitmapInfoHeader* header) {
    // DCI_ERR_EXCEPTION covers both a throw and a missing header; every other result comes from
    // calcGrad.
    return guarded(int32_t{DCI_ERR_EXCEPTION}, [&]() -> int32_t {
        if (!header)
            return DCI_ERR_EXCEPTION;
        return kdmdci::calcGrad(kdmdci::activePlaneKernels(), luma, lumaLength, gradient,
                                gradientLength, blockMask, *header);
    });
}

KDM_DCI_EXPORT int32_t KDM_API DCI_GradMul(const int16_t* first, int32_t firstLength,
                                           int32_t firstOffset, const int16_t* second,
                                           int32_t secondLength, int32_t secondOffset,
                                           int32_t* product, int32_t productLength,
                                           const KdmBitmapInfoHeader* header) {
    // On a refusal, gradMul clears the caller's product buffer before it returns its code.
    return guarded(int32_t{DCI_ERR_EXCEPTION}, [&]() -> int32_t {
        if (!header)
            return DCI_ERR_EXCEPTION;
        return kdmdci::gradMul(kdmdci::activePlaneKernels(), first, firstLength, firstOffset,
                               second, secondLength, secondOffset, product, productLength, *header);
    });
}

KDM_DCI_EXPORT int32_t KDM_API DCI_MiddleGrad(const int16_t* gradient, int32_t length,
                                              const KdmBitmapInfoHeader* header) {
    // middleGrad returns an average over rows 8 to height minus 9, or a size or width code.
    return guarded(int32_t{DCI_ERR_EXCEPTION}, [&]() -> int32_t {
        if (!header)
            return DCI_ERR_EXCEPTION;
        return kdmdci::middleGrad(kdmdci::activePlaneKernels(), gradient, length, *header);
    });
}

KDM_DCI_EXPORT int32_t KDM_API DCI_Grad2YPlane(const void* source, int32_t length,
                                               int32_t elementSize, uint8_t* luma,
                                               int32_t lumaLength, int32_t scale,
                                               const KdmBitmapInfoHeader* header) {
    // elementSize picks 2- or 4-byte source elements, and the luma buffer is cleared before the
    // conversion.
    return guarded(int32_t{DCI_ERR_EXCEPTION}, [&]() -> int32_t {
        if (!header)
            return DCI_ERR_EXCEPTION;
        return kdmdci::grad2YPlane(kdmdci::activePlaneKernels(), source, length, elementSize, luma,
                                   lumaLength, scale, *header);
    });
}

KDM_DCI_EXPORT int32_t KDM_API DCI_Mul2YPlane(const void* source, int32_t length,
                                              int32_t elementSize, uint8_t* luma,
                                              int32_t lumaLength, int32_t divisor,
                                              const KdmBitmapInfoHeader* header) {
    // Only an elementSize of 4 converts, and a divisor of 0 is taken as 1.
    return guarded(int32_t{DCI_ERR_EXCEPTION}, [&]() -> int32_t {
        if (!header)
            return DCI_ERR_EXCEPTION;
        return kdmdci::mul2YPlane(kdmdci::activePlaneKernels(), source, length, elementSize, luma,
                                  lumaLength, divisor, *header);
    });
}

KDM_DCI_EXPORT int32_t KDM_API DCI_AccumulatePic(const uint8_t* luma, int32_t length,
                                                 uint16_t* accumulator, int32_t accLength,
                                                 const KdmBitmapInfoHeader* header) {
    // accumulatePic adds only the samples up to the last whole multiple of 8.
    return guarded(int32_t{DCI_ERR_EXCEPTION}, [&]() -> int32_t {
        if (!header)
            return DCI_ERR_EXCEPTION;
        return kdmdci::accumulatePic(kdmdci::activePlaneKernels(), luma, length, accumulator,
                                     accLength, *header);
    });
}

KDM_DCI_EXPORT int32_t KDM_API DCI_ScaleAverageBuf(const uint16_t* accumulator, int32_t length,
                                                   uint8_t* luma, int32_t lumaLength, int32_t shift,
                                                   const KdmBitmapInfoHeader* header) {
    // The sample count is rounded down to a multiple of 8 as in DCI_AccumulatePic, and shift is
    // passed on as unsigned.
    return guarded(int32_t{DCI_ERR_EXCEPTION}, [&]() -> int32_t {
        if (!header)
            return DCI_ERR_EXCEPTION;
        return kdmdci::scaleAverageBuf(kdmdci::activePlaneKernels(), accumulator, length, luma,
                                       lumaLength, shift, *header);
    });
}

} // extern "C"
