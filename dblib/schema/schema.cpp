/*
 * Holds the recorder schema as constant tables of field definitions and gathers them into a
 * catalogue, where a table's position is its table number. The lookups translate between table
 * identifiers, table numbers and field ids; field ids run through all catalogue tables in order.
 * BuildDataDictionary turns the catalogue into _DBETABLES and _DBEFIELDS records. It writes each
 * value as a presence byte followed by its little-endian bytes, into a zero-filled record in that
 * table's layout.
 */
#include "schema/schema.h"

#include <cstring>

#include "frame/exceptions.h"
#include "frame/field_types.h"

namespace kdm::sql {

namespace {

// Marks a field without a foreign key; BuildDataDictionary writes no reference field id for such a
// field.
constexpr uint8_t N = kNoReference;

// Abbreviations keep the tables below readable as the layout they are.
constexpr uint32_t HUGE = kTypeHugeInt, DT = kTypeDateTime, INT = kTypeInteger, BYTE = kTypeByte,
                   BLOB = kTypeBlobRef, DBL = kTypeDouble, VC = kTypeVarChar, DW = kTypeDWord;

// Each entry gives the field number, name, offset, type code, key flags, string size, referenced
// table identifier and a reserved byte. Each offset advances by the previous field's storage: a
// HUGE or DATETIME takes 9 bytes, an INTEGER or DWORD 5, and a BYTE 2. So PicCompAlg at 63 is
// followed by PicSignalType at 68. The blob field comes last, with key flag 0.
constexpr TKdmStructFieldDef kPictures[] = {
    {0, "PicID", 0, HUGE, 3, 0, N, 0},
    {1, "RefPicID", 9, HUGE, 1, 0, kIdPictures, 0},
    {2, "EventID", 18, HUGE, 1, 0, kIdEvents, 0},
    {3, "VideoChID", 27, HUGE, 1, 0, kIdVideoChannels, 0},
    {4, "PicTime", 36, DT, 1, 0, N, 0},
    {5, "PicGMT", 45, DT, 1, 0, N, 0},
    {6, "PicTimeStamp", 54, HUGE, 1, 0, N, 0},
    {7, "PicCompAlg", 63, INT, 1, 0, N, 0},
    {8, "PicSignalType", 68, BYTE, 1, 0, N, 0},
    {9, "PicVideoType", 70, BYTE, 1, 0, N, 0},
    {10, "PicTopField", 72, BYTE, 1, 0, N, 0},
    {11, "PicLogicalRing", 74, BYTE, 1, 0, kIdRingBuffers, 0},
    {12, "PicArchived", 76, BYTE, 1, 0, N, 0},
    {13, "PicData", 78, BLOB, 0, 0, N, 0},
};

// EVENTS and LOCKEVENTS share this layout.
constexpr TKdmStructFieldDef kEvents[] = {
    {0, "EventID", 0, HUGE, 3, 0, N, 0},
    {1, "EventPrevID", 9, HUGE, 1, 0, kIdEvents, 0},
    {2, "EventTypeID", 18, HUGE, 1, 0, kIdEventTypes, 0},
    {3, "EventStartTime", 27, DT, 1, 0, N, 0},
    {4, "EventStopTime", 36, DT, 1, 0, N, 0},
    {5, "EventPrehistTime", 45, DT, 1, 0, N, 0},
    {6, "EventStartGMT", 54, DT, 1, 0, N, 0},
    {7, "EventStopGMT", 63, DT, 1, 0, N, 0},
    {8, "EventPrehistGMT", 72, DT, 1, 0, N, 0},
    {9, "EventLogicalRing", 81, BYTE, 1, 0, kIdRingBuffers, 0},
    {10, "EventKind", 83, INT, 1, 0, N, 0},
    {11, "EventParam1", 88, HUGE, 1, 0, N, 0},
    {12, "EventParam2", 97, HUGE, 1, 0, N, 0},
    {13, "EventParam3", 106, HUGE, 1, 0, N, 0},
    {14, "EventParam4", 115, HUGE, 1, 0, N, 0},
    {15, "EventDouble1", 124, DBL, 1, 0, N, 0},
    {16, "EventDouble2", 133, DBL, 1, 0, N, 0},
    {17, "EventTime1", 142, DT, 1, 0, N, 0},
    {18, "EventTime2", 151, DT, 1, 0, N, 0},
    {19, "EventText1", 160, VC, 1, 32, N, 0},
    {20, "EventText2", 196, VC, 1, 32, N, 0},
    {21, "EventData", 232, BLOB, 0, 0, N, 0},
};

// A VARCHAR takes four bytes more than its string size: VideoChText at 36, with 64 characters,
// ends at 104, where VideoChCaps begins.
constexpr TKdmStructFieldDef kVideoChannels[] = {
    {0, "VideoChID", 0, HUGE, 3, 0, N, 0},
    {1, "VideoGroupID", 9, HUGE, 1, 0, kIdVideoGroups, 0},
    {2, "RecorderID", 18, HUGE, 1, 0, kIdRecorders, 0},
    {3, "VideoChLocal", 27, BYTE, 1, 0, N, 0},
    {4, "VideoChActive", 29, BYTE, 1, 0, N, 0},
    {5, "VideoChGlobal", 31, DW, 1, 0, N, 0},
    {6, "VideoChText", 36, VC, 1, 64, N, 0},
    {7, "VideoChCaps", 104, DW, 1, 0, N, 0},
    {8, "VideoChTelemetrySystem", 109, DW, 1, 0, N, 0},
};

// EventText at 47, with 100 characters, takes 104 bytes and ends at 151. The catalogue's record
// size of 164 is the end of ViewerCoord, 156 + 5 = 161, rounded up to a multiple of 4.
constexpr TKdmStructFieldDef kEventTypes[] = {
    {0, "EventTypeID", 0, HUGE, 3, 0, N, 0}, {1, "EventActive", 9, BYTE, 1, 0, N, 0},
    {2, "EventName", 11, VC, 1, 32, N, 0},   {3, "EventText", 47, VC, 1, 100, N, 0},
    {4, "EventSystem", 151, DW, 1, 0, N, 0}, {5, "ViewerCoord", 156, DW, 1, 0, N, 0},
};

// VideoGroupDesc at 45 with 104 bytes of storage ends at 149, which the catalogue rounds up to the
// record size 152.
constexpr TKdmStructFieldDef kVideoGroups[] = {
    {0, "VideoGroupID", 0, HUGE, 3, 0, N, 0},
    {1, "VideoGroupName", 9, VC, 1, 32, N, 0},
    {2, "VideoGroupDesc", 45, VC, 1, 100, N, 0},
};

constexpr TKdmStructFieldDef kMonitors[] = {
    {0, "MonitorID", 0, HUGE, 3, 0, N, 0},
    {1, "RecorderID", 9, HUGE, 1, 0, kIdRecorders, 0},
    {2, "DefaultCycleID", 18, HUGE, 1, 0, kIdCamCycles, 0},
    {3, "MonitorLocal", 27, BYTE, 1, 0, N, 0},
    {4, "MonitorActive", 29, BYTE, 1, 0, N, 0},
    {5, "MonitorGlobal", 31, DW, 1, 0, N, 0},
    {6, "MonitorText", 36, VC, 1, 64, N, 0},
};

constexpr TKdmStructFieldDef kRecorders[] = {
    {0, "RecorderID", 0, HUGE, 3, 0, N, 0},
    {1, "RecorderName", 9, VC, 1, 64, N, 0},
    {2, "RecorderIntName", 77, VC, 1, 32, N, 0},
};

constexpr TKdmStructFieldDef kRingBuffers[] = {
    {0, "RingID", 0, HUGE, 3, 0, N, 0},
    {1, "RingName", 9, VC, 1, 32, N, 0},
    {2, "RingActive", 45, BYTE, 1, 0, N, 0},
    {3, "RingSize", 47, DW, 1, 0, N, 0},
};

// Joins EVENTTYPES and VIDEOCHANNELS: each record holds one identifier of each, and both are
// listed as its foreign keys.
constexpr TKdmStructFieldDef kIsEventTypesVidCh[] = {
    {0, "PrimaryKey", 0, HUGE, 3, 0, N, 0},
    {1, "EventTypeID", 9, HUGE, 1, 0, kIdEventTypes, 0},
    {2, "VideoChID", 18, HUGE, 1, 0, kIdVideoChannels, 0},
    {3, "ViewerCoord", 27, DW, 1, 0, N, 0},
    {4, "ViewerMode", 32, DW, 1, 0, N, 0},
};

constexpr TKdmStructFieldDef kRelays[] = {
    {0, "RelayID", 0, HUGE, 3, 0, N, 0},
    {1, "RelayActive", 9, BYTE, 1, 0, N, 0},
    {2, "RelayLocal", 11, BYTE, 1, 0, N, 0},
    {3, "RelayGlobal", 13, DW, 1, 0, N, 0},
    {4, "RecorderID", 18, HUGE, 1, 0, kIdRecorders, 0},
    {5, "RelayText", 27, VC, 1, 64, N, 0},
};

constexpr TKdmStructFieldDef kCamCycles[] = {
    {0, "CycleID", 0, HUGE, 3, 0, N, 0},
    {1, "CycleActive", 9, BYTE, 1, 0, N, 0},
    {2, "CycleGlobal", 11, DW, 1, 0, N, 0},
    {3, "CycleDwellTime", 16, DW, 1, 0, N, 0},
    {4, "RecorderID", 21, HUGE, 1, 0, kIdRecorders, 0},
    {5, "CycleText", 30, VC, 1, 64, N, 0},
};

// TimeRangeName, with 255 characters, ends at 14 + 259 = 273; the record size is 276.
constexpr TKdmStructFieldDef kTimeRanges[] = {
    {0, "TimeRangeID", 0, HUGE, 3, 0, N, 0},
    {1, "TimeRangeOrder", 9, DW, 1, 0, N, 0},
    {2, "TimeRangeName", 14, VC, 1, 255, N, 0},
};

// The layout of the per-field dictionary records; the writers take their offsets straight from
// these entries. DbeReferenceFieldID points back into this same table, at a field id.
constexpr TKdmStructFieldDef kDbeFields[] = {
    {0, "DbeFieldID", 0, HUGE, 3, 0, N, 0},
    {1, "DbeTableID", 9, HUGE, 1, 0, kIdDbeTables, 0},
    {2, "DbeReferenceFieldID", 18, HUGE, 3, 0, kIdDbeFields, 0},
    {3, "DbeFieldIndex", 27, DW, 1, 0, N, 0},
    {4, "DbeFieldSize", 32, DW, 1, 0, N, 0},
    {5, "DbeFieldStrSize", 37, BYTE, 1, 0, N, 0},
    {6, "DbeFieldType", 39, DW, 1, 0, N, 0},
    {7, "DbeFieldName", 44, VC, 1, 32, N, 0},
};

// The layout of the per-table dictionary records: the table number, the record size and the name,
// cut to 32 characters.
constexpr TKdmStructFieldDef kDbeTables[] = {
    {0, "DbeTableID", 0, HUGE, 3, 0, N, 0},
    {1, "DbeRecordSize", 9, DW, 1, 0, N, 0},
    {2, "DbeTableName", 14, VC, 1, 32, N, 0},
};

// Each foreign-key list points at the fields of its table that carry a reference, in field order.
// The tables whose fields reference nothing use KDM_TABLE_NOFK and get a null list with a count of
// 0.
constexpr const TKdmStructFieldDef* kPicturesFk[] = {&kPictures[1], &kPictures[2], &kPictures[3],
                                                     &kPictures[11]};
constexpr const TKdmStructFieldDef* kEventsFk[] = {&kEvents[1], &kEvents[2], &kEvents[9]};
constexpr const TKdmStructFieldDef* kVideoChannelsFk[] = {&kVideoChannels[1], &kVideoChannels[2]};
constexpr const TKdmStructFieldDef* kMonitorsFk[] = {&kMonitors[1], &kMonitors[2]};
constexpr const TKdmStructFieldDef* kIsEventTypesVidChFk[] = {&kIsEventTypesVidCh[1],
                                                              &kIsEventTypesVidCh[2]};
constexpr const TKdmStructFieldDef* kRelaysFk[] = {&kRelays[4]};
constexpr const TKdmStructFieldDef* kCamCyclesFk[] = {&kCamCycles[4]};
constexpr const TKdmStructFieldDef* kDbeFieldsFk[] = {&kDbeFields[1], &kDbeFields[2]};

// Counts come from the array type at compile time, so adding a field to a table or to a
// foreign-key list changes its count without further edits. One overload takes field arrays, the
// other foreign-key pointer arrays.
template <size_t F> constexpr uint32_t Count(const TKdmStructFieldDef (&)[F]) {
    return static_cast<uint32_t>(F);
}
template <size_t F> constexpr uint32_t Count(const TKdmStructFieldDef* const (&)[F]) {
    return static_cast<uint32_t>(F);
}

// Fills the members in TKdmStructTableDef's declaration order. The record size is given by hand
// and has to cover the last field's storage, rounded up to a multiple of 4.
#define KDM_TABLE(id, name, fields, fk, size)                                                      \
    TKdmStructTableDef {                                                                           \
        id, name, Count(fields), Count(fk), fk, fields, size                                       \
    }
#define KDM_TABLE_NOFK(id, name, fields, size)                                                     \
    TKdmStructTableDef {                                                                           \
        id, name, Count(fields), 0, nullptr, fields, size                                          \
    }

// Catalogue order; the position is the table number.
constexpr TKdmStructTableDef kCatalogue[kCatalogueTableCount] = {
    KDM_TABLE(kIdPictures, "PICTURES", kPictures, kPicturesFk, 96),
    KDM_TABLE(kIdEvents, "EVENTS", kEvents, kEventsFk, 252),
    KDM_TABLE(kIdVideoChannels, "VIDEOCHANNELS", kVideoChannels, kVideoChannelsFk, 116),
    KDM_TABLE_NOFK(kIdEventTypes, "EVENTTYPES", kEventTypes, 164),
    KDM_TABLE_NOFK(kIdVideoGroups, "VIDEOGROUPS", kVideoGroups, 152),
    KDM_TABLE(kIdMonitors, "MONITORS", kMonitors, kMonitorsFk, 104),
    KDM_TABLE_NOFK(kIdRecorders, "RECORDERS", kRecorders, 116),
    KDM_TABLE_NOFK(kIdRingBuffers, "RINGBUFFERS", kRingBuffers, 52),
    KDM_TABLE(kIdIsEventTypesVidCh, "ISEVENTTYPESVIDCH", kIsEventTypesVidCh, kIsEventTypesVidChFk,
              40),
    KDM_TABLE(kIdLockEvents, "LOCKEVENTS", kEvents, kEventsFk, 252),
    KDM_TABLE(kIdRelays, "RELAYS", kRelays, kRelaysFk, 96),
    KDM_TABLE(kIdCamCycles, "CAMCYCLES", kCamCycles, kCamCyclesFk, 100),
    KDM_TABLE_NOFK(kIdTimeRanges, "TIMERANGES", kTimeRanges, 276),
    KDM_TABLE(kIdDbeFields, "_DBEFIELDS", kDbeFields, kDbeFieldsFk, 80),
    KDM_TABLE_NOFK(kIdDbeTables, "_DBETABLES", kDbeTables, 52),
};

#undef KDM_TABLE
#undef KDM_TABLE_NOFK

// Indexed by type code, so the order must follow EngineType: index 0 is UNKNOWN, code 8 is
// KDMQWORD and code 13 is KDMBLOBREF.
constexpr const char* kEngineTypeNames[] = {
    "UNKNOWN",  "BOOL",     "KDMBYTE", "KDMSMALLINT", "KDMINTEGER", "KDMHUGEINT",  "KDMWORD",
    "KDMDWORD", "KDMQWORD", "FLOAT",   "DOUBLE",      "KDMVARCHAR", "KDMDATETIME", "KDMBLOBREF",
};

// Record writers for the data dictionary (field storage of the record layout).
void PutPresent(uint8_t* at) {
    // The first byte of every field's storage marks a value as present. A field that is never
    // written keeps the zero it was filled with.
    at[0] = kValuePresent;
}
// Stores the value least significant byte first after the presence byte, whatever the host's byte
// order: 0x0102 becomes 02 01 00 00 00 00 00 00.
void PutU64(uint8_t* record, uint32_t offset, uint64_t value) {
    PutPresent(record + offset);
    for (int i = 0; i < 8; ++i)
        record[offset + 1 + i] = static_cast<uint8_t>(value >> (8 * i));
}
// The same as PutU64, but with four bytes; used for the DWORD fields of the dictionary.
void PutU32(uint8_t* record, uint32_t offset, uint32_t value) {
    PutPresent(record + offset);
    for (int i = 0; i < 4; ++i)
        record[offset + 1 + i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutU8(uint8_t* record, uint32_t offset, uint8_t value) {
    PutPresent(record + offset);
    record[offset + 1] = value;
}
// The length is cut to strSize, so a 40-character name in a 32-character field keeps only its
// first 32. No terminator is written; the bytes after the text stay as the record's zero fill.
void PutText(uint8_t* record, uint32_t offset, uint32_t strSize, const char* text) {
    size_t length = std::strlen(text);
    if (length > strSize)
        length = strSize;
    PutPresent(record + offset);
    record[offset + kStringLengthOffset] = static_cast<uint8_t>(length);
    std::memcpy(record + offset + kStringTextOffset, text, length);
}

} // namespace

// Type code 0 and any code past the end of the array both yield UNKNOWN.
const char* EngineTypeName(uint32_t type) {
    if (type >= sizeof kEngineTypeNames / sizeof kEngineTypeNames[0])
        return kEngineTypeNames[0];
    return kEngineTypeNames[type];
}

// Relies on the codes being contiguous: BYTE through DOUBLE, which includes the evaluation type
// QWORD (8) and FLOAT (9).
bool IsNumericType(uint32_t type) {
    return type >= kTypeByte && type <= kTypeDouble;
}

// BYTE through QWORD; FLOAT and DOUBLE count as numeric but not as integer.
bool IsIntegerType(uint32_t type) {
    return type >= kTypeByte && type <= kTypeQWord;
}

// Codes above kFieldBlob raise before FieldBufferSize is asked for a size.
uint32_t StorageSize(uint32_t type, uint32_t strSize) {
    // The record layout is the value buffer layout; code 8 has neither.
    if (type > static_cast<uint32_t>(kFieldBlob))
        throw EException("Internal error: Invalid field type.", 0, 0);
    return FieldBufferSize(static_cast<int32_t>(type), strSize);
}

// Screens the code through IsValidFieldType instead, so a caller gets 0 rather than an exception.
uint32_t StorageSizeOrZero(uint32_t type, uint32_t strSize) {
    if (!IsValidFieldType(static_cast<int32_t>(type)))
        return 0;
    return FieldBufferSize(static_cast<int32_t>(type), strSize);
}

// Throws for a number past the last catalogue position instead of reading beyond the array.
const TKdmStructTableDef& CatalogueTable(uint32_t tableNo) {
    if (tableNo >= kCatalogueTableCount)
        throw EException("Internal error: Invalid table number.", 0, 0);
    return kCatalogue[tableNo];
}

// A linear search of the identifiers. Identifiers are not positions: kIdVideoChannels (0x20) gives
// 2 and kIdLockEvents (128) gives 9. An identifier that no table has gives -1.
int32_t CatalogueTableNo(uint8_t tableId) {
    for (uint32_t i = 0; i < kCatalogueTableCount; ++i)
        if (kCatalogue[i].tableId == tableId)
            return static_cast<int32_t>(i);
    return -1;
}

// Sums the field counts of the tables before tableNo; the bound on kCatalogueTableCount makes any
// larger number give the total. PICTURES has 14 fields and EVENTS 22, so VIDEOCHANNELS, table
// number 2, starts at 36.
uint32_t CatalogueFirstFieldId(uint32_t tableNo) {
    uint32_t id = 0;
    for (uint32_t i = 0; i < tableNo && i < kCatalogueTableCount; ++i)
        id += kCatalogue[i].fieldCount;
    return id;
}

// Sums every table, giving 121 fields; LOCKEVENTS counts its own 22 ids, even though it shares
// EVENTS' definitions.
uint32_t CatalogueFieldCount() {
    return CatalogueFirstFieldId(kCatalogueTableCount);
}

// Null for an identifier outside the catalogue.
const TKdmStructTableDef* FindSchemaTableById(uint8_t tableId) {
    int32_t no = CatalogueTableNo(tableId);
    return no < 0 ? nullptr : &kCatalogue[no];
}

TDataDictionary BuildDataDictionary() {
    // Both dictionary tables are looked up by identifier only for their record sizes. The offsets
    // come directly from kDbeTables and kDbeFields, which these catalogue entries point at.
    const TKdmStructTableDef& tablesDef = kCatalogue[CatalogueTableNo(kIdDbeTables)];
    const TKdmStructTableDef& fieldsDef = kCatalogue[CatalogueTableNo(kIdDbeFields)];
    TDataDictionary out;
    // Advances in step with the nested loops, so each field gets the same id that
    // CatalogueFirstFieldId plus the field's position yields.
    uint32_t fieldId = 0;
    for (uint32_t no = 0; no < kCatalogueTableCount; ++no) {
        const TKdmStructTableDef& table = kCatalogue[no];
        std::vector<uint8_t> row(tablesDef.recordSize, 0);
        // DbeTableID holds the table number, not the table identifier: MONITORS, identifier 0x23,
        // is stored as 5.
        PutU64(row.data(), kDbeTables[0].offset, no);
        PutU32(row.data(), kDbeTables[1].offset, table.recordSize);
        PutText(row.data(), kDbeTables[2].offset, kDbeTables[2].strSize, table.name);
        out.tables.push_back(std::move(row));

        for (uint32_t f = 0; f < table.fieldCount; ++f, ++fieldId) {
            const TKdmStructFieldDef& field = table.fields[f];
            std::vector<uint8_t> rec(fieldsDef.recordSize, 0);
            uint8_t* r = rec.data();
            PutU64(r, kDbeFields[0].offset, fieldId);
            PutU64(r, kDbeFields[1].offset, no);
            // A reference names field 0 of the referenced table. EVENTS.EventTypeID refers to
            // EVENTTYPES, table number 3, whose first field id is 14 + 22 + 9 = 45. When a field
            // has no reference, or refers to an identifier outside the catalogue,
            // DbeReferenceFieldID is left unwritten.
            if (field.refTable != kNoReference) {
                int32_t refNo = CatalogueTableNo(field.refTable);
                if (refNo >= 0)
                    PutU64(r, kDbeFields[2].offset,
                           CatalogueFirstFieldId(static_cast<uint32_t>(refNo)));
            }
            // DbeFieldIndex is the position within the table, while DbeFieldID above counts across
            // all tables.
            PutU32(r, kDbeFields[3].offset, field.fieldNo);
            // StorageSize raises for a type code without storage, so every type used in the tables
            // needs one.
            PutU32(r, kDbeFields[4].offset, StorageSize(field.type, field.strSize));
            // Only VARCHAR fields get a DbeFieldStrSize value; for every other field it stays
            // unwritten.
            if (field.type == kTypeVarChar)
                PutU8(r, kDbeFields[5].offset, field.strSize);
            PutU32(r, kDbeFields[6].offset, field.type);
            PutText(r, kDbeFields[7].offset, kDbeFields[7].strSize, field.name);
            out.fields.push_back(std::move(rec));
        }
    }
    return out;
}

} // namespace kdm::sql
