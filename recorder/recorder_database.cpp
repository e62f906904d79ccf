/*
 * Keeps the recorder's rows. CMemoryBase holds the records of each catalogue table in a
 * key-ordered map and serves them to the SQL engine through the fetch callbacks of its engine
 * table. CRecorderDatabase puts an overlay of the service's own writes over any IRecorderBase and
 * keeps the service's blobs apart. Every write goes through Commit, which appends a journal entry
 * and then applies it to the overlay and the blob map. Open replays the journal through the same
 * Apply and creates the session manager, so it must succeed before SQL work such as
 * HasVideoChannel. The event commands hold m_writeLock, build an EVENTS record, commit it and fill
 * the reply, then call the event sink after releasing the lock.
 */
#include "recorder/recorder_database.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/clock.h"
#include "schema/schema.h"
#include "sql/link_lists.h"
#include "sql/row_filter.h"

namespace kdm::recorder {

using sql::CTableLink;
using sql::kAfterLast;
using sql::kBeforeFirst;

namespace {

template <class T> void Store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}
// memcpy reads a value at any offset, since record fields need not be aligned for T.
template <class T> T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A record leads with its key field: a byte whose high bit marks the value present, then the int64
// key. A record under 9 bytes or with a null key has no key.
bool KeyOf(const std::vector<uint8_t>& record, int64_t* key) {
    if (record.size() < 9 || (record[0] & 0x80) == 0)
        return false;
    *key = Load<int64_t>(record.data() + 1);
    return true;
}

uint32_t TableNo(uint8_t id) {
    return static_cast<uint32_t>(sql::CatalogueTableNo(id));
}

const sql::TKdmStructFieldDef* FindField(uint32_t tableNo, const char* name) {
    return sql::FindCatalogueField(tableNo, name);
}

TNativeDateTime ToNative(platform::ClockDateTime t) {
    return {t.milliseconds, t.day};
}

// Journal entry: u8 kind 1 | u32 table | u32 record size | record | u64 blob
// reference | u32 blob length | blob.
constexpr uint8_t kEntryRow = 1;

} // namespace

// ---- records ---------------------------------------------------------------------

// ---- the in-memory base ------------------------------------------------------------

CMemoryBase::CMemoryBase() : m_tables(sql::kCatalogueTableCount) {}

// Starts from the schema's engine, so table and field descriptions still come from the schema, and
// replaces the user pointer and the three fetch callbacks so rows are read from this base.
sql::TCBDatabaseEngine CMemoryBase::Engine() {
    sql::TCBDatabaseEngine schema = sql::RecorderSchemaEngine();
    sql::TCBDatabaseEngine e = schema;
    e.user = this;
    // The schema callbacks ignore their user data.
    e.FetchRow = FetchRow;
    e.FetchPrimKey = FetchPrimKey;
    e.FetchRowBlob = FetchRowBlob;
    return e;
}

// Refuses an unknown table, a record of the wrong size for its table and a record without a key; a
// record whose key already exists replaces the old one.
bool CMemoryBase::Put(uint32_t tableNo, std::vector<uint8_t> record) {
    int64_t key = 0;
    if (tableNo >= m_tables.size() || record.size() != sql::CatalogueTable(tableNo).recordSize ||
        !KeyOf(record, &key))
        return false;
    std::lock_guard guard(m_lock);
    m_tables[tableNo][key] = std::move(record);
    return true;
}

// The map is ordered by key, so its last entry holds the greatest key; an empty table gives false.
bool CMemoryBase::LastKey(uint32_t tableNo, int64_t* key) {
    std::lock_guard guard(m_lock);
    if (tableNo >= m_tables.size() || m_tables[tableNo].empty())
        return false;
    *key = m_tables[tableNo].rbegin()->first;
    return true;
}

// Copies the record out under the lock, so the caller holds no reference into the map.
bool CMemoryBase::GetRow(uint32_t tableNo, int64_t key, std::vector<uint8_t>* record) {
    std::lock_guard guard(m_lock);
    if (tableNo >= m_tables.size())
        return false;
    auto it = m_tables[tableNo].find(key);
    if (it == m_tables[tableNo].end())
        return false;
    *record = it->second;
    return true;
}

