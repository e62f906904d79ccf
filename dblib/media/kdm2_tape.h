// Second-generation backups on tape as local databases: TKdm2BackupTape
// loads the directories from the copies behind a finished session's footer,
// or, without one, from behind every filemark, and reads picture data from
// the tape on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/kdm2_medium.h"
#include "media/tape_device.h"

namespace kdm::media {

inline constexpr char kMsgTapeConnect[] = "TKdm2BackupTape::InternalLocalConnect(): %s\n";
inline constexpr char kMsgTapeScan[] = "TKdm2BackupTape::ScanNextDirectory(): %s\n";
inline constexpr char kMsgTapeFetch[] = "TKdm2BackupTape::FetchBlob(): %s\n";
inline constexpr char kMsgTapeFooter[] = "%s (%d): %s\n";

// Connect results of a tape.
enum ETapeConnectResult : int32_t {
    kTapeConnectNotSuitable = 250,
    kTapeConnectLoadFailed = 251,
    kTapeConnectBadHeader = 252,
    kTapeConnectNoDirectory = 253,
    kTapeConnectBadVersion = 254,
    kTapeConnectException = 255,
};

class TKdm2BackupTape : public TKdm2Medium {
public:
    // The drive as the configuration store names it.
    TKdm2BackupTape(int32_t drive, const KdmGuid* aliasGuid);
    // The drive on an explicit device and settings (tools and tests).
    TKdm2BackupTape(int32_t drive, const TTapeSettings& settings, const KdmGuid* aliasGuid);
    ~TKdm2BackupTape() override;

    int32_t InternalLocalConnect() override;
    bool IsMediumOpen() override { return m_device != nullptr; }
    void CloseMedium() override { m_device.reset(); }
    void GetMediumId(KdmGuid* id) override { *id = m_header.mediumId; }
    int64_t GetMediumSize() override { return m_endPosition; }
    const char* GetMediumName() override { return m_name.c_str(); }
    bool FetchBlob(local::TKdmLocalRecordList* list, int64_t position, uint32_t length,
                   void* buffer) override;
    bool IsSequential() override { return false; }

    // Reads the directory header and directory of cluster i at the tape's
    // position into the record lists.
    bool ScanNextDirectory(uint32_t i);

    // Where loading ended; a continuing writer starts in front of the
    // footer's filemark instead (FooterBlock).
    int64_t EndPosition() const { return m_endPosition; }
    bool FoundFooter() const { return m_foundFooter; }
    int64_t FooterBlock() const { return m_footerBlock; }
    TTapeDevice* Device() { return m_device.get(); }

protected:
    bool ReadBlock(void* buffer, uint32_t count) override;
    void SkipBytes(int64_t count) override;

private:
    int32_t Load();
    // True with a valid footer read; the tape then stands at its copies.
    bool LoadTapeSessionFooter(TSessionFooter& footer);
    bool Report(int64_t done, int64_t total) { return ReportProgress(done, total); }

    int32_t m_drive;
    bool m_explicit = false;
    TTapeSettings m_settings;
    std::string m_name;
    std::unique_ptr<TTapeDevice> m_device;
    int64_t m_endPosition = 0;
    int64_t m_footerBlock = -1;
    bool m_foundFooter = false;
};

} // namespace kdm::media
