// The difference coder behind DCI_PostCompress.
#pragma once

#include <cstdint>

namespace kdmdci {

// Reference mode stores the quantised coefficients of every macroblock in
// `reference` (512 bytes each); difference mode codes the picture against
// them. Answers the difference stream's bit count, 0 in reference mode or
// for an unknown video norm or a missing reference.
int32_t postCompress(const uint8_t* picture, int32_t length, uint8_t* output, int32_t capacity,
                     uint32_t flags, int32_t videoNorm, int32_t threshold, uint8_t* reference);

} // namespace kdmdci