namespace {

// A row counts only if it meets both the link's criteria and the cursor's own match.
bool Passes(CTableLink* link, const std::vector<uint8_t>& record, void* cursor) {
    return sql::PassesCriteria(link->Criteria(), record.data(),
                               static_cast<uint32_t>(record.size())) &&
           sql::SqlCursorRecordMatches(cursor, link, record.data());
}

// Copies at most the link's buffer size and zeroes the rest, so a record shorter than the buffer
// leaves no bytes of an earlier row behind.
void Take(CTableLink* link, const std::vector<uint8_t>& record) {
    const size_t n = std::min<size_t>(record.size(), link->BufferSize());
    std::memcpy(link->RowBuffer(), record.data(), n);
    std::memset(link->RowBuffer() + n, 0, link->BufferSize() - n);
}

} // namespace

// Mode 0 re-reads the row at *position, mode 1 moves to the next matching row after it, and mode 2
// moves to the previous one; kBeforeFirst and kAfterLast mark the two ends. A move that finds
// nothing leaves *position on the end it ran into. Each handled mode returns 1, with *found
// telling whether a row was loaded, while an unknown table or mode returns 0. Example with keys 3,
// 5 and 9, all matching: from 5, mode 1 gives 9 and mode 2 gives 3; from 9, mode 1 gives
// kAfterLast.
int32_t CMemoryBase::FetchRow(void* user, CTableLink* link, int32_t mode, int64_t* position,
                              bool* found, void* cursor) {
    auto* self = static_cast<CMemoryBase*>(user);
    *found = false;
    const uint32_t no = link->Table().tableNo;
    std::lock_guard guard(self->m_lock);
    if (no >= self->m_tables.size())
        return 0;
    const auto& rows = self->m_tables[no];
    const int64_t from = *position;
    switch (mode) {
    case 0: {
        if (from == kBeforeFirst || from == kAfterLast)
            return 1;
        auto it = rows.find(from);
        if (it != rows.end() && Passes(link, it->second, cursor)) {
            Take(link, it->second);
            *found = true;
        }
        return 1;
    }
    case 1: {
        if (from == kAfterLast)
            return 1;
        for (auto it = from == kBeforeFirst ? rows.begin() : rows.upper_bound(from);
             it != rows.end(); ++it)
            if (Passes(link, it->second, cursor)) {
                Take(link, it->second);
                *position = it->first;
                *found = true;
                return 1;
            }
        *position = kAfterLast;
        return 1;
    }
    case 2: {
        if (from == kBeforeFirst)
            return 1;
        // lower_bound finds the first key not below from, so one step back gives the greatest key
        // below it; from kAfterLast the walk starts past the end and reaches the last row first.
        auto it = from == kAfterLast ? rows.end() : rows.lower_bound(from);
        while (it != rows.begin()) {
            --it;
            if (Passes(link, it->second, cursor)) {
                Take(link, it->second);
                *position = it->first;
                *found = true;
                return 1;
            }
        }
        *position = kBeforeFirst;
        return 1;
    }
    default:
        return 0;
    }
}

// The key storage has the key field's layout: the high bit of byte 0 marks the value present, and
// the int64 starts at byte 1; a null key matches no row. For an outer lookup without a match, an
// all-zero record stands in for the missing row if it passes the filters.
int32_t CMemoryBase::FetchPrimKey(void* user, const uint8_t* keyStorage, bool* found, bool outer,
                                  void* cursor, CTableLink* link) {
    auto* self = static_cast<CMemoryBase*>(user);
    *found = false;
    const uint32_t no = link->Table().tableNo;
    std::lock_guard guard(self->m_lock);
    if (no >= self->m_tables.size())
        return 0;
    if ((keyStorage[0] & 0x80) != 0) {
        auto it = self->m_tables[no].find(Load<int64_t>(keyStorage + 1));
        if (it != self->m_tables[no].end() && Passes(link, it->second, cursor)) {
            Take(link, it->second);
            *found = true;
            return 1;
        }
    }
    if (outer) {
        const std::vector<uint8_t> nulls(sql::CatalogueTable(no).recordSize, 0);
        if (Passes(link, nulls, cursor)) {
            Take(link, nulls);
            *found = true;
        }
    }
    return 1;
}

