/*
 * Keeps the in-memory tables the tests run against and serves them to the SQL engine through a
 * callback table. Each table holds fixed-size records sorted by the int64 key stored after the
 * record's first byte, with a parallel vector of keys for binary search and a hint naming the last
 * row a read returned. Engine() adds FetchRow, FetchRowBlob and FetchPrimKey to the callbacks from
 * RecorderSchemaEngine, each reaching this object through user. Inserts, clears, counts, blob adds
 * and the three callbacks all take m_lock. fetchRowCalls and primKeyCalls count calls, and
 * failCalls makes the callbacks fail before touching any table.
 */
#include "sql/support/mem_db.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

#include "sql/row_filter.h"
#include "sql/sql_session.h"

namespace kdm::sql::test {

namespace {

// Reads and writes values at any byte offset of a record, without alignment.
template <class T> void Store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}
template <class T> T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A marker position names no row, so an exact lookup on it finds nothing.
bool IsMarker(int64_t p) {
    return p == kBeforeFirst || p == kAfterLast;
}

} // namespace

// Returns the index of the first row whose key is not less than key, or Rows() if there is none.
// When the hint row already has that key it is returned without a search. For keys 10, 20, 30, key
// 25 gives 2 and key 40 gives 3.
size_t CMemDatabase::Table::LowerBound(int64_t key) const {
    if (hint < Rows() && Key(hint) == key)
        return hint;
    size_t lo = 0, hi = Rows();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (Key(mid) < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// One slot per catalogue table, each with that table's record size. Inserts copy recordSize bytes,
// so a record passed in must be at least that long.
CMemDatabase::CMemDatabase() : m_tables(kCatalogueTableCount) {
    for (uint32_t i = 0; i < kCatalogueTableCount; ++i)
        m_tables[i].recordSize = CatalogueTable(i).recordSize;
}

TCBDatabaseEngine CMemDatabase::Engine() {
    TCBDatabaseEngine engine = RecorderSchemaEngine();
    engine.user = this;
    engine.FetchRow = FetchRow;
    engine.FetchRowBlob = FetchRowBlob;
    engine.FetchPrimKey = FetchPrimKey;
    return engine;
}

bool CMemDatabase::Insert(const CRecord& record) {
    return InsertBytes(record.TableNo(), record.Bytes().data());
}

bool CMemDatabase::InsertBytes(uint32_t tableNo, const uint8_t* record) {
    // Rejects an unknown table and a record whose first byte lacks bit 0x80.
    if (tableNo >= m_tables.size() || (record[0] & 0x80) == 0)
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    Table& t = m_tables[tableNo];
    int64_t key = Load<int64_t>(record + 1);
    size_t n = t.Rows();
    // A key beyond the last skips the search; otherwise LowerBound finds the slot, so keys 10, 30
    // and key 20 give 1.
    size_t at = (n == 0 || t.Key(n - 1) < key) ? n : t.LowerBound(key);
    // A record with an existing key replaces that row in place and leaves keys alone, so an insert
    // never creates a duplicate key.
    if (at < n && t.Key(at) == key) {
        std::memcpy(t.data.data() + at * t.recordSize, record, t.recordSize);
        return true;
    }
    // Bytes and key go in at the same index, so data and keys stay parallel.
    t.data.insert(t.data.begin() + static_cast<std::ptrdiff_t>(at * t.recordSize), record,
                  record + t.recordSize);
    t.keys.insert(t.keys.begin() + static_cast<std::ptrdiff_t>(at), key);
    return true;
}

void CMemDatabase::Clear(uint32_t tableNo) {
    std::lock_guard<std::mutex> guard(m_lock);
    // at throws std::out_of_range for an unknown table number.
    m_tables.at(tableNo).data.clear();
    m_tables.at(tableNo).keys.clear();
}

size_t CMemDatabase::RowCount(uint32_t tableNo) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_tables.at(tableNo).Rows();
}

uint64_t CMemDatabase::AddBlob(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_blobs.push_back(std::move(bytes));
    // The blob's index is its reference; FetchRowBlob looks it up by the same index.
    return m_blobs.size() - 1;
}

// A row counts only if it meets the link's criteria and also the cursor's own match. FetchRow and
// FetchPrimKey both use this test.
bool CMemDatabase::Passes(CTableLink* link, const uint8_t* record, uint32_t size, void* cursor) {
    return PassesCriteria(link->Criteria(), record, size) &&
           SqlCursorRecordMatches(cursor, link, record);
}

void CMemDatabase::Take(CTableLink* link, const uint8_t* record, uint32_t size) {
    // Copies at most the link's buffer size, so a shorter buffer receives the start of the record.
    std::memcpy(link->RowBuffer(), record, std::min(size, link->BufferSize()));
}

int32_t CMemDatabase::FetchRow(void* user, CTableLink* link, int32_t mode, int64_t* position,
                               bool* found, void* cursor) {
    auto* db = static_cast<CMemDatabase*>(user);
    // Counted before the fail check, so failing calls are counted too.
    db->fetchRowCalls.fetch_add(1, std::memory_order_relaxed);
    *found = false;
    if (db->failCalls.load())
        return 0;
    std::lock_guard<std::mutex> guard(db->m_lock);
    uint32_t no = link->Table().tableNo;
    if (no >= db->m_tables.size())
        return 0;
    const Table& t = db->m_tables[no];
    const size_t n = t.Rows();
    const int64_t pos = *position;
    // accept copies the row into the link, reports its key as the new position and keeps its index
    // as the hint for the next lookup.
    auto accept = [&](size_t i) {
        t.hint = i;
        Take(link, t.Row(i), t.recordSize);
        *position = t.Key(i);
        *found = true;
        return 1;
    };
    switch (mode) {
    // Mode 0 reads exactly the row with key pos. A marker, a missing key or a filtered-out row
    // gives success with found false and the position unchanged.
    case 0: {
        if (IsMarker(pos))
            return 1;
        size_t i = t.LowerBound(pos);
        if (i < n && t.Key(i) == pos && Passes(link, t.Row(i), t.recordSize, cursor))
            return accept(i);
        return 1;
    }
    // Mode 1 reads the first passing row whose key is greater than pos, starting at row 0 when pos
    // is before the first. With keys 10, 20, 30, both pos 20 and pos 25 start at index 2 and give
    // 30.
    case 1: {
        if (pos == kAfterLast)
            return 1;
        size_t i = pos == kBeforeFirst ? 0 : t.LowerBound(pos);
        if (pos != kBeforeFirst && i < n && t.Key(i) == pos)
            ++i;
        for (size_t seen = 0; i < n; ++i, ++seen) {
            // Every 256th row examined (seen 255, 511, …) checks for an abort. An abort returns
            // success with no row and the position unchanged.
            if ((seen & 255) == 255 && SqlCursorAborted(cursor))
                return 1;
            if (Passes(link, t.Row(i), t.recordSize, cursor))
                return accept(i);
        }
        *position = kAfterLast;
        return 1;
    }
    // Mode 2 mirrors this backward, starting at the row just before pos: keys 10, 20, 30 with pos
    // 20 start at index 0 and give 10. After-last starts at the last row, and running off the
    // start leaves the before-first marker.
    case 2: {
        if (pos == kBeforeFirst)
            return 1;
        size_t i = pos == kAfterLast ? n : t.LowerBound(pos); // rows before i have smaller keys
        for (size_t seen = 0; i > 0; --i, ++seen) {
            if ((seen & 255) == 255 && SqlCursorAborted(cursor))
                return 1;
            if (Passes(link, t.Row(i - 1), t.recordSize, cursor))
                return accept(i - 1);
        }
        *position = kBeforeFirst;
        return 1;
    }
    // Any other mode is a failure.
    default:
        return 0;
    }
}

int32_t CMemDatabase::FetchRowBlob(void* user, uint32_t, const uint8_t*,
                                   const uint8_t* fieldStorage, uint32_t length, void* buffer) {
    auto* db = static_cast<CMemDatabase*>(user);
    if (db->failCalls.load())
        return 0;
    std::lock_guard<std::mutex> guard(db->m_lock);
    // The reference is the 8 bytes at offset 9 of the field storage. A length larger than the blob
    // fails, and the bytes come from the blob's start.
    uint64_t ref = Load<uint64_t>(fieldStorage + 9);
    if (ref >= db->m_blobs.size())
        return 0;
    const std::vector<uint8_t>& blob = db->m_blobs[ref];
    if (length > blob.size())
        return 0;
    // A zero length copies nothing and still succeeds.
    if (length > 0)
        std::memcpy(buffer, blob.data(), length);
    return 1;
}

int32_t CMemDatabase::FetchPrimKey(void* user, const uint8_t* keyStorage, bool* found, bool outer,
                                   void* cursor, CTableLink* link) {
    auto* db = static_cast<CMemDatabase*>(user);
    db->primKeyCalls.fetch_add(1, std::memory_order_relaxed);
    *found = false;
    if (db->failCalls.load())
        return 0;
    std::lock_guard<std::mutex> guard(db->m_lock);
    uint32_t no = link->Table().tableNo;
    if (no >= db->m_tables.size())
        return 0;
    const Table& t = db->m_tables[no];
    // A key with the 0x80 flag is looked up exactly; a key without it matches no row.
    if (keyStorage[0] & 0x80) {
        int64_t key = Load<int64_t>(keyStorage + 1);
        size_t i = t.LowerBound(key);
        if (i < t.Rows() && t.Key(i) == key && Passes(link, t.Row(i), t.recordSize, cursor)) {
            Take(link, t.Row(i), t.recordSize);
            *found = true;
            return 1;
        }
    }
    // For an outer lookup with no matching row, a zero-filled record is offered in its place,
    // provided it passes the filters. Once past the table checks, the call succeeds either way.
    if (outer) {
        std::vector<uint8_t> nulls(t.recordSize, 0);
        if (Passes(link, nulls.data(), t.recordSize, cursor)) {
            Take(link, nulls.data(), t.recordSize);
            *found = true;
        }
    }
    return 1;
}

// Formats one result row as NAME=value pairs joined by commas. A column whose flag bit is clear
// prints NULL, strings print quoted and unknown types print ?.
std::string RowText(const std::vector<TResultColumn>& columns) {
    std::string out;
    for (const TResultColumn& c : columns) {
        if (!out.empty())
            out += ',';
        out += c.fieldName + "=";
        const uint8_t* s = c.storage;
        if ((s[0] & 0x80) == 0) {
            out += "NULL";
            continue;
        }
        const uint8_t* v = s + 1;
        char buf[64];
        switch (c.type) {
        case kTypeBool:
        case kTypeByte:
            std::snprintf(buf, sizeof buf, "%u", v[0]);
            break;
        case kTypeSmallInt:
            std::snprintf(buf, sizeof buf, "%d", Load<int16_t>(v));
            break;
        case kTypeWord:
            std::snprintf(buf, sizeof buf, "%u", Load<uint16_t>(v));
            break;
        case kTypeInteger:
            std::snprintf(buf, sizeof buf, "%d", Load<int32_t>(v));
            break;
        case kTypeDWord:
            std::snprintf(buf, sizeof buf, "%u", Load<uint32_t>(v));
            break;
        case kTypeHugeInt:
            std::snprintf(buf, sizeof buf, "%" PRId64, Load<int64_t>(v));
            break;
        case kTypeFloat:
            std::snprintf(buf, sizeof buf, "%g", Load<float>(v));
            break;
        case kTypeDouble:
            std::snprintf(buf, sizeof buf, "%g", Load<double>(v));
            break;
        case kTypeDateTime:
            // Prints the 32-bit word at offset 4 before the one at offset 0.
            std::snprintf(buf, sizeof buf, "%u:%u", Load<uint32_t>(v + 4), Load<uint32_t>(v));
            break;
        case kTypeVarChar:
            out += '\'';
            // The length byte sits at storage offset 2 and the characters start at offset 3.
            out.append(reinterpret_cast<const char*>(s + 3), s[2]);
            out += '\'';
            continue;
        case kTypeBlobRef:
            // Prints the 32-bit word at storage offset 5 after the word blob.
            std::snprintf(buf, sizeof buf, "blob%u", Load<uint32_t>(s + 5));
            break;
        default:
            std::snprintf(buf, sizeof buf, "?");
            break;
        }
        out += buf;
    }
    return out;
}

} // namespace kdm::sql::test
