// The standard JPEG file writer behind DCI_ConvertToStdJPEG.
#pragma once

#include "kdmdci.h"

#include <cstddef>
#include <cstdint>

namespace kdmdci {

// Writes a baseline JPEG file of a family-1 or family-2 picture. Answers the
// file length, 0 when the picture cannot be converted, or minus the capacity
// needed. Writes to `output` only when it answers a length.
int32_t convertToStdJpeg(const uint8_t* picture, int32_t length, uint8_t* output, int32_t capacity,
                         const uint8_t* app, int32_t appLength, const DecompressParams& params);

} // namespace kdmdci