// Adds event types 1 and 2 as active and 3 as inactive, so starting an event of type 3 reports
// kEventInactive through TypeState.
std::unique_ptr<CMemoryBase> MakeBuiltInBase() {
    auto base = std::make_unique<CMemoryBase>();
    const uint32_t types = TableNo(sql::kIdEventTypes);
    struct {
        int64_t id;
        bool active;
        const char* name;
    } const builtIn[] = {{1, true, "Alarm"}, {2, true, "Document"}, {3, false, "Retired"}};
    for (const auto& t : builtIn) {
        CRecordBuilder r(types);
        r.Int("EventTypeID", t.id).Int("EventActive", t.active ? 1 : 0).Text("EventName", t.name);
        base->Put(types, std::move(r.Bytes()));
    }
    return base;
}

// ---- the database ----------------------------------------------------------------------

CRecorderDatabase::CRecorderDatabase(std::unique_ptr<IRecorderBase> base)
    : m_base(std::move(base)), m_baseEngine(m_base->Engine()) {
    // The overlay lies over the base with the service's own blobs added.
    m_layer = m_baseEngine;
    m_layer.user = this;
    m_layer.GetTableInfo = LayerTableInfo;
    m_layer.GetFieldInfo = LayerFieldInfo;
    m_layer.FetchRow = LayerFetchRow;
    m_layer.FetchPrimKey = LayerPrimKey;
    m_layer.FetchRowBlob = LayerBlob;
    m_overlay = std::make_unique<COverlayDatabase>(m_layer);
    m_cameras = std::make_unique<CLiveCameras>(
        [this](int64_t channel) { return HasVideoChannel(channel); });
}

// Ends the session manager, which works over the overlay's engine, before the journal is closed.
CRecorderDatabase::~CRecorderDatabase() {
    m_sql.reset();
    m_journal.Close();
}

// The sink is replaced under m_writeLock, the same lock the event commands hold while they copy
// it.
void CRecorderDatabase::SetEventSink(EventSink sink) {
    std::lock_guard guard(m_writeLock);
    m_sink = std::move(sink);
}

// Each journal entry is applied as it is read. Once Apply refuses an entry, later entries are
// still read but no longer applied, and Open then fails and closes the journal. The session
// manager is created only on success, over the overlay's engine.
bool CRecorderDatabase::Open(const std::string& path, std::string* warning, std::string* error) {
    bool applied = true;
    if (!m_journal.Open(
            path,
            [&](const uint8_t* payload, size_t size) {
                if (applied && !Apply(payload, size))
                    applied = false;
            },
            warning, error))
        return false;
    if (!applied) {
        *error = "a journal entry is no record of its table";
        m_journal.Close();
        return false;
    }
    m_sql = std::make_unique<sql::CSQLSessionManager>(m_overlay->Engine());
    return true;
}

// The Layer callbacks pass table, field, row and key requests straight to the base engine with the
// base's own user pointer, so the overlay sees the base's rows and descriptions unchanged; only
// LayerBlob serves data of its own.
bool CRecorderDatabase::LayerTableInfo(void* user, uint32_t no, sql::TTableInfo* info) {
    const auto& e = static_cast<CRecorderDatabase*>(user)->m_baseEngine;
    return e.GetTableInfo(e.user, no, info);
}

bool CRecorderDatabase::LayerFieldInfo(void* user, uint32_t id, sql::TFieldInfo* info) {
    const auto& e = static_cast<CRecorderDatabase*>(user)->m_baseEngine;
    return e.GetFieldInfo(e.user, id, info);
}

int32_t CRecorderDatabase::LayerFetchRow(void* user, CTableLink* link, int32_t mode,
                                         int64_t* position, bool* found, void* cursor) {
    const auto& e = static_cast<CRecorderDatabase*>(user)->m_baseEngine;
    return e.FetchRow(e.user, link, mode, position, found, cursor);
}

