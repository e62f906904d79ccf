/*
 * Builds one record of a catalogue table as raw bytes laid out by the table's field definitions.
 * The buffer is sized to the table's record size and starts all zero. Each setter finds its field
 * through Storage, which matches the name without regard to case, zeroes the field's storage and
 * writes 0x80 into its first byte; the setter then writes the value after that byte. Null writes 0
 * into that first byte instead. Every setter returns the builder, so calls can be chained.
 */
#include "schema/record_builder.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace kdm::sql {

namespace {

template <class T> void Store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Compares letters without regard to case; both names must end together, so "ab" does not match
// "abc".
bool SameName(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) !=
            std::toupper(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

} // namespace

const TKdmStructFieldDef* FindCatalogueField(uint32_t tableNo, const char* name) {
    const TKdmStructTableDef& t = CatalogueTable(tableNo);
    for (uint32_t i = 0; i < t.fieldCount; ++i)
        if (SameName(t.fields[i].name, name))
            return &t.fields[i];
    return nullptr;
}

CRecordBuilder::CRecordBuilder(uint32_t tableNo)
    : m_tableNo(tableNo), m_bytes(CatalogueTable(tableNo).recordSize, 0) {}

uint8_t* CRecordBuilder::Storage(const char* field, const TKdmStructFieldDef** def) {
    const TKdmStructFieldDef* f = FindCatalogueField(m_tableNo, field);
    if (f == nullptr)
        throw std::invalid_argument(std::string("no field ") + field);
    *def = f;
    uint8_t* s = m_bytes.data() + f->offset;
    // Zeroing first means a shorter value, such as a 2-character text in a wider field, leaves no
    // bytes of an earlier value behind.
    std::memset(s, 0, StorageSize(f->type, f->strSize));
    s[0] = 0x80;
    return s;
}

CRecordBuilder& CRecordBuilder::Int(const char* field, int64_t v) {
    const TKdmStructFieldDef* f = nullptr;
    uint8_t* s = Storage(field, &f);
    switch (f->type) {
    case kTypeBool:
    case kTypeByte:
        // The value is cut to the field's width: 300 stored in a byte field gives 44.
        s[1] = static_cast<uint8_t>(v);
        break;
    case kTypeSmallInt:
    case kTypeWord:
        Store(s + 1, static_cast<uint16_t>(v));
        break;
    case kTypeInteger:
    case kTypeDWord:
        Store(s + 1, static_cast<uint32_t>(v));
        break;
    case kTypeFloat:
        Store(s + 1, static_cast<float>(v));
        break;
    case kTypeDouble:
        Store(s + 1, static_cast<double>(v));
        break;
    // Any other type gets all eight bytes of the value.
    default:
        Store(s + 1, v);
        break;
    }
    return *this;
}

CRecordBuilder& CRecordBuilder::Real(const char* field, double v) {
    const TKdmStructFieldDef* f = nullptr;
    uint8_t* s = Storage(field, &f);
    if (f->type == kTypeFloat)
        Store(s + 1, static_cast<float>(v));
    else
        Store(s + 1, v);
    return *this;
}

CRecordBuilder& CRecordBuilder::Text(const char* field, const std::string& text) {
    const TKdmStructFieldDef* f = nullptr;
    uint8_t* s = Storage(field, &f);
    // Text longer than strSize is cut to that size; the length goes into byte 2 and the characters
    // start at byte 3.
    const size_t n = std::min<size_t>(text.size(), f->strSize);
    s[2] = static_cast<uint8_t>(n);
    std::memcpy(s + 3, text.data(), n);
    return *this;
}

CRecordBuilder& CRecordBuilder::Date(const char* field, uint32_t day, uint32_t ms) {
    const TKdmStructFieldDef* f = nullptr;
    uint8_t* s = Storage(field, &f);
    // The milliseconds come before the day: bytes 1 to 4 hold them, and bytes 5 to 8 hold the day.
    Store(s + 1, ms);
    Store(s + 5, day);
    return *this;
}

CRecordBuilder& CRecordBuilder::Blob(const char* field, uint64_t ref, uint32_t length) {
    const TKdmStructFieldDef* f = nullptr;
    uint8_t* s = Storage(field, &f);
    // Bytes 1 to 4 stay zero; the length goes at byte 5 and the reference at byte 9.
    Store(s + 5, length);
    Store(s + 9, ref);
    return *this;
}

CRecordBuilder& CRecordBuilder::Null(const char* field) {
    const TKdmStructFieldDef* f = nullptr;
    Storage(field, &f)[0] = 0;
    return *this;
}

} // namespace kdm::sql
