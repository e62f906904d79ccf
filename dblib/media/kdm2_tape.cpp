/*
 * Loads a second-generation backup tape as a local database. Load rebuilds the device and reads
 * the tape header, medium header, table descriptions and optional reserved region in that order.
 * It then loads directories from behind the session footer when one for this medium is found, or
 * else one per filemark from the start of the tape, stopping at the first that fails.
 * ScanNextDirectory hands each directory to AddRecords, and FetchBlob later seeks on the same
 * m_device, which CloseMedium drops.
 */
#include "media/kdm2_tape.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/diag.h"

namespace kdm::media {

namespace {

bool SameGuid(const KdmGuid& a, const KdmGuid& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Raised inside loading when the headers at the start of the tape are
// missing: the tape ends or a mark comes first.
struct TBadHeader {};

} // namespace

TKdm2BackupTape::TKdm2BackupTape(int32_t drive, const KdmGuid* aliasGuid)
    : TKdm2Medium(aliasGuid), m_drive(drive), m_name("TAPE" + std::to_string(drive)) {}

TKdm2BackupTape::TKdm2BackupTape(int32_t drive, const TTapeSettings& settings,
                                 const KdmGuid* aliasGuid)
    : TKdm2Medium(aliasGuid), m_drive(drive), m_explicit(true), m_settings(settings),
      m_name("TAPE" + std::to_string(drive)) {}

TKdm2BackupTape::~TKdm2BackupTape() = default;

// Always true: an incomplete read can only show as an exception from ReadData, which Load catches
// as ETapeException while the headers are read.
bool TKdm2BackupTape::ReadBlock(void* buffer, uint32_t count) {
    m_device->ReadData(buffer, count);
    return true;
}

void TKdm2BackupTape::SkipBytes(int64_t count) {
    while (count > 0) {
        // Pieces of at most 2^30 bytes keep each count within uint32_t; 3 GiB takes three reads,
        // and a count of zero or less reads nothing.
        const uint32_t n = uint32_t(std::min<int64_t>(count, 1 << 30));
        m_device->ReadData(nullptr, n);
        count -= n;
    }
}

int32_t TKdm2BackupTape::InternalLocalConnect() {
    // Any exception from Load, device setup included, is logged and becomes kTapeConnectException
    // instead of leaving the connect.
    try {
        return Load();
    } catch (...) {
        diag::Error(kMsgTapeConnect, CurrentExceptionText());
        return kTapeConnectException;
    }
}

int32_t TKdm2BackupTape::Load() {
    // Clears what a previous connect left, and drops the old device before the new one is built,
    // so a reconnect starts from a fresh device.
    ForgetSources();
    m_device.reset();
    m_endPosition = 0;
    m_footerBlock = -1;
    m_foundFooter = false;
    m_device = m_explicit ? std::make_unique<TTapeDevice>(m_settings)
                          : std::make_unique<TTapeDevice>(m_drive);
    if (!m_device->IsSuitable())
        return kTapeConnectNotSuitable;
    if (!m_device->LoadMedia() || !m_device->Initialize(0))
        return kTapeConnectLoadFailed;

    try {
        THeaderBytes b;
        TTapeHeader mta;
        ReadBlock(b.data(), kHeaderSize);
        if (Decode(b.data(), mta) != EBlockCheck::Ok)
            return kTapeConnectBadHeader;
        if (ReadMediumHeader() != EBlockCheck::Ok)
            return kTapeConnectBadHeader;
        if (m_header.version != kFormatVersion)
            return kTapeConnectBadVersion;
        if (!LoadTableDescriptions(m_header.tableCount))
            return kTapeConnectBadHeader;
        if (m_header.hasReservedRegion && !HandleReservedRegion())
            return kTapeConnectBadHeader;
    } catch (const ETapeException&) {
        // The headers end at a mark or the end of data: no backup tape.
        return kTapeConnectBadHeader;
    }
    FinishTableSetup();

    if (!Report(0, 100))
        return kConnectCancelled;
    TSessionFooter footer;
    // On success the tape stands at the directory copies behind the footer, which the loop below
    // reads in cluster order.
    m_foundFooter = LoadTapeSessionFooter(footer);
    if (!Report(0, 100))
        return kConnectCancelled;

    uint32_t loaded = 0;
    if (m_foundFooter) {
        // Cluster numbers must run 0, 1, 2 and so on, as ScanNextDirectory checks; the first
        // failure ends the loop and keeps what was already loaded.
        for (uint32_t i = 0; i < footer.directoryCount; ++i) {
            if (!ScanNextDirectory(i))
                break;
            ++loaded;
            if (!Report(i + 1, footer.directoryCount))
                return kConnectCancelled;
        }
    } else {
        // Without a footer the tape is read from its start, with one filemark spaced over before
        // each directory; a directory that fails to scan is the normal end of this loop.
        m_device->Flush();
        m_device->Rewind();
        m_device->SyncPosition();
        int64_t remaining = 0, capacity = 0;
        for (uint32_t i = 0;; ++i) {
            // The read-ahead may have met the filemark already.
            if (!m_device->FlushAndTestFilemark())
                m_device->SpaceFilemarks(1);
            m_device->SyncPosition();
            m_device->GetRemaining(&remaining, &capacity);
            if (!Report(m_device->BytePosition(), capacity))
                return kConnectCancelled;
            if (!ScanNextDirectory(i))
                break;
            ++loaded;
            if (!Report(m_device->BytePosition(), capacity))
                return kConnectCancelled;
        }
    }
    m_endPosition = m_device->BytePosition();
    return loaded > 0 ? int32_t(kConnectOk) : int32_t(kTapeConnectNoDirectory);
}

bool TKdm2BackupTape::LoadTapeSessionFooter(TSessionFooter& footer) {
    try {
        if (m_device->Mode() != 0)
            RaiseTapeCode(kTapeReadModeExpected);
        m_device->Flush();
        m_device->SpaceEndOfData();
        m_device->SyncPosition();
        // When the test shows a filemark already met, one more is spaced back, so either way the
        // tape stands in front of the filemark before the footer; that position becomes
        // FooterBlock before the tape moves past the mark to read the footer.
        const bool f = m_device->FlushAndTestFilemark();
        m_device->SpaceFilemarks(-(int64_t(f) + 1));
        m_footerBlock = m_device->SyncPosition();
        const bool g = m_device->FlushAndTestFilemark();
        if (!g)
            m_device->SpaceFilemarks(1);
        m_device->SyncPosition();
        THeaderBytes b;
        m_device->ReadData(b.data(), kHeaderSize);
        // A damaged footer or one of another medium resets FooterBlock, and Load falls back to the
        // filemark scan.
        if (Decode(b.data(), footer) != EBlockCheck::Ok ||
            !SameGuid(footer.mediumId, m_header.mediumId)) {
            m_footerBlock = -1;
            return false;
        }
        return true;
    } catch (const EException& e) {
        diag::Error(kMsgTapeFooter, "LoadTapeSessionFooter", __LINE__, e.Message());
    } catch (...) {
        diag::Error(kMsgTapeFooter, "LoadTapeSessionFooter", __LINE__, kMsgUnknownException);
    }
    m_footerBlock = -1;
    return false;
}

bool TKdm2BackupTape::ScanNextDirectory(uint32_t i) {
    try {
        THeaderBytes b;
        m_device->ReadData(b.data(), kHeaderSize);
        TDirectoryHeader dir;
        // A header of another medium or with an unexpected cluster number ends the scan just as
        // damage does.
        if (Decode(b.data(), dir) != EBlockCheck::Ok ||
            !SameGuid(dir.mediumId, m_header.mediumId) || dir.clusterNo != i)
            return false;
        // A length no writer produces is damage, not a size to allocate.
        if (dir.storedLength > kMaxDirectoryLength + kPictureAlignment)
            return false;
        // The buffer holds storedLength so the padding after the directory is consumed too, while
        // AddRecords sees only length, which Decode keeps at or below storedLength; at least one
        // byte keeps data() usable for an empty directory.
        std::vector<uint8_t> bytes(std::max<uint32_t>(dir.storedLength, 1));
        m_device->ReadData(bytes.data(), dir.storedLength);
        AddRecords(bytes.data(), dir.length, dir.sourceId);
        return true;
    } catch (...) {
        diag::Error(kMsgTapeScan, CurrentExceptionText());
        return false;
    }
}

bool TKdm2BackupTape::FetchBlob(local::TKdmLocalRecordList*, int64_t position, uint32_t length,
                                void* buffer) {
    try {
        if (!m_device)
            RaiseTapeCode(kTapeEndOfData);
        // A negative position is raised as a stream read error; like every failure here it is
        // logged and the fetch returns false.
        if (position < 0)
            throw EException("THugeStream: read error.");
        m_device->SeekTo(position);
        m_device->ReadData(buffer, length);
        return true;
    } catch (...) {
        diag::Error(kMsgTapeFetch, CurrentExceptionText());
        return false;
    }
}

} // namespace kdm::media
