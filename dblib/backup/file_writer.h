// The backup writer's file carrier: one backup file, or a series of them
// named by the client when a size limit is set. Room is reserved ahead in
// 8 MiB steps, so a full disk shows before a record is half written, and
// the file is cut to the end of its last cluster when the backup ends.
#pragma once

#include <memory>
#include <string>

#include "backup/backup_writer.h"
#include "local/huge_stream.h"

namespace kdm::backup {

inline constexpr uint64_t kGrowthStep = 8388608;
inline constexpr uint64_t kRoomOverhead = 1152;

class TKdmFileWriter : public TKdmBackupWriter {
public:
    static constexpr size_t kFileNameCapacity = 259;

    explicit TKdmFileWriter(const char* fileName);
    ~TKdmFileWriter() override;

protected:
    bool IsMediumRemoved() override { return false; }
    bool IsRemovable() override { return false; }
    void WriteBytes(const void* data, uint64_t count) override;
    void ReadBytes(void* data, uint64_t count) override;
    void SkipBytes(uint64_t count) override;
    void OpenCluster() override;
    uint64_t CloseCluster(const media::TClusterHeader& cluster,
                          const std::vector<uint8_t>& directory) override;
    bool CheckRoom(uint32_t r, uint64_t b) override;
    int32_t OnInitializeDrive() override { return 0; }
    void ReleaseDrive(bool) override {}
    void Eject() override {}
    int32_t OnInitializeMedia() override;
    void FlushMedium() override;
    void OnUndoInitializeMedia() override;
    void EndMedium() override;
    void ContinueAt(int64_t position) override;
    void StartFreshMedium(const media::THeaderBytes& header,
                          const std::vector<std::vector<uint8_t>>& tables) override;
    int64_t CurrentPosition() override;
    bool ReadCheckTapeHeader() override;
    int32_t ScanExisting(int64_t* position, uint32_t* clusters) override;
    void OnSetFileName(const char* name) override;
    bool HoldsForeignData() override { return m_heldData; }
    bool SizeLimitReached() override { return m_fileFull; }
    std::string MediumName() override { return m_fileName; }

private:
    THugeFileStream& Stream();
    int64_t Position();
    bool ScanNextDirectory(uint32_t i, int64_t fileSize);
    // Sets the file's size to `size` with the blocks allocated; false when
    // the disk or the process's file size limit refuses.
    bool Extend(int64_t size);
    // Writes collected by WriteBytes go out in one call; every other use
    // of the stream sends them first.
    void FlushPending();
    // Starts writeback of what was written since the last call once it is
    // kWritebackStep bytes, so the disk works while pictures are gathered
    // and the final sync finds little left.
    void StartWriteback(int64_t end);
    THugeFileStream& Synced() {
        FlushPending();
        return Stream();
    }

    std::string m_fileName;
    std::unique_ptr<THugeFileStream> m_stream;
    bool m_heldData = false;
    bool m_fileFull = false;
    int64_t m_clusterStart = 0;
    int64_t m_fileSize = 0; // as reserved by this writer
    static constexpr size_t kPendingCapacity = 1 << 20;
    std::vector<uint8_t> m_pending;
    int64_t m_pendingAt = 0; // file position of m_pending[0]
    static constexpr int64_t kWritebackStep = 8 << 20;
    int64_t m_writebackFrom = 0;
};

} // namespace kdm::backup
