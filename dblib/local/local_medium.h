// The local database: a recorder database loaded from a medium into record
// lists and answered by the library's own SQL engine. TKdmLocalDatabase
// connects the medium and owns the session manager; TKdmLocalMedium owns
// the record lists and answers the engine's callbacks; the medium classes
// derived from it read the medium itself.
#pragma once

#include <cstdint>
#include <memory>

#include "frame/critical_section.h"
#include "frame/database.h"
#include "local/huge_stream.h"
#include "local/record_list.h"
#include "sql/database_structure.h"
#include "sql/sql_session.h"

namespace kdm::local {

class TKdmLocalDatabase : public TKdmDatabase {
public:
    explicit TKdmLocalDatabase(const KdmGuid* aliasGuid);
    ~TKdmLocalDatabase() override;

    int32_t DoConnect(int32_t a, int32_t b) override;
    void DoDisconnect() override;
    bool IsConnected() override;
    const char* GetAliasName() override { return GetMediumName(); }
    void FillDatabaseInfo(TKdmDatabaseInfoStruct* info) override;
    TKdmDataSet* NewDataSet() override;
    int32_t AggregateFunctionCapabilities(int32_t) override { return 0; }

    // None while disconnected.
    sql::CSQLSessionManager* SessionManager() { return m_sessions.get(); }

    virtual void GetEngine(sql::TCBDatabaseEngine* engine) = 0;
    virtual void PrepareMedium() = 0;
    virtual void ReleaseMedium() = 0;
    // Reads the medium into the record lists: 0, or the code DoConnect returns.
    virtual int32_t InternalLocalConnect() = 0;
    virtual bool IsMediumOpen() = 0;
    virtual void CloseMedium() = 0;
    virtual void GetMediumId(KdmGuid* id) = 0;
    virtual int64_t GetMediumSize() = 0;
    virtual const char* GetMediumName() = 0;
    // Reads `length` bytes of blob data at a medium position into buffer.
    virtual bool FetchBlob(TKdmLocalRecordList* list, int64_t position, uint32_t length,
                           void* buffer) = 0;
    // Damaged places the last connect skipped on the medium; reported in the
    // database information so that a caller can tell a damaged medium.
    virtual uint32_t DamagedPlaces() const { return 0; }
    // Whether blob data of that extent can lie on the medium: a length from
    // the medium is checked with it before a buffer is allocated.
    virtual bool BlobFits(int64_t position, uint32_t length) {
        const int64_t size = GetMediumSize();
        return position >= 0 && position <= size && length <= uint64_t(size - position);
    }

protected:
    void Shutdown() override;

private:
    std::unique_ptr<sql::CSQLSessionManager> m_sessions;
};

class TKdmLocalMedium : public TKdmLocalDatabase {
public:
    ~TKdmLocalMedium() override;

    void GetEngine(sql::TCBDatabaseEngine* engine) override;
    // Creates / drops the block store (a temporary file "KDM...").
    void PrepareMedium() override;
    void ReleaseMedium() override;

    // The list of a table number (catalogue order), or nullptr.
    TKdmLocalRecordList* ListByTableNo(uint32_t tableNo);
    // The list of an identifier 0..127 from the table-identifier index, or
    // nullptr (also for 128 and above: LOCKEVENTS is not indexed).
    TKdmLocalRecordList* ListByTableId(uint32_t tableId);
    // Every list of the table-identifier index, in identifier order.
    template <class F> void ForEachIndexedList(F f) {
        for (TKdmLocalRecordList* list : m_store.index)
            if (list != nullptr)
                f(*list);
    }
    // AddSource on every indexed list: a medium reader met a new source.
    void AddSource(int32_t sourceIndex);

    // Binds the compiled-in fields of every indexed list and adds the
    // _DBETABLES and _DBEFIELDS rows; the medium readers call it after the
    // table descriptions and before the first record.
    void FinishTableSetup();

    // Connect progress (nesting rule and 31-bit scaling of the frame); false
    // when the caller asked to cancel.
    bool ReportProgress(int64_t done, int64_t total) { return CallProgressCallback64(done, total); }

    TCriticalSection& MediumLock() { return m_mediumLock; }

protected:
    explicit TKdmLocalMedium(const KdmGuid* aliasGuid);
    // What the lists share, for a reader that hands blocks to a writer thread.
    TKdmLocalStore& LocalStore() { return m_store; }

private:
    // Shares the decoded-block budget between PICTURES and EVENTS by the
    // size of what they hold.
    void SplitBlockCache();
    static int32_t LocalFetch(void* user, sql::CTableLink* link, int32_t mode, int64_t* position,
                              bool* found, void* cursor);
    static int32_t LocalFetchBlob(void* user, uint32_t tableNo, const uint8_t* row,
                                  const uint8_t* fieldStorage, uint32_t length, void* buffer);
    static int32_t LocalFetchPrimKey(void* user, const uint8_t* keyStorage, bool* found, bool outer,
                                     void* cursor, sql::CTableLink* link);

    TCriticalSection m_mediumLock;
    TKdmLocalStore m_store;
    std::vector<std::unique_ptr<TKdmLocalRecordList>> m_lists; // catalogue order
    std::unique_ptr<THugeStream> m_blockStore;
    int64_t m_blockCacheBytes = 0;
};

} // namespace kdm::local
