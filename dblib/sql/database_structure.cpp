/*
 * Reads a database's tables and fields through the callbacks of a TCBDatabaseEngine into owned
 * table and field definitions, then answers lookups on them by name or by field id. The
 * constructor asks for table numbers 0, 1, 2 and so on, and for field ids the same way, until a
 * callback returns false. A provider must therefore number both without gaps. RecorderSchemaEngine
 * is a provider that answers from the compiled-in catalogue. Names are stored in ASCII upper case
 * and compared ignoring case, and the structure can print itself to the engine diagnostics.
 */
#include "sql/database_structure.h"

#include <cstring>

#include "frame/exceptions.h"
#include "schema/schema.h"
#include "sql/sql_diag.h"

namespace kdm::sql {

namespace {

// Folds only ASCII letters; every other byte, including non-ASCII ones, is left unchanged.
char UpperChar(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A provider's name is taken up to its terminator or the record's room.
std::string NameFrom(const char* field, size_t room) {
    // The result is upper-cased, so the exact comparisons between stored names later on ignore the
    // provider's case.
    return UpperAscii(std::string(field, strnlen(field, room)).c_str());
}

// dest needs kNameCapacity + 1 bytes. strncpy leaves no terminator for a name that fills
// kNameCapacity, so one is set at the end; longer names are cut.
void CopyName(char* dest, const char* name) {
    std::strncpy(dest, name, kNameCapacity);
    dest[kNameCapacity] = '\0';
}

// Returning false past the last catalogue table is what ends the constructor's table loop; the
// user pointer is not needed.
bool SchemaTableInfo(void*, uint32_t tableNo, TTableInfo* info) {
    if (tableNo >= kCatalogueTableCount)
        return false;
    const TKdmStructTableDef& table = CatalogueTable(tableNo);
    std::memset(info, 0, sizeof *info);
    CopyName(info->name, table.name);
    info->recordSize = table.recordSize;
    return true;
}

// Maps a global field id to its table by subtracting each table's field count. Id 36 is past
// PICTURES' 14 fields and EVENTS' 22, so it is VIDEOCHANNELS field 0. Ids from the catalogue total
// (121) onwards return false.
bool SchemaFieldInfo(void*, uint32_t fieldId, TFieldInfo* info) {
    uint32_t first = 0;
    for (uint32_t no = 0; no < kCatalogueTableCount; ++no) {
        const TKdmStructTableDef& table = CatalogueTable(no);
        if (fieldId < first + table.fieldCount) {
            const TKdmStructFieldDef& field = table.fields[fieldId - first];
            std::memset(info, 0, sizeof *info);
            CopyName(info->tableName, table.name);
            CopyName(info->fieldName, field.name);
            info->type = field.type;
            info->strSize = field.strSize;
            info->offset = field.offset;
            info->keyFlags = field.keyFlags;
            info->fieldNo = field.fieldNo;
            return true;
        }
        first += table.fieldCount;
    }
    return false;
}

} // namespace

// Gives false if either pointer is null, even when both are. The loop stops at the first
// terminator, so the strings are equal only when both end together: ABC does not match AB.
bool EqualNoCase(const char* a, const char* b) {
    if (a == nullptr || b == nullptr)
        return false;
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (UpperChar(*a) != UpperChar(*b))
            return false;
    return *a == *b;
}

// A null text yields an empty string.
std::string UpperAscii(const char* text) {
    std::string out = text ? text : "";
    for (char& c : out)
        c = UpperChar(c);
    return out;
}

// Only the two info callbacks are set; value-initialisation leaves the other callbacks and user
// null.
TCBDatabaseEngine RecorderSchemaEngine() {
    TCBDatabaseEngine engine{};
    engine.size = sizeof engine;
    engine.GetTableInfo = SchemaTableInfo;
    engine.GetFieldInfo = SchemaFieldInfo;
    return engine;
}

// Returns the first match in field order, ignoring case.
const CFieldDef* CTableDef::FindField(const char* fieldName) const {
    for (const auto& f : fields)
        if (EqualNoCase(f->name.c_str(), fieldName))
            return f.get();
    return nullptr;
}

// Grows the record size to the farthest field end, so a field whose storage runs past the declared
// record still fits. A record size of 252 with a 9-byte field at 248 gives 257. Types without
// storage count as size 0, and an end beyond 32 bits is skipped rather than wrapped.
uint32_t CTableDef::RowBufferSize() const {
    uint32_t size = recordSize;
    for (const auto& f : fields) {
        uint64_t end = uint64_t(f->offset) + StorageSizeOrZero(f->type, f->strSize);
        if (end > size && end <= UINT32_MAX)
            size = static_cast<uint32_t>(end);
    }
    return size;
}

// Tables get their numbers in the order the provider returns them. Without a table callback there
// are no tables, and the field loop then stops at its first field.
CDatabaseStructure::CDatabaseStructure(const TCBDatabaseEngine& engine) : m_engine(engine) {
    if (engine.GetTableInfo != nullptr) {
        for (uint32_t no = 0;; ++no) {
            TTableInfo info{};
            if (!engine.GetTableInfo(engine.user, no, &info))
                break;
            auto table = std::make_unique<CTableDef>();
            table->name = NameFrom(info.name, kNameCapacity);
            table->recordSize = info.recordSize;
            table->tableNo = no;
            m_tables.push_back(std::move(table));
        }
    }
    if (engine.GetFieldInfo == nullptr)
        return;
    // current only moves forward, so fields must arrive grouped by table and in table order. A
    // field whose table is not found at or after current ends the loop.
    size_t current = 0;
    for (uint32_t id = 0;; ++id) {
        TFieldInfo info{};
        if (!engine.GetFieldInfo(engine.user, id, &info))
            break;
        std::string tableName = NameFrom(info.tableName, kNameCapacity);
        while (current < m_tables.size() && m_tables[current]->name != tableName)
            ++current;
        if (current == m_tables.size())
            break; // out of catalogue order: nothing after it can be placed
        // Counts the ids up to the last field placed, including a repeated name that is skipped
        // below.
        m_fieldCount = id + 1;
        CTableDef& table = *m_tables[current];
        std::string fieldName = NameFrom(info.fieldName, kNameCapacity);
        // When one table has two fields of the same name, the first is kept and the later one
        // dropped.
        if (table.FindField(fieldName.c_str()) != nullptr)
            continue;
        auto field = std::make_unique<CFieldDef>();
        field->name = fieldName;
        field->fieldId = id;
        field->type = info.type;
        field->strSize = info.strSize;
        field->offset = info.offset;
        field->reserved = info.reserved;
        field->keyFlags = info.keyFlags;
        field->fieldNo = info.fieldNo;
        table.fields.push_back(std::move(field));
    }
}

// Null for a number past the last table.
const CTableDef* CDatabaseStructure::Table(uint32_t tableNo) const {
    return tableNo < m_tables.size() ? m_tables[tableNo].get() : nullptr;
}

const CTableDef* CDatabaseStructure::FindTable(const char* name) const {
    if (name == nullptr)
        return nullptr;
    for (const auto& t : m_tables)
        if (EqualNoCase(t->name.c_str(), name))
            return t.get();
    return nullptr;
}

// tableNo may be null when only the table's existence is checked.
bool CDatabaseStructure::GetTableNo(const char* name, uint32_t* tableNo) const {
    const CTableDef* table = FindTable(name);
    if (table == nullptr)
        return false;
    if (tableNo != nullptr)
        *tableNo = table->tableNo;
    return true;
}

const CFieldDef* CDatabaseStructure::FindField(const char* tableName, const char* fieldName) const {
    const CTableDef* table = FindTable(tableName);
    if (table == nullptr || fieldName == nullptr)
        return nullptr;
    return table->FindField(fieldName);
}

// True when any table has a field of that name, ignoring case.
bool CDatabaseStructure::IsFieldName(const char* name) const {
    if (name == nullptr)
        return false;
    for (const auto& t : m_tables)
        if (t->FindField(name) != nullptr)
            return true;
    return false;
}

// The field id is searched linearly over every field of every table.
const CTableDef* CDatabaseStructure::FindTableOfField(uint32_t fieldId) const {
    for (const auto& t : m_tables)
        for (const auto& f : t->fields)
            if (f->fieldId == fieldId)
                return t.get();
    return nullptr;
}

const CFieldDef* CDatabaseStructure::FieldById(uint32_t fieldId) const {
    for (const auto& t : m_tables)
        for (const auto& f : t->fields)
            if (f->fieldId == fieldId)
                return f.get();
    return nullptr;
}

bool CDatabaseStructure::FindFieldById(uint32_t fieldId, std::string* tableName,
                                       std::string* fieldName) const {
    for (const auto& t : m_tables)
        for (const auto& f : t->fields)
            if (f->fieldId == fieldId) {
                if (tableName != nullptr)
                    *tableName = t->name;
                if (fieldName != nullptr)
                    *fieldName = f->name;
                return true;
            }
    return false;
}

// Each table gets a row with its name padded to 32 columns and number/record size. Under it come
// indented lines, one per field, with the field's name, id, type name, string size and offset.
std::string CDatabaseStructure::DumpText() const {
    const std::string& rule = DiagRule();
    std::string out = rule + "KDM SQL Database Structure\n" + rule;
    out += Format("Table Count: %u\n", TableCount());
    out += Format("Field Count: %u\n\n", m_fieldCount);
    out += "Table           Field           TableID/ FieldID  FieldType       StrSize/Ofs\n";
    out += "                                RecSize\n";
    out += rule;
    for (const auto& t : m_tables) {
        out += Format("%-32s%u/%u\n", t->name.c_str(), t->tableNo, t->recordSize);
        for (const auto& f : t->fields) {
            out += Format("                %-25s%-9u", f->name.c_str(), f->fieldId);
            out += Format("%-16s%-5u%-5u\n", EngineTypeName(f->type), f->strSize, f->offset);
        }
    }
    out += rule + "End of Database Structure\n" + rule;
    return out;
}

// Builds the text only when engine diagnostics are on.
void CDatabaseStructure::Dump() const {
    if (EngineDiagnostics())
        WriteEngineDiagnostics(DumpText());
}

} // namespace kdm::sql
