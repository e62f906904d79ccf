/*
 * Implements a virtual tape drive as a directory holding two text files and numbered data files.
 * vtape.conf holds the drive and media settings as key=value lines; layout lists the tape's items
 * first to last, each a data file, a filemark or a setmark. VirtualTape reads both when
 * constructed and keeps its position as an item index plus a byte offset. Reads walk forward
 * through the items, while writes first erase everything after the position and then extend a data
 * file or append marks, saving layout again. Block numbers are never stored: each mark counts as
 * one block and each data item as its size rounded up to whole blocks. OpenVirtualTape takes an
 * exclusive flock on the directory before constructing the drive, and each drive operation holds
 * the mutex.
 */
#include "platform/vtape.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kdm::platform {

namespace {

// Names of the two text files inside the tape directory.
constexpr char kConfFile[] = "vtape.conf";
constexpr char kLayoutFile[] = "layout";
// Longest line of the two text files worth reading; longer is damage.
constexpr size_t kMaxLine = 256;

enum class EItem { Data, Filemark, Setmark };

// One entry of the layout file. For data items, size starts from stat at load and then follows
// writes; missing is set when the named path was not a regular file at load, and Read answers 1117
// when it reaches such an item.
struct Item {
    EItem kind = EItem::Data;
    std::string name; // data file, inside the directory
    int64_t size = 0;
    bool missing = false;
};

// strtoll with base 0 accepts decimal, 0x hex and leading-zero octal, so "0x10000" gives 65536.
// Empty text, text longer than 24 characters, trailing characters ("12k" stops at 'k') and
// out-of-range values (errno ERANGE) all fail and leave out untouched.
bool ParseNumber(const std::string& text, int64_t& out) {
    if (text.empty() || text.size() > 24)
        return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0')
        return false;
    out = v;
    return true;
}

// Strips spaces, tabs and carriage returns from both ends, so files with CRLF line endings still
// parse; all-blank input gives an empty string.
std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return {};
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Writes to path.tmp and renames it over path, so a reader sees either the old file or the new one
// whole, never a half-written one.
bool WriteAtomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << text;
        out.flush();
        // The stream state is checked after flush so that write errors are caught before the
        // rename replaces the old file.
        if (!out)
            return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Serializes the config with the same keys ReadVirtualTapeConfig accepts; the booleans are written
// as 0 or 1.
std::string ConfigText(const VirtualTapeConfig& c) {
    std::ostringstream s;
    s << "# virtual tape drive and media (see VTAPE.md)\n"
      << "capacity=" << c.capacity << "\n"
      << "early_warning=" << c.earlyWarning << "\n"
      << "block_size=" << c.blockSize << "\n"
      << "default_block_size=" << c.defaultBlockSize << "\n"
      << "min_block_size=" << c.minimumBlockSize << "\n"
      << "max_block_size=" << c.maximumBlockSize << "\n"
      << "can_set_block_size=" << int(c.canSetBlockSize) << "\n"
      << "reports_capacity=" << int(c.reportsCapacity) << "\n"
      << "reports_remaining=" << int(c.reportsRemaining) << "\n"
      << "write_protected=" << int(c.writeProtected) << "\n"
      << "loaded=" << int(c.loaded) << "\n";
    // Zero values are left out. A zero features word makes GetDriveInfo build its own feature set.
    if (c.featuresLow != 0)
        s << "features_low=" << c.featuresLow << "\n";
    if (c.featuresHigh != 0)
        s << "features_high=" << c.featuresHigh << "\n";
    if (c.readDelayMs != 0)
        s << "read_delay_ms=" << c.readDelayMs << "\n";
    return s.str();
}

// The tape drive backed by one directory. m_item equal to m_items.size() is the end-of-data
// position, where reads answer 1104 and writes append.
class VirtualTape final : public TapeDrive {
public:
    // Takes ownership of lockFd; the destructor closes it, which releases the directory lock.
    VirtualTape(std::string dir, int lockFd) : m_dir(std::move(dir)), m_lockFd(lockFd) {
        m_config = ReadVirtualTapeConfig(m_dir);
        LoadLayout();
    }
    ~VirtualTape() override {
        CloseData();
        if (m_lockFd >= 0)
            ::close(m_lockFd);
    }

