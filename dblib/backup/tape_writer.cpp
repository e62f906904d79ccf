/*
 * Writes backup clusters to a tape drive through the base writer's hooks, and reads them back when
 * a medium is continued. Each cluster opens with a cluster header. CloseCluster ends it with a
 * filemark, a directory header and the zero-padded directory, and keeps a copy of both in a
 * temporary file. EndMedium writes a footer behind one more filemark and then replays every kept
 * copy. To continue a tape, ScanExisting first tries the footer's copies and otherwise walks the
 * filemarks cluster by cluster. m_device is swapped under m_deviceLock so that IsMediumRemoved can
 * poll it from another thread.
 */
#include "backup/tape_writer.h"

#include <algorithm>
#include <cstring>

#include "frame/exceptions.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/tape.h"

namespace kdm::backup {

namespace {

// Compares the two ids byte for byte.
bool SameGuid(const KdmGuid& a, const KdmGuid& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Rounds v up to a multiple of unit. For example, v 1000 with unit 512 gives 1511 / 512 = 2, times
// 512 = 1024; a value already on a multiple stays as it is.
int64_t RoundUp(int64_t v, int64_t unit) {
    return (v + unit - 1) / unit * unit;
}

} // namespace

TKdmTapeWriter::TKdmTapeWriter(int32_t drive)
    : TKdmBackupWriter(kCarrierTape), m_drive(drive), m_name("TAPE" + std::to_string(drive)) {}

TKdmTapeWriter::TKdmTapeWriter(int32_t drive, const media::TTapeSettings& settings)
    : TKdmBackupWriter(kCarrierTape), m_drive(drive), m_explicit(true), m_settings(settings),
      m_name("TAPE" + std::to_string(drive)) {}

TKdmTapeWriter::~TKdmTapeWriter() {
    // Takes the lock so that a concurrent IsMediumRemoved never sees the pointer while it is being
    // destroyed.
    std::lock_guard<std::mutex> guard(m_deviceLock);
    m_device.reset();
}

// Tries the configured names 0 to kTapeNameCount - 1 in turn and stops at the first drive that
// opens.
bool TKdmTapeWriter::CanUse() {
    for (int32_t n = 0; n < kTapeNameCount; ++n) {
        uint32_t error = 0;
        if (platform::OpenTapeDrive(media::ReadTapeSettings(n).device, &error))
            return true;
    }
    return false;
}

// Every tape operation below goes through this, so a call made with no drive open throws instead
// of dereferencing null.
media::TTapeDevice& TKdmTapeWriter::Device() {
    if (!m_device)
        throw EBackupException("TKdmTapeWriter: No tape drive is open.");
    return *m_device;
}

void TKdmTapeWriter::ToReadMode() {
    // Switches only when the mode is not already 0.
    if (Device().Mode() != 0)
        Device().SetMode(0);
}

bool TKdmTapeWriter::IsMediumRemoved() {
    // Holding the lock keeps OnInitializeDrive and ReleaseDrive from swapping the pointer
    // mid-call. With no device, the medium counts as not removed.
    std::lock_guard<std::mutex> guard(m_deviceLock);
    if (!m_device)
        return false;
    const uint32_t status = m_device->DriveStatus();
    return status == platform::kTapeMediaChanged || status == platform::kTapeNoMedia;
}

void TKdmTapeWriter::WriteBytes(const void* data, uint64_t count) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (count > 0) {
        // Writes in pieces of at most 1 << 24 bytes, because the device call takes a 32-bit count.
        // For example, 40 MiB goes as 16, 16 and 8 MiB.
        const uint32_t n = uint32_t(std::min<uint64_t>(count, 1u << 24));
        Device().WriteData(p, n);
        p += n;
        count -= n;
    }
}

void TKdmTapeWriter::ReadBytes(void* data, uint64_t count) {
    auto* p = static_cast<uint8_t*>(data);
    while (count > 0) {
        const uint32_t n = uint32_t(std::min<uint64_t>(count, 1u << 24));
        Device().ReadData(p, n);
        p += n;
        count -= n;
    }
}

void TKdmTapeWriter::SkipBytes(uint64_t count) {
    while (count > 0) {
        const uint32_t n = uint32_t(std::min<uint64_t>(count, 1u << 24));
        // A null buffer reads the bytes without keeping them, which advances the tape by n.
        Device().ReadData(nullptr, n);
        count -= n;
    }
}

void TKdmTapeWriter::OpenCluster() {
    media::TClusterHeader clu;
    clu.mediumId = MediumId();
    // A cluster header carries no directory position; the directory's own header records where it
    // stands (see CloseCluster).
    clu.directoryPosition = 0;
    clu.clusterNo = CurrentClusterNumber();
    clu.sourceId = SourceId();
    WriteBytes(media::Encode(clu).data(), media::kHeaderSize);
}

void TKdmTapeWriter::AppendCopy(const uint8_t* header, const uint8_t* bytes, uint32_t length) {
    if (!m_copies)
        throw EBackupException(kMsgTempDirectory);
    // Seeks to the end of the recorded copies each time, because EndMedium moves the stream while
    // reading it back. Each record is a header followed by its stored bytes.
    m_copies->Seek(THugeStream::kFromStart, int64_t(m_copyBytes));
    WriteBuffer(*m_copies, header, media::kHeaderSize);
    WriteBuffer(*m_copies, bytes, length);
    m_copyBytes += media::kHeaderSize + length;
}

void TKdmTapeWriter::ClearCopies() {
    if (m_copies) {
        m_copies->Seek(THugeStream::kFromStart, 0);
        m_copies->Truncate();
    }
    m_copyBytes = 0;
}

uint64_t TKdmTapeWriter::CloseCluster(const media::TClusterHeader& cluster,
                                      const std::vector<uint8_t>& directory) {
    // The filemark is written before the directory, so a filemark scan finds every directory
    // directly behind one.
    media::TTapeDevice& d = Device();
    d.Flush();
    d.WriteFilemarks(1);
    d.SyncPosition();
    media::TDirectoryHeader dir;
    dir.mediumId = cluster.mediumId;
    dir.length = uint32_t(directory.size());
    dir.storedLength = media::StoredLength(dir.length);
    dir.clusterNo = cluster.clusterNo;
    // The position stored is the byte position just after that filemark, which is where this
    // header starts.
    dir.position = uint64_t(d.BytePosition());
    dir.directoryCheck = media::CheckValue(directory.data(), directory.size());
    dir.sourceId = cluster.sourceId;
    const media::THeaderBytes header = media::Encode(dir);
    std::vector<uint8_t> bytes(directory);
    // Pads with zeros up to the stored length, and the check value covers only the unpadded
    // length.
    bytes.resize(dir.storedLength, 0);
    WriteBytes(header.data(), header.size());
    WriteBytes(bytes.data(), bytes.size());
    // On the tape before the cluster counts as written: a process killed
    // later must not take the directory with the ring.
    d.Flush();
    // The copy is taken only after the directory is on tape. The return value is the number of
    // bytes just written: the header plus the padded directory.
    AppendCopy(header.data(), bytes.data(), dir.storedLength);
    return media::kHeaderSize + dir.storedLength;
}

bool TKdmTapeWriter::CheckRoom(uint32_t r, uint64_t b) {
    media::TTapeDevice& d = Device();
    // Counts twice the record and data sizes, twice the directory, the directory copies that the
    // footer will write again, two blocks and one header, plus fixed margins. Without room the
    // writer is marked near end instead of starting the write.
    const uint64_t need = 2 * (uint64_t(r) + b) + 2 * DirectoryLength() + 256 + m_copyBytes +
                          2 * uint64_t(d.BlockSize()) + media::kHeaderSize + kTapeRoomReserve;
    if (!d.HasRoom(int64_t(need))) {
        SetNearEnd(true);
        return false;
    }
    return true;
}

int32_t TKdmTapeWriter::OnInitializeDrive() {
    try {
        {
            // A device left from an earlier backup holds the drive.
            std::lock_guard<std::mutex> guard(m_deviceLock);
            // The old device is released before the new one is constructed, so two objects never
            // hold the drive at once. The new one is built outside the lock.
            m_device.reset();
        }
        auto device = m_explicit ? std::make_unique<media::TTapeDevice>(m_settings)
                                 : std::make_unique<media::TTapeDevice>(m_drive);
        {
            std::lock_guard<std::mutex> guard(m_deviceLock);
            m_device = std::move(device);
        }
        if (!m_device->IsSuitable())
            return kInitUnsuitable;
        return 0;
    } catch (...) {
        diag::Error(kMsgOperation, "TKdmTapeWriter::OnInitializeDrive", __LINE__,
                    CurrentExceptionText());
        // Any exception during setup is logged and reported as kInitFailed instead of propagating.
        return kInitFailed;
    }
}

void TKdmTapeWriter::ReleaseDrive(bool unload) {
    std::unique_ptr<media::TTapeDevice> device;
    {
        std::lock_guard<std::mutex> guard(m_deviceLock);
        // The device is taken out under the lock and released outside it; from then on
        // IsMediumRemoved sees no device.
        device.swap(m_device);
    }
    m_copies.reset();
    m_copyBytes = 0;
    if (device)
        device->Release(unload, false);
}

void TKdmTapeWriter::Eject() {
    if (m_device)
        m_device->Release(true, false);
}

int32_t TKdmTapeWriter::OnInitializeMedia() {
    media::TTapeDevice& d = Device();
    m_foreignData = false;
    m_headerEnd = 0;
    // The checks run in this order: load and initialize, then capacity, then write protection. The
    // first to fail chooses the result, and the temporary file is created only when all of them
    // pass.
    if (!d.LoadMedia() || !d.Initialize(0))
        return kPrepareCannotOpen;
    if (!d.HasCapacity())
        return kPrepareNoCapacity;
    if (d.WriteProtected())
        return kPrepareProtected;
    m_copies = std::make_unique<THugeTempFileStream>("KDM");
    m_copyBytes = 0;
    return kPrepareOk;
}

void TKdmTapeWriter::FlushMedium() {
    Device().Flush();
    Device().SyncPosition();
}

void TKdmTapeWriter::EndMedium() {
    if (!m_device)
        return;
    // With no copy file or no cluster written there is nothing for a footer to list, so the medium
    // is only flushed.
    if (!m_copies || CurrentClusterNumber() == 0) {
        FlushMedium();
        return;
    }
    media::TTapeDevice& d = Device();
    d.Flush();
    d.WriteFilemarks(1);
    d.SyncPosition();
    media::TSessionFooter footer;
    footer.mediumId = MediumId();
    footer.directoryCount = CurrentClusterNumber();
    footer.position = uint64_t(d.BytePosition());
    WriteBytes(media::Encode(footer).data(), media::kHeaderSize);
    m_copies->Seek(THugeStream::kFromStart, 0);
    std::vector<uint8_t> bytes;
    // Replays the copy file record by record. A header that does not decode, that belongs to
    // another medium, or whose stored length runs past the recorded bytes throws instead of
    // writing a partial footer.
    for (uint64_t done = 0; done < m_copyBytes;) {
        media::THeaderBytes h;
        media::TDirectoryHeader dir;
        if (m_copyBytes - done < media::kHeaderSize)
            throw EBackupException(kMsgTempDirectory);
        ReadBuffer(*m_copies, h.data(), media::kHeaderSize);
        if (media::Decode(h.data(), dir) != media::EBlockCheck::Ok ||
            !SameGuid(dir.mediumId, MediumId()) ||
            dir.storedLength > m_copyBytes - done - media::kHeaderSize)
            throw EBackupException(kMsgTempDirectory);
        bytes.resize(dir.storedLength);
        ReadBuffer(*m_copies, bytes.data(), int64_t(bytes.size()));
        // Footer copies are marked, so that they can be told apart from the directories written
        // after each cluster.
        dir.footerCopy = true;
        WriteBytes(media::Encode(dir).data(), media::kHeaderSize);
        WriteBytes(bytes.data(), bytes.size());
        done += media::kHeaderSize + dir.storedLength;
    }
    m_copies->Seek(THugeStream::kFromStart, int64_t(m_copyBytes));
    FlushMedium();
}

void TKdmTapeWriter::ContinueAt(int64_t position) {
    media::TTapeDevice& d = Device();
    ToReadMode();
    d.Flush();
    // The byte position becomes a block number. For example, 1048576 with 512-byte blocks gives
    // block 2048, so the position is expected to be block-aligned, as ScanExisting returns it.
    d.SetLogicalBlock(uint64_t(position) / d.BlockSize());
    d.SyncPosition();
    // Mode 1 is the mode StartFreshMedium writes in; ToReadMode first leaves it so that the flush
    // and repositioning happen in mode 0.
    d.SetMode(1);
}

void TKdmTapeWriter::StartFreshMedium(const media::THeaderBytes& header,
                                      const std::vector<std::vector<uint8_t>>& tables) {
    media::TTapeDevice& d = Device();
    // Rewinding makes the tape header the first bytes on the medium. It is followed by the
    // caller's header and the tables in their given order.
    d.SetMode(1);
    d.Rewind();
    d.SyncPosition();
    media::TTapeHeader mta;
    mta.mediumId = MediumId();
    mta.blockSize = d.BlockSize();
    const platform::ClockDateTime now = platform::NowUtc();
    mta.createdMs = now.milliseconds;
    mta.createdDay = now.day;
    WriteBytes(media::Encode(mta).data(), media::kHeaderSize);
    WriteBytes(header.data(), header.size());
    for (const auto& t : tables)
        WriteBytes(t.data(), t.size());
}

int64_t TKdmTapeWriter::CurrentPosition() {
    return Device().BytePosition();
}

bool TKdmTapeWriter::ReadCheckTapeHeader() {
    m_foreignData = false;
    try {
        media::TTapeDevice& d = Device();
        ToReadMode();
        d.Flush();
        d.Rewind();
        d.SyncPosition();
        media::THeaderBytes b;
        d.ReadData(b.data(), media::kHeaderSize);
        media::TTapeHeader mta;
        // Only bytes that fail to decode mark the tape as foreign. A read that throws returns
        // false with the flag left clear.
        if (media::Decode(b.data(), mta) != media::EBlockCheck::Ok) {
            // Recorded bytes of something else: not overwritten unasked.
            m_foreignData = true;
            return false;
        }
        return true;
    } catch (...) {
        diag::Error(kMsgOperation, "TKdmTapeWriter::ReadCheckTapeHeader", __LINE__,
                    CurrentExceptionText());
        return false;
    }
}

void TKdmTapeWriter::ResetDatabaseList() {
    ClearCopies();
    TKdmBackupWriter::ResetDatabaseList();
}

int32_t TKdmTapeWriter::ScanExisting(int64_t* position, uint32_t* clusters) {
    media::TTapeDevice& d = Device();
    // Must run after ReadCheckTapeHeader has read the tape header. The current position, rounded
    // up to a whole block, is where clusters begin, and a filemark scan that finds none continues
    // from here.
    m_headerEnd = RoundUp(d.BytePosition(), d.BlockSize());
    media::TSessionFooter footer;
    int64_t block = -1;
    // An aborted footer scan also returns here with the position set. Only kPrepareFailed falls
    // back to the filemark scan.
    if (LoadSessionFooter(&footer, &block)) {
        const int32_t r = ScanFooter(footer, clusters);
        if (r != kPrepareFailed) {
            // New clusters go over the footer, from its filemark on.
            *position = block * int64_t(d.BlockSize());
            return r;
        }
        // A copy that does not read: the filemarks still lead to every cluster.
        ResetDatabaseList();
    }
    return ScanFilemarks(position, clusters);
}

bool TKdmTapeWriter::LoadSessionFooter(media::TSessionFooter* footer, int64_t* block) {
    media::TTapeDevice& d = Device();
    try {
        ToReadMode();
        d.Flush();
        d.SpaceEndOfData();
        d.SyncPosition();
        // At end of data the drive may already stand on the last filemark. In that case it spaces
        // back two filemarks, otherwise one, to reach the footer's filemark.
        const bool atMark = d.FlushAndTestFilemark();
        d.SpaceFilemarks(-(int64_t(atMark) + 1));
        *block = d.SyncPosition();
        if (!d.FlushAndTestFilemark())
            d.SpaceFilemarks(1);
        d.SyncPosition();
        media::THeaderBytes b;
        d.ReadData(b.data(), media::kHeaderSize);
        return media::Decode(b.data(), *footer) == media::EBlockCheck::Ok &&
               SameGuid(footer->mediumId, MediumId());
    } catch (...) {
        // No filemark to go back to, or no footer behind it: no finished session.
        return false;
    }
}

int32_t TKdmTapeWriter::ScanFooter(const media::TSessionFooter& footer, uint32_t* clusters) {
    const uint32_t count = footer.directoryCount;
    // A true result from Report means the user cancelled. The directories are read in sequence
    // from the first copy behind the footer, and *clusters is set only when all of them read.
    if (Report(kCodeScanProgress, 0, count))
        return kPrepareAborted;
    for (uint32_t i = 0; i < count; ++i) {
        if (!ScanNextDirectory(i))
            return kPrepareFailed;
        if (Report(kCodeScanProgress, i + 1, count))
            return kPrepareAborted;
    }
    *clusters = count;
    return kPrepareOk;
}

int32_t TKdmTapeWriter::ScanFilemarks(int64_t* position, uint32_t* clusters) {
    media::TTapeDevice& d = Device();
    int64_t remaining = 0, capacity = 0;
    d.GetRemaining(&remaining, &capacity);
    // Progress is reported in tape bytes against the drive's capacity.
    if (Report(kCodeTapeScanProgress, d.BytePosition(), capacity))
        return kPrepareAborted;
    ToReadMode();
    d.Flush();
    d.Rewind();
    d.SyncPosition();
    int64_t end = m_headerEnd;
    uint32_t i = 0;
    for (;; ++i) {
        try {
            // The read-ahead may have passed the filemark already.
            if (!d.FlushAndTestFilemark())
                d.SpaceFilemarks(1);
            d.SyncPosition();
        } catch (...) {
            diag::Error(kMsgOperation, "TKdmTapeWriter::ScanExisting", __LINE__,
                        CurrentExceptionText());
            break;
        }
        // The first directory that does not read ends the scan, so i becomes the count of complete
        // clusters.
        if (!ScanNextDirectory(i))
            break;
        // The bytes behind a directory are the next cluster's start, which
        // is not complete until its own directory follows.
        end = RoundUp(d.BytePosition(), d.BlockSize());
        d.GetRemaining(&remaining, &capacity);
        if (Report(kCodeTapeScanProgress, d.BytePosition(), capacity))
            return kPrepareAborted;
    }
    *position = end;
    *clusters = i;
    return kPrepareOk;
}

bool TKdmTapeWriter::ScanNextDirectory(uint32_t i) {
    try {
        media::TTapeDevice& d = Device();
        media::THeaderBytes b;
        d.ReadData(b.data(), media::kHeaderSize);
        media::TDirectoryHeader dir;
        if (media::Decode(b.data(), dir) != media::EBlockCheck::Ok ||
            !SameGuid(dir.mediumId, MediumId()) || dir.clusterNo != i ||
            dir.storedLength > media::kMaxDirectoryRecords + 4096)
            return false;
        // At least one byte is allocated so that data() points at a buffer even for an empty
        // directory.
        std::vector<uint8_t> bytes(std::max<uint32_t>(dir.storedLength, 1));
        d.ReadData(bytes.data(), dir.storedLength);
        // A torn directory is no complete cluster: continuing writes over it.
        if (media::CheckValue(bytes.data(), dir.length) != dir.directoryCheck)
            return false;
        ScanPrimaryKeys(bytes.data(), dir.length, dir.sourceId);
        // The copy is rebuilt while scanning, so a continued session can still write a complete
        // footer.
        AppendCopy(b.data(), bytes.data(), dir.storedLength);
        return true;
    } catch (...) {
        diag::Error(kMsgOperation, "TKdmTapeWriter::ScanNextDirectory", __LINE__,
                    CurrentExceptionText());
        return false;
    }
}

} // namespace kdm::backup