int32_t CRecorderDatabase::LayerPrimKey(void* user, const uint8_t* keyStorage, bool* found,
                                        bool outer, void* cursor, CTableLink* link) {
    const auto& e = static_cast<CRecorderDatabase*>(user)->m_baseEngine;
    return e.FetchPrimKey(e.user, keyStorage, found, outer, cursor, link);
}

// The blob reference sits 9 bytes into the field storage. References without kServiceBlobTag
// belong to the base and go to its FetchRowBlob, giving 0 when the base has none; tagged ones come
// from m_blobs. A tagged read succeeds only when the stored blob holds at least length bytes, and
// it copies just the first length bytes.
int32_t CRecorderDatabase::LayerBlob(void* user, uint32_t tableNo, const uint8_t* row,
                                     const uint8_t* fieldStorage, uint32_t length, void* buffer) {
    auto* self = static_cast<CRecorderDatabase*>(user);
    const uint64_t ref = Load<uint64_t>(fieldStorage + 9);
    if ((ref & kServiceBlobTag) == 0) {
        const auto& e = self->m_baseEngine;
        return e.FetchRowBlob != nullptr
                   ? e.FetchRowBlob(e.user, tableNo, row, fieldStorage, length, buffer)
                   : 0;
    }
    std::lock_guard guard(self->m_blobLock);
    auto it = self->m_blobs.find(ref);
    if (it == self->m_blobs.end() || length > it->second.size())
        return 0;
    if (length > 0)
        std::memcpy(buffer, it->second.data(), length);
    return 1;
}

// Parses one journal entry in the layout described above and refuses anything that does not fit it
// exactly. Example: a 100-byte record with a 4-byte blob is 1 + 8 + 100 + 12 + 4 = 125 bytes, and
// any other payload size fails the final check.
bool CRecorderDatabase::Apply(const uint8_t* payload, size_t size) {
    size_t at = 0;
    auto need = [&](size_t n) { return size - at >= n; };
    // need(9) covers the kind byte and the two u32 fields read next.
    if (!need(9) || payload[0] != kEntryRow)
        return false;
    at = 1;
    const uint32_t tableNo = Load<uint32_t>(payload + at);
    const uint32_t recordSize = Load<uint32_t>(payload + at + 4);
    at += 8;
    // The record size must match the catalogue; need(recordSize + 12) then guarantees that the
    // record, the u64 reference and the u32 blob length all lie within the payload.
    if (tableNo >= sql::kCatalogueTableCount ||
        recordSize != sql::CatalogueTable(tableNo).recordSize || !need(recordSize + 12))
        return false;
    const uint8_t* record = payload + at;
    at += recordSize;
    const uint64_t ref = Load<uint64_t>(payload + at);
    const uint32_t blobLength = Load<uint32_t>(payload + at + 8);
    at += 12;
    // The blob must fill the rest of the payload exactly, with no bytes left over.
    if (size - at != blobLength)
        return false;
    if (!m_overlay->Put(tableNo, record, recordSize))
        return false;
    // Only tagged references store a blob. m_nextBlob moves past the number left after removing
    // the tag, so a replayed entry with number 6 makes the next new reference use at least 7.
    if ((ref & kServiceBlobTag) != 0) {
        std::lock_guard guard(m_blobLock);
        m_blobs[ref] = std::vector<uint8_t>(payload + at, payload + size);
        m_nextBlob = std::max(m_nextBlob, (ref & ~kServiceBlobTag) + 1);
    }
    return true;
}