    uint32_t GetDriveInfo(TapeDriveInfo& info) override {
        std::lock_guard lock(m_mutex);
        info = TapeDriveInfo{};
        info.ecc = m_ecc;
        info.compression = m_compression;
        info.defaultBlockSize = m_config.defaultBlockSize;
        info.maximumBlockSize = m_config.maximumBlockSize;
        info.minimumBlockSize = m_config.minimumBlockSize;
        info.maximumPartitionCount = 1;
        info.featuresLow = m_config.featuresLow;
        // Nonzero features from the config are used as given; otherwise a set is built from what
        // this class implements, plus the capacity, remaining and block-size bits the config
        // allows.
        if (info.featuresLow == 0) {
            info.featuresLow = kFeatureFixedBlock | kFeatureWriteProtect | kFeatureGetLogicalBlock |
                               kFeatureEcc | kFeatureCompression;
            if (m_config.reportsCapacity)
                info.featuresLow |= kFeatureTapeCapacity;
            if (m_config.reportsRemaining)
                info.featuresLow |= kFeatureTapeRemaining;
        }
        info.featuresHigh = m_config.featuresHigh;
        if (info.featuresHigh == 0) {
            info.featuresHigh = kFeatureLoadUnload | kFeatureLockUnlock | kFeatureLogicalBlock |
                                kFeatureEndOfData | kFeatureFilemarks | kFeatureSetmarks |
                                kFeatureReversePosition | kFeatureWriteSetmarks |
                                kFeatureWriteFilemarks;
            if (m_config.canSetBlockSize)
                info.featuresHigh |= kFeatureSetBlockSize;
        }
        // Bit 31 is always set on the high word, even when it comes from the config, as the
        // header's feature encoding requires.
        info.featuresHigh |= kFeatureHigh;
        // Clamped because the record's field is 32 bits while the config value is 64 bits.
        info.eotWarningZoneSize = uint32_t(std::min<int64_t>(m_config.earlyWarning, UINT32_MAX));
        return kTapeOk;
    }

    // Only ecc and compression are kept, and only in memory; the other fields of info are ignored.
    uint32_t SetDriveInfo(const TapeDriveInfo& info) override {
        std::lock_guard lock(m_mutex);
        m_ecc = info.ecc;
        m_compression = info.compression;
        return kTapeOk;
    }

    // remaining is measured from the current position, not from the end of data. For example,
    // capacity 1000000 with block size 65536 and the position after 3 blocks gives 1000000 -
    // 196608 = 803392. It is clamped at 0.
    uint32_t GetMediaInfo(TapeMediaInfo& info) override {
        std::lock_guard lock(m_mutex);
        if (!m_config.loaded)
            return kTapeNoMedia;
        info = TapeMediaInfo{};
        info.capacity = m_config.reportsCapacity ? m_config.capacity : 0;
        info.remaining =
            m_config.reportsRemaining ? std::max<int64_t>(0, m_config.capacity - UsedBytes()) : 0;
        info.blockSize = m_config.blockSize;
        info.writeProtected = m_config.writeProtected;
        return kTapeOk;
    }

    // The new size is also written to vtape.conf so that a later open sees it.
    uint32_t SetMediaBlockSize(uint32_t blockSize) override {
        std::lock_guard lock(m_mutex);
        if (!m_config.canSetBlockSize)
            return kTapeNotSupported;
        if (blockSize < m_config.minimumBlockSize || blockSize > m_config.maximumBlockSize)
            return kTapeInvalidParameter;
        m_config.blockSize = blockSize;
        WriteAtomically(Path(kConfFile), ConfigText(m_config));
        return kTapeOk;
    }

    // The immediate flag has no effect. Load and Unload change the loaded flag only in memory; it
    // reaches vtape.conf only when SetMediaBlockSize rewrites the whole config. Unload also
    // rewinds, and Lock and Unlock only check for media.
    uint32_t PrepareTape(Prepare operation, bool) override {
        std::lock_guard lock(m_mutex);
        switch (operation) {
        case Prepare::Load:
            m_config.loaded = true;
            break;
        case Prepare::Unload:
            m_config.loaded = false;
            m_item = 0;
            m_offset = 0;
            break;
        case Prepare::Lock:
        case Prepare::Unlock:
            if (!m_config.loaded)
                return kTapeNoMedia;
            break;
        }
        return kTapeOk;
    }

    uint32_t GetStatus() override {
        std::lock_guard lock(m_mutex);
        return m_config.loaded ? kTapeOk : kTapeNoMedia;
    }

