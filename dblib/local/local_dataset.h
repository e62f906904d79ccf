// The dataset of a local database: the dataset operations of the exports
// as cursor operations of the database's SQL session manager.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/dataset.h"
#include "frame/rows.h"
#include "platform/sync.h"
#include "sql/sql_session.h"

namespace kdm::local {

class TKdmLocalDatabase;

class TKdmLocalDataSet : public TKdmDataSet {
public:
    explicit TKdmLocalDataSet(TKdmLocalDatabase* database);
    ~TKdmLocalDataSet() override;

    void StepWidthChanged() override {}
    void GetBookmark(KdmBookmark* bookmark) override;
    void ClearRow() override;
    void Abort() override { m_abort.Set(); }
    void Execute() override;
    void Reexecute() override;
    void CloseCursor() override;
    void GetPosition(int64_t* recNo, int64_t* count) override;
    bool Fetch(int32_t mode, bool forward) override;
    bool LocateWhere(int32_t mode, const char* condition) override;
    bool Locate(int32_t kind, const void* data, int32_t rowCount) override;
    bool LocateKeys(const void* items, int32_t count) override;
    bool IsStatic() override { return true; }

private:
    // The database's manager; "Must be connected for this operation!" when none.
    sql::CSQLSessionManager& Sessions();
    // Raises for a failed call: the abort, or code 11 "%s failed: %s".
    void Check(bool ok, bool aborted, const char* command);
    void FillRow(bool found, const sql::TSQLBookmark& bookmark);
    void FetchBlobInto(const sql::TResultColumn& column, TKdmDBIField& field);

    platform::Event m_abort;
    TKdmDBIRow m_row;
    // The manager that opened the cursor (compared, never dereferenced).
    const sql::CSQLSessionManager* m_sessionsOfCursor = nullptr;
    sql::CursorHandle m_cursorHandle = 0;
    const std::vector<sql::TResultColumn>* m_columns = nullptr;
    // Per column: the bytes of its storage that FillRow copies.
    std::vector<uint32_t> m_copySizes;
    bool m_counted = false;
    int64_t m_count = -1;
    sql::TSQLErrorReport m_report;
};

} // namespace kdm::local