// The entry goes to the journal before it is applied, so a failed append leaves memory untouched.
// The entry then passes through the same Apply used on replay, so a committed row is rebuilt the
// same way when the journal is read again.
bool CRecorderDatabase::Commit(uint32_t tableNo, const std::vector<uint8_t>& record,
                               uint64_t blobRef, const std::vector<uint8_t>& blob,
                               std::string* error) {
    std::vector<uint8_t> payload;
    payload.reserve(record.size() + blob.size() + 24);
    payload.push_back(kEntryRow);
    auto put = [&payload](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        payload.insert(payload.end(), b, b + n);
    };
    const uint32_t size = static_cast<uint32_t>(record.size());
    const uint32_t blobLength = static_cast<uint32_t>(blob.size());
    put(&tableNo, 4);
    put(&size, 4);
    put(record.data(), record.size());
    put(&blobRef, 8);
    put(&blobLength, 4);
    put(blob.data(), blob.size());
    if (!m_journal.Append(payload.data(), payload.size(), error))
        return false;
    if (!Apply(payload.data(), payload.size())) {
        *error = "record refused by the overlay";
        return false;
    }
    return true;
}

bool CRecorderDatabase::HasVideoChannel(int64_t channel) {
    // VIDEOCHANNELS is not indexed by its key: its few rows are read through
    // the engine like a client's statement.
    sql::CursorHandle handle = 0;
    const std::vector<sql::TResultColumn>* columns = nullptr;
    sql::TSQLErrorReport report;
    // Relies on Open having created m_sql; a cursor that cannot be opened gives false.
    if (!m_sql->OpenCursor("SELECT VideoChID FROM VIDEOCHANNELS", true, &handle, &columns, &report))
        return false;
    bool found = false, aborted = false;
    int64_t rowNumber = 0;
    sql::TSQLBookmark bookmark;
    bool ok =
        m_sql->FetchCursor(handle, 0, 1, &rowNumber, &found, nullptr, &aborted, &bookmark, &report);
    bool exists = false;
    // Reads one row at a time until a present VideoChID equals channel, a fetch fails or no row is
    // found; a null VideoChID counts as no match.
    while (ok && found && !exists) {
        const uint8_t* storage = (*columns)[0].storage;
        int64_t id = 0;
        if (storage != nullptr && (storage[0] & kValuePresent) != 0) {
            std::memcpy(&id, storage + kValueOffset, sizeof id);
            exists = id == channel;
        }
        ok = m_sql->FetchCursor(handle, 2, 1, &rowNumber, &found, nullptr, &aborted, &bookmark,
                                &report);
    }
    m_sql->CloseCursor(handle, &report);
    return exists;
}

// A forgotten key hides the row even when the base still has it; otherwise the overlay's copy
// takes precedence over the base's.
bool CRecorderDatabase::Row(uint32_t tableNo, int64_t key, std::vector<uint8_t>* record) {
    if (m_overlay->Forgotten(tableNo, key))
        return false;
    return m_overlay->Get(tableNo, key, record) || m_base->GetRow(tableNo, key, record);
}

// Forgets only a key that is visible now, so a second Forget of the same key returns false.
bool CRecorderDatabase::Forget(uint32_t tableNo, int64_t key) {
    std::lock_guard guard(m_writeLock);
    std::vector<uint8_t> record;
    return Row(tableNo, key, &record) && m_overlay->Forget(tableNo, key);
}

// Returns one past the greatest key in base and overlay, counting up from 0, so an empty table
// gets key 1 and negative keys never lower the result. Example: a base last key of 7 and an
// overlay last key of 12 give 13. StartEvent calls it under m_writeLock, so two starts cannot take
// the same key.
int64_t CRecorderDatabase::NextKey(uint32_t tableNo) {
    int64_t last = 0, key = 0;
    if (m_base->LastKey(tableNo, &key))
        last = std::max(last, key);
    if (m_overlay->LastKey(tableNo, &key))
        last = std::max(last, key);
    return last + 1;
}

int64_t CRecorderDatabase::RowCount(uint32_t tableNo) const {
    return static_cast<int64_t>(m_overlay->RowCount(tableNo));
}

