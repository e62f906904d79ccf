// The backup writer's tape carrier. Every cluster ends with a filemark in
// front of its directory, so a tape whose session was cut short still loads
// up to its last complete cluster; a finished session ends with a footer
// holding copies of every directory on the tape, collected in a temporary
// file while writing.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "backup/backup_writer.h"
#include "local/huge_stream.h"
#include "media/tape_device.h"

namespace kdm::backup {

inline constexpr char kMsgTempDirectory[] = "Internal error: DirHdr in tempfile is not valid!";
inline constexpr uint64_t kTapeRoomReserve = 4194304;
inline constexpr int32_t kTapeNameCount = 100;

class TKdmTapeWriter : public TKdmBackupWriter {
public:
    // Drive n as the configuration store names it ("TAPE%d").
    explicit TKdmTapeWriter(int32_t drive);
    // Drive n on an explicit device and settings (tools and tests).
    TKdmTapeWriter(int32_t drive, const media::TTapeSettings& settings);
    ~TKdmTapeWriter() override;

    // True as soon as one of the drives TAPE0 to TAPE99 opens.
    static bool CanUse();

protected:
    bool IsMediumRemoved() override;
    bool IsRemovable() override { return true; }
    void WriteBytes(const void* data, uint64_t count) override;
    void ReadBytes(void* data, uint64_t count) override;
    void SkipBytes(uint64_t count) override;
    void OpenCluster() override;
    uint64_t CloseCluster(const media::TClusterHeader& cluster,
                          const std::vector<uint8_t>& directory) override;
    bool CheckRoom(uint32_t r, uint64_t b) override;
    int32_t OnInitializeDrive() override;
    void ReleaseDrive(bool unload) override;
    void Eject() override;
    int32_t OnInitializeMedia() override;
    void FlushMedium() override;
    void OnUndoInitializeMedia() override {}
    void EndMedium() override;
    void ContinueAt(int64_t position) override;
    void StartFreshMedium(const media::THeaderBytes& header,
                          const std::vector<std::vector<uint8_t>>& tables) override;
    int64_t CurrentPosition() override;
    bool ReadCheckTapeHeader() override;
    int32_t ScanExisting(int64_t* position, uint32_t* clusters) override;
    void ResetDatabaseList() override;
    bool HoldsForeignData() override { return m_foreignData; }
    std::string MediumName() override { return m_name; }

private:
    media::TTapeDevice& Device();
    void ToReadMode();
    // True with a footer of this medium read; the tape then stands at its
    // first directory copy and *block is the footer filemark's block.
    bool LoadSessionFooter(media::TSessionFooter* footer, int64_t* block);
    int32_t ScanFooter(const media::TSessionFooter& footer, uint32_t* clusters);
    int32_t ScanFilemarks(int64_t* position, uint32_t* clusters);
    bool ScanNextDirectory(uint32_t i);
    void AppendCopy(const uint8_t* header, const uint8_t* bytes, uint32_t length);
    void ClearCopies();

    int32_t m_drive;
    bool m_explicit = false;
    media::TTapeSettings m_settings;
    std::string m_name;
    std::mutex m_deviceLock; // the device pointer, for IsMediumRemoved
    std::unique_ptr<media::TTapeDevice> m_device;
    std::unique_ptr<THugeTempFileStream> m_copies;
    uint64_t m_copyBytes = 0;
    bool m_foreignData = false;
    int64_t m_headerEnd = 0; // tape position after the medium's header blocks
};

} // namespace kdm::backup
