// The carrier-independent backup writer: pictures with every record they
// depend on, in clusters with directories, never a record twice on one
// medium, continuing a compatible backup, asking for a new medium when the
// current one is full. Carriers (file, tape) derive and supply the medium
// operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/huge_set.h"
#include "frame/critical_section.h"
#include "frame/smart_class.h"
#include "kdmdbi.h"
#include "media/medium_format.h"

namespace kdm {
class TKdmDatabase;
class TKdmDataSet;
struct TDBIFieldDef;
} // namespace kdm

namespace kdm::backup {

// Diagnostic and error texts.
inline constexpr char kMsgOperation[] = "%s (%d): %s\n";
inline constexpr char kMsgFieldNotFound[] = "BackupWriter: Expected field (%s) not found.";
inline constexpr char kMsgFieldType[] = "BackupWriter: FieldType of %s does not match.";
inline constexpr char kMsgNullKey[] =
    "TFieldBuffer::CopyFields: Primary key %s.%s is NULL in dataset buffer.\n";
inline constexpr char kMsgForeignKey[] = "Foreign key %s.%s = %lld not found.\n";
inline constexpr char kMsgNoRoom[] = "TKdmBackupWriter::WriteRecord: Could not add record to "
                                     "empty cluster. Recordsize: %d, Blobsize: %d\n";
inline constexpr char kMsgNotPrepared[] =
    "Error: Not initialized for StoreSinglePicture(). Call PrepareStoreSingle() first !";
inline constexpr char kMsgScanBadSize[] =
    "TKdmBackupScanner::ScanPrimaryKeys: Bad record size/position in record header.\n";
inline constexpr char kMsgScanBadMethod[] =
    "TKdmBackupScanner::ScanPrimaryKeys: Unknown compression method.\n";
inline constexpr char kMsgNotInitialized[] = "BackupWriter: InitializeBackup has not succeeded.";
inline constexpr char kMsgForeignData[] =
    "TKdmBackupWriter::InternalInitializeMedia: %s holds data that is no backup; not "
    "overwritten.\n";

inline constexpr char kBackupRegistryKey[] = "SOFTWARE\\Halvorsken\\KDMII\\KdmDBI\\Backup";
inline constexpr char kFastSearchValue[] = "FastSearchDependendRecord";

// Callback codes.
enum EBackupCode : int32_t {
    kCodeRowHandled = 0,
    kCodePrepareMedium = 1,
    kCodeMediumPrepared = 2,
    kCodeChangeMedium = 3,
    kCodeMediumFull = 4,
    kCodeCompatibleBackup = 5,
    kCodeOverwrite = 6,
    kCodeScanProgress = 7,
    kCodeTapeScanProgress = 8,
    kCodeClusterWritten = 9,
    kCodeOpenFile = 10,
};

// Results of preparing a medium (carrier and core).
enum EPrepareResult : int32_t {
    kPrepareOk = 0,
    kPrepareCannotOpen = 1,
    kPrepareProtected = 2,
    kPrepareFailed = 3,
    kPrepareAborted = 4,
    kPrepareNoCapacity = 5,
};

// BackupWriter_InitializeBackup results.
enum EInitResult : int32_t {
    kInitOk = 0,
    kInitAborted = 1,
    kInitCannotOpen = 2,
    kInitProtected = 3,
    kInitUnsuitable = 4,
    kInitFailed = 5,
};

// BackupWriter_StorePictureDataSet results.
enum EStoreResult : int32_t {
    kStoreOk = 0,
    kStoreMediumFull = 1,
    kStoreAborted = 2,
    kStoreNoNewMedium = 3,
};

// The 7 tables written, in the order of their descriptions.
enum ETable : int {
    kPictures,
    kEvents,
    kVideoChannels,
    kEventTypes,
    kVideoGroups,
    kRecorders,
    kRingBuffers,
    kTableCount
};

struct TDBInfo {
    KdmGuid id{};
    int64_t lastPicId = -1;
    THugeSet keys[kTableCount];
};

// One table's generated select on a source database and its row buffer.
struct TFieldBuffer {
    ETable table = kPictures;
    uint32_t handle = 0;             // of the "select * from" dataset
    TKdmDataSet* dataSet = nullptr;  // owned by its handle
    std::vector<TDBIFieldDef*> bind; // per physical field
    std::vector<uint8_t> record;
    bool loaded = false;
    int64_t key = 0;
};

class TFieldBuffers {
public:
    TFieldBuffers(TKdmDatabase* database, const KdmGuid& id);
    ~TFieldBuffers();
    TFieldBuffers(const TFieldBuffers&) = delete;
    TFieldBuffers& operator=(const TFieldBuffers&) = delete;

