// Replacing a file whole and safely: a temporary file beside it, flushed
// and renamed over it, and an advisory lock that serialises writers of
// several processes.
#pragma once

#include <cstddef>
#include <string>
#include <sys/stat.h>

namespace kdm::platform {

// Creates the missing directories above path (mode 0700); false when the
// parent is not a directory afterwards.
bool MakeParentDirs(const std::string& path);

// Replaces the file at target with content: temporary file beside it,
// flushed, renamed over it, directory flushed. old: the replaced file's
// status, whose mode the new file keeps; null for a new file.
bool ReplaceFile(const std::string& target, const std::string& content, const struct stat* old);

// Writes go to the file a symbolic link names, so the link survives.
std::string WriteTarget(const std::string& path);

// Writes all of data, going on after interrupts; false on an error or a
// write that makes no progress.
bool WriteAll(int fd, const void* data, size_t length);
// Flushes a directory, so that a file created or renamed in it stays.
bool SyncDirectory(const std::string& dir);
// The directory that holds path: "." for a bare name, "/" at the root.
std::string DirectoryOf(const std::string& path);

class FileLock {
public:
    // Waits for the lock; Held() tells whether it was had.
    explicit FileLock(const std::string& path);
    ~FileLock(); // releases the lock
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace kdm::platform