namespace {

// The event fields in the EVENTS layout, after the request's field list.
void PutEventFields(CRecordBuilder& r, const TKdmEventFields& f, uint64_t blobRef) {
    // The column names follow the order of the event field indexes, so field i of the request is
    // written to kColumns[i].
    static const char* const kColumns[kEventFieldCount] = {
        "EventPrevID",  "EventParam1", "EventParam2", "EventParam3", "EventParam4", "EventDouble1",
        "EventDouble2", "EventTime1",  "EventTime2",  "EventText1",  "EventText2",  "EventData"};
    // Fields the request did not list keep their current value, and listed fields without a value
    // are written as null. Each field's type code picks the writer; every code not named here is
    // written as a blob reference carrying the data's length, with the bytes stored apart under
    // blobRef.
    for (int i = 0; i < kEventFieldCount; ++i) {
        if (!f.Has(i))
            continue;
        const TKdmEventValue& v = f.values[i];
        if (!v.present) {
            r.Null(kColumns[i]);
            continue;
        }
        switch (kEventFields[i].type) {
        case 5:
            r.Int(kColumns[i], v.AsInt64());
            break;
        case 10:
            r.Real(kColumns[i], v.AsDouble());
            break;
        case 12:
            r.Date(kColumns[i], v.AsDateTime());
            break;
        case 11:
            r.Text(kColumns[i], v.text);
            break;
        default:
            r.Blob(kColumns[i], blobRef, static_cast<uint32_t>(v.data.size()));
            break;
        }
    }
}

// EventActive counts as active only when it is present and its first value byte is nonzero, so a
// null or zero flag gives kEventInactive. Returns true only for kEventOk, so the caller can stop
// at once otherwise.
bool TypeState(const std::vector<uint8_t>& type, uint32_t* result) {
    const sql::TKdmStructFieldDef* active = FindField(TableNo(sql::kIdEventTypes), "EventActive");
    const uint8_t* s = type.data() + active->offset;
    *result = (s[0] & 0x80) != 0 && s[1] != 0 ? kEventOk : kEventInactive;
    return *result == kEventOk;
}

} // namespace

// Fills the start/stop reply from an EVENTS record. The struct is zeroed first, so absent dates
// stay 0 and the text stays terminated. Dates are read as two u32 after the present flag, and the
// text length byte at offset 2 is capped so the last byte of answer->text stays zero.
void CRecorderDatabase::Answer(const std::vector<uint8_t>& event, bool stopped,
                               TNFServer_EventStartStop* answer) {
    const uint32_t events = TableNo(sql::kIdEvents);
    *answer = TNFServer_EventStartStop{};
    answer->size = sizeof *answer;
    auto field = [&](const char* name) { return event.data() + FindField(events, name)->offset; };
    auto date = [&](const char* name) {
        const uint8_t* s = field(name);
        return (s[0] & 0x80) != 0 ? KdmNativeDateTime{Load<uint32_t>(s + 1), Load<uint32_t>(s + 5)}
                                  : KdmNativeDateTime{0, 0};
    };
    answer->flags[0] = 1;
    answer->flags[1] = stopped ? 1 : 0;
    answer->value3 = Load<int64_t>(field("EventID") + 1);
    answer->value4 = Load<int64_t>(field("EventTypeID") + 1);
    answer->times[0] = date("EventStartTime");
    answer->times[1] = date("EventStartGMT");
    answer->times[2] = date("EventStopTime");
    answer->times[3] = date("EventStopGMT");
    const uint8_t* text = field("EventText1");
    if ((text[0] & 0x80) != 0)
        std::memcpy(answer->text, text + 3, std::min<size_t>(text[2], sizeof answer->text - 1));
}

