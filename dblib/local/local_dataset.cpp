/*
 * Runs SQL cursors of the database's session manager as a dataset. Execute reads the statement
 * text, opens the cursor, builds field definitions and row buffers from the result columns and
 * works out a copy size per column. Fetch and the Locate methods move the cursor. Each gets a
 * bookmark and a found flag that FillRow copies into the row, fetching blob contents as it goes.
 * Failures come back in m_report and become exceptions in Check, and the abort flag is reset
 * before each operation. The record count is cached until the next Execute or Reexecute.
 */
#include "local/local_dataset.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "frame/database.h"
#include "frame/exceptions.h"
#include "local/local_medium.h"
#include "local/short_copy.h"

namespace kdm::local {

using sql::TSQLBookmark;

namespace {

// LocateKeys items: a table name and a key.
struct TKeyItem {
    const char* tableName;
    int64_t key;
};
// Callers pass arrays of this layout: on 64-bit targets a pointer and a key, 16 bytes per item.
static_assert(sizeof(void*) != 8 || sizeof(TKeyItem) == 16);

template <class T> void Put(uint8_t* p, T v) {
    // memcpy writes at any alignment, in the machine's byte order.
    std::memcpy(p, &v, sizeof v);
}

} // namespace

TKdmLocalDataSet::TKdmLocalDataSet(TKdmLocalDatabase* database) : TKdmDataSet(database) {}

TKdmLocalDataSet::~TKdmLocalDataSet() = default;

sql::CSQLSessionManager& TKdmLocalDataSet::Sessions() {
    // Taken from the database on every use: a disconnect destroys the
    // manager, and a cursor of the old one must not reach it.
    sql::CSQLSessionManager* sessions =
        static_cast<TKdmLocalDatabase*>(Database())->SessionManager();
    if (sessions == nullptr)
        ThrowNotConnected();
    return *sessions;
}

void TKdmLocalDataSet::Check(bool ok, bool aborted, const char* command) {
    // An abort takes precedence over the result; a failure with no error code gets a generic
    // message.
    if (aborted)
        throw ECmdAborted();
    if (ok)
        return;
    if (m_report.code == sql::peNoErr)
        throw EClassifiedException(kErrSql, "Unknown internal SQL error.", m_report.code, 0);
    throw EClassifiedException(kErrSql, Format("%s failed: %s", command, m_report.message),
                               m_report.code, 0);
}

void TKdmLocalDataSet::GetBookmark(KdmBookmark* bookmark) {
    std::memcpy(bookmark, m_row.Bookmark(), kBookmarkSize);
}

void TKdmLocalDataSet::ClearRow() {
    m_row.ClearRow();
}

void TKdmLocalDataSet::Execute() {
    m_abort.Reset();
    m_counted = false;
    m_count = -1;
    int32_t length = 0;
    // First call asks only for the length; the second gets a capacity one larger for the
    // terminator, which resize then drops.
    GetSQLStatement(nullptr, &length);
    std::string text(size_t(length) + 1, '\0');
    int32_t capacity = length + 1;
    GetSQLStatement(text.data(), &capacity);
    text.resize(size_t(length));

    sql::CSQLSessionManager& sessions = Sessions();
    sql::CursorHandle handle = 0;
    const std::vector<sql::TResultColumn>* columns = nullptr;
    bool ok = sessions.OpenCursor(text.c_str(), true, &handle, &columns, &m_report);
    Check(ok, false, "CmdSELECT");
    // The manager is remembered so CloseCursor can tell a cursor of a manager that has since been
    // replaced.
    m_sessionsOfCursor = &sessions;
    m_cursorHandle = handle;
    CursorWord() = uint32_t(handle);
    m_columns = columns;

    TDBIFieldDefs& defs = Fields();
    defs.Clear();
    for (size_t i = 0; i < columns->size(); ++i) {
        const sql::TResultColumn& c = (*columns)[i];
        defs.Add(new TDBIFieldDef(c.fieldName.c_str(), c.tableName.c_str(), int32_t(c.type),
                                  c.keyFlags, c.strSize, int32_t(i)));
    }
    m_row.BuildFields(defs);
    m_row.Bind(defs);
    m_copySizes.clear();
    for (int32_t i = 0; i < m_row.Count() && size_t(i) < columns->size(); ++i) {
        const sql::TResultColumn& c = (*columns)[size_t(i)];
        // The smaller of the field buffer and the column storage, so neither is overrun when
        // FillRow copies.
        m_copySizes.push_back(
            std::min(m_row[i]->BufferSize(), sql::StorageSizeOrZero(c.type, c.strSize)));
    }
}

void TKdmLocalDataSet::Reexecute() {
    m_abort.Reset();
    m_counted = false;
    m_count = -1;
    bool ok = Sessions().ExecuteCursor(m_cursorHandle, &m_report);
    Check(ok, false, "CmdEXECUTE");
}

void TKdmLocalDataSet::CloseCursor() {
    uintptr_t handle = m_cursorHandle;
    // Cleared before anything can throw, so a failed close leaves no handle to close again.
    m_cursorHandle = 0;
    m_columns = nullptr;
    Fields().UnbindAll();
    if (handle == 0)
        return;
    sql::CSQLSessionManager* sessions =
        static_cast<TKdmLocalDatabase*>(Database())->SessionManager();
    // A cursor of a manager that a disconnect destroyed is gone already.
    if (sessions == nullptr || sessions != m_sessionsOfCursor)
        return;
    bool ok = sessions->CloseCursor(handle, &m_report);
    Check(ok, false, "CmdCLOSE_CURSOR");
}

void TKdmLocalDataSet::GetPosition(int64_t* recNo, int64_t* count) {
    // Counted once per execution; the count also moves the row's bookmark to the one it returns.
    if (!m_counted) {
        m_abort.Reset();
        int64_t counted = 0, rowNumber = 0;
        bool aborted = false;
        TSQLBookmark bookmark;
        bool ok = Sessions().CountRecords(m_cursorHandle, &counted, &rowNumber, &m_abort, &aborted,
                                          &bookmark, &m_report);
        Check(ok, aborted, "CmdCOUNTRECORDS");
        m_count = counted;
        m_counted = true;
        std::memcpy(m_row.Bookmark(), bookmark.bytes, kBookmarkSize);
    }
    *recNo = m_row.Position();
    *count = m_count;
}

bool TKdmLocalDataSet::Fetch(int32_t mode, bool forward) {
    // A read instead of an atomic change on every fetch: an abort that
    // arrives after the look counts for this fetch as after a reset.
    if (m_abort.IsSet())
        m_abort.Reset();
    int64_t steps = 1;
    // Last and newest move by -1, a step by the step width in the chosen direction, any other mode
    // by 1.
    if (mode == kFetchLast || mode == kFetchNewest)
        steps = -1;
    else if (mode == kFetchStep)
        steps = forward ? GetStepWidth() : -int64_t(GetStepWidth());
    int64_t rowNumber = -1;
    bool found = false, aborted = false;
    TSQLBookmark bookmark;
    bool ok = Sessions().FetchCursor(m_cursorHandle, mode, steps, &rowNumber, &found, &m_abort,
                                     &aborted, &bookmark, &m_report);
    Check(ok, aborted, "CmdFETCH");
    FillRow(found, bookmark);
    // The result tells whether a row number came back, not whether a row was found.
    return rowNumber >= 0;
}

bool TKdmLocalDataSet::LocateWhere(int32_t mode, const char* condition) {
    m_abort.Reset();
    int64_t rowNumber = -1;
    bool found = false, aborted = false;
    TSQLBookmark bookmark;
    bool ok = Sessions().LocateWhere(m_cursorHandle, mode, condition, &rowNumber, &found, &m_abort,
                                     &aborted, &bookmark, &m_report);
    Check(ok, aborted, "CmdFETCH_WHERE");
    FillRow(found, bookmark);
    // A failed search leaves the dataset both at its beginning and at its end.
    SetBod(!found);
    SetEod(!found);
    return found;
}

bool TKdmLocalDataSet::Locate(int32_t kind, const void* data, int32_t) {
    m_abort.Reset();
    TSQLBookmark target;
    std::memcpy(target.bytes, data, kBookmarkSize);
    int64_t rowNumber = -1;
    bool found = false, aborted = false;
    TSQLBookmark bookmark;
    bool ok = Sessions().LocateBookmark(m_cursorHandle, kind, target, 1, &rowNumber, &found,
                                        &m_abort, &aborted, &bookmark, &m_report);
    Check(ok, aborted, "CmdFETCH_BOOKMARK");
    FillRow(found, bookmark);
    // A row number of -2 sets EOD whatever was found; otherwise BOD is set by -1 or a miss, EOD by
    // a miss. The result is always true, so callers read Eod.
    if (rowNumber == -2) {
        SetBod(!found);
        SetEod(true);
    } else {
        SetBod(rowNumber == -1 || !found);
        SetEod(!found);
    }
    return true;
}

bool TKdmLocalDataSet::LocateKeys(const void* items, int32_t count) {
    if (count < 0 || uint32_t(count) > sql::kMaxBookmarkTables)
        throw EException("Table '?' not found in this DataSet!", 303, 100);
    const auto* keys = static_cast<const TKeyItem*>(items);
    const sql::CDatabaseStructure& db = Sessions().Database();
    uint8_t bookmark[kBookmarkSize] = {};
    // The count goes at offset 0 and each item takes 12 bytes from 24: the second item's table
    // number lands at 36 and its key at 40.
    Put<uint32_t>(bookmark, uint32_t(count));
    for (int32_t i = 0; i < count; ++i) {
        uint32_t tableNo = 0;
        if (!db.GetTableNo(keys[i].tableName, &tableNo)) {
            std::string name = keys[i].tableName != nullptr ? keys[i].tableName : "";
            throw EException(Format("Table '%s' not found in this DataSet!", name.c_str()), 303,
                             100);
        }
        Put<uint32_t>(bookmark + 24 + 12 * i, tableNo);
        Put<int64_t>(bookmark + 28 + 12 * i, keys[i].key);
    }
    // LocateKeys learns the outcome from Eod, since Locate always returns true.
    Locate(2, bookmark, 1);
    return !Eod();
}

void TKdmLocalDataSet::FillRow(bool found, const TSQLBookmark& bookmark) {
    std::memcpy(m_row.Bookmark(), bookmark.bytes, kBookmarkSize);
    // Fields are cleared on a miss or without a cursor, but the bookmark is copied either way.
    if (!found || m_columns == nullptr) {
        for (int32_t i = 0; i < m_row.Count(); ++i)
            m_row[i]->Clear();
        return;
    }
    for (size_t i = 0; i < m_columns->size() && i < size_t(m_row.Count()); ++i) {
        const sql::TResultColumn& c = (*m_columns)[i];
        TKdmDBIField& field = *m_row[int32_t(i)];
        const uint32_t size =
            i < m_copySizes.size()
                ? m_copySizes[i]
                : std::min(field.BufferSize(), sql::StorageSizeOrZero(c.type, c.strSize));
        CopyShort(field.Buffer(), c.storage, size);
        if (size < field.BufferSize())
            std::memset(field.Buffer() + size, 0, field.BufferSize() - size);
        if (c.type != sql::kTypeBlobRef)
            continue;
        // The medium position is the library's, not the caller's.
        static_assert(kBlobBufferSize - kBlobReservedOffset == 8);
        // Hides the medium position in the reserved bytes from the field's user.
        std::memset(field.Buffer() + kBlobReservedOffset, 0, 8);
        FetchBlobInto(c, field);
    }
}

namespace {
// Where the column storage of a blob keeps its medium position (the library's).
constexpr uint32_t kBlobPositionOffset = kBlobReservedOffset;
} // namespace

void TKdmLocalDataSet::FetchBlobInto(const sql::TResultColumn& column, TKdmDBIField& field) {
    TVirtualBuffer* block = field.BlobBlock();
    if (!field.IsPresent()) {
        // Emptied but kept: the next row's blob reuses the memory.
        if (block != nullptr)
            block->Resize(0);
        return;
    }
    uint32_t length;
    std::memcpy(&length, column.storage + kBlobLengthOffset, sizeof length);
    int64_t position;
    std::memcpy(&position, column.storage + kBlobPositionOffset, sizeof position);
    // The length comes from the medium: no buffer for more than can lie there.
    auto* database = static_cast<TKdmLocalDatabase*>(Database());
    bool done = false;
    try {
        // BlobFits is checked before any memory is sized for the length; only an EException is
        // caught, and any failure clears the field.
        if (block != nullptr && database->BlobFits(position, length)) {
            block->ResizeForOverwrite(length);
            bool ok = Sessions().FetchCursorBlob(column, block->Data(), length, &done, &m_report);
            // Counts as done only when the call succeeds and reports completion.
            done = ok && done;
        }
    } catch (const EException&) {
        done = false;
    }
    if (!done)
        field.Clear();
}

} // namespace kdm::local
