// Second-generation backup media as local databases: TKdm2Medium feeds
// table descriptions and cluster directories into the record lists;
// TKdm2BackupFile reads them from a backup file and fetches picture data
// from it on demand.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local/block_writer.h"
#include "local/huge_stream.h"
#include "local/local_medium.h"
#include "media/medium_format.h"

namespace kdm::media {

// Diagnostic texts of the medium readers.
inline constexpr char kMsgBadRecordSize[] =
    "TKdm2Medium::AddRecords: Bad record size/position in record header.\n";
inline constexpr char kMsgUnknownRecordType[] =
    "TKdm2Medium::AddRecords: Unknown record type in record header. (%d)\n";
inline constexpr char kMsgDamagedRecord[] =
    "TKdm2Medium::AddRecords: Damaged compressed record found.\n";
inline constexpr char kMsgUnknownMethod[] =
    "TKdm2Medium::AddRecords: Unknown compression method.\n";
// A record the list refuses (a damaged entry without its key) is skipped.
inline constexpr char kMsgRecordRefused[] = "TKdm2Medium::AddRecords: %s\n";
inline constexpr char kMsgFileConnect[] = "TKdm2BackupFile::InternalLocalConnect(): %s\n";
inline constexpr char kMsgFileScan[] = "TKdm2BackupFile::ScanNextDirectory(): %s\n";
inline constexpr char kMsgFileFetch[] = "TKdm2BackupFile::FetchBlob(): %s\n";
inline constexpr char kMsgDirectoryCheck[] =
    "TKdm2BackupFile::ScanNextDirectory(): Directory check value mismatch in cluster %u.\n";
inline constexpr char kMsgClusterSkipped[] =
    "TKdm2BackupFile::ScanNextDirectory(): Cluster %u at %lld is damaged (%s); skipped %lld "
    "bytes to cluster %u at %lld.\n";
inline constexpr char kMsgClusterLost[] =
    "TKdm2BackupFile::ScanNextDirectory(): Cluster %u at %lld is damaged (%s); no intact cluster "
    "follows in the last %lld bytes.\n";
inline constexpr char kMsgPaddingCut[] =
    "TKdm2BackupFile::ScanNextDirectory(): Cluster %u: the file ends inside its directory "
    "padding; its records are loaded.\n";
inline constexpr char kMsgPictureBeyondEnd[] =
    "TKdm2Medium::AddRecords: Picture data of PICTURES record %lld (%u bytes at %lld) runs past "
    "the end of the medium.\n";
inline constexpr char kMsgUnknownException[] = "Unknown Exception";

// Connect results of a backup file.
enum EFileConnectResult : int32_t {
    kConnectOk = 0,
    kConnectCancelled = 100,
    kConnectNoCluster = 200,
    kConnectBadHeader = 202,
    kConnectBadVersion = 203,
    kConnectException = 204,
};

// No writer puts more than 8 MiB of records and their entry headers into
// one directory; a larger length is damage, not a reason to allocate.
inline constexpr uint32_t kMaxDirectoryLength = 16u << 20;

// A directory's entries decoded apart from loading them, so that another
// thread can decode while the records before are loaded. What the decoding
// finds wrong is kept in order and reported as the entries load.
struct TDecodedEntries {
    enum EKind : uint8_t { kRecord, kUnknownType, kUnknownMethod, kBadSize };
    struct TEntry {
        EKind kind;
        uint8_t type;
        bool damaged; // the decoded length is not the list's record size
        bool stored;  // the bytes lie in the directory, not in `bytes`
        uint32_t offset;
        uint32_t length;
    };
    // Room made once: decoding stops where either is full.
    explicit TDecodedEntries(size_t byteRoom = 0, size_t entryRoom = 0);
    std::vector<TEntry> entries;
    std::unique_ptr<uint8_t[]> bytes;
    size_t byteRoom;
    size_t used = 0;
    uint32_t resumeAt = 0; // where the next decoding of the directory starts
    bool complete = false; // nothing left to decode
};

class TKdm2Medium : public local::TKdmLocalMedium {
public:
    // Loads one directory; damage inside it costs only the entries affected.
    void AddRecords(const uint8_t* directory, uint32_t length, const KdmGuid& sourceId);
    // Decodes entries of a directory from `out.resumeAt` on. Reads only what
    // the table setup fixed: safe beside a load of other records.
    void DecodeEntries(const uint8_t* directory, uint32_t length, TDecodedEntries& out);
    // Loads decoded entries, then decodes and loads the rest of the directory.
    void LoadEntries(const uint8_t* directory, uint32_t length, const KdmGuid& sourceId,
                     const TDecodedEntries& decoded);

