/*
 * Gives the 64-bit streams their POSIX form. A descriptor stream keeps its own position and does
 * every read and write with pread or pwrite at it, so Seek only computes and stores a position.
 * Named streams hold a name cut to kNameCapacity; the file stream turns its mode into open flags,
 * and the temporary stream makes a unique file with mkostemp and unlinks it at once. System
 * failures become EException through ThrowSystem, and ReadBuffer and WriteBuffer turn any short
 * transfer into an error.
 */
#include "local/huge_stream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "frame/exceptions.h"

namespace kdm {

namespace {

[[noreturn]] void ThrowSystem(const char* prefix, int error) {
    char text[512];
    // The GNU strerror_r returns the text to use, which may be a static string rather than the
    // buffer.
    const char* description = strerror_r(error, text, sizeof text);
    std::string message = std::string(prefix) + "\n" + description;
    if (message.size() > 511)
        message.resize(511);
    throw EException(message, error, 100);
}

// mkdir -p; true when the directory exists afterwards.
bool MakeDirectories(const std::string& path) {
    struct stat st;
    // For "/a/b" a missing path recurses to "/a", stops at the leading slash and then creates each
    // level; an existing non-directory gives false.
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash)))
        return false;
    // EEXIST is accepted because another process may create the directory between stat and mkdir.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

THugeStream::~THugeStream() = default;

THugeHandleStream::~THugeHandleStream() {
    Close();
}

void THugeHandleStream::Close() {
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    if (m_deleteOnClose) {
        // Called from ~THugeHandleStream, the virtual FileName no longer reaches a derived class
        // and returns empty, so nothing is unlinked then.
        std::string name = FileName();
        if (!name.empty())
            ::unlink(name.c_str());
    }
}

int64_t THugeHandleStream::Size() {
    struct stat st;
    if (fstat(m_fd, &st) != 0)
        ThrowSystem("THugeHandleStream::Size:", errno);
    return st.st_size;
}

int64_t THugeHandleStream::Seek(int32_t origin, int64_t offset) {
    int64_t base;
    switch (origin) {
    case kFromStart:
        base = 0;
        break;
    case kFromCurrent:
        base = m_position;
        break;
    case kFromEnd:
        base = Size();
        break;
    default:
        ThrowSystem("THugeHandleStream::Seek:", EINVAL);
    }
    if (m_fd < 0)
        ThrowSystem("THugeHandleStream::Seek:", EBADF);
    int64_t target;
    // Positions beyond the end are allowed; only an overflowing or negative result is refused,
    // leaving the position unchanged.
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        ThrowSystem("THugeHandleStream::Seek:", EINVAL);
    m_position = target;
    return target;
}

int32_t THugeHandleStream::Read(void* buffer, int32_t count) {
    if (count <= 0)
        return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        // Loops over short reads and EINTR; n == 0 is the end of the file and ends the loop with a
        // short count.
        ssize_t n = ::pread(m_fd, out + done, size_t(count - done), m_position);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowSystem("", errno);
        }
        if (n == 0)
            break;
        done += int32_t(n);
        m_position += n;
    }
    return done;
}

int32_t THugeHandleStream::Write(const void* buffer, int32_t count) {
    if (count <= 0)
        return 0;
    auto* in = static_cast<const uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(m_fd, in + done, size_t(count - done), m_position);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowSystem("", errno);
        }
        // A zero-byte write would repeat forever, so it ends the loop and the short count is
        // returned.
        if (n == 0)
            break;
        done += int32_t(n);
        m_position += n;
    }
    return done;
}

void THugeHandleStream::Truncate() {
    // Cuts at the stream's own position, not at the descriptor's offset, which Seek never moves.
    if (::ftruncate(m_fd, m_position) != 0)
        ThrowSystem("THugeHandleStream::Truncate:", errno);
}

void THugeHandleStream::Flush() {
    // EINVAL means the descriptor cannot be synchronised, which is ignored.
    if (::fdatasync(m_fd) != 0 && errno != EINVAL)
        ThrowSystem("THugeHandleStream::Flush:", errno);
}

void THugeNamedStream::SetName(const char* name) {
    m_name = name != nullptr ? name : "";
    if (m_name.size() > kNameCapacity)
        m_name.resize(kNameCapacity);
}

THugeFileStream::THugeFileStream(const char* name, int32_t mode, uint32_t) {
    SetName(name);
    int flags = O_CLOEXEC;
    const char* failure;
    if (mode == kCreate) {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        failure = "THugeFileStream: file create error!";
    } else if (mode == kOpenOrCreate) {
        flags |= O_RDWR | O_CREAT;
        failure = "THugeFileStream: file create/open error!";
    } else {
        static constexpr int kAccess[4] = {O_RDONLY, O_WRONLY, O_RDWR, O_PATH};
        // Only bits 0 and 1 choose the access: 2 gives O_RDWR, 3 gives O_PATH; the sharing bits
        // are ignored.
        flags |= kAccess[mode & 3];
        failure = "THugeFileStream: file open error!";
    }
    // The 0666 mode is further limited by the process umask for created files.
    m_fd = ::open(m_name.c_str(), flags, 0666);
    if (m_fd < 0) {
        int error = errno;
        m_name.clear();
        ThrowSystem(failure, error);
    }
}

THugeTempFileStream::THugeTempFileStream(const char* prefix) {
    const char* failure = "THugeTempFileStream: file create error!";
    const char* env = std::getenv("TMPDIR");
    std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
    // "/tmp//" becomes "/tmp", while a lone "/" is kept.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (!MakeDirectories(dir))
        ThrowSystem(failure, errno != 0 ? errno : ENOTDIR);
    std::string pattern = dir + "/" + (prefix != nullptr ? prefix : "") + "XXXXXX";
    // mkostemp rewrites the XXXXXX in place, so it needs a writable, terminated buffer.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    m_fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (m_fd < 0)
        ThrowSystem(failure, errno);
    // Gone from the directory at once: no crash can leave it behind.
    ::unlink(path.data());
    SetName(path.data());
}

void ReadBuffer(THugeStream& stream, void* buffer, int64_t count) {
    if (count == 0)
        return;
    // Read and Write take an int32_t count, so larger counts are refused before the call.
    if (count < 0 || count > INT32_MAX || stream.Read(buffer, int32_t(count)) != count)
        throw EException("THugeStream: read error.");
}

void WriteBuffer(THugeStream& stream, const void* buffer, int64_t count) {
    if (count == 0)
        return;
    if (count < 0 || count > INT32_MAX || stream.Write(buffer, int32_t(count)) != count)
        throw EException("THugeStream: write error.");
}

} // namespace kdm
