// The recorder's database as the SQL engine sees it: a read-only base (the
// loaded medium) with the rows that clients added or changed laid over it.
// An overlay row shadows the base row of the same key, so that a stopped
// event reads with its stop time while the medium keeps the old record.
// A forgotten row leaves a tombstone that shadows the base row the same way,
// as a recorder's ring overwrites an old event while its pictures remain.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <vector>

#include "sql/database_structure.h"

namespace kdm::recorder {

class COverlayDatabase {
public:
    // The base's callbacks are used as they are; its user data must outlive
    // this object.
    explicit COverlayDatabase(const sql::TCBDatabaseEngine& base);
    COverlayDatabase(const COverlayDatabase&) = delete;
    COverlayDatabase& operator=(const COverlayDatabase&) = delete;

    // The merged provider; user data is this object.
    sql::TCBDatabaseEngine Engine();

    uint32_t TableCount() const { return static_cast<uint32_t>(m_recordSizes.size()); }
    uint32_t RecordSize(uint32_t tableNo) const { return m_recordSizes.at(tableNo); }

    // Adds a row, or replaces the one of the same key. The record is in the
    // table's layout with a present key at offset 0; false when it is not
    // (unknown table, short record or no key), and nothing changes.
    bool Put(uint32_t tableNo, const uint8_t* record, size_t size);
    // Hides the row of that key, in the base or the overlay, from every
    // read until a Put of the key; false for an unknown table.
    bool Forget(uint32_t tableNo, int64_t key);
    bool Forgotten(uint32_t tableNo, int64_t key) const;
    // The overlay's row of that key, if it has one (a forgotten one has none).
    bool Get(uint32_t tableNo, int64_t key, std::vector<uint8_t>* record) const;
    // The greatest overlay key of the table, forgotten ones included, or
    // false when it has none.
    bool LastKey(uint32_t tableNo, int64_t* key) const;
    // Rows that are not forgotten.
    size_t RowCount(uint32_t tableNo) const;

private:
    // An empty record is a tombstone: every real one holds at least a key.
    using Rows = std::map<int64_t, std::vector<uint8_t>>;

    static bool GetTableInfo(void* user, uint32_t tableNo, sql::TTableInfo* info);
    static bool GetFieldInfo(void* user, uint32_t fieldId, sql::TFieldInfo* info);
    static int32_t FetchRow(void* user, sql::CTableLink* link, int32_t mode, int64_t* position,
                            bool* found, void* cursor);
    static int32_t FetchRowBlob(void* user, uint32_t tableNo, const uint8_t* row,
                                const uint8_t* fieldStorage, uint32_t length, void* buffer);
    static int32_t FetchPrimKey(void* user, const uint8_t* keyStorage, bool* found, bool outer,
                                void* cursor, sql::CTableLink* link);

    int32_t FetchStep(const Rows& rows, sql::CTableLink* link, bool forward, int64_t* position,
                      bool* found, void* cursor);
    bool Passes(sql::CTableLink* link, const std::vector<uint8_t>& record, void* cursor) const;
    void Take(sql::CTableLink* link, const std::vector<uint8_t>& record) const;

    sql::TCBDatabaseEngine m_base;
    std::vector<uint32_t> m_recordSizes; // by table number
    mutable std::shared_mutex m_lock;
    std::vector<Rows> m_tables;
    std::vector<size_t> m_tombstones; // by table number
};

} // namespace kdm::recorder
