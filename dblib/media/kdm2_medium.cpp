/*
 * Reads second-generation backup files as local databases: a medium header, table descriptions, an
 * optional reserved region, then clusters, each holding picture data followed by a directory of
 * record entries. TKdm2Medium decodes directory entries, stored as they are or zero-run packed,
 * into records of the matching lists and warns about pictures that point past the medium.
 * TKdm2BackupFile loads the file cluster by cluster and, on damage, searches for the next intact
 * cluster by its tag. Once enough directory bytes have passed, it reads the next cluster ahead on
 * a second position of the same descriptor and hands block writing to a writer. Picture data is
 * later fetched through a read window.
 */
#include "media/kdm2_medium.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <strings.h>
#include <system_error>
#include <unistd.h>

#include "frame/exceptions.h"
#include "frame/lists.h"
#include "local/block_writer.h"
#include "platform/diag.h"

namespace kdm::media {

namespace {

// Compares the two identifiers byte by byte over their whole storage.
bool SameGuid(const KdmGuid& a, const KdmGuid& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// LoadEntries matches exception messages against this prefix: only refusals that start with it are
// reported and skipped, and any other exception ends the directory.
constexpr char kKeyCheckPrefix[] = "Primary key must not be NULL";

// A second position on a descriptor another stream owns: reads go by
// pread, so neither disturbs the other's position.
class TSharedHandleStream : public THugeHandleStream {
public:
    explicit TSharedHandleStream(int fd) { m_fd = fd; }
    // Forgets the descriptor before the base class is destroyed, leaving it to the stream that
    // owns it.
    ~TSharedHandleStream() override { m_fd = -1; }
};

} // namespace

// --- TKdm2Medium ------------------------------------------------------------

TKdm2Medium::TKdm2Medium(const KdmGuid* aliasGuid) : TKdmLocalMedium(aliasGuid) {}

// Linear search over the known sources. A new identifier is appended, its index is its position,
// and AddSource runs once for it; a repeated identifier always maps back to its first index.
int32_t TKdm2Medium::SourceIndex(const KdmGuid& sourceId) {
    for (size_t i = 0; i < m_sources.size(); ++i)
        if (SameGuid(m_sources[i], sourceId))
            return static_cast<int32_t>(i);
    m_sources.push_back(sourceId);
    const int32_t index = static_cast<int32_t>(m_sources.size() - 1);
    AddSource(index);
    return index;
}

// The byte buffer has kRecordWorkBuffer bytes beyond byteRoom. DecodeEntries stops only once used
// exceeds byteRoom, so one more decode may start at byteRoom and write up to kRecordWorkBuffer
// bytes.
TDecodedEntries::TDecodedEntries(size_t byteRoom, size_t entryRoom)
    : bytes(new uint8_t[byteRoom + kRecordWorkBuffer]), byteRoom(byteRoom) {
    entries.reserve(entryRoom);
}

// Decodes one round of entries, starting at out.resumeAt. An entry header holds the method byte,
// the type byte and a 16-bit little-endian payload size. A round ends incomplete when the reserved
// entry slots or the byte room run out, with resumeAt naming the entry to decode next. It ends
// complete at the directory's end or at an entry whose size overruns it.
void TKdm2Medium::DecodeEntries(const uint8_t* directory, uint32_t length, TDecodedEntries& out) {
    out.entries.clear();
    out.used = 0;
    out.complete = false;
    uint32_t at = out.resumeAt;
    auto add = [&](TDecodedEntries::EKind kind, uint8_t type) -> TDecodedEntries::TEntry& {
        out.entries.push_back({kind, type, false, false, 0, 0});
        return out.entries.back();
    };
    while (length - at > kEntryHeaderSize) {
        // Checked before the entry is read, so the reserved capacity is never grown and a stopped
        // round resumes exactly at this entry.
        if (out.entries.size() == out.entries.capacity() || out.used > out.byteRoom) {
            out.resumeAt = at;
            return;
        }
        const uint8_t method = directory[at];
        const uint8_t type = directory[at + 1];
        // For example, bytes 0x10 and 0x02 give 0x0210, a 528-byte payload.
        const uint32_t size = directory[at + 2] | uint32_t(directory[at + 3]) << 8;
        // An entry that overruns the directory leaves no way to find the next one, so decoding
        // stops here; LoadEntries reports it and drops the rest.
        if (kEntryHeaderSize + size > length - at) {
            add(TDecodedEntries::kBadSize, type);
            break;
        }
        const uint32_t payload = at + kEntryHeaderSize;
        // Advanced before the type is checked, so an entry of an unknown type is skipped whole.
        at += kEntryHeaderSize + size;
        local::TKdmLocalRecordList* list = type < 128 ? ListByTableId(type) : nullptr;
        if (list == nullptr) {
            add(TDecodedEntries::kUnknownType, type);
            continue;
        }
        // Unpacked into the round's byte buffer. A length that differs from the list's physical
        // record size marks the record damaged, but it is kept.
        if (method == kMethodZeroRun) {
            uint8_t* target = out.bytes.get() + out.used;
            const size_t decoded =
                DecodeZeroRun(directory + payload, size, target, kRecordWorkBuffer);
            TDecodedEntries::TEntry& e = add(TDecodedEntries::kRecord, type);
            e.damaged = decoded != list->PhysicalRecordSize();
            e.offset = uint32_t(out.used);
            // Never longer than the room given to the decoder, so the entry refers only to bytes
            // the decoder could have written.
            e.length = uint32_t(decoded < kRecordWorkBuffer ? decoded : kRecordWorkBuffer);
            out.used += e.length;
        } else if (method != kMethodNone) {
            add(TDecodedEntries::kUnknownMethod, type);
        } else {
            // A stored record is not copied: its offset points into the directory itself.
            TDecodedEntries::TEntry& e = add(TDecodedEntries::kRecord, type);
            e.stored = true;
            e.offset = payload;
            e.length = size;
        }
    }
    out.resumeAt = at;
    out.complete = true;
}

// An empty, incomplete set makes LoadEntries decode the whole directory itself, from the set's
// resume point.
void TKdm2Medium::AddRecords(const uint8_t* directory, uint32_t length, const KdmGuid& sourceId) {
    TDecodedEntries none;
    none.complete = false;
    LoadEntries(directory, length, sourceId, none);
}

// Adds the records of an already decoded round, then keeps decoding further rounds into its own 1
// MiB, 16384-entry buffer while the set is incomplete. An overrunning size ends the directory.
// Unknown types and methods are reported and skipped. Damaged records are reported but still
// added.
void TKdm2Medium::LoadEntries(const uint8_t* directory, uint32_t length, const KdmGuid& sourceId,
                              const TDecodedEntries& decoded) {
    const int32_t source = SourceIndex(sourceId);
    // The rest is decoded here in rounds of bounded room.
    std::unique_ptr<TDecodedEntries> own;
    const TDecodedEntries* d = &decoded;
    for (;;) {
        for (const TDecodedEntries::TEntry& e : d->entries) {
            if (e.kind == TDecodedEntries::kBadSize) {
                diag::Error(kMsgBadRecordSize);
                return;
            }
            if (e.kind == TDecodedEntries::kUnknownType) {
                diag::Error(kMsgUnknownRecordType, e.type);
                continue;
            }
            // Non-null for record and unknown-method entries, since DecodeEntries gives those
            // kinds only after finding the list.
            local::TKdmLocalRecordList* list = ListByTableId(e.type);
            if (e.kind == TDecodedEntries::kUnknownMethod) {
                diag::Error(kMsgUnknownMethod);
                continue;
            }
            if (e.damaged)
                diag::Error(kMsgDamagedRecord);
            // Stored records lie in the directory, decoded ones in the buffer of the round that
            // decoded them.
            const uint8_t* record = (e.stored ? directory : d->bytes.get()) + e.offset;
            if (e.type == sql::kIdPictures)
                CheckPictureExtent(*list, record, e.length);
            try {
                list->AddTranslatedRecord(record, e.length, source);
            } catch (const EException& ex) {
                // A damaged entry that lost its key; anything else (the block
                // store failing) ends this directory.
                if (std::strncmp(ex.Message(), kKeyCheckPrefix, sizeof kKeyCheckPrefix - 1) != 0)
                    throw;
                diag::Error(kMsgRecordRefused, ex.Message());
            }
        }
        if (d->complete)
            return;
        // The own buffer is made once and reused. Only its first round copies the resume point;
        // later rounds advance it themselves.
        if (own == nullptr) {
            own = std::make_unique<TDecodedEntries>(size_t(1) << 20, size_t(1) << 14);
            own->resumeAt = d->resumeAt;
        }
        DecodeEntries(directory, length, *own);
        d = own.get();
    }
}

// Only warns: the record is added whatever the result. The picture's data field holds a presence
// flag at byte 0, a 32-bit length at byte 5 and a 64-bit file position at byte 9. The candidate
// fields are cached per list and layout version.
void TKdm2Medium::CheckPictureExtent(const local::TKdmLocalRecordList& list, const uint8_t* record,
                                     uint32_t length) {
    const int64_t size = GetMediumSize();
    if (size <= 0)
        return; // a medium of unknown size
    // The layout is fixed once the table descriptions are read: the fields
    // are looked up by name once per list, not once per record.
    if (m_extentList != &list || m_extentLayout != list.LayoutVersion()) {
        m_extentList = &list;
        m_extentLayout = list.LayoutVersion();
        m_extentData.clear();
        m_extentKey.clear();
        // The key's name as the list gives it: "TKdmPictureRecord.PicID".
        const char* keyName = std::strrchr(list.KeyName(), '.');
        keyName = keyName != nullptr ? keyName + 1 : list.KeyName();
        for (int32_t f = 0; f < list.PhysicalFieldCount(); ++f) {
            const local::TKdmPhysicalField& p = list.PhysicalField(f);
            // A field with a negative source offset has no place in the physical record.
            if (p.sourceOffset < 0)
                continue;
            // At least 17 bytes, so bytes 5 to 16 of the field can be read.
            if (p.type == sql::kTypeBlobRef && p.storageSize >= 17 &&
                strcasecmp(p.name, "PicData") == 0)
                m_extentData.push_back(f);
            else if (p.type == sql::kTypeHugeInt && strcasecmp(p.name, keyName) == 0)
                m_extentKey.push_back(f);
        }
    }
    // The last candidate that lies within this record, as a walk over all
    // fields would pick it.
    auto fitting = [&](const std::vector<int32_t>& candidates) {
        const local::TKdmPhysicalField* found = nullptr;
        for (int32_t f : candidates) {
            const local::TKdmPhysicalField& p = list.PhysicalField(f);
            // Widened so that a large offset plus size cannot wrap.
            if (uint64_t(p.sourceOffset) + p.storageSize <= length)
                found = &p;
        }
        return found;
    };
    const local::TKdmPhysicalField* data = fitting(m_extentData);
    if (data == nullptr || (record[data->sourceOffset] & local::kPresent) == 0)
        return;
    const local::TKdmPhysicalField* key = fitting(m_extentKey);
    uint32_t bytes;
    int64_t position;
    // Copied rather than cast, as the fields need not be aligned; they are read in host byte
    // order.
    std::memcpy(&bytes, record + data->sourceOffset + 5, sizeof bytes);
    std::memcpy(&position, record + data->sourceOffset + 9, sizeof position);
    // For example, with a medium of 1000 bytes, a position of 900 with 100 bytes fits, while 101
    // bytes warns. Checking the position first keeps size - position from going negative.
    if (position >= 0 && position <= size && bytes <= uint64_t(size - position))
        return;
    // Reported as -1 when the key is absent or not present.
    int64_t id = -1;
    if (key != nullptr && (record[key->sourceOffset] & local::kPresent) != 0)
        std::memcpy(&id, record + key->sourceOffset + 1, sizeof id);
    diag::Warning(kMsgPictureBeyondEnd, static_cast<long long>(id), bytes,
                  static_cast<long long>(position));
}

// Cleared first, so a failed read leaves a zeroed header; a short file gives BadTag.
EBlockCheck TKdm2Medium::ReadMediumHeader() {
    m_header = TMediumHeader{};
    m_headerBytes.fill(0);
    if (!ReadBlock(m_headerBytes.data(), kHeaderSize))
        return EBlockCheck::BadTag;
    return Decode(m_headerBytes.data(), m_header);
}

// Any block that cannot be read or decoded fails the whole set. Descriptions of unknown record
// types are still read, so the stream stays on the next block.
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

// Reads the region's header block and skips the number of bytes it names, without checking them
// against the file size.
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

// Seeking by zero from the current place yields the position.
int64_t TKdm2BackupFile::Position() {
    return m_stream->Seek(THugeStream::kFromCurrent, 0);
}

// Refuses a read that would pass the end of the file instead of starting it.
bool TKdm2BackupFile::ReadBlock(void* buffer, uint32_t count) {
    if (m_fileSize - Position() < int64_t(count))
        return false;
    ReadBuffer(*m_stream, buffer, count);
    return true;
}

void TKdm2BackupFile::SkipBytes(int64_t count) {
    m_stream->Seek(THugeStream::kFromCurrent, count);
}

// Every exception out of Load is logged and turned into kConnectException.
int32_t TKdm2BackupFile::InternalLocalConnect() {
    try {
        return Load();
    } catch (...) {
        diag::Error(kMsgFileConnect, CurrentExceptionText());
        return kConnectException;
    }
}

// Resets all per-connect state first, so a reconnect starts over. Then it checks the header,
// version and description room, loads the descriptions and the reserved region, finishes the
// tables and scans directories until the end. The result is kConnectNoCluster when no directory
// loaded.
int32_t TKdm2BackupFile::Load() {
    ForgetSources();
    // Waits for any read-ahead before its stream is destroyed on the next line, and destroys that
    // shared-descriptor stream before the owning stream.
    DropReadAhead();
    m_aheadStream.reset();
    m_stream.reset();
    m_windowLength = 0;
    m_fileSize = 0;
    m_pictureRegions.clear();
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

    // Detaches the writer whichever way the load ends; its destructor
    // waits for what is still queued.
    struct TDetach {
        TKdm2BackupFile& file;
        ~TDetach() {
            file.LocalStore().writer = nullptr;
            file.DropReadAhead();
            file.m_writer.reset();
            file.m_spareEntries.reset();
            file.m_pipeline = false;
        }
    } detach{*this};
    m_directoryBytes = 0;

    if (!ReportProgress(Position(), m_fileSize))
        return kConnectCancelled;
    uint32_t loaded = 0;
    uint32_t number = 0;
    for (;;) {
        // A loaded directory advances the expected number. A resumed scan has already set it to
        // the number of the cluster it found, which is then scanned next.
        const EScan scan = ScanNextDirectory(number);
        if (scan == EScan::End)
            break;
        if (scan == EScan::Loaded) {
            ++loaded;
            ++number;
        }
        if (!ReportProgress(Position(), m_fileSize))
            return kConnectCancelled;
    }
    // Reached only when the scan ends normally: the read-ahead stops and the writer is unhooked
    // before Finish, so no block is queued to it afterwards.
    DropReadAhead();
    if (m_writer) {
        LocalStore().writer = nullptr;
        m_writer->Finish();
    }
    return loaded > 0 ? kConnectOk : kConnectNoCluster;
}

// Returns null when the cluster and its directory headers are intact and consistent, otherwise a
// reason. Reads both headers through the given stream, moving its position, and may raise on a
// read error.
const char* TKdm2BackupFile::CheckCluster(THugeStream& stream, int64_t at, TClusterHeader& clu,
                                          TDirectoryHeader& dir) {
    if (at < 0 || at > m_fileSize - int64_t(kHeaderSize))
        return "cluster header cut off";
    THeaderBytes b;
    stream.Seek(THugeStream::kFromStart, at);
    ReadBuffer(stream, b.data(), kHeaderSize);
    if (Decode(b.data(), clu) != EBlockCheck::Ok)
        return "cluster header check failed";
    if (!SameGuid(clu.mediumId, m_header.mediumId))
        return "cluster header of another medium";
    // The directory follows the cluster's picture data and lies in the file.
    const uint64_t dirPos = clu.directoryPosition;
    // The directory must come after the cluster header and leave room for its own header. Both
    // subtractions stay unsigned-safe, since the first check guarantees the file holds a header.
    if (dirPos < uint64_t(at) + kHeaderSize || dirPos > uint64_t(m_fileSize) - kHeaderSize)
        return "directory position outside the file";
    stream.Seek(THugeStream::kFromStart, int64_t(dirPos));
    ReadBuffer(stream, b.data(), kHeaderSize);
    if (Decode(b.data(), dir) != EBlockCheck::Ok)
        return "directory header check failed";
    if (!SameGuid(dir.mediumId, m_header.mediumId))
        return "directory header of another medium";
    if (dir.clusterNo != clu.clusterNo)
        return "directory header of another cluster";
    // storedLength includes the padding, so the used length may not exceed it.
    if (dir.storedLength > kMaxDirectoryLength + kPictureAlignment || dir.length > dir.storedLength)
        return "directory length out of range";
    // Only the padding may be missing at the end of the file.
    const uint64_t available = uint64_t(m_fileSize) - dirPos - kHeaderSize;
    if (dir.length > available ||
        (dir.storedLength > available && dir.storedLength - available >= kPictureAlignment))
        return "directory cut off";
    return nullptr;
}

// Scans from the given offset in 1 MiB chunks for the tag "CLU0". It returns the offset of the
// first hit that passes CheckCluster with a number of at least minNumber, stores that number, and
// returns -1 when no hit does. A check that raises counts as a read error.
int64_t TKdm2BackupFile::FindIntactCluster(int64_t from, uint32_t minNumber, uint32_t* number) {
    // Headers are found by their tag; the checks weed out picture bytes
    // that happen to spell it.
    constexpr size_t kChunk = 1u << 20;
    constexpr size_t kTag = 4;
    std::vector<uint8_t> chunk(kChunk);
    for (int64_t base = from; base <= m_fileSize - int64_t(kHeaderSize);) {
        // Holes of a sparse file hold no header: jump to the next data.
        const off_t data = lseek(m_stream->Handle(), off_t(base), SEEK_DATA);
        // ENXIO means no data lies at or after base. Any other failure leaves base unchanged and
        // the chunk is read as usual.
        if (data < 0 && errno == ENXIO)
            break;
        if (data > base)
            base = int64_t(data);
        if (base > m_fileSize - int64_t(kHeaderSize))
            break;
        const size_t n = size_t(std::min<int64_t>(int64_t(kChunk), m_fileSize - base));
        m_stream->Seek(THugeStream::kFromStart, base);
        ReadBuffer(*m_stream, chunk.data(), int64_t(n));
        const uint8_t* p = chunk.data();
        const uint8_t* const stop = chunk.data() + n;
        while (p + kTag <= stop) {
            const void* hit = memmem(p, size_t(stop - p), "CLU0", kTag);
            if (hit == nullptr)
                break;
            const uint8_t* h = static_cast<const uint8_t*>(hit);
            const int64_t at = base + (h - chunk.data());
            TClusterHeader clu;
            TDirectoryHeader dir;
            const char* fault = "read error";
            try {
                fault = CheckCluster(*m_stream, at, clu, dir);
            } catch (const EException&) {
            }
            if (fault == nullptr && clu.clusterNo >= minNumber) {
                *number = clu.clusterNo;
                return at;
            }
            // One byte past the hit, so tags that overlap it are still tried.
            p = h + 1;
        }
        // A short chunk reached the file's end.
        if (n < kChunk)
            break;
        // With 1 MiB chunks the next base lies 1048573 bytes on, so a tag that begins in the last
        // three bytes is read whole.
        base += int64_t(n - (kTag - 1)); // a tag may straddle two chunks
    }
    return -1;
}

// Checks the cluster, turning any exception into a check fault. An intact cluster gets a buffer
// for its stored directory, cut to what the file still holds.
void TKdm2BackupFile::CheckPart(THugeStream& stream, int64_t start, TClusterRead& r) {
    r = TClusterRead{};
    r.start = start;
    try {
        const char* check = CheckCluster(stream, start, r.clu, r.dir);
        if (check != nullptr)
            r.checkFault = check;
    } catch (...) {
        r.checkFault = CurrentExceptionText();
    }
    if (!r.checkFault.empty())
        return;
    const uint64_t dirPos = r.clu.directoryPosition;
    const uint64_t available = uint64_t(m_fileSize) - dirPos - kHeaderSize;
    r.read = uint32_t(std::min<uint64_t>(r.dir.storedLength, available));
    // Filled by the read in full; no need to clear it first. No memory for
    // it is no damage of the medium: that raises.
    r.bytes.reset(new uint8_t[r.read > 0 ? r.read : 1]);
}

// Reads the directory after its header and computes the check value over the used length, without
// the padding. Faults are recorded, not raised. An attached entry buffer gets its first round
// decoded here, in the background when reading ahead.
void TKdm2BackupFile::ReadPart(THugeStream& stream, TClusterRead& r) {
    try {
        stream.Seek(THugeStream::kFromStart, int64_t(r.clu.directoryPosition + kHeaderSize));
        ReadBuffer(stream, r.bytes.get(), r.read);
        r.check = CheckValue(r.bytes.get(), r.dir.length);
    } catch (...) {
        r.readFault = CurrentExceptionText();
        return;
    }
    if (r.decoded != nullptr) {
        r.decoded->resumeAt = 0;
        DecodeEntries(r.bytes.get(), r.dir.length, *r.decoded);
    }
}

namespace {
// A single value for every backup file: 4 MiB of directory bytes before the pipeline starts.
uint64_t g_pipelineThreshold = 4u << 20;
} // namespace

void TKdm2BackupFile::SetPipelineThreshold(uint64_t bytes) {
    g_pipelineThreshold = bytes;
}

// The flag is set first, so the pipeline is tried only once per load. When the ahead stream cannot
// be made, ReadAhead does nothing. Without a block store, no writer is made.
void TKdm2BackupFile::StartPipeline() {
    m_pipeline = true;
    try {
        m_aheadStream = std::make_unique<TSharedHandleStream>(m_stream->Handle());
    } catch (const std::exception&) {
    }
    if (LocalStore().blockStore == nullptr)
        return;
    try {
        m_writer.emplace(*LocalStore().blockStore);
        LocalStore().writer = &*m_writer;
    } catch (const std::exception&) {
        // No thread to be had (a limit on threads or address space): the
        // lists write their blocks themselves.
    }
}

// Checks the next cluster's headers at once on the ahead stream, then reads and decodes its
// directory in a background task. The start is recorded even on a check fault, so TakeCluster
// reuses the fault. The entry buffer left over from the previous cluster is reused when there is
// one.
void TKdm2BackupFile::ReadAhead(int64_t start) {
    DropReadAhead();
    if (m_aheadStream == nullptr || start >= m_fileSize)
        return;
    try {
        CheckPart(*m_aheadStream, start, m_aheadRead);
    } catch (...) {
        // DropReadAhead left the start at -1, so TakeCluster checks this cluster again on the main
        // stream.
        return; // out of memory: raised again when the cluster is reached
    }
    m_aheadStart = start;
    if (!m_aheadRead.checkFault.empty())
        return;
    try {
        // Room for about one cluster of the writers' usual size.
        m_aheadRead.decoded =
            m_spareEntries != nullptr
                ? std::move(m_spareEntries)
                : std::make_unique<TDecodedEntries>(size_t(16) << 20, size_t(1) << 18);
    } catch (const std::bad_alloc&) {
        // The entries are decoded as they load.
    }
    try {
        m_ahead = std::async(std::launch::async, [this] { ReadPart(*m_aheadStream, m_aheadRead); });
    } catch (...) {
        // No thread to be had: the directory is read when it is reached.
    }
}

// Waits for a running task before resetting the result it writes into. Any entry buffer held there
// is freed with it.
void TKdm2BackupFile::DropReadAhead() {
    if (m_ahead.valid())
        m_ahead.wait();
    m_ahead = {};
    m_aheadStart = -1;
    m_aheadRead = TClusterRead{};
}

// A matching read-ahead is taken over after waiting for its task. If the task never started, its
// directory is read now on the main stream. Any other start gets a fresh check and read on the
// main stream, without an entry buffer, so its records load through AddRecords.
TKdm2BackupFile::TClusterRead TKdm2BackupFile::TakeCluster(int64_t start) {
    TClusterRead r;
    if (m_aheadStart == start) {
        const bool started = m_ahead.valid();
        if (started)
            m_ahead.get();
        m_ahead = {};
        m_aheadStart = -1;
        r = std::move(m_aheadRead);
        m_aheadRead = TClusterRead{};
        if (!started && r.checkFault.empty())
            ReadPart(*m_stream, r);
        return r;
    }
    DropReadAhead();
    CheckPart(*m_stream, start, r);
    if (r.checkFault.empty())
        ReadPart(*m_stream, r);
    return r;
}

// Loads the cluster at the current position when its number is the expected one. On success, the
// stream is left after the bytes read. Otherwise it searches on for an intact cluster and either
// resumes there or moves to the end.
TKdm2BackupFile::EScan TKdm2BackupFile::ScanNextDirectory(uint32_t& i) {
    const int64_t start = Position();
    if (start >= m_fileSize)
        return EScan::End;
    TClusterRead r = TakeCluster(start);
    // The faults in the order the checks meet them: the headers, the
    // cluster's number, the directory's read.
    std::string fault = r.checkFault;
    // For example, expecting 5 and finding 7 faults here. The search then starts one byte after
    // this cluster, so even an intact cluster 7 here is passed over.
    if (fault.empty() && r.clu.clusterNo != i)
        fault = Format("cluster number %u", r.clu.clusterNo);
    if (fault.empty())
        fault = r.readFault;
    if (fault.empty()) {
        const TDirectoryHeader& dir = r.dir;
        const uint64_t next = r.clu.directoryPosition + kHeaderSize + r.read;
        m_stream->Seek(THugeStream::kFromStart, int64_t(next));
        if (r.read < dir.storedLength) {
            diag::Warning(kMsgPaddingCut, i);
            NoteDamage();
        }
        if (r.check != dir.directoryCheck)
            diag::Warning(kMsgDirectoryCheck, i);
        // The cluster's pictures lie between its header and its directory. Regions are appended in
        // rising file order, which PictureExtentFits needs for its binary search.
        m_pictureRegions.push_back(
            {start + int64_t(kHeaderSize), int64_t(r.clu.directoryPosition)});
        m_directoryBytes += r.read;
        if (!m_pipeline && m_directoryBytes >= g_pipelineThreshold)
            StartPipeline();
        // Started before this cluster's records load, so the next read overlaps the loading. It
        // takes the previous spare buffer, while this cluster's buffer becomes the spare after
        // loading.
        if (m_pipeline)
            ReadAhead(int64_t(next));
        // A failure here (memory, the block store) is no damage of the
        // medium: it ends the connect.
        if (r.decoded != nullptr) {
            LoadEntries(r.bytes.get(), dir.length, dir.sourceId, *r.decoded);
            m_spareEntries = std::move(r.decoded);
        } else {
            AddRecords(r.bytes.get(), dir.length, dir.sourceId);
        }
        return EScan::Loaded;
    }
    NoteDamage();
    uint32_t next = 0;
    // Searches from one byte after this cluster for any intact cluster numbered at least i.
    const int64_t found = FindIntactCluster(start + 1, i, &next);
    if (found < 0) {
        diag::Warning(kMsgClusterLost, i, static_cast<long long>(start), fault.c_str(),
                      static_cast<long long>(m_fileSize - start));
        // Leaves the stream at the end, so the next scan returns End.
        m_stream->Seek(THugeStream::kFromStart, m_fileSize);
        return EScan::End;
    }
    diag::Warning(kMsgClusterSkipped, i, static_cast<long long>(start), fault.c_str(),
                  static_cast<long long>(found - start), next, static_cast<long long>(found));
    m_stream->Seek(THugeStream::kFromStart, found);
    i = next;
    return EScan::Resumed;
}

// Logs a picture extent that PictureExtentFits refuses.
bool TKdm2BackupFile::BlobFits(int64_t position, uint32_t length) {
    if (PictureExtentFits(position, length))
        return true;
    diag::Error(kMsgFileFetch,
                Format("Picture data at %lld (%u bytes) lies outside the picture data of a "
                       "cluster.",
                       static_cast<long long>(position), length)
                    .c_str());
    return false;
}

// upper_bound gives the first region starting after the position, so the one before it is the last
// region starting at or before it. For example, with a region [100, 5000), a blob at 4000 may hold
// at most 1000 bytes.
bool TKdm2BackupFile::PictureExtentFits(int64_t position, uint32_t length) const {
    if (position < 0 || position > m_fileSize || length > uint64_t(m_fileSize - position))
        return false;
    // Inside a loaded cluster a picture ends within that cluster's picture
    // data; elsewhere (a skipped cluster) it is at most what a cluster holds.
    auto after = std::upper_bound(m_pictureRegions.begin(), m_pictureRegions.end(), position,
                                  [](int64_t p, const TPictureRegion& r) { return p < r.start; });
    if (after != m_pictureRegions.begin()) {
        const TPictureRegion& r = *(after - 1);
        if (position < r.end)
            return length <= uint64_t(r.end - position);
    }
    return length <= kMaxClusterPictureBytes;
}

// Reuses the current window when it covers the blob. Otherwise the new window starts at the
// position rounded down to a multiple of kBlobWindow, or at the position itself when the blob
// would cross that window's end. The read is cut at the end of the file.
bool TKdm2BackupFile::FillWindow(int64_t position, uint32_t length) {
    // Small blobs are read through a window of the file: the blobs of
    // records near each other lie near each other, one read serves many.
    const uint64_t end = uint64_t(position) + length;
    if (m_windowLength > 0 && position >= m_windowStart &&
        end <= uint64_t(m_windowStart) + m_windowLength)
        return true;
    // Cleared before reading, so a failed read leaves no stale window.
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

// Small blobs inside the file go through the window, and a failed window read falls back to
// reading the blob alone. Larger blobs are read directly. Every failure is logged and returns
// false; extents are not checked here.
bool TKdm2BackupFile::FetchBlob(local::TKdmLocalRecordList*, int64_t position, uint32_t length,
                                void* buffer) {
    try {
        if (!m_stream)
            throw EException("THugeStream: read error.");
        if (length == 0)
            return true; // the buffer of an empty blob may be null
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
