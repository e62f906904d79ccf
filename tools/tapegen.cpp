/*
 * Copies a generated backup file onto a fresh virtual tape through the tape device, translating
 * file offsets of picture data into tape positions. WriteBackupTape first writes the backup to a
 * temporary file, then streams it out. It writes the tape header and the file's header blocks
 * unchanged. For each cluster it then writes the cluster header, the picture bytes, a filemark and
 * a rewritten directory. TPositionMap records where each cluster's data landed and patches the
 * picture references in directory records, so a cluster's data must be added before its directory
 * is rewritten. Sessions split the clusters evenly, and a finished session appends a footer with
 * copies of every directory written so far.
 */
#include "tapegen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "media/medium_format.h"
#include "media/tape_device.h"
#include "platform/clock.h"
#include "platform/vtape.h"
#include "schema/schema.h"

namespace kdmgen {

namespace media = kdm::media;

namespace {

// Field type of the picture-data references whose positions Rewrite translates.
constexpr uint32_t kPicDataType = 13;

// Random-access reader of the temporary backup file. A failed seek or short read throws, which
// stops the whole copy.
class TFileIn {
public:
    explicit TFileIn(const std::string& path) : m_in(path, std::ios::binary) {
        if (!m_in)
            throw std::runtime_error("cannot read " + path);
    }
    void Read(uint64_t at, void* to, size_t n) {
        m_in.seekg(std::streamoff(at));
        m_in.read(static_cast<char*>(to), std::streamsize(n));
        if (!m_in)
            throw std::runtime_error("short read in the generated backup");
    }

private:
    std::ifstream m_in;
};

// Maps the file positions of picture data to tape positions, cluster by
// cluster, and rewrites the blob references of a directory's records.
class TPositionMap {
public:
    // Each range covers [fileStart, fileEnd) and maps linearly: file position fileStart + 10 lands
    // at tapeStart + 10.
    void Add(uint64_t fileStart, uint64_t fileEnd, uint64_t tapeStart) {
        m_ranges.push_back({fileStart, fileEnd, tapeStart});
    }
    // Searches the ranges added so far one by one. A position in a later cluster's data, or in no
    // data at all, throws.
    uint64_t Map(uint64_t filePos) const {
        for (const TRange& r : m_ranges)
            if (filePos >= r.start && filePos < r.end)
                return r.tape + (filePos - r.start);
        throw std::runtime_error("a record points at data not yet on the tape");
    }

    // Each directory entry is a header of method, type and a 16-bit little-endian size, followed
    // by its payload, which is either zero-run coded or stored. The payload is expanded into a
    // work buffer and every set picture-data field has its 8-byte position translated. The record
    // is then appended again from the expanded bytes.
    std::vector<uint8_t> Rewrite(const std::vector<uint8_t>& directory) const {
        std::vector<uint8_t> out;
        uint8_t work[media::kRecordWorkBuffer];
        size_t at = 0;
        // The loop runs only while more than one entry header's worth of bytes remains, so shorter
        // trailing bytes are not read.
        while (directory.size() - at > media::kEntryHeaderSize) {
            const uint8_t method = directory[at];
            const uint8_t type = directory[at + 1];
            const uint16_t size = uint16_t(directory[at + 2] | directory[at + 3] << 8);
            const uint8_t* payload = directory.data() + at + media::kEntryHeaderSize;
            at += media::kEntryHeaderSize + size;
            size_t length = size;
            if (method == media::kMethodZeroRun)
                length = media::DecodeZeroRun(payload, size, work, sizeof work);
            else
                std::memcpy(work, payload, size);
            for (const media::TFieldEntry& f : Fields(type)) {
                // Skips fields of another type, fields whose 17 bytes would run past the expanded
                // record, and fields whose first byte is zero.
                if (f.type != kPicDataType || f.offset + 17u > length || work[f.offset] == 0)
                    continue;
                uint64_t position = 0;
                std::memcpy(&position, work + f.offset + media::kPicDataPositionOffset, 8);
                position = Map(position);
                std::memcpy(work + f.offset + media::kPicDataPositionOffset, &position, 8);
            }
            media::AppendRecordEntry(out, type, work, uint16_t(length));
        }
        return out;
    }

private:
    struct TRange {
        uint64_t start, end, tape;
    };
    // Builds the field layout of a table id on first use and caches it per type byte. A type with
    // no schema table caches an empty list, so its records pass through unchanged.
    const std::vector<media::TFieldEntry>& Fields(uint8_t type) const {
        static std::vector<media::TFieldEntry> none;
        auto& slot = m_fields[type];
        if (!slot.loaded) {
            slot.loaded = true;
            if (const auto* t = kdm::sql::FindSchemaTableById(type))
                slot.fields = media::DescribeTable(*t).fields;
        }
        return slot.fields;
    }
    struct TSlot {
        bool loaded = false;
        std::vector<media::TFieldEntry> fields;
    };
    std::vector<TRange> m_ranges;
    // There is one slot for each possible type byte. It is mutable because Fields fills it lazily
    // from the const Rewrite.
    mutable TSlot m_fields[256];
};

// Splits a write into pieces of at most 16 MiB (1 << 24 bytes), each handed to WriteData with a
// 32-bit count.
void Write(media::TTapeDevice& dev, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        const uint32_t k = uint32_t(std::min<size_t>(n, 1u << 24));
        dev.WriteData(b, k);
        b += k;
        n -= k;
    }
}

} // namespace

