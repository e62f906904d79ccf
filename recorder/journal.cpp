/*
 * Keeps an append-only file that starts with an 8-byte magic and is followed by checksummed,
 * length-prefixed entries. Open replays every intact entry in order into a callback. It tells a
 * write torn by a crash at the end, which it cuts off with a warning, from damage with data behind
 * it, which makes it refuse the file. Append writes each entry at `m_end` and forces it to the
 * device before returning. Salvage copies every intact entry into a replacement file. Open must
 * succeed before Append, and the object's state is the descriptor, the end offset and the entry
 * count.
 */
#include "recorder/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "frame/crc32.h"
#include "platform/file_replace.h"

namespace kdm::recorder {

namespace {

// Compared byte by byte with memcmp; the array has no terminating zero.
constexpr char kMagic[8] = {'K', 'D', 'M', 'J', 'R', 'N', 'L', '1'};
// The header is a 4-byte payload length followed by the payload's 4-byte check value, both
// little-endian.
constexpr size_t kEntryHeader = 8;

// Reads errno at call time, so it must be called right after the failing call, before close or
// anything else can change errno.
std::string SystemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Uses pread, so the file position is neither used nor moved. It retries after EINTR and continues
// after short reads. End of file (n == 0) counts as failure, so a read that runs past the end
// returns false rather than a short buffer.
bool ReadAt(int fd, void* buffer, size_t size, int64_t offset) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// A pwrite returning 0 is treated as failure, which keeps the loop from spinning without progress.
bool WriteAt(int fd, const void* buffer, size_t size, int64_t offset) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Little-endian on any host. Example: bytes 01 02 00 00 give 0x0201, which is 513.
uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A crash may leave the file grown with its last blocks not yet written.
bool ZerosFrom(int fd, int64_t at, int64_t size) {
    uint8_t block[4096];
    while (at < size) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(size - at, sizeof block));
        if (!ReadAt(fd, block, n, at))
            return false;
        for (size_t i = 0; i < n; ++i)
            if (block[i] != 0)
                return false;
        at += static_cast<int64_t>(n);
    }
    return true;
}

// The bytes of the largest possible entry: 8 + 1048576 = 1048584.
constexpr int64_t kEntrySpan = static_cast<int64_t>(kEntryHeader + kJournalMaxEntry);

// Whether an intact entry starts at `at` of a file of `size` bytes; its
// payload lands in *payload. False as well when the bytes cannot be read.
bool IntactAt(int fd, int64_t at, int64_t size, std::vector<uint8_t>* payload) {
    uint8_t header[kEntryHeader];
    if (size - at < static_cast<int64_t>(kEntryHeader) || !ReadAt(fd, header, kEntryHeader, at))
        return false;
    const uint32_t length = Load32(header);
    if (length > kJournalMaxEntry ||
        at + static_cast<int64_t>(kEntryHeader) + static_cast<int64_t>(length) > size)
        return false;
    payload->resize(length);
    return ReadAt(fd, payload->data(), length, at + static_cast<int64_t>(kEntryHeader)) &&
           CheckValue(payload->data(), length) == Load32(header + 4);
}

