/*
 * Lays client-written rows over a read-only base engine and presents both to the SQL layer as one
 * callback engine. Engine() hands out callbacks whose user pointer is this object. Table info,
 * field info and blobs go straight to the base, while FetchRow and FetchPrimKey consult the
 * per-table overlay maps first and fall back to the base. Put and Forget change the maps under the
 * exclusive lock, and reads take the shared lock. An empty record is a tombstone, counted in
 * m_tombstones so that RowCount can subtract it.
 */
#include "recorder/overlay_engine.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "sql/link_lists.h"
#include "sql/row_filter.h"
#include "sql/sql_session.h"

namespace kdm::recorder {

using sql::CTableLink;
using sql::kAfterLast;
using sql::kBeforeFirst;

namespace {

// A key is present when the top bit of byte 0 is set; its 8 bytes follow at offset 1, which is why
// Put requires at least 9 bytes.
bool KeyOf(const uint8_t* record, int64_t* key) {
    if ((record[0] & 0x80) == 0)
        return false;
    std::memcpy(key, record + 1, sizeof *key);
    return true;
}

} // namespace

// Table numbers are probed from 0 until the base refuses one, so tables are assumed numbered
// without gaps. Every per-table vector is sized from that count once.
COverlayDatabase::COverlayDatabase(const sql::TCBDatabaseEngine& base) : m_base(base) {
    sql::TTableInfo info{};
    for (uint32_t no = 0; m_base.GetTableInfo(m_base.user, no, &info); ++no)
        m_recordSizes.push_back(info.recordSize);
    m_tables.resize(m_recordSizes.size());
    m_tombstones.resize(m_recordSizes.size());
}

// Only size, user and the five callbacks are set, and the rest stays zeroed. The struct points at
// this object, so it must not be used after the object is gone.
sql::TCBDatabaseEngine COverlayDatabase::Engine() {
    sql::TCBDatabaseEngine e{};
    e.size = sizeof e;
    e.user = this;
    e.GetTableInfo = GetTableInfo;
    e.GetFieldInfo = GetFieldInfo;
    e.FetchRow = FetchRow;
    e.FetchRowBlob = FetchRowBlob;
    e.FetchPrimKey = FetchPrimKey;
    return e;
}

bool COverlayDatabase::Put(uint32_t tableNo, const uint8_t* record, size_t size) {
    int64_t key = 0;
    // All checks run before the lock is taken; any bytes past the table's record size are dropped.
    if (tableNo >= m_tables.size() || size < m_recordSizes[tableNo] || size < 9 ||
        !KeyOf(record, &key))
        return false;
    std::vector<uint8_t> row(record, record + m_recordSizes[tableNo]);
    std::unique_lock guard(m_lock);
    auto [it, added] = m_tables[tableNo].try_emplace(key);
    // Overwriting a tombstone revives the key, so the tombstone count drops. Overwriting a live
    // row leaves the counts as they are.
    if (!added && it->second.empty())
        --m_tombstones[tableNo];
    it->second = std::move(row);
    return true;
}

bool COverlayDatabase::Forget(uint32_t tableNo, int64_t key) {
    std::unique_lock guard(m_lock);
    if (tableNo >= m_tables.size())
        return false;
    auto [it, added] = m_tables[tableNo].try_emplace(key);
    // A tombstone is counted only when newly made, so forgetting a key twice counts once. A
    // brand-new entry adds one to the map size and one tombstone, which cancel in RowCount.
    if (added || !it->second.empty())
        ++m_tombstones[tableNo];
    it->second.clear();
    // Frees the old row's storage; the empty vector itself is the tombstone marker.
    it->second.shrink_to_fit();
    return true;
}

bool COverlayDatabase::Forgotten(uint32_t tableNo, int64_t key) const {
    std::shared_lock guard(m_lock);
    if (tableNo >= m_tables.size())
        return false;
    auto it = m_tables[tableNo].find(key);
    return it != m_tables[tableNo].end() && it->second.empty();
}

bool COverlayDatabase::Get(uint32_t tableNo, int64_t key, std::vector<uint8_t>* record) const {
    std::shared_lock guard(m_lock);
    if (tableNo >= m_tables.size())
        return false;
    auto it = m_tables[tableNo].find(key);
    if (it == m_tables[tableNo].end() || it->second.empty())
        return false;
    *record = it->second;
    return true;
}

bool COverlayDatabase::LastKey(uint32_t tableNo, int64_t* key) const {
    std::shared_lock guard(m_lock);
    if (tableNo >= m_tables.size() || m_tables[tableNo].empty())
        return false;
    *key = m_tables[tableNo].rbegin()->first;
    return true;
}

size_t COverlayDatabase::RowCount(uint32_t tableNo) const {
    std::shared_lock guard(m_lock);
    // Overlay entries only, base rows excluded. For example, 5 entries of which 2 are tombstones
    // give 3.
    return tableNo < m_tables.size() ? m_tables[tableNo].size() - m_tombstones[tableNo] : 0;
}

bool COverlayDatabase::GetTableInfo(void* user, uint32_t tableNo, sql::TTableInfo* info) {
    const auto* self = static_cast<COverlayDatabase*>(user);
    return self->m_base.GetTableInfo(self->m_base.user, tableNo, info);
}

bool COverlayDatabase::GetFieldInfo(void* user, uint32_t fieldId, sql::TFieldInfo* info) {
    const auto* self = static_cast<COverlayDatabase*>(user);
    return self->m_base.GetFieldInfo(self->m_base.user, fieldId, info);
}

bool COverlayDatabase::Passes(CTableLink* link, const std::vector<uint8_t>& record,
                              void* cursor) const {
    return sql::PassesCriteria(link->Criteria(), record.data(),
                               static_cast<uint32_t>(record.size())) &&
           sql::SqlCursorRecordMatches(cursor, link, record.data());
}

void COverlayDatabase::Take(CTableLink* link, const std::vector<uint8_t>& record) const {
    // Copies at most the link's buffer size and zero-fills the rest, so a short record reads its
    // missing bytes as zero.
    const size_t n = std::min<size_t>(record.size(), link->BufferSize());
    std::memcpy(link->RowBuffer(), record.data(), n);
    std::memset(link->RowBuffer() + n, 0, link->BufferSize() - n);
}

int32_t COverlayDatabase::FetchRow(void* user, CTableLink* link, int32_t mode, int64_t* position,
                                   bool* found, void* cursor) {
    auto* self = static_cast<COverlayDatabase*>(user);
    *found = false;
    const uint32_t no = link->Table().tableNo;
    std::shared_lock guard(self->m_lock);
    // A table with no overlay entries, tombstones included, is served wholly by the base.
    if (no >= self->m_tables.size() || self->m_tables[no].empty())
        return self->m_base.FetchRow(self->m_base.user, link, mode, position, found, cursor);
    const Rows& rows = self->m_tables[no];
    switch (mode) {
    case 0: {
        // The sentinels name no row in mode 0, so this is success with found left false.
        if (*position == kBeforeFirst || *position == kAfterLast)
            return 1;
        auto it = rows.find(*position);
        if (it == rows.end())
            return self->m_base.FetchRow(self->m_base.user, link, mode, position, found, cursor);
        // A shadowed base row never answers for its key, nor a forgotten one.
        if (!it->second.empty() && self->Passes(link, it->second, cursor)) {
            self->Take(link, it->second);
            *found = true;
        }
        // Once the overlay holds the key, the base is never asked, so a row failing the filters
        // hides the base row too.
        return 1;
    }
    case 1:
    case 2:
        // Mode 1 steps forward and mode 2 backward; any other mode returns 0.
        return self->FetchStep(rows, link, mode == 1, position, found, cursor);
    default:
        return 0;
    }
}

// The nearer of the base's next qualifying row that no overlay row shadows
// and the overlay's next qualifying row.
int32_t COverlayDatabase::FetchStep(const Rows& rows, CTableLink* link, bool forward,
                                    int64_t* position, bool* found, void* cursor) {
    const int64_t from = *position;
    const int64_t end = forward ? kAfterLast : kBeforeFirst;
    if (from == end)
        return 1;

    // The overlay first: its tests leave the row buffer alone.
    const std::vector<uint8_t>* mine = nullptr;
    int64_t mineKey = 0;
    if (forward) {
        for (auto it = from == kBeforeFirst ? rows.begin() : rows.upper_bound(from);
             it != rows.end(); ++it)
            if (!it->second.empty() && Passes(link, it->second, cursor)) {
                mine = &it->second;
                mineKey = it->first;
                break;
            }
    } else {
        // Going backward, lower_bound followed by one decrement lands on the greatest key below
        // from.
        auto it = from == kAfterLast ? rows.end() : rows.lower_bound(from);
        while (it != rows.begin()) {
            --it;
            if (!it->second.empty() && Passes(link, it->second, cursor)) {
                mine = &it->second;
                mineKey = it->first;
                break;
            }
        }
    }

    // The base steps from the same position and skips every key the overlay holds, live or
    // tombstone, because those keys are answered or hidden by the overlay.
    int64_t baseKey = from;
    bool baseFound = false;
    for (;;) {
        const int32_t rc =
            m_base.FetchRow(m_base.user, link, forward ? 1 : 2, &baseKey, &baseFound, cursor);
        if (rc == 0)
            return 0;
        if (!baseFound || rows.count(baseKey) == 0)
            break;
        // Past the overlay's candidate, shadowed rows cannot win any more.
        if (mine != nullptr && (forward ? baseKey > mineKey : baseKey < mineKey)) {
            baseFound = false;
            break;
        }
    }
    // An aborted cursor with no base row returns at once, leaving position unchanged.
    if (!baseFound && sql::SqlCursorAborted(cursor))
        return 1;

    // For example, forward from 10 with overlay candidate 14: a base row at 12 wins; a base row at
    // 14 was skipped as shadowed; and an unshadowed base row at 15 loses to 14.
    const bool takeMine =
        mine != nullptr && (!baseFound || (forward ? mineKey < baseKey : mineKey > baseKey));
    // The overlay row is copied in only now. When the base wins, its last FetchRow already filled
    // the buffer, which is why the overlay scan had to run first without writing.
    if (takeMine) {
        Take(link, *mine);
        *position = mineKey;
        *found = true;
    } else if (baseFound) {
        *position = baseKey;
        *found = true;
    } else {
        *position = end;
    }
    return 1;
}

// Blobs are fetched from the base for every row, overlay rows included.
int32_t COverlayDatabase::FetchRowBlob(void* user, uint32_t tableNo, const uint8_t* row,
                                       const uint8_t* fieldStorage, uint32_t length, void* buffer) {
    auto* self = static_cast<COverlayDatabase*>(user);
    return self->m_base.FetchRowBlob(self->m_base.user, tableNo, row, fieldStorage, length, buffer);
}

int32_t COverlayDatabase::FetchPrimKey(void* user, const uint8_t* keyStorage, bool* found,
                                       bool outer, void* cursor, CTableLink* link) {
    auto* self = static_cast<COverlayDatabase*>(user);
    *found = false;
    const uint32_t no = link->Table().tableNo;
    std::shared_lock guard(self->m_lock);
    int64_t key = 0;
    const std::vector<uint8_t>* mine = nullptr;
    // Without the present bit in the key storage, or for an unknown table, the base answers.
    if (no < self->m_tables.size() && KeyOf(keyStorage, &key)) {
        auto it = self->m_tables[no].find(key);
        if (it != self->m_tables[no].end())
            mine = &it->second;
    }
    // Only a key the overlay holds, live or tombstone, keeps the base from answering.
    if (mine == nullptr)
        return self->m_base.FetchPrimKey(self->m_base.user, keyStorage, found, outer, cursor, link);
    if (!mine->empty() && self->Passes(link, *mine, cursor)) {
        self->Take(link, *mine);
        *found = true;
    } else if (outer) {
        // As the base answers a key that leads nowhere: a row of NULLs when
        // that passes the table's filters.
        const std::vector<uint8_t> nulls(self->m_recordSizes[no], 0);
        if (self->Passes(link, nulls, cursor)) {
            self->Take(link, nulls);
            *found = true;
        }
    }
    return 1;
}

} // namespace kdm::recorder