    uint32_t Rewind() override {
        std::lock_guard lock(m_mutex);
        if (!m_config.loaded)
            return kTapeNoMedia;
        m_item = 0;
        m_offset = 0;
        return kTapeOk;
    }

    // Walks the items, subtracting each one's block count until the block falls inside one. For
    // example, with block size 65536 and items [data 150000 bytes = 3 blocks, filemark, data],
    // block 1 gives item 0 at offset 65536 and block 3 gives the filemark. Partitions 0 and 1 both
    // mean the single partition. A block exactly at the end of data succeeds; one beyond it parks
    // the position at the end of data and answers 1104.
    uint32_t SetLogicalBlock(uint32_t partition, uint64_t block) override {
        std::lock_guard lock(m_mutex);
        if (!m_config.loaded)
            return kTapeNoMedia;
        if (partition > 1)
            return kTapeInvalidParameter;
        for (size_t i = 0; i < m_items.size(); ++i) {
            const uint64_t n = Blocks(m_items[i]);
            if (block < n) {
                m_item = i;
                m_offset = int64_t(block) * m_config.blockSize;
                return kTapeOk;
            }
            block -= n;
        }
        m_item = m_items.size();
        m_offset = 0;
        return block == 0 ? kTapeOk : kTapeNoData;
    }

    uint32_t SpaceFilemarks(int64_t count) override {
        std::lock_guard lock(m_mutex);
        if (!m_config.loaded)
            return kTapeNoMedia;
        if (count >= 0) {
            // Forward spacing stops just after the count-th filemark and skips setmarks and data.
            // With [D, F, D, F] from item 0, count 1 ends at item 2. Running out of items leaves
            // the position at the end of data with 1104. The offset resets to 0 even when the move
            // starts inside a data item.
            size_t i = m_item;
            for (; count > 0 && i < m_items.size(); ++i)
                if (m_items[i].kind == EItem::Filemark)
                    --count;
            m_item = i;
            m_offset = 0;
            return count > 0 ? kTapeNoData : kTapeOk;
        }
        // Backward spacing stops on the filemark item itself, so the next Read returns 1101. With
        // [D, F, D, F] at item 4, count -1 ends at item 3. Reaching item 0 with filemarks still
        // owed answers 1102.
        size_t i = m_item;
        while (count < 0 && i > 0) {
            --i;
            if (m_items[i].kind == EItem::Filemark)
                ++count;
        }
        m_item = i;
        m_offset = 0;
        return count < 0 ? kTapeBeginningOfMedia : kTapeOk;
    }

    uint32_t SpaceEndOfData() override {
        std::lock_guard lock(m_mutex);
        if (!m_config.loaded)
            return kTapeNoMedia;
        m_item = m_items.size();
        m_offset = 0;
        return kTapeOk;
    }

    uint32_t GetLogicalPosition(uint32_t& partition, uint64_t& block) override {
        std::lock_guard lock(m_mutex);
        if (!m_config.loaded)
            return kTapeNoMedia;
        // Partition is reported as 1. The block count comes from BlockAt, where a partly read
        // block counts as whole.
        partition = 1;
        block = BlockAt(m_item, m_offset);
        return kTapeOk;
    }

    uint32_t WriteFilemarks(uint32_t count) override { return WriteMarks(EItem::Filemark, count); }
    uint32_t WriteSetmarks(uint32_t count) override { return WriteMarks(EItem::Setmark, count); }

    uint32_t Read(void* buffer, uint32_t count, uint32_t& done) override {
        // The delay happens before the lock is taken, so other calls on the drive are not held up
        // by it.
        if (m_config.readDelayMs != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_config.readDelayMs));
        std::lock_guard lock(m_mutex);
        done = 0;
        if (!m_config.loaded)
            return kTapeNoMedia;
        if (count % m_config.blockSize != 0)
            return kTapeInvalidBlockLength;
        auto* out = static_cast<uint8_t*>(buffer);
        // One read may continue across consecutive data items, but it stops at a mark or at the
        // end of data. Either way, done reports the bytes moved before the stop.
        while (done < count) {
            if (m_item >= m_items.size())
                return kTapeNoData;
            Item& it = m_items[m_item];
            // Reading a mark consumes it, so the position ends just past it.
            if (it.kind != EItem::Data) {
                ++m_item;
                m_offset = 0;
                return it.kind == EItem::Filemark ? kTapeFilemark : kTapeSetmark;
            }
            if (it.missing)
                return kTapeIoDevice;
            // The current data file is used up, so the read moves to the next item and continues.
            if (m_offset >= it.size) {
                ++m_item;
                m_offset = 0;
                continue;
            }
            if (!OpenData(m_item))
                return kTapeIoDevice;
            // The request is limited both by what the caller still wants and by what remains in
            // this file.
            const size_t want = size_t(std::min<int64_t>(count - done, it.size - m_offset));
            const ssize_t got = ::pread(m_fd, out + done, want, m_offset);
            if (got <= 0) // shorter than its size: the file changed under us
                return kTapeIoDevice;
            done += uint32_t(got);
            m_offset += got;
        }
        return kTapeOk;
    }

