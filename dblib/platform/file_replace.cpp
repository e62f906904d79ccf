/*
 * Writes a file whole by way of a temporary file in the same directory. ReplaceFile writes the
 * temporary file with WriteAll and gives it the old file's permission bits. It then flushes it,
 * renames it over the target and flushes the directory found by DirectoryOf. WriteTarget resolves
 * a symbolic link first, so the rename lands on the linked file and not on the link. FileLock
 * holds an flock on a lock file for its lifetime, so writers in separate processes take turns.
 */
#include "platform/file_replace.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kdm::platform {

bool MakeParentDirs(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    std::string dir = path.substr(0, slash);
    // Each '/' after the first byte, and the end of dir, marks a prefix to create: for "/a/b/f",
    // dir is "/a/b" and the prefixes are "/a" then "/a/b". A prefix that already exists fails with
    // EEXIST and is passed over.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        std::string prefix = dir.substr(0, pos);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    // EEXIST is also reported when a non-directory has that name, so this final check is what
    // proves the parent is a directory.
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool SyncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces the file at target with content: temporary file beside it,
// flushed, renamed over it, directory flushed.
bool ReplaceFile(const std::string& target, const std::string& content, const struct stat* old) {
    // The process id gives writers in different processes different temporary names in the same
    // directory.
    std::string tmp = target + ".tmp." + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, content.data(), content.size());
    if (ok && old != nullptr)
        (void)fchmod(fd, old->st_mode & 07777);
    ok = ok && fsync(fd) == 0;
    // close runs even after an earlier failure, so the descriptor is released on every path, and a
    // failing close also fails the replace.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    (void)SyncDirectory(DirectoryOf(target));
    return true;
}

// Writes go to the file a symbolic link names, so the link survives.
std::string WriteTarget(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself. realpath resolves every link in the chain; if it fails, as
    // for a dangling link, the path is returned unchanged and the rename replaces the link.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = realpath(path.c_str(), nullptr);
        if (real != nullptr) {
            std::string out = real;
            std::free(real);
            return out;
        }
    }
    return path;
}

FileLock::FileLock(const std::string& path) {
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd < 0)
        return;
    int rc;
    do
        rc = flock(m_fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

FileLock::~FileLock() {
    if (m_fd >= 0)
        ::close(m_fd); // releases the lock
}

} // namespace kdm::platform