// Returns false only when the commit fails, with *error set; an unknown type, an inactive type and
// an unknown request field are reported through *result with true. The checks run in that order,
// so an inactive type with bad fields reports kEventInactive.
bool CRecorderDatabase::StartEvent(const TCmdStartKdmEvent& request, const TKdmEventFields& fields,
                                   uint32_t* result, TNFServer_EventStartStop* answer,
                                   std::string* error) {
    std::unique_lock guard(m_writeLock);
    std::vector<uint8_t> type;
    if (!Row(TableNo(sql::kIdEventTypes), request.eventTypeId, &type)) {
        *result = kEventUnknown;
        return true;
    }
    if (!TypeState(type, result))
        return true;
    if (fields.hasUnknownField) {
        *result = kEventInvalidParameters;
        return true;
    }
    const uint32_t events = TableNo(sql::kIdEvents);
    const int64_t id = NextKey(events);
    const TNativeDateTime local = ToNative(platform::NowLocal());
    const TNativeDateTime utc = ToNative(platform::NowUtc());
    CRecordBuilder r(events);
    r.Int("EventID", id).Int("EventTypeID", request.eventTypeId);
    r.Date("EventStartTime", local).Date("EventStartGMT", utc).Int("EventKind", request.value3);
    std::vector<uint8_t> blob;
    uint64_t blobRef = 0;
    // The data field is the last event field, and a new tagged reference is taken only when the
    // request gives it a value. m_nextBlob is not advanced here: Apply advances it when the entry
    // commits, and m_writeLock keeps another writer from taking the same number in between.
    constexpr int kData = kEventFieldCount - 1;
    if (fields.Has(kData) && fields.values[kData].present) {
        blob = fields.values[kData].data;
        std::lock_guard blobGuard(m_blobLock);
        blobRef = kServiceBlobTag | m_nextBlob;
    }
    PutEventFields(r, fields, blobRef);
    if (!Commit(events, r.Bytes(), blobRef, blob, error))
        return false;
    *result = kEventOk;
    Answer(r.Bytes(), false, answer);
    // The notifications go out without the lock: a slow peer must not hold
    // up the next change.
    const EventSink sink = m_sink;
    guard.unlock();
    if (sink)
        sink(*answer, request.eventTypeId);
    return true;
}

// Rewrites the whole stored record: the copy gets new stop times plus the listed fields and is
// committed as a new entry for the same key, so an event that already has stop times gets them
// replaced.
bool CRecorderDatabase::StopEvent(const TCmdStopKdmEvent& request, const TKdmEventFields& fields,
                                  uint32_t* result, TNFServer_EventStartStop* answer,
                                  std::string* error) {
    std::unique_lock guard(m_writeLock);
    const uint32_t events = TableNo(sql::kIdEvents);
    std::vector<uint8_t> event;
    if (!Row(events, request.eventId, &event)) {
        *result = kEventUnknown;
        return true;
    }
    if (fields.hasUnknownField) {
        *result = kEventInvalidParameters;
        return true;
    }
    CRecordBuilder r(events);
    // Starting from the stored bytes keeps every field the request does not touch.
    r.Bytes() = event;
    r.Date("EventStopTime", ToNative(platform::NowLocal()))
        .Date("EventStopGMT", ToNative(platform::NowUtc()));
    std::vector<uint8_t> blob;
    uint64_t blobRef = 0;
    constexpr int kData = kEventFieldCount - 1;
    if (fields.Has(kData) && fields.values[kData].present) {
        blob = fields.values[kData].data;
        std::lock_guard blobGuard(m_blobLock);
        blobRef = kServiceBlobTag | m_nextBlob;
    }
    PutEventFields(r, fields, blobRef);
    if (!Commit(events, r.Bytes(), blobRef, blob, error))
        return false;
    *result = kEventOk;
    Answer(r.Bytes(), true, answer);
    // The type id is read from the committed record, just after the presence byte of EventTypeID,
    // for the sink call made after the unlock.
    const int64_t typeId =
        Load<int64_t>(r.Bytes().data() + FindField(events, "EventTypeID")->offset + 1);
    const EventSink sink = m_sink;
    guard.unlock();
    if (sink)
        sink(*answer, typeId);
    return true;
}

// Only reads; an event counts as stopped when its EventStopTime is present.
bool CRecorderDatabase::PeekEvent(const TCmdPeekKdmEvent& request, uint32_t* result,
                                  TNFServer_EventStartStop* answer) {
    std::lock_guard guard(m_writeLock);
    const uint32_t events = TableNo(sql::kIdEvents);
    std::vector<uint8_t> event;
    if (!Row(events, request.eventId, &event)) {
        *result = kEventUnknown;
        return true;
    }
    const uint8_t* stop = event.data() + FindField(events, "EventStopTime")->offset;
    Answer(event, (stop[0] & 0x80) != 0, answer);
    *result = kEventOk;
    return true;
}

} // namespace kdm::recorder
