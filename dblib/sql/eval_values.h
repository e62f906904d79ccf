// The values the evaluator computes with: typed loads from a row, the
// order of numbers and texts, and the comparison masks. Inline: the
// interpreter's loop and the compiler both use them, and the loop must
// keep them inlined.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/field_types.h"
#include "sql/pcode.h"

namespace kdm::sql::eval {

// Last day number the date arithmetic yields (30 December 4516).
inline constexpr int64_t kLastDay = 1649434;

template <class T> static inline T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

static inline bool IsIntType(uint32_t type) {
    return type == kTypeHugeInt || type == kTypeQWord;
}
template <class I> static inline bool IsInt(const I& i) {
    return IsIntType(i.type);
}
template <class I> static inline int64_t Signed(const I& i) {
    return static_cast<int64_t>(i.value);
}
template <class I> static inline double AsDouble(const I& i) {
    return i.type == kTypeDouble ? std::bit_cast<double>(i.value)
                                 : static_cast<double>(static_cast<int64_t>(i.value));
}

// The type a field has on the stack.
static inline uint32_t RuntimeType(uint32_t fieldType) {
    switch (fieldType) {
    case kTypeByte:
    case kTypeWord:
    case kTypeDWord:
        return kTypeQWord;
    case kTypeSmallInt:
    case kTypeInteger:
        return kTypeHugeInt;
    case kTypeFloat:
        return kTypeDouble;
    default:
        return fieldType;
    }
}

// The outcomes (bit 0 less, 1 equal, 2 greater, 3 unordered) a comparison accepts.
static inline uint8_t AcceptMask(uint8_t opcode) {
    switch (opcode) {
    case opEqual:
        return 0b0010;
    case opNotEqu:
        return 0b1101;
    case opLower:
        return 0b0001;
    case opGreater:
        return 0b0100;
    case opLowEqu:
        return 0b0011;
    case opGrtEqu:
        return 0b0110;
    default:
        return 0;
    }
}

// The same comparison with its operands swapped.
static inline uint8_t Mirror(uint8_t mask) {
    return static_cast<uint8_t>((mask & 0b1010) | ((mask & 1) << 2) | ((mask >> 2) & 1));
}

static inline bool IsComparison(uint8_t opcode) {
    return AcceptMask(opcode) != 0;
}

template <class T> static inline unsigned Order(T a, T b) {
    return static_cast<unsigned>((a > b) - (a < b) + 1);
}

static inline unsigned TextOrder(const uint8_t* a, size_t aLength, const char* b, size_t bLength) {
    size_t n = std::min(aLength, bLength);
    int c = n != 0 ? std::memcmp(a, b, n) : 0;
    if (c != 0)
        return c < 0 ? 0 : 2;
    return Order(aLength, bLength);
}

// A numeric field's value as the double it widens to on the stack.
static inline double FieldDouble(uint32_t fieldType, const uint8_t* v) {
    switch (fieldType) {
    case kTypeByte:
        return static_cast<double>(v[0]);
    case kTypeWord:
        return static_cast<double>(Load<uint16_t>(v));
    case kTypeDWord:
        return static_cast<double>(Load<uint32_t>(v));
    case kTypeSmallInt:
        return static_cast<double>(Load<int16_t>(v));
    case kTypeInteger:
        return static_cast<double>(Load<int32_t>(v));
    case kTypeFloat:
        return static_cast<double>(Load<float>(v));
    case kTypeDouble:
        return Load<double>(v);
    default:
        return static_cast<double>(Load<int64_t>(v));
    }
}

} // namespace kdm::sql::eval