    TFieldBuffer& Table(ETable t) { return m_tables[t]; }
    TKdmDatabase* Database() const { return m_database; }
    const KdmGuid& Id() const { return m_id; }
    void AbortAll();

private:
    TKdmDatabase* m_database;
    KdmGuid m_id;
    TFieldBuffer m_tables[kTableCount];
};

// Description of a stored picture, sent with callback code 0.
using TStoredPicture = TKdmStoredPicture;

class TKdmBackupWriter : public TSmartClass {
public:
    enum ECarrier : int32_t { kCarrierFile = 1, kCarrierTape = 2 };

    explicit TKdmBackupWriter(ECarrier carrier);
    ~TKdmBackupWriter() override;

    uint32_t Handle() const { return m_handle; }
    void SetHandle(uint32_t handle) { m_handle = handle; }
    ECarrier Carrier() const { return m_carrier; }

    // The exports.
    void LimitFileSize(uint64_t limit);
    int32_t InitializeBackup(KdmBackupCallback callback, KdmUserData userData, int32_t flags);
    void FinalizeBackup(int32_t flag);
    bool NearEndOfMedium() const { return m_nearEnd.load(); }
    bool CheckMediumRemoved() { return IsMediumRemoved(); }
    void AbortBackup();
    int32_t StorePictureDataSet(TKdmDataSet* dataSet, bool continueAtRow, bool count);
    void PrepareStoreSingle(TKdmDatabase* database);
    int32_t StoreSinglePicture(TKdmDataSet* dataSet);
    void UnprepareStoreSingle();
    bool FindMediaDBInfo(const KdmGuid& id, int64_t* lastPicId);
    bool GetMediaDBInfo(int32_t index, KdmGuid* id, int64_t* lastPicId);
    void SetFileName(const char* name) { OnSetFileName(name); }

    // Lower cluster limits, so tests can fill clusters quickly.
    void SetClusterLimitsForTesting(uint64_t pictureBytes, uint32_t directoryBytes);
    bool FastSearch() const { return m_fastSearch; }
    const KdmGuid& MediumId() const { return m_mediumId; }
    uint32_t ClusterNumber() const { return m_clusterNo; }

protected:
    // --- Carrier operations ---
    virtual bool IsMediumRemoved() = 0;
    virtual bool IsRemovable() = 0;
    virtual void WriteBytes(const void* data, uint64_t count) = 0;
    virtual void ReadBytes(void* data, uint64_t count) = 0;
    virtual void SkipBytes(uint64_t count) = 0;
    virtual void OpenCluster() = 0;
    // Writes the cluster's framing and directory; the bytes it wrote.
    virtual uint64_t CloseCluster(const media::TClusterHeader& cluster,
                                  const std::vector<uint8_t>& directory) = 0;
    // Room for a record of r bytes and a picture of b bytes with the open directory.
    virtual bool CheckRoom(uint32_t r, uint64_t b) = 0;
    virtual int32_t OnInitializeDrive() = 0;
    virtual void ReleaseDrive(bool unload) = 0;
    virtual void Eject() = 0;
    virtual int32_t OnInitializeMedia() = 0;
    virtual void FlushMedium() = 0;
    virtual void OnUndoInitializeMedia() = 0;
    virtual void EndMedium() = 0;
    virtual void ContinueAt(int64_t position) = 0;
    virtual void StartFreshMedium(const media::THeaderBytes& header,
                                  const std::vector<std::vector<uint8_t>>& tables) = 0;
    virtual int64_t CurrentPosition() = 0;
    // Positions the carrier at the medium header; false when there is none.
    virtual bool ReadCheckTapeHeader() = 0;
    // Reads the existing clusters: their position after the last complete
    // one and their count. kPrepareAborted on an abort.
    virtual int32_t ScanExisting(int64_t* position, uint32_t* clusters) = 0;
    virtual void ResetDatabaseList() { m_databases.clear(); }
    virtual void OnSetFileName(const char*) {}
    // True when the medium holds bytes that are no backup (never overwritten
    // without the overwrite flag).
    virtual bool HoldsForeignData() { return false; }
    // The file reached its size limit (the disk itself is not full).
    virtual bool SizeLimitReached() { return false; }
    virtual std::string MediumName() { return {}; }

