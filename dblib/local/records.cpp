#include "local/records.h"

#include "frame/exceptions.h"
#include "local/bit_array.h"

namespace kdm::local {

void ThrowNullKey(const char* keyName) {
    std::string text = Format("Primary key must not be NULL: %s", keyName);
    if (text.size() > 127)
        text.resize(127);
    throw EException(text, 0, 0);
}

void ThrowBitIndexOutOfRange() {
    throw TBitArrayException("TStaticBitArray: Bit-Index out of range\n", 0, 230);
}

} // namespace kdm::local