// The first offset in [from, size) where an intact entry starts (-1 for
// none). Windows of two entries' span overlap by one span, so that every
// entry that can start in the first half lies wholly inside its window.
// False when the file cannot be read: the caller must not take that for
// "no entry".
bool FindIntactEntry(int fd, int64_t from, int64_t size, int64_t* found) {
    *found = -1;
    std::vector<uint8_t> window;
    // Each window starts one span after the previous one and reads up to two spans. Only offsets
    // in its first span, and at least 8 bytes before its end, are tried as starts. The loop stops
    // once fewer than 8 bytes remain from `start`.
    for (int64_t start = from; start + static_cast<int64_t>(kEntryHeader) <= size;
         start += kEntrySpan) {
        const int64_t end = std::min(size, start + 2 * kEntrySpan);
        window.resize(static_cast<size_t>(end - start));
        if (!ReadAt(fd, window.data(), window.size(), start))
            return false;
        const int64_t last =
            std::min(start + kEntrySpan, end - static_cast<int64_t>(kEntryHeader) + 1);
        for (int64_t off = start; off < last; ++off) {
            const uint8_t* h = window.data() + (off - start);
            const uint32_t length = Load32(h);
            // A candidate is skipped when its length is too large or its payload would end past
            // the window. The first offset whose check value matches wins.
            if (length > kJournalMaxEntry ||
                off + static_cast<int64_t>(kEntryHeader) + static_cast<int64_t>(length) > end)
                continue;
            if (CheckValue(h + kEntryHeader, length) == Load32(h + 4)) {
                *found = off;
                return true;
            }
        }
    }
    return true;
}

} // namespace

CJournal::~CJournal() {
    Close();
}

// Resets the state so that IsOpen turns false and Append refuses. A second call finds `m_fd` at -1
// and only resets the counters again.
void CJournal::Close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_end = 0;
    m_entries = 0;
}

// Closes any journal already held, then opens or creates the file. A fresh or headerless file gets
// a new header; otherwise entries are replayed. On failure the descriptor is closed and the object
// stays closed.
bool CJournal::Open(const std::string& path, const Apply& apply, std::string* warning,
                    std::string* error) {
    Close();
    warning->clear();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = SystemError("cannot open the journal", path);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *error = SystemError("cannot read the journal", path);
        ::close(fd);
        return false;
    }
    const int64_t size = st.st_size;
    // An empty file is new. A file shorter than the magic that holds a prefix of it is also
    // treated as new and rewritten. Example: the 3 bytes "KDM" count as new, while "XYZ" is "not a
    // journal".
    bool fresh = size == 0;
    if (!fresh) {
        char magic[sizeof kMagic];
        if (size < static_cast<int64_t>(sizeof kMagic) || !ReadAt(fd, magic, sizeof magic, 0) ||
            std::memcmp(magic, kMagic, sizeof magic) != 0) {
            // A crash while the header itself was written leaves a prefix.
            if (size < static_cast<int64_t>(sizeof kMagic) && ReadAt(fd, magic, size, 0) &&
                std::memcmp(magic, kMagic, static_cast<size_t>(size)) == 0) {
                fresh = true;
            } else {
                *error = "not a journal: " + path;
                ::close(fd);
                return false;
            }
        }
    }
    if (fresh) {
        // The header is on the device before Open returns, so every later entry follows a header
        // already stored.
        if (::ftruncate(fd, 0) != 0 || !WriteAt(fd, kMagic, sizeof kMagic, 0) ||
            ::fdatasync(fd) != 0) {
            *error = SystemError("cannot write the journal", path);
            ::close(fd);
            return false;
        }
        m_fd = fd;
        m_end = sizeof kMagic;
        m_path = path;
        return true;
    }

    int64_t at = sizeof kMagic;
    int64_t entries = 0;
    std::vector<uint8_t> payload;
    // `at` moves from entry to entry, starting right after the magic, and stops at the end of the
    // file or at a torn tail.
    while (at < size) {
        uint8_t header[kEntryHeader];
        const int64_t left = size - at;
        bool intact =
            left >= static_cast<int64_t>(kEntryHeader) && ReadAt(fd, header, kEntryHeader, at);
        const uint32_t length = intact ? Load32(header) : 0;
        // Where the entry says it ends; a short header reaches the end.
        const int64_t entryEnd = intact ? at + static_cast<int64_t>(kEntryHeader) + length : size;
        intact = intact && length <= kJournalMaxEntry && entryEnd <= size;
        if (intact) {
            payload.resize(length);
            intact = ReadAt(fd, payload.data(), length, at + static_cast<int64_t>(kEntryHeader)) &&
                     CheckValue(payload.data(), length) == Load32(header + 4);
        }
        // The tail counts as torn when it is all zeros. Otherwise it counts as torn only when the
        // entry claims to reach or pass the end, at most one span remains, and no intact entry
        // starts after `at`. Example: 20 bytes left whose header claims 1000 bytes, with no intact
        // entry in the next 19, is torn and cut at `at`.
        if (!intact) {
            // A torn write leaves a prefix of one entry and nothing behind
            // it. A length word damaged elsewhere also seems to run past
            // the end, but then intact entries follow.
            bool torn = ZerosFrom(fd, at, size);
            int64_t next = -1;
            if (!torn && entryEnd >= size && size - at <= kEntrySpan) {
                // A read error fails Open instead of counting as "no entry", so an unreadable file
                // is never cut.
                if (!FindIntactEntry(fd, at + 1, size, &next)) {
                    *error = SystemError("cannot read the journal", path);
                    ::close(fd);
                    return false;
                }
                torn = next < 0;
            }
            if (!torn) {
                *error = "the journal " + path + " is damaged at offset " + std::to_string(at) +
                         " with entries behind it; it is left as it is (kdmrecorder "
                         "--salvage-journal " +
                         path + " keeps every intact entry)";
                ::close(fd);
                return false;
            }
            // The trace of a crash in the middle of the last write.
            if (::ftruncate(fd, at) != 0 || ::fdatasync(fd) != 0) {
                *error = SystemError("cannot cut the journal", path);
                ::close(fd);
                return false;
            }
            *warning = "the journal's last entry at offset " + std::to_string(at) + " (" +
                       std::to_string(size - at) + " bytes) was cut short and is dropped";
            break;
        }
        // Called only for intact entries, in file order, before Open returns. The payload buffer
        // is reused for the next entry, so the pointer is valid only during the call.
        apply(payload.data(), length);
        ++entries;
        at = entryEnd;
    }
    // `at` is either the file size or the offset where a torn tail was cut, and Append writes its
    // next entry there.
    m_fd = fd;
    m_end = at;
    m_entries = entries;
    m_path = path;
    return true;
}