    const TMediumHeader& MediumHeader() const { return m_header; }
    const uint8_t* MediumHeaderBytes() const { return m_headerBytes.data(); }
    int32_t SourceCount() const { return static_cast<int32_t>(m_sources.size()); }
    const KdmGuid& Source(int32_t i) const { return m_sources[static_cast<size_t>(i)]; }
    // Places the last load found damaged and skipped (0: intact medium).
    uint32_t DamagedPlaces() const override { return m_damagedPlaces; }

protected:
    explicit TKdm2Medium(const KdmGuid* aliasGuid);

    // Reads `count` bytes; false when the medium ends first. I/O errors raise.
    virtual bool ReadBlock(void* buffer, uint32_t count) = 0;
    virtual void SkipBytes(int64_t count) = 0;

    // The medium header as read; Ok only with tag and check value intact.
    EBlockCheck ReadMediumHeader();
    // The n descriptions that follow the header; false: one missing or damaged.
    bool LoadTableDescriptions(uint32_t count);
    // False: the REG0 header is missing or damaged.
    bool HandleReservedRegion();
    void ForgetSources() {
        m_sources.clear();
        m_extentList = nullptr;
        m_damagedPlaces = 0;
    }
    void NoteDamage() { ++m_damagedPlaces; }

    TMediumHeader m_header;
    THeaderBytes m_headerBytes{};

private:
    int32_t SourceIndex(const KdmGuid& sourceId);

    // Warns about a picture whose data cannot lie on the medium.
    void CheckPictureExtent(const local::TKdmLocalRecordList& list, const uint8_t* record,
                            uint32_t length);

    std::vector<KdmGuid> m_sources;
    uint32_t m_damagedPlaces = 0;
    // The fields CheckPictureExtent reads, found once for the list it saw last.
    const local::TKdmLocalRecordList* m_extentList = nullptr;
    uint64_t m_extentLayout = 0;
    std::vector<int32_t> m_extentData;
    std::vector<int32_t> m_extentKey;
};

class TKdm2BackupFile : public TKdm2Medium {
public:
    static constexpr size_t kFileNameCapacity = 259;

    TKdm2BackupFile(const char* fileName, const KdmGuid* aliasGuid);
    ~TKdm2BackupFile() override;

    int32_t InternalLocalConnect() override;
    bool IsMediumOpen() override { return m_stream != nullptr; }
    void CloseMedium() override {
        DropReadAhead();
        m_aheadStream.reset();
        m_stream.reset();
        m_windowLength = 0;
    }
    void GetMediumId(KdmGuid* id) override { *id = m_header.mediumId; }
    int64_t GetMediumSize() override { return m_fileSize; }
    const char* GetMediumName() override { return m_fileName.c_str(); }
    bool FetchBlob(local::TKdmLocalRecordList* list, int64_t position, uint32_t length,
                   void* buffer) override;
    bool IsSequential() override { return false; }