TTapeLayout WriteBackupTape(const TBackupContents& contents, const std::string& dir,
                            const TTapeOptions& options) {
    TTapeLayout layout;
    // mkstemp only reserves a unique name: the descriptor is closed and WriteBackup writes the
    // file by path. TRemove deletes the file whether the function returns or throws.
    char tmpName[] = "/tmp/kdm-tapegen-XXXXXX";
    const int fd = mkstemp(tmpName);
    if (fd < 0)
        throw std::runtime_error("cannot create a temporary file");
    ::close(fd);
    const std::string tmp = tmpName;
    struct TRemove {
        std::string path;
        ~TRemove() { std::remove(path.c_str()); }
    } remove{tmp};
    layout.file = WriteBackup(contents, tmp);
    const TBackupLayout& f = layout.file;
    TFileIn in(tmp);

    kdm::platform::VirtualTapeConfig config;
    config.capacity = options.capacity;
    // The early-warning value is capped at a sixteenth of the capacity: the default 4,000,000,000
    // bytes allows at most 250,000,000.
    config.earlyWarning = std::min<int64_t>(config.earlyWarning, options.capacity / 16);
    if (!kdm::platform::CreateVirtualTape(dir, config))
        throw std::runtime_error("cannot create the virtual tape " + dir);
    media::TTapeSettings settings;
    settings.device = std::string(kdm::platform::kVirtualTapePrefix) + dir;
    // Shifting by 20 turns mebibytes into bytes: the default 6 gives 6,291,456.
    settings.ringSize = options.ringMiB << 20;
    settings.configuredCapacity = options.capacity;
    media::TTapeDevice dev(settings);
    if (!dev.LoadMedia() || !dev.Initialize(0))
        throw std::runtime_error("the virtual tape does not initialise");
    dev.SetMode(1);
    layout.blockSize = dev.BlockSize();

    // Tape header, then the file's own header blocks as they are.
    media::TTapeHeader mta;
    mta.mediumId = f.mediumId;
    mta.blockSize = dev.BlockSize();
    const kdm::platform::ClockDateTime now = kdm::platform::NowUtc();
    mta.createdMs = now.milliseconds;
    mta.createdDay = now.day;
    Write(dev, media::Encode(mta).data(), media::kHeaderSize);
    // Everything before the first cluster, or the whole file when there are no clusters, is copied
    // verbatim after the tape header.
    const uint64_t headerEnd = f.clusters.empty() ? f.fileSize : f.clusters[0].cluster;
    std::vector<uint8_t> bytes(headerEnd);
    in.Read(0, bytes.data(), bytes.size());
    Write(dev, bytes.data(), bytes.size());

    TPositionMap map;
    std::vector<std::vector<uint8_t>> copies; // DIR0 and directory of every cluster so far
    const size_t clusterCount = f.clusters.size();
    const int sessions = std::max(1, options.sessions);
    for (int s = 0; s < sessions; ++s) {
        // Integer division spreads the clusters: 5 clusters over 2 sessions give clusters 0-1 and
        // then 2-4.
        const size_t first = clusterCount * size_t(s) / size_t(sessions);
        const size_t last = clusterCount * size_t(s + 1) / size_t(sessions);
        for (size_t c = first; c < last; ++c) {
            const TClusterLayout& cl = f.clusters[c];
            layout.clusters.push_back(uint64_t(dev.BytePosition()));
            media::THeaderBytes clu;
            in.Read(cl.cluster, clu.data(), clu.size());
            media::TClusterHeader ch;
            media::Decode(clu.data(), ch);
            // The file's directory position does not apply on tape, so it is zeroed. A header
            // whose block check already fails is written as it was, so the damage survives.
            ch.directoryPosition = 0;
            const bool keepDamage =
                media::VerifyBlock(media::EBlock::Cluster, clu.data()) != media::EBlockCheck::Ok;
            if (!keepDamage)
                clu = media::Encode(ch);
            Write(dev, clu.data(), clu.size());
            const uint64_t dataAt = uint64_t(dev.BytePosition());
            layout.data.push_back(dataAt);
            // The range is added before this cluster's directory is rewritten, so its records can
            // refer to its own data.
            map.Add(cl.data, cl.directory, dataAt);
            // A cluster may hold up to 1 GiB of pictures: copy it in pieces.
            for (uint64_t at = cl.data; at < cl.directory;) {
                // Pieces of at most 1 MiB reuse the same buffer.
                bytes.resize(size_t(std::min<uint64_t>(cl.directory - at, 1u << 20)));
                in.Read(at, bytes.data(), bytes.size());
                Write(dev, bytes.data(), bytes.size());
                at += bytes.size();
            }
            dev.Flush();
            // dropFilemark names the cluster whose directory follows its data with no filemark in
            // between.
            if (int(c) != options.dropFilemark)
                dev.WriteFilemarks(1);
            dev.SyncPosition();
            const uint64_t dirAt = uint64_t(dev.BytePosition());
            layout.directories.push_back(dirAt);

            media::THeaderBytes dirBytes;
            in.Read(cl.directory, dirBytes.data(), dirBytes.size());
            media::TDirectoryHeader dh;
            media::Decode(dirBytes.data(), dh);
            std::vector<uint8_t> directory(cl.directoryLength);
            in.Read(cl.directoryBytes, directory.data(), directory.size());
            // After remapping, the length, stored length, position and check value are recomputed
            // from the rewritten bytes.
            directory = map.Rewrite(directory);
            dh.length = uint32_t(directory.size());
            dh.storedLength = media::StoredLength(dh.length);
            dh.position = dirAt;
            dh.directoryCheck = media::CheckValue(directory.data(), directory.size());
            // Flipping bit 16 of the check value makes the chosen cluster's directory fail its
            // check while everything else stays consistent.
            if (int(c) == contents.badDirectoryCheck)
                dh.directoryCheck ^= 0x00010000u;
            // The directory is padded with zeros up to its stored length.
            directory.resize(dh.storedLength, 0);
            const media::THeaderBytes header = media::Encode(dh);
            Write(dev, header.data(), header.size());
            Write(dev, directory.data(), directory.size());
            std::vector<uint8_t> copy(header.size() + directory.size());
            std::memcpy(copy.data(), header.data(), header.size());
            std::memcpy(copy.data() + header.size(), directory.data(), directory.size());
            // Header plus directory is kept so that every later footer can write it again.
            copies.push_back(std::move(copy));
        }
        const bool lastSession = s + 1 == sessions;
        // Without a footer the last session only flushes, and no filemark follows its last
        // directory.
        if (lastSession && !options.footer) {
            dev.Flush();
            break;
        }
        // Session footer: a filemark, MEOS and a copy of every directory.
        dev.Flush();
        dev.WriteFilemarks(1);
        // Block of the filemark just written, where the next session resumes writing.
        const int64_t footerBlock = dev.SyncPosition() - 1;
        layout.footer = dev.BytePosition();
        media::TSessionFooter footer;
        footer.mediumId = f.mediumId;
        // footerExtraCount makes the count exceed the number of copies actually written.
        footer.directoryCount = uint32_t(copies.size()) + options.footerExtraCount;
        footer.position = uint64_t(layout.footer);
        Write(dev, media::Encode(footer).data(), media::kHeaderSize);
        // Each copy is written with footerCopy set, then its stored header is put back in the
        // unmarked form for the next footer.
        for (std::vector<uint8_t>& copy : copies) {
            media::TDirectoryHeader dh;
            media::Decode(copy.data(), dh);
            dh.footerCopy = true;
            const media::THeaderBytes header = media::Encode(dh);
            std::copy(header.begin(), header.end(), copy.begin());
            Write(dev, copy.data(), copy.size());
            dh.footerCopy = false;
            const media::THeaderBytes original = media::Encode(dh);
            std::copy(original.begin(), original.end(), copy.begin());
        }
        dev.Flush();
        if (!lastSession) {
            // The next session overwrites this footer from its filemark on.
            dev.SetLogicalBlock(uint64_t(footerBlock));
            dev.SyncPosition();
            // An overwritten footer is not reported, so only a footer left on the tape appears in
            // the layout.
            layout.footer = -1;
        }
    }
    dev.Release(false, false);
    return layout;
}

} // namespace kdmgen
