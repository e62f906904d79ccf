/*
 * Checks the size word that opens a caller's record, and copies answers into such records while
 * honouring that word.
 */
#include "protocol/records.h"

#include <cstring>

#include "frame/exceptions.h"

namespace kdm {

void CheckRecordSize(const void* record, const TRecordKind& kind, const char* function) {
    uint32_t size = 0;
    // Copied with memcpy so the record's first four bytes are read whatever its alignment.
    if (record != nullptr)
        std::memcpy(&size, record, sizeof size);
    if (size >= kind.size)
        return;
    // The kind's own name wins; the caller's name is used only for kinds without one.
    const char* name = kind.function != nullptr ? kind.function : function;
    throw EException(Format("%s: Size of %s argument too small! Expected: %d or greater; Found: %d",
                            name != nullptr ? name : "", kind.record, static_cast<int>(kind.size),
                            static_cast<int>(size)),
                     kErrRecordTooSmall, 0);
}

void CopyRecordOut(void* dest, const void* source, uint32_t sourceSize) {
    uint32_t size = 0;
    std::memcpy(&size, dest, sizeof size);
    auto* out = static_cast<uint8_t*>(dest);
    const auto* in = static_cast<const uint8_t*>(source);
    // With a caller size of 20 and a source size of 32, bytes 4 to 19 are copied and nothing is
    // zeroed. With a caller size of 40, bytes 4 to 31 are copied and bytes 32 to 39 are zeroed.
    const uint32_t common = size < sourceSize ? size : sourceSize;
    if (common > sizeof size)
        std::memcpy(out + sizeof size, in + sizeof size, common - sizeof size);
    if (size > sourceSize)
        std::memset(out + sourceSize, 0, size - sourceSize);
}

} // namespace kdm