    // Loaded: cluster i at the current position is in the record lists.
    // Resumed: that cluster was damaged; the damage is reported and the
    // stream stands at the next intact cluster, whose number i becomes.
    // End: the file ends there, or nothing intact follows the damage.
    enum class EScan { Loaded, Resumed, End };
    EScan ScanNextDirectory(uint32_t& i);
    // Whether picture data of that extent can lie on this medium; checked
    // before a buffer for it is allocated.
    bool BlobFits(int64_t position, uint32_t length) override;

    // Directory bytes a load reads on one thread before it starts the
    // threads that read ahead and write blocks: small media gain nothing
    // from them. Process-wide; tests lower it to run the threads on small
    // files.
    static void SetPipelineThreshold(uint64_t bytes);

protected:
    bool ReadBlock(void* buffer, uint32_t count) override;
    void SkipBytes(int64_t count) override;

private:
    int32_t Load();
    int64_t Position();
    bool PictureExtentFits(int64_t position, uint32_t length) const;

    // The checks of the cluster at `at`; null when it passes them, else
    // what failed. On success `clu` and `dir` hold its headers.
    const char* CheckCluster(THugeStream& stream, int64_t at, TClusterHeader& clu,
                             TDirectoryHeader& dir);
    // A cluster's checks, its directory bytes and their check value, as
    // read from `stream`; failures are kept as their texts.
    struct TClusterRead {
        int64_t start = -1;
        std::string checkFault; // empty: the checks passed
        std::string readFault;  // empty: the directory was read
        TClusterHeader clu;
        TDirectoryHeader dir;
        std::unique_ptr<uint8_t[]> bytes;
        uint32_t read = 0;
        uint32_t check = 0;
        // Entries decoded by the thread that read ahead; null: none.
        std::unique_ptr<TDecodedEntries> decoded;
    };
    // The checks and the buffer for the directory (none: a check failed).
    void CheckPart(THugeStream& stream, int64_t start, TClusterRead& r);
    // The directory's bytes and check value.
    void ReadPart(THugeStream& stream, TClusterRead& r);
    // The read of the cluster at `start`: taken from the one read ahead
    // when it is that one, else done here.
    TClusterRead TakeCluster(int64_t start);
    // Checks the cluster at `start` and reads its directory on another
    // thread. Memory is taken here: the load needs the same either way.
    void ReadAhead(int64_t start);
    void DropReadAhead();
    // The first cluster after `from` that passes the checks with a number of
    // at least `minNumber`; -1 when none.
    int64_t FindIntactCluster(int64_t from, uint32_t minNumber, uint32_t* number);

    std::string m_fileName;
    std::unique_ptr<THugeFileStream> m_stream;
    // Picture data of each loaded cluster, in file order.
    struct TPictureRegion {
        int64_t start;
        int64_t end;
    };
    std::vector<TPictureRegion> m_pictureRegions;
    int64_t m_fileSize = 0;
    // True with the window holding the blob's bytes; false leaves the blob
    // to a read of its own.
    bool FillWindow(int64_t position, uint32_t length);

    // The part of the file small blobs were read from last. Pictures are
    // read alone: a window around each would only copy more.
    static constexpr size_t kBlobWindow = 65536;
    static constexpr uint32_t kWindowedBlob = 4096;
    std::vector<uint8_t> m_window;
    int64_t m_windowStart = 0;
    size_t m_windowLength = 0; // 0: nothing held

    // Starts the read-ahead and the block writer.
    void StartPipeline();
    std::optional<local::TKdmBlockWriter> m_writer;
    uint64_t m_directoryBytes = 0;
    // Decoding room handed from one read-ahead to the next.
    std::unique_ptr<TDecodedEntries> m_spareEntries;
    bool m_pipeline = false;
    // The next cluster is checked, read and decoded on another thread while
    // this one's records load, through a second position on the descriptor.
    std::unique_ptr<THugeStream> m_aheadStream;
    int64_t m_aheadStart = -1;
    TClusterRead m_aheadRead;
    std::future<void> m_ahead; // last: waited for before the rest goes
};

} // namespace kdm::media
