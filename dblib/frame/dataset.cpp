/*
 * Implements the dataset's fetch discipline on top of the hooks that each kind fills in. Public
 * operations take the dataset lock and, except for Open and Close, require an active dataset. They
 * then drive Fetch through FirstRow, LastRow or Step, which turn Fetch's success into the
 * beginning-of-data and end-of-data flags. Open resets, executes and positions the dataset, and
 * Close closes the cursor, resets and deactivates it. Both flags set means no current row.
 */
#include "frame/dataset.h"

#include <cstring>

#include "frame/database.h"

namespace kdm {

void ThrowFieldNotFound(const char* name) {
    // The message must fit 99 characters.
    std::string shown(name != nullptr ? name : "");
    // sizeof counts the terminator, so the message text without the name is 35 characters and
    // kRoom is 99 - 35 = 64; a 100-character name is cut to 64 and the message comes to exactly
    // 99.
    constexpr size_t kRoom = 99 - (sizeof("Field '' not found in this DataSet!") - 1);
    if (shown.size() > kRoom)
        shown.resize(kRoom);
    // Error numbers 302 and 100 go to the caller's last-error record.
    throw EException(Format("Field '%s' not found in this DataSet!", shown.c_str()), 302, 100);
}

void TKdmDataSet::Shutdown() {
    // A failed detach is swallowed so that the close below still runs.
    try {
        if (m_database != nullptr)
            m_database->DetachDataSet(this);
    } catch (...) {
    }
    // The lock is taken only after leaving the database's list.
    TEnterCriticalSection guard(m_lock);
    Close();
}

void TKdmDataSet::RequireActive() const {
    if (!m_active.load(std::memory_order_relaxed))
        throw EException("DataSet must be opened for this operation!", 300, 100);
}

void TKdmDataSet::SetSQLStatement(const char* sql) {
    TEnterCriticalSection guard(m_lock);
    try {
        // Errors from closing the old statement are ignored, so the new statement is stored
        // anyway.
        Close();
    } catch (...) {
    }
    // m_hasSql keeps a null statement apart from an empty one; both leave m_sql empty.
    m_hasSql = sql != nullptr;
    m_sql = sql != nullptr ? sql : "";
}

// With m_sql "SELECT 1" and *length 5, four characters "SELE" plus a terminator are written and
// *length becomes 8; a null buffer or *length <= 0 only reports the length.
void TKdmDataSet::GetSQLStatement(char* buffer, int32_t* length) {
    TEnterCriticalSection guard(m_lock);
    size_t full = m_sql.size();
    if (buffer != nullptr && *length > 0) {
        size_t n = full < size_t(*length - 1) ? full : size_t(*length - 1);
        std::memcpy(buffer, m_sql.data(), n);
        buffer[n] = '\0';
    }
    *length = full > INT32_MAX ? INT32_MAX : static_cast<int32_t>(full);
}

// Only this dataset's operations, under its lock, write the flags, and
// readers outside it need no order with the row: release stores (plain
// moves on x86) instead of sequentially consistent ones, which fence.
void TKdmDataSet::Reset() {
    // Both flags set is the empty state that IsEmpty reports; ClearRow and the cleared field list
    // leave nothing from the previous statement.
    m_bod.store(true, std::memory_order_release);
    m_eod.store(true, std::memory_order_release);
    ClearRow();
    m_fields.Clear();
}

void TKdmDataSet::FirstRow() {
    // A failed first fetch sets eod, so with bod already set the dataset reads as empty.
    m_eod.store(!Fetch(kFetchFirst, true), std::memory_order_release);
    m_bod.store(true, std::memory_order_release);
}

void TKdmDataSet::LastRow(int32_t mode) {
    // bod is set only when no last row was found; eod is always set after moving to the end.
    m_bod.store(!Fetch(mode, false), std::memory_order_release);
    m_eod.store(true, std::memory_order_release);
}

// A step past either end does not leave the dataset without a row: it fetches the last or first
// row again and sets that end's flag.
void TKdmDataSet::Step(bool forward) {
    if (Fetch(kFetchStep, forward)) {
        m_bod.store(false, std::memory_order_release);
        m_eod.store(false, std::memory_order_release);
    } else if (forward) {
        m_bod.store(!Fetch(kFetchLast, false), std::memory_order_release);
        m_eod.store(true, std::memory_order_release);
    } else {
        // Stepping back past the start refetches the first row; eod is set only if that fetch
        // fails.
        m_eod.store(!Fetch(kFetchFirst, true), std::memory_order_release);
        m_bod.store(true, std::memory_order_release);
    }
}

void TKdmDataSet::PositionAfterOpen() {
    if ((m_options.load() & KDM_DATASET_OPEN_ON_LAST_ROW) != 0)
        LastRow(kFetchLast);
    else
        FirstRow();
}

void TKdmDataSet::Open() {
    TEnterCriticalSection guard(m_lock);
    // Opening an open dataset runs its statement again: a reset alone would
    // leave it open without fields.
    if (m_active.load())
        Close();
    // Execute runs with an empty field list and both flags set.
    Reset();
    Execute();
    // Active is set only after Execute returns, so a failing Execute leaves the dataset closed.
    m_active.store(true);
    PositionAfterOpen();
}

void TKdmDataSet::Close() {
    TEnterCriticalSection guard(m_lock);
    // The cursor is closed only for an active dataset, and its failures are swallowed so that the
    // reset and deactivation always happen.
    if (m_active.load()) {
        try {
            CloseCursor();
        } catch (...) {
        }
    }
    Reset();
    m_cursor = 0;
    m_active.store(false);
}

void TKdmDataSet::Refresh(int32_t mode) {
    TEnterCriticalSection guard(m_lock);
    RequireActive();
    // A nonzero mode keeps the current row by taking a bookmark before re-executing and locating
    // it afterwards; zero returns to the position that Open chooses.
    if (mode != 0) {
        KdmBookmark bookmark;
        GetBookmark(&bookmark);
        Reexecute();
        Locate(0, &bookmark, 1);
    } else {
        Reexecute();
        PositionAfterOpen();
    }
}

bool TKdmDataSet::FetchFirst() {
    TEnterCriticalSection guard(m_lock);
    RequireActive();
    FirstRow();
    // True when a first row exists.
    return !m_eod.load();
}

bool TKdmDataSet::FetchLast() {
    TEnterCriticalSection guard(m_lock);
    RequireActive();
    LastRow(kFetchLast);
    return !m_bod.load();
}

bool TKdmDataSet::FetchNewest() {
    TEnterCriticalSection guard(m_lock);
    RequireActive();
    // Static datasets have no separate newest row and fetch the last one instead.
    LastRow(IsStatic() ? kFetchLast : kFetchNewest);
    return !m_bod.load();
}

bool TKdmDataSet::FetchPrev() {
    TEnterCriticalSection guard(m_lock);
    RequireActive();
    Step(false);
    return !m_bod.load();
}

bool TKdmDataSet::FetchNext() {
    TEnterCriticalSection guard(m_lock);
    RequireActive();
    Step(true);
    return !m_eod.load();
}

void TKdmDataSet::SetStepWidth(int32_t width) {
    // Widths below 1 are clamped, so 0 or -5 becomes 1; StepWidthChanged runs only when the stored
    // width really changes.
    if (width < 1)
        width = 1;
    TEnterCriticalSection guard(m_lock);
    if (width != m_stepWidth.load()) {
        m_stepWidth.store(width);
        StepWidthChanged();
    }
}

void TKdmDataSet::GetBookmarkChecked(KdmBookmark* bookmark) {
    TEnterCriticalSection guard(m_lock);
    RequireActive();
    GetBookmark(bookmark);
}

bool TKdmDataSet::LocateWhereChecked(int32_t mode, const char* condition) {
    TEnterCriticalSection guard(m_lock);
    RequireActive();
    return LocateWhere(mode, condition);
}

bool TKdmDataSet::LocateBookmark(int32_t kind, const void* data) {
    TEnterCriticalSection guard(m_lock);
    RequireActive();
    return Locate(kind, data, 1);
}

bool TKdmDataSet::IsEmpty() {
    TEnterCriticalSection guard(m_lock);
    // Also true for a closed dataset, since Reset sets both flags.
    return m_bod.load() && m_eod.load();
}

int64_t TKdmDataSet::RecordCount() {
    TEnterCriticalSection guard(m_lock);
    RequireActive();
    int64_t recNo = 0, count = 0;
    // GetPosition yields both numbers; RecordCount keeps only the count and RecNo only the row
    // number.
    GetPosition(&recNo, &count);
    return count;
}

int64_t TKdmDataSet::RecNo() {
    TEnterCriticalSection guard(m_lock);
    RequireActive();
    int64_t recNo = 0, count = 0;
    GetPosition(&recNo, &count);
    return recNo;
}

int32_t TKdmDataSet::FieldCount() {
    TEnterCriticalSection guard(m_lock);
    RequireActive();
    return m_fields.Count();
}

TDBIFieldDef* TKdmDataSet::GetField(int32_t index) {
    TEnterCriticalSection guard(m_lock);
    RequireActive();
    return m_fields[index];
}

TDBIFieldDef* TKdmDataSet::FindField(const char* name) {
    TEnterCriticalSection guard(m_lock);
    RequireActive();
    int32_t index = m_fields.FindColumn(name);
    // kNotFound becomes null; FieldByName turns that null into error 302.
    return index == TDBIFieldDefs::kNotFound ? nullptr : m_fields[index];
}

TDBIFieldDef* TKdmDataSet::FieldByName(const char* name) {
    TDBIFieldDef* field = FindField(name);
    if (field == nullptr)
        ThrowFieldNotFound(name);
    return field;
}

// Answers from the database, without the lock and without requiring an active dataset.
bool TKdmDataSet::IsSequential() {
    return m_database->IsSequential();
}

} // namespace kdm