    uint32_t Write(const void* buffer, uint32_t count, uint32_t& done) override {
        std::lock_guard lock(m_mutex);
        done = 0;
        if (!m_config.loaded)
            return kTapeNoMedia;
        if (m_config.writeProtected)
            return kTapeWriteProtect;
        if (count % m_config.blockSize != 0)
            return kTapeInvalidBlockLength;
        // Bytes up to the position, rounded up to whole blocks. The capacity check happens before
        // anything is erased or written, so an overflowing write moves no bytes and leaves the
        // tape unchanged.
        const int64_t used = int64_t(BlockAt(m_item, m_offset)) * m_config.blockSize;
        if (used + int64_t(count) > m_config.capacity)
            return kTapeEomOverflow;
        // Drops every item after the position and leaves the position in a data item to extend,
        // creating a new data file when the position is at a mark or at the end.
        if (!CutHere(true))
            return kTapeIoDevice;
        Item& it = m_items[m_item];
        if (!OpenData(m_item))
            return kTapeIoDevice;
        const auto* in = static_cast<const uint8_t*>(buffer);
        // Marks the start of the not-yet-flushed range again whenever the write moves to another
        // item or back within the same one.
        if (m_writebackItem != m_item || m_offset < m_writebackFrom) {
            m_writebackItem = m_item;
            m_writebackFrom = m_offset;
        }
        while (done < count) {
            // Loops because pwrite may accept fewer bytes than asked. The item's size follows the
            // offset, which keeps Blocks and BlockAt consistent with the file.
            const ssize_t put = ::pwrite(m_fd, in + done, count - done, m_offset);
            if (put <= 0)
                return kTapeIoDevice;
            done += uint32_t(put);
            m_offset += put;
            it.size = m_offset;
        }
        // A drive streams what it took: writeback starts every few MiB
        // instead of piling up for the first sync. Only a hint.
        if (m_offset - m_writebackFrom >= kWritebackStep) {
            (void)::sync_file_range(m_fd, m_writebackFrom, m_offset - m_writebackFrom,
                                    SYNC_FILE_RANGE_WRITE);
            m_writebackFrom = m_offset;
        }
        // All bytes are written, but past the early-warning zone the answer is 1100. For example,
        // with 10 MiB capacity and a 1 MiB zone, a write ending beyond 9 MiB gets 1100.
        return used + int64_t(count) > m_config.capacity - m_config.earlyWarning ? kTapeEndOfMedia
                                                                                 : kTapeOk;
    }

private:
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // A mark counts as one block; a data item counts its size rounded up, so 150000 bytes at 65536
    // is 3 blocks.
    uint64_t Blocks(const Item& it) const {
        if (it.kind != EItem::Data)
            return 1;
        return (uint64_t(it.size) + m_config.blockSize - 1) / m_config.blockSize;
    }
    // Sums the blocks of the items before item, then adds the offset rounded up to whole blocks.
    uint64_t BlockAt(size_t item, int64_t offset) const {
        uint64_t block = 0;
        for (size_t i = 0; i < item && i < m_items.size(); ++i)
            block += Blocks(m_items[i]);
        return block + (uint64_t(offset) + m_config.blockSize - 1) / m_config.blockSize;
    }
    int64_t UsedBytes() const { return int64_t(BlockAt(m_item, m_offset)) * m_config.blockSize; }