    // --- For the carriers ---
    // Calls the client's callback; true when the client asked to abort.
    bool Report(int32_t code, int64_t x, int64_t y, void* extra = nullptr);
    bool Aborted() const { return m_abort.load(); }
    void SetNearEnd(bool v) { m_nearEnd.store(v); }
    uint64_t FileSizeLimit() const { return m_fileSizeLimit; }
    uint64_t DirectoryLength() const { return m_directory.size(); }
    uint64_t ClusterPictureBytes() const { return m_clusterPictureBytes; }
    uint32_t CurrentClusterNumber() const { return m_clusterNo; }
    const KdmGuid& SourceId() const { return m_sourceId; }
    // Feeds one existing directory into the database list.
    void ScanPrimaryKeys(const uint8_t* directory, uint32_t length, const KdmGuid& sourceId);
    TCriticalSection& Lock() { return m_lock; }

private:
    struct TRow {
        ETable table;
        std::vector<uint8_t> record;
        const uint8_t* blob = nullptr;
        uint32_t blobLength = 0;
    };

    int32_t PrepareMedium();
    int32_t InternalInitializeMedia();
    bool VerifyStructure(bool* validHeader);
    void ResetState();
    void EndBackup(bool writeEnd, int32_t flag);
    TDBInfo& DatabaseInfo(const KdmGuid& id);
    KdmGuid DatabaseIdOf(TKdmDatabase* database);

    // Skipped: passed over (a null key, or a picture no cluster can hold).
    enum class ERow { Stored, Present, Skipped, NoRoom };
    ERow StoreRow(TKdmDataSet* dataSet, TFieldBuffers& buffers, TStoredPicture* info);
    int32_t StoreRows(TKdmDataSet* dataSet, TFieldBuffers& buffers, bool single);
    int32_t HandleFull(bool* retry);
    void DropDanglingReferences(TRow& row, const TDBInfo& info);
    bool StoreWithDependencies(TRow& row, TFieldBuffers& buffers, TDBInfo& info, bool follow);
    bool LoadRow(TFieldBuffer& fb, int64_t key);
    bool WriteRecord(TRow& row, TStoredPicture* info);
    void CloseOpenCluster();
    void SetAbortTarget(TKdmDataSet* dataSet, TFieldBuffers* buffers);

    TCriticalSection m_lock;
    uint32_t m_handle = 0;
    ECarrier m_carrier;
    bool m_fastSearch = true;
    uint64_t m_fileSizeLimit = 0;
    KdmBackupCallback m_callback = nullptr;
    KdmUserData m_userData = 0;
    bool m_overwrite = false;
    bool m_initialized = false;
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_nearEnd{false};
    bool m_clusterClosed = true;
    uint32_t m_clusterNo = 0;
    uint64_t m_clusterPictureBytes = 0;
    std::vector<uint8_t> m_directory;
    uint64_t m_totalWritten = 0;
    uint64_t m_maxClusterPictureBytes = media::kMaxClusterPictureBytes;
    uint32_t m_maxDirectoryBytes = media::kMaxDirectoryRecords;
    TKdmMediumState m_state{};
    KdmGuid m_mediumId{};
    std::vector<std::unique_ptr<TDBInfo>> m_databases;
    KdmGuid m_sourceId{};
    int64_t m_mediumStartMs = 0;
    int64_t m_storeStartMs = 0;
    std::unique_ptr<TFieldBuffers> m_single;
    std::vector<TDBIFieldDef*> m_userBind; // the stored dataset's PICTURES columns
    std::vector<media::TTableDescription> m_tables;

    // What AbortBackup reaches from another thread.
    std::mutex m_abortLock;
    TKdmDataSet* m_abortDataSet = nullptr;
    TFieldBuffers* m_abortBuffers = nullptr;
};

// "KDM" GUIDs for new media: random, version 4.
KdmGuid NewMediumId();

} // namespace kdm::backup
