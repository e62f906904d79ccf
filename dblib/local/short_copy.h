// Field storage is a few bytes to a few dozen: copied in overlapping words,
// in line, rather than by a library call for each field of each row.
#pragma once

#include <cstdint>
#include <cstring>

namespace kdm::local {

inline void CopyShort(uint8_t* to, const uint8_t* from, uint32_t n) {
    if (n >= 8) {
        for (uint32_t i = 0; i + 8 < n; i += 8)
            std::memcpy(to + i, from + i, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n >= 2) {
        std::memcpy(to, from, 2);
        std::memcpy(to + n - 2, from + n - 2, 2);
    } else if (n == 1) {
        to[0] = from[0];
    }
}

} // namespace kdm::local