    // Reading stops at the first over-long or unrecognized line, or at a bad data name; the items
    // read before that point stay. Blank lines and lines starting with # are skipped.
    void LoadLayout() {
        m_items.clear();
        std::ifstream in(Path(kLayoutFile));
        std::string line;
        while (in && std::getline(in, line)) {
            if (line.size() > kMaxLine)
                break; // damage ends the recorded data
            line = Trim(line);
            if (line.empty() || line[0] == '#')
                continue;
            Item it;
            if (line == "filemark") {
                it.kind = EItem::Filemark;
            } else if (line == "setmark") {
                it.kind = EItem::Setmark;
            } else if (line.rfind("data ", 0) == 0) {
                it.name = Trim(line.substr(5));
                // The name may not be empty, contain '/' or start with '.', which keeps every data
                // file directly inside the directory.
                if (it.name.empty() || it.name.find('/') != std::string::npos || it.name[0] == '.')
                    break;
                struct stat st {};
                if (::stat(Path(it.name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                    it.size = st.st_size;
                else
                    it.missing = true;
            } else {
                break;
            }
            m_items.push_back(std::move(it));
        }
    }

    // Rewrites the whole layout from m_items in order, using the same line forms LoadLayout reads.
    bool SaveLayout() {
        std::string text = "# virtual tape contents, first to last (see VTAPE.md)\n";
        for (const Item& it : m_items)
            text += it.kind == EItem::Data       ? "data " + it.name + "\n"
                    : it.kind == EItem::Filemark ? std::string("filemark\n")
                                                 : std::string("setmark\n");
        return WriteAtomically(Path(kLayoutFile), text);
    }

    // A single descriptor is cached for one item at a time. m_fdItem is SIZE_MAX when no
    // descriptor is open.
    void CloseData() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_fdItem = SIZE_MAX;
    }
    bool OpenData(size_t item) {
        if (m_fd >= 0 && m_fdItem == item)
            return true;
        CloseData();
        // The file is opened read-only when the media is write-protected, so Write is rejected
        // before it ever needs this descriptor.
        const int flags = m_config.writeProtected ? O_RDONLY : O_RDWR;
        m_fd = ::open(Path(m_items[item].name).c_str(), flags | O_CLOEXEC);
        if (m_fd < 0)
            return false;
        m_fdItem = item;
        return true;
    }

    // Writing erases everything after the position. With data set, leaves
    // the position inside a data item that the write extends.
    bool CutHere(bool data) {
        bool changed = false;
        // Inside a data item: the file is truncated to the offset and later items are dropped. The
        // position then steps past the item for marks, or stays in it for data.
        if (m_item < m_items.size() && m_items[m_item].kind == EItem::Data && m_offset > 0) {
            Item& it = m_items[m_item];
            if (it.size != m_offset) {
                if (::truncate(Path(it.name).c_str(), m_offset) != 0)
                    return false;
                it.size = m_offset;
            }
            if (m_items.size() > m_item + 1) {
                m_items.resize(m_item + 1);
                changed = true;
            }
            if (!data) {
                ++m_item;
                m_offset = 0;
            }
        } else if (m_items.size() > m_item) {
            m_items.resize(m_item);
            changed = true;
        }
        // A new empty data file is named by its index, so item 7 becomes "000007.dat".
        if (data && m_item == m_items.size()) {
            Item it;
            char name[32];
            std::snprintf(name, sizeof name, "%06zu.dat", m_item);
            it.name = name;
            // The cached descriptor may belong to a dropped item at this same index, so it is
            // closed first and OpenData then opens the new file.
            CloseData();
            const int fd = ::open(Path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                return false;
            ::close(fd);
            m_items.push_back(it);
            m_offset = 0;
            changed = true;
        }
        // layout is rewritten only when the item list changed.
        return !changed || SaveLayout();
    }

    // Each mark counts as one block in the capacity check. For example, at block 100 with block
    // size 65536, writing 2 filemarks needs 102 * 65536 bytes. CutHere(false) places the marks
    // after any partly written data file. A count of 0 still erases everything after the position.
    uint32_t WriteMarks(EItem kind, uint32_t count) {
        std::lock_guard lock(m_mutex);
        if (!m_config.loaded)
            return kTapeNoMedia;
        if (m_config.writeProtected)
            return kTapeWriteProtect;
        const int64_t used = UsedBytes() + int64_t(count) * m_config.blockSize;
        if (used > m_config.capacity)
            return kTapeEomOverflow;
        if (!CutHere(false))
            return kTapeIoDevice;
        for (uint32_t i = 0; i < count; ++i) {
            Item it;
            it.kind = kind;
            m_items.push_back(it);
        }
        // The position ends just past the last mark written.
        m_item = m_items.size();
        m_offset = 0;
        if (!SaveLayout())
            return kTapeIoDevice;
        return used > m_config.capacity - m_config.earlyWarning ? kTapeEndOfMedia : kTapeOk;
    }

    const std::string m_dir;
    const int m_lockFd;
    std::mutex m_mutex;
    VirtualTapeConfig m_config;
    std::vector<Item> m_items;
    size_t m_item = 0;    // position: item index (size(): end of data)
    int64_t m_offset = 0; // and byte offset inside a data item
    int m_fd = -1;
    size_t m_fdItem = SIZE_MAX;
    // 8 MiB.
    static constexpr int64_t kWritebackStep = 8 << 20;
    size_t m_writebackItem = SIZE_MAX; // data item and offset not yet sent to writeback
    int64_t m_writebackFrom = 0;
    // Error correction starts reported as on.
    uint8_t m_ecc = 1;
    uint8_t m_compression = 0;
};

} // namespace

// Missing file or missing keys leave the defaults in place. Lines without '=', with an unparseable
// value, with a negative capacity or warning zone, or with a value outside 32 bits for a 32-bit
// field are skipped. An over-long line stops reading.
VirtualTapeConfig ReadVirtualTapeConfig(const std::string& dir) {
    VirtualTapeConfig c;
    std::ifstream in(dir + "/" + kConfFile);
    std::string line;
    while (in && std::getline(in, line)) {
        if (line.size() > kMaxLine)
            break;
        line = Trim(line);
        const size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        const std::string key = Trim(line.substr(0, eq));
        int64_t v = 0;
        if (!ParseNumber(Trim(line.substr(eq + 1)), v))
            continue;
        // Assigns only values that fit in 32 bits; any other value leaves the field unchanged.
        auto u32 = [&](uint32_t& field) {
            if (v >= 0 && v <= int64_t(UINT32_MAX))
                field = uint32_t(v);
        };
        if (key == "capacity" && v >= 0)
            c.capacity = v;
        else if (key == "early_warning" && v >= 0)
            c.earlyWarning = v;
        else if (key == "block_size" && v > 0)
            u32(c.blockSize);
        else if (key == "default_block_size")
            u32(c.defaultBlockSize);
        else if (key == "min_block_size")
            u32(c.minimumBlockSize);
        else if (key == "max_block_size")
            u32(c.maximumBlockSize);
        else if (key == "can_set_block_size")
            c.canSetBlockSize = v != 0;
        else if (key == "reports_capacity")
            c.reportsCapacity = v != 0;
        else if (key == "reports_remaining")
            c.reportsRemaining = v != 0;
        else if (key == "write_protected")
            c.writeProtected = v != 0;
        else if (key == "loaded")
            c.loaded = v != 0;
        else if (key == "features_low")
            u32(c.featuresLow);
        else if (key == "features_high")
            u32(c.featuresHigh);
        else if (key == "read_delay_ms")
            u32(c.readDelayMs);
    }
    // A zero block size would divide by zero in Blocks, BlockAt and the length checks of Read and
    // Write, so it falls back to 65536.
    if (c.blockSize == 0)
        c.blockSize = 65536;
    return c;
}

// Creates the directory if needed, deletes every *.dat file in it, and writes a fresh config and
// an empty layout. Any other files in the directory are left in place.
bool CreateVirtualTape(const std::string& dir, const VirtualTapeConfig& config) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::is_directory(dir, ec))
        return false;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0)
            std::filesystem::remove(entry.path(), ec);
    }
    return WriteAtomically(dir + "/" + kConfFile, ConfigText(config)) &&
           WriteAtomically(dir + "/" + kLayoutFile,
                           "# virtual tape contents, first to last (see VTAPE.md)\n");
}

// The directory descriptor holds the flock, which is non-blocking, so a second opener gets 170 at
// once. The lock lasts until the VirtualTape closes that descriptor. error must point to valid
// storage, since it is written on every path.
std::unique_ptr<TapeDrive> OpenVirtualTape(const std::string& dir, uint32_t* error) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = TapeStatusFromErrno(errno);
        return nullptr;
    }
    // One user at a time, as a drive opened without sharing.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        *error = kTapeBusy;
        return nullptr;
    }
    *error = kTapeOk;
    return std::make_unique<VirtualTape>(dir, fd);
}

} // namespace kdm::platform
