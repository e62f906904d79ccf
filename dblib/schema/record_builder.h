// A record in a catalogue table's layout, built field by field: what the
// recorder service stores, and what the SQL engine's tests feed it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/datetime.h"
#include "schema/schema.h"

namespace kdm::sql {

// The catalogue table's field of that name (any case), or null.
const TKdmStructFieldDef* FindCatalogueField(uint32_t tableNo, const char* name);

class CRecordBuilder {
public:
    // Every field starts NULL.
    explicit CRecordBuilder(uint32_t tableNo);
    uint32_t TableNo() const { return m_tableNo; }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    std::vector<uint8_t>& Bytes() { return m_bytes; }

    // Each raises std::invalid_argument for a field the table does not have.
    // Integers of any width, BOOL, FLOAT and DOUBLE (converted).
    CRecordBuilder& Int(const char* field, int64_t value);
    CRecordBuilder& Real(const char* field, double value);
    // Cut to the field's declared size.
    CRecordBuilder& Text(const char* field, const std::string& text);
    CRecordBuilder& Date(const char* field, uint32_t day, uint32_t ms);
    CRecordBuilder& Date(const char* field, TNativeDateTime value) {
        return Date(field, value.day, value.ms);
    }
    // A blob reference: the provider's blob index and the blob's length.
    CRecordBuilder& Blob(const char* field, uint64_t ref, uint32_t length);
    CRecordBuilder& Null(const char* field);

private:
    uint8_t* Storage(const char* field, const TKdmStructFieldDef** def);
    uint32_t m_tableNo;
    std::vector<uint8_t> m_bytes;
};

} // namespace kdm::sql
