#include "media/kdm2_medium.h"

#include <algorithm>
#include <cstring>

#include "frame/exceptions.h"
#include "platform/diag.h"

namespace kdm::media {

namespace {

bool SameGuid(const KdmGuid& a, const KdmGuid& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The text of the exception being handled, for the readers' error lines.
const char* CurrentExceptionText() {
    try {
        throw;
    } catch (const EException& e) {
        return e.Message();
    } catch (...) {
        return kMsgUnknownException;
    }
}

constexpr char kKeyCheckPrefix[] = "Primary key must not be NULL";

} // namespace

// --- TKdm2Medium ------------------------------------------------------------

TKdm2Medium::TKdm2Medium(const KdmGuid* aliasGuid) : TKdmLocalMedium(aliasGuid) {}

int32_t TKdm2Medium::SourceIndex(const KdmGuid& sourceId) {
    for (size_t i = 0; i < m_sources.size(); ++i)
        if (SameGuid(m_sources[i], sourceId))
            return static_cast<int32_t>(i);
    m_sources.push_back(sourceId);
    const int32_t index = static_cast<int32_t>(m_sources.size() - 1);
    AddSource(index);
    return index;
}

void TKdm2Medium::AddRecords(const uint8_t* directory, uint32_t length, const KdmGuid& sourceId) {
    const int32_t source = SourceIndex(sourceId);
    uint8_t work[kRecordWorkBuffer];
    uint32_t at = 0;
    while (length - at > kEntryHeaderSize) {
        const uint8_t method = directory[at];
        const uint8_t type = directory[at + 1];
        const uint32_t size = directory[at + 2] | uint32_t(directory[at + 3]) << 8;
        if (kEntryHeaderSize + size > length - at) {
            diag::Error(kMsgBadRecordSize);
            return;
        }
        const uint8_t* payload = directory + at + kEntryHeaderSize;
        at += kEntryHeaderSize + size;
        local::TKdmLocalRecordList* list = type < 128 ? ListByTableId(type) : nullptr;
        if (list == nullptr) {
            diag::Error(kMsgUnknownRecordType, type);
            continue;
        }
        const uint8_t* record = payload;
        uint32_t recordLength = size;
        if (method == kMethodZeroRun) {
            const size_t decoded = DecodeZeroRun(payload, size, work, sizeof work);
            if (decoded != list->PhysicalRecordSize())
                diag::Error(kMsgDamagedRecord);
            record = work;
            recordLength = static_cast<uint32_t>(decoded < sizeof work ? decoded : sizeof work);
        } else if (method != kMethodNone) {
            diag::Error(kMsgUnknownMethod);
            continue;
        }
        try {
            list->AddTranslatedRecord(record, recordLength, source);
        } catch (const EException& e) {
            // A damaged entry that lost its key; anything else (the block
            // store failing) ends this directory.
            if (std::strncmp(e.Message(), kKeyCheckPrefix, sizeof kKeyCheckPrefix - 1) != 0)
                throw;
            diag::Error(kMsgRecordRefused, e.Message());
        }
    }
}

EBlockCheck TKdm2Medium::ReadMediumHeader() {
    m_header = TMediumHeader{};
    m_headerBytes.fill(0);
    if (!ReadBlock(m_headerBytes.data(), kHeaderSize))
        return EBlockCheck::BadTag;
    return Decode(m_headerBytes.data(), m_header);
}

bool TKdm2Medium::LoadTableDescriptions(uint32_t count) {
    std::vector<uint8_t> block(kTableDescSize);
    TTableDescription desc;
    for (uint32_t i = 0; i < count; ++i) {
        if (!ReadBlock(block.data(), kTableDescSize))
            return false;
        if (DecodeTableDescription(block.data(), desc) != EBlockCheck::Ok)
            return false;
        local::TKdmLocalRecordList* list =
            desc.recordType < 128 ? ListByTableId(desc.recordType) : nullptr;
        if (list == nullptr)
            continue;
        list->SetPhysicalLayout(desc.physicalLength);
        for (const TFieldEntry& f : desc.fields)
            list->AddPhysicalField(f.type, f.offset, f.lengthParam, f.name.c_str());
    }
    return true;
}

bool TKdm2Medium::HandleReservedRegion() {
    THeaderBytes b;
    TReservedRegionHeader reg;
    if (!ReadBlock(b.data(), kHeaderSize) || Decode(b.data(), reg) != EBlockCheck::Ok)
        return false;
    SkipBytes(reg.skipBytes);
    return true;
}

// --- TKdm2BackupFile --------------------------------------------------------

TKdm2BackupFile::TKdm2BackupFile(const char* fileName, const KdmGuid* aliasGuid)
    : TKdm2Medium(aliasGuid),
      m_fileName(fileName ? std::string(fileName).substr(0, kFileNameCapacity) : std::string()) {}

TKdm2BackupFile::~TKdm2BackupFile() = default;

int64_t TKdm2BackupFile::Position() {
    return m_stream->Seek(THugeStream::kFromCurrent, 0);
}

bool TKdm2BackupFile::ReadBlock(void* buffer, uint32_t count) {
    if (m_fileSize - Position() < int64_t(count))
        return false;
    ReadBuffer(*m_stream, buffer, count);
    return true;
}

void TKdm2BackupFile::SkipBytes(int64_t count) {
    m_stream->Seek(THugeStream::kFromCurrent, count);
}

int32_t TKdm2BackupFile::InternalLocalConnect() {
    try {
        return Load();
    } catch (...) {
        diag::Error(kMsgFileConnect, CurrentExceptionText());
        return kConnectException;
    }
}

int32_t TKdm2BackupFile::Load() {
    ForgetSources();
    m_stream.reset();
    m_windowLength = 0;
    m_fileSize = 0;
    m_stream = std::make_unique<THugeFileStream>(m_fileName.c_str(), THugeFileStream::kReadShared);
    m_fileSize = m_stream->Size();

    if (ReadMediumHeader() != EBlockCheck::Ok)
        return kConnectBadHeader;
    if (m_header.version != kFormatVersion)
        return kConnectBadVersion;
    // One 4096-byte block per description must fit before reading any.
    if (uint64_t(m_header.tableCount) * kTableDescSize > uint64_t(m_fileSize - Position()))
        return kConnectBadHeader;
    if (!LoadTableDescriptions(m_header.tableCount))
        return kConnectBadHeader;
    if (m_header.hasReservedRegion && !HandleReservedRegion())
        return kConnectBadHeader;
    FinishTableSetup();

    if (!ReportProgress(Position(), m_fileSize))
        return kConnectCancelled;
    uint32_t clusters = 0;
    while (ScanNextDirectory(clusters)) {
        ++clusters;
        if (!ReportProgress(Position(), m_fileSize))
            return kConnectCancelled;
    }
    return clusters > 0 ? kConnectOk : kConnectNoCluster;
}

bool TKdm2BackupFile::ScanNextDirectory(uint32_t i) {
    try {
        const int64_t start = Position();
        if (start < 0 || start > m_fileSize - int64_t(kHeaderSize))
            return false;
        THeaderBytes b;
        ReadBuffer(*m_stream, b.data(), kHeaderSize);
        TClusterHeader clu;
        if (Decode(b.data(), clu) != EBlockCheck::Ok ||
            !SameGuid(clu.mediumId, m_header.mediumId) || clu.clusterNo != i)
            return false;
        // The directory follows the cluster's picture data and lies in the file.
        const uint64_t dirPos = clu.directoryPosition;
        if (dirPos < uint64_t(start) + kHeaderSize || dirPos > uint64_t(m_fileSize) - kHeaderSize)
            return false;
        m_stream->Seek(THugeStream::kFromStart, int64_t(dirPos));
        ReadBuffer(*m_stream, b.data(), kHeaderSize);
        TDirectoryHeader dir;
        if (Decode(b.data(), dir) != EBlockCheck::Ok ||
            !SameGuid(dir.mediumId, m_header.mediumId) || dir.clusterNo != i)
            return false;
        if (dir.storedLength > kMaxDirectoryLength + kPictureAlignment ||
            uint64_t(dir.storedLength) > uint64_t(m_fileSize) - dirPos - kHeaderSize)
            return false;
        // Filled by the read in full; no need to clear it first.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[dir.storedLength > 0 ? dir.storedLength : 1]);
        ReadBuffer(*m_stream, bytes.get(), dir.storedLength);
        if (CheckValue(bytes.get(), dir.length) != dir.directoryCheck)
            diag::Warning(kMsgDirectoryCheck, i);
        AddRecords(bytes.get(), dir.length, dir.sourceId);
        return true;
    } catch (...) {
        diag::Error(kMsgFileScan, CurrentExceptionText());
        return false;
    }
}

bool TKdm2BackupFile::FillWindow(int64_t position, uint32_t length) {
    // Small blobs are read through a window of the file: the blobs of
    // records near each other lie near each other, one read serves many.
    const uint64_t end = uint64_t(position) + length;
    if (m_windowLength > 0 && position >= m_windowStart &&
        end <= uint64_t(m_windowStart) + m_windowLength)
        return true;
    m_windowLength = 0;
    int64_t start = position - position % int64_t(kBlobWindow);
    if (end > uint64_t(start) + kBlobWindow)
        start = position;
    const size_t size = size_t(std::min<int64_t>(kBlobWindow, m_fileSize - start));
    try {
        m_window.resize(kBlobWindow);
        m_stream->Seek(THugeStream::kFromStart, start);
        ReadBuffer(*m_stream, m_window.data(), int64_t(size));
    } catch (...) {
        return false; // the blob alone may still be readable
    }
    m_windowStart = start;
    m_windowLength = size;
    return true;
}

bool TKdm2BackupFile::FetchBlob(local::TKdmLocalRecordList*, int64_t position, uint32_t length,
                                void* buffer) {
    try {
        if (!m_stream)
            throw EException("THugeStream: read error.");
        if (length <= kWindowedBlob && position >= 0 && position < m_fileSize &&
            length <= uint64_t(m_fileSize - position) && FillWindow(position, length)) {
            std::memcpy(buffer, m_window.data() + (position - m_windowStart), length);
            return true;
        }
        m_stream->Seek(THugeStream::kFromStart, position);
        ReadBuffer(*m_stream, buffer, length);
        return true;
    } catch (...) {
        diag::Error(kMsgFileFetch, CurrentExceptionText());
        return false;
    }
}

} // namespace kdm::media
