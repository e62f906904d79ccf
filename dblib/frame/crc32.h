// The check value of medium blocks, directories and the service's journal:
// reflected CRC-32, generator 0xEDB88320, started at 0xFFFFFFFF and not
// inverted at the end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdm {

inline constexpr uint32_t kCheckValueStart = 0xFFFFFFFFu;

// Continues `state` over the bytes; a whole check value starts at
// kCheckValueStart.
uint32_t CheckValue(const void* data, size_t size, uint32_t state = kCheckValueStart);

} // namespace kdm