// Builds the header and payload in one buffer and writes it with a single positioned write at
// `m_end`, then syncs. An empty payload yields an 8-byte entry. Example: a 5-byte payload writes
// 13 bytes, and `m_end` grows by 13.
bool CJournal::Append(const void* payload, size_t size, std::string* error) {
    if (m_fd < 0) {
        *error = "the journal is not open";
        return false;
    }
    if (size > kJournalMaxEntry) {
        *error = "a journal entry of " + std::to_string(size) + " bytes is too long";
        return false;
    }
    std::vector<uint8_t> entry(kEntryHeader + size);
    Store32(entry.data(), static_cast<uint32_t>(size));
    Store32(entry.data() + 4, CheckValue(payload, size));
    if (size > 0)
        std::memcpy(entry.data() + kEntryHeader, payload, size);
    if (!WriteAt(m_fd, entry.data(), entry.size(), m_end) || ::fdatasync(m_fd) != 0) {
        *error = SystemError("cannot write the journal", m_path);
        // What reached the file is not an entry: the next one overwrites it.
        if (::ftruncate(m_fd, m_end) == 0)
            ::fdatasync(m_fd);
        return false;
    }
    // The counters move only after fdatasync succeeded, so a failed Append leaves them as they
    // were.
    m_end += static_cast<int64_t>(entry.size());
    ++m_entries;
    return true;
}

