/*
 * Implements the file carrier of the backup writer. Small writes collect in a pending buffer of up
 * to 1 MiB together with the file position they belong to, and every read, seek or size query goes
 * through Synced(), which writes them out first. A cluster starts as a zeroed header placeholder;
 * CloseCluster appends the directory header, the directory and its padding, then seeks back to
 * fill in the real cluster header. CheckRoom reserves file space ahead and applies the optional
 * size limit. ScanExisting walks the clusters of an existing file so writing can continue behind
 * the last complete one. OnInitializeMedia must succeed first: until then Stream() throws.
 */
#include "backup/file_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "frame/exceptions.h"
#include "platform/diag.h"

namespace kdm::backup {

namespace {

bool SameGuid(const KdmGuid& a, const KdmGuid& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

// The file is only named here; OnInitializeMedia opens or creates it.
TKdmFileWriter::TKdmFileWriter(const char* fileName) : TKdmBackupWriter(kCarrierFile) {
    OnSetFileName(fileName);
}

TKdmFileWriter::~TKdmFileWriter() = default;

void TKdmFileWriter::OnSetFileName(const char* name) {
    TEnterCriticalSection guard(Lock());
    // Names longer than kFileNameCapacity (259) characters are cut; a null name leaves the name
    // empty, which OnInitializeMedia answers with kPrepareCannotOpen.
    m_fileName = name != nullptr ? std::string(name).substr(0, kFileNameCapacity) : std::string();
}

THugeFileStream& TKdmFileWriter::Stream() {
    // This is reached after EndMedium or OnUndoInitializeMedia has reset the stream, or before any
    // medium was initialized.
    if (!m_stream)
        throw EBackupException("TKdmFileWriter: No backup file is open.");
    return *m_stream;
}

int64_t TKdmFileWriter::Position() {
    // While bytes are pending, the stream itself still stands at m_pendingAt, so the logical
    // position adds the pending count: 4096 with 300 bytes pending gives 4396.
    if (!m_pending.empty())
        return m_pendingAt + int64_t(m_pending.size());
    return Stream().Seek(THugeStream::kFromCurrent, 0);
}

void TKdmFileWriter::FlushPending() {
    if (m_pending.empty())
        return;
    // Cleared first: a failed write must not be sent again over later data.
    std::vector<uint8_t> out;
    out.swap(m_pending);
    WriteBuffer(Stream(), out.data(), int64_t(out.size()));
    const int64_t end = m_pendingAt + int64_t(out.size());
    out.clear();
    // The emptied vector goes back into m_pending, so the next batch reuses its reserved capacity.
    m_pending.swap(out);
    StartWriteback(end);
}

void TKdmFileWriter::StartWriteback(int64_t end) {
    if (end < m_writebackFrom)
        m_writebackFrom = end; // the file was cut or rewound
    // Writeback starts only once 8 MiB have gathered since the mark: from 0, an end at 5 MiB does
    // nothing, an end at 9 MiB starts the range 0 to 9 MiB and moves the mark to 9 MiB.
    if (end - m_writebackFrom < kWritebackStep)
        return;
    // Only a hint: the final fdatasync still guarantees the bytes, so a
    // refusal (a file system without it) changes nothing.
    (void)::sync_file_range(Stream().Handle(), m_writebackFrom, end - m_writebackFrom,
                            SYNC_FILE_RANGE_WRITE);
    m_writebackFrom = end;
}

void TKdmFileWriter::WriteBytes(const void* data, uint64_t count) {
    // Flushing first keeps the pending bytes one contiguous run that starts at m_pendingAt.
    if (m_pending.size() + count > kPendingCapacity)
        FlushPending();
    // Writes of 1 MiB or more skip the buffer. The check above has already emptied it, so the
    // stream's own position is the right one.
    if (count >= kPendingCapacity) {
        const int64_t at = Stream().Seek(THugeStream::kFromCurrent, 0);
        WriteBuffer(Stream(), data, int64_t(count));
        StartWriteback(at + int64_t(count));
        return;
    }
    // The first bytes of a batch record where in the file the batch belongs.
    if (m_pending.empty()) {
        m_pendingAt = Stream().Seek(THugeStream::kFromCurrent, 0);
        m_pending.reserve(kPendingCapacity);
    }
    const auto* p = static_cast<const uint8_t*>(data);
    m_pending.insert(m_pending.end(), p, p + count);
}

void TKdmFileWriter::ReadBytes(void* data, uint64_t count) {
    // Pending writes go out first, so the read sees them and starts at the right position.
    ReadBuffer(Synced(), data, int64_t(count));
}

void TKdmFileWriter::SkipBytes(uint64_t count) {
    Synced().Seek(THugeStream::kFromCurrent, int64_t(count));
}

void TKdmFileWriter::OpenCluster() {
    // Position() counts pending bytes, so this is the cluster's true file offset even though
    // nothing has reached the file yet.
    m_clusterStart = Position();
    static const uint8_t zeros[media::kHeaderSize] = {};
    WriteBytes(zeros, sizeof zeros);
}

uint64_t TKdmFileWriter::CloseCluster(const media::TClusterHeader& cluster,
                                      const std::vector<uint8_t>& directory) {
    const int64_t at = Position();
    media::TDirectoryHeader dir;
    dir.mediumId = cluster.mediumId;
    dir.length = uint32_t(directory.size());
    dir.storedLength = media::StoredLength(dir.length);
    dir.clusterNo = cluster.clusterNo;
    dir.position = uint64_t(at);
    dir.directoryCheck = media::CheckValue(directory.data(), directory.size());
    dir.sourceId = cluster.sourceId;
    WriteBytes(media::Encode(dir).data(), media::kHeaderSize);
    WriteBytes(directory.data(), directory.size());
    static const uint8_t zeros[16] = {};
    WriteBytes(zeros, dir.storedLength - dir.length);
    const int64_t end = Position();
    // The cluster header goes last: until it is there, a reader or a
    // continuing writer ends the medium in front of this cluster.
    media::TClusterHeader clu = cluster;
    clu.directoryPosition = uint64_t(at);
    // Synced() writes the pending bytes before the seek back, so none of them lands at the cluster
    // start.
    Synced().Seek(THugeStream::kFromStart, m_clusterStart);
    WriteBuffer(Stream(), media::Encode(clu).data(), media::kHeaderSize);
    // The stream returns to the end, where the next cluster begins.
    Stream().Seek(THugeStream::kFromStart, end);
    // This counts the directory header and the stored directory; the cluster header written by
    // OpenCluster is not included.
    return media::kHeaderSize + dir.storedLength;
}

bool TKdmFileWriter::Extend(int64_t size) {
    // Extend never shrinks: sizes within what is already reserved succeed without a call.
    if (size <= m_fileSize)
        return true;
    const int fd = Synced().Handle();
    const int rc = ::posix_fallocate(fd, m_fileSize, size - m_fileSize);
    // posix_fallocate returns its error number rather than setting errno. Where the file system
    // cannot allocate, ftruncate still lengthens the file, but without allocated blocks.
    if (rc == EOPNOTSUPP || rc == EINVAL) {
        if (::ftruncate(fd, size) != 0)
            return false;
    } else if (rc != 0) {
        return false;
    }
    m_fileSize = size;
    return true;
}

bool TKdmFileWriter::CheckRoom(uint32_t r, uint64_t b) {
    // Once the size limit is reached, every request fails until OnInitializeMedia starts the next
    // file.
    if (m_fileFull)
        return false;
    const int64_t p = Position();
    // The directory gathered so far counts too, because it is written when the cluster closes.
    const uint64_t need = r + b + DirectoryLength() + kRoomOverhead;
    const uint64_t limit = FileSizeLimit();
    // With a 100 MiB limit, a position of 99.9 MiB and 200 KiB needed, the request fails and the
    // file counts as full.
    if (limit != 0 && uint64_t(p) + need > limit) {
        m_fileFull = true;
        return false;
    }
    if (m_fileSize - p >= int64_t(need))
        return true;
    // Growth is at least 8 MiB: at 10 MiB with 1 MiB needed, the target is 18 MiB, cut to the
    // limit if one is set.
    uint64_t target = uint64_t(p) + std::max<uint64_t>(need, kGrowthStep);
    if (limit != 0)
        target = std::min(target, limit);
    if (target - uint64_t(p) < need) {
        m_fileFull = true;
        return false;
    }
    // A full disk is tried again on every request: space may have been freed.
    if (!Extend(int64_t(target)) && !Extend(p + int64_t(need))) {
        SetNearEnd(true);
        return false;
    }
    SetNearEnd(false);
    return true;
}

int32_t TKdmFileWriter::OnInitializeMedia() {
    if (Report(kCodeOpenFile, 0, 0))
        return kPrepareAborted;
    // Per-file state is reset, so each file of a series starts clean.
    m_pending.clear();
    m_stream.reset();
    m_writebackFrom = 0;
    m_fileFull = false;
    m_heldData = false;
    const std::filesystem::path path(m_fileName);
    if (m_fileName.empty())
        return kPrepareCannotOpen;
    // A failure to create the parent directories matters only when no directory is there
    // afterwards.
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec && !std::filesystem::is_directory(path.parent_path()))
            return kPrepareCannotOpen;
    }
    std::error_code ec;
    // Existence is recorded before the open, because kOpenOrCreate creates the file.
    const bool existed = std::filesystem::exists(path, ec);
    try {
        m_stream =
            std::make_unique<THugeFileStream>(m_fileName.c_str(), THugeFileStream::kOpenOrCreate);
    } catch (const EException& e) {
        diag::Error(kMsgOperation, "TKdmFileWriter::OnInitializeMedia", __LINE__, e.Message());
        const int32_t os = e.Number1();
        // The exception's first number is compared with errno values: no access, a read-only file
        // system or no permission mean protected media.
        return os == EACCES || os == EROFS || os == EPERM ? kPrepareProtected : kPrepareCannotOpen;
    }
    m_fileSize = m_stream->Size();
    // A file that existed with bytes in it is reported by HoldsForeignData; a file created by this
    // open holds nothing.
    m_heldData = m_fileSize > 0;
    if (!existed)
        m_heldData = false;
    return kPrepareOk;
}

void TKdmFileWriter::FlushMedium() {
    Synced().Flush();
}

void TKdmFileWriter::OnUndoInitializeMedia() {
    // Pending bytes are dropped, not written.
    m_pending.clear();
    if (!m_stream)
        return;
    try {
        // Only a file that held nothing before this writer opened it is deleted on close, so an
        // existing file stays.
        if (!m_heldData)
            m_stream->SetDeleteOnClose(true);
    } catch (...) {
        diag::Error(kMsgOperation, "TKdmFileWriter::OnUndoInitializeMedia", __LINE__,
                    CurrentExceptionText());
    }
    m_stream.reset();
}

void TKdmFileWriter::EndMedium() {
    if (!m_stream)
        return;
    // Room reserved ahead goes: the file ends with its last cluster.
    FlushPending();
    m_stream->Truncate();
    m_stream->Flush();
    m_stream.reset();
}

void TKdmFileWriter::ContinueAt(int64_t position) {
    // Everything from the given position on is cut off, and the reserved size drops to it, so
    // CheckRoom reserves again from there.
    Synced().Seek(THugeStream::kFromStart, position);
    Stream().Truncate();
    m_fileSize = position;
    m_writebackFrom = position;
}

void TKdmFileWriter::StartFreshMedium(const media::THeaderBytes& header,
                                      const std::vector<std::vector<uint8_t>>& tables) {
    Synced().Seek(THugeStream::kFromStart, 0);
    Stream().Truncate();
    m_fileSize = 0;
    m_writebackFrom = 0;
    m_heldData = false;
    WriteBytes(header.data(), header.size());
    for (const auto& t : tables)
        WriteBytes(t.data(), t.size());
    // Header and tables may still be pending; Position() counts them, so the reserved size never
    // falls behind the written end.
    m_fileSize = std::max<int64_t>(m_fileSize, Position());
}

int64_t TKdmFileWriter::CurrentPosition() {
    // The open cluster's picture data follows its header: with the cluster at 1,000,000 and 5,000
    // picture bytes, this is 1,005,000 plus the header size.
    return m_clusterStart + int64_t(media::kHeaderSize) + int64_t(ClusterPictureBytes());
}

bool TKdmFileWriter::ReadCheckTapeHeader() {
    // A file shorter than one header has no medium header; otherwise the stream is rewound to it.
    if (Synced().Size() < int64_t(media::kHeaderSize))
        return false;
    Stream().Seek(THugeStream::kFromStart, 0);
    return true;
}

int32_t TKdmFileWriter::ScanExisting(int64_t* position, uint32_t* clusters) {
    const int64_t fileSize = Synced().Size();
    uint32_t i = 0;
    // Clusters are numbered from 0 in file order. The first one that fails the checks ends the
    // scan, and its start becomes the continue position.
    for (;; ++i) {
        const int64_t at = Position();
        if (!ScanNextDirectory(i, fileSize)) {
            *position = at;
            *clusters = i;
            break;
        }
        if (Report(kCodeScanProgress, Position(), fileSize))
            return kPrepareAborted;
    }
    return kPrepareOk;
}

bool TKdmFileWriter::ScanNextDirectory(uint32_t i, int64_t fileSize) {
    const int64_t start = Position();
    try {
        // The cluster header must fit inside the file.
        if (start < 0 || start > fileSize - int64_t(media::kHeaderSize))
            return false;
        media::THeaderBytes b;
        ReadBytes(b.data(), media::kHeaderSize);
        media::TClusterHeader clu;
        // The header must decode, belong to this medium and carry the expected cluster number.
        if (media::Decode(b.data(), clu) != media::EBlockCheck::Ok ||
            !SameGuid(clu.mediumId, MediumId()) || clu.clusterNo != i)
            return false;
        const uint64_t dirPos = clu.directoryPosition;
        // The directory must lie behind the cluster header and leave room for its own header.
        if (dirPos < uint64_t(start) + media::kHeaderSize ||
            dirPos > uint64_t(fileSize) - media::kHeaderSize)
            return false;
        Synced().Seek(THugeStream::kFromStart, int64_t(dirPos));
        ReadBytes(b.data(), media::kHeaderSize);
        media::TDirectoryHeader dir;
        if (media::Decode(b.data(), dir) != media::EBlockCheck::Ok ||
            !SameGuid(dir.mediumId, MediumId()) || dir.clusterNo != i ||
            dir.storedLength > media::kMaxDirectoryRecords + 4096 ||
            uint64_t(dir.storedLength) > uint64_t(fileSize) - dirPos - media::kHeaderSize)
            return false;
        std::vector<uint8_t> bytes(dir.storedLength);
        // Reading the stored directory leaves the stream where the next cluster starts, so the
        // next iteration begins there.
        ReadBytes(bytes.data(), bytes.size());
        // A torn directory is no complete cluster: continuing writes over it.
        if (media::CheckValue(bytes.data(), dir.length) != dir.directoryCheck)
            return false;
        ScanPrimaryKeys(bytes.data(), dir.length, dir.sourceId);
        return true;
    } catch (...) {
        diag::Error(kMsgOperation, "TKdmFileWriter::ScanNextDirectory", __LINE__,
                    CurrentExceptionText());
        return false;
    }
}

} // namespace kdm::backup