// Opens the journal read-only and writes the kept entries to "<path>.salvage". The original is
// swapped out only when damage was found. A damaged original is renamed, never deleted.
bool CJournal::Salvage(const std::string& path, std::string* kept, std::string* report,
                       std::string* error) {
    kept->clear();
    report->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = SystemError("cannot open the journal", path);
        return false;
    }
    struct stat st {};
    char magic[sizeof kMagic];
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof kMagic) ||
        !ReadAt(fd, magic, sizeof magic, 0) || std::memcmp(magic, kMagic, sizeof magic) != 0) {
        *error = "not a journal: " + path;
        ::close(fd);
        return false;
    }
    const int64_t size = st.st_size;
    const std::string temporary = path + ".salvage";
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        *error = SystemError("cannot create", temporary);
        ::close(fd);
        return false;
    }
    // Every failure before the renames closes both files and removes the temporary copy, leaving
    // the original untouched.
    auto fail = [&](const std::string& message) {
        *error = message;
        ::close(out);
        ::unlink(temporary.c_str());
        ::close(fd);
        return false;
    };
    int64_t written = 0;
    if (!WriteAt(out, kMagic, sizeof kMagic, 0))
        return fail(SystemError("cannot write", temporary));
    written = sizeof kMagic;

    int64_t at = sizeof kMagic;
    int64_t entries = 0;
    std::string damage;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> entry;
    // Each intact entry is copied with its header rebuilt from the payload. At damage, the scan
    // jumps to the next intact entry found from at + 1, or to the end of the file. Example: damage
    // at offset 100 with an intact entry at 180 records "80 bytes at offset 100".
    while (at < size) {
        if (IntactAt(fd, at, size, &payload)) {
            entry.resize(kEntryHeader + payload.size());
            Store32(entry.data(), static_cast<uint32_t>(payload.size()));
            Store32(entry.data() + 4, CheckValue(payload.data(), payload.size()));
            if (!payload.empty())
                std::memcpy(entry.data() + kEntryHeader, payload.data(), payload.size());
            if (!WriteAt(out, entry.data(), entry.size(), written))
                return fail(SystemError("cannot write", temporary));
            written += static_cast<int64_t>(entry.size());
            at += static_cast<int64_t>(entry.size());
            ++entries;
            continue;
        }
        int64_t next = -1;
        if (!FindIntactEntry(fd, at + 1, size, &next))
            return fail(SystemError("cannot read the journal", path));
        const int64_t end = next < 0 ? size : next;
        damage += (damage.empty() ? "" : ", ") + std::to_string(end - at) + " bytes at offset " +
                  std::to_string(at);
        at = end;
    }
    ::close(fd);
    // Without damage, the temporary copy is removed and *kept stays empty.
    if (damage.empty()) {
        ::close(out);
        ::unlink(temporary.c_str());
        *report = "the journal " + path + " is intact: " + std::to_string(entries) + " entries";
        return true;
    }
    // The copy is synced before the renames, so the file that takes the journal's name already
    // holds its entries on the device.
    if (::fdatasync(out) != 0) {
        *error = SystemError("cannot write", temporary);
        ::close(out);
        ::unlink(temporary.c_str());
        return false;
    }
    ::close(out);
    // The damaged file keeps a name of its own; an earlier salvage's is not
    // overwritten.
    std::string keep = path + ".damaged";
    // The first free name wins: ".damaged", then ".damaged.1", ".damaged.2", and so on.
    for (int n = 1; ::access(keep.c_str(), F_OK) == 0; ++n)
        keep = path + ".damaged." + std::to_string(n);
    // When this rename fails, the original still has its name and the temporary copy is removed.
    if (::rename(path.c_str(), keep.c_str()) != 0) {
        *error = SystemError("cannot rename", path);
        ::unlink(temporary.c_str());
        return false;
    }
    // When this rename fails, the damaged journal is only under `keep` and the copy stays at the
    // temporary name, which the error reports.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = SystemError("cannot rename", temporary) + "; the damaged journal is " + keep;
        return false;
    }
    // Syncs the directory so that both renames are stored on the device.
    platform::SyncDirectory(platform::DirectoryOf(path));
    *kept = keep;
    *report = "salvaged " + std::to_string(entries) + " entries of " + path + "; dropped " +
              damage + "; the damaged journal is kept as " + keep;
    return true;
}

} // namespace kdm::recorder
