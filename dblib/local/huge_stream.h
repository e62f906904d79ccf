// Streams with 64-bit sizes and positions over file descriptors: backup
// media, which exceed 4 GiB, and the self-deleting spill files of the record
// lists and the tape writer.
#pragma once

#include <cstdint>
#include <string>

namespace kdm {

class THugeStream {
public:
    enum Origin : int32_t { kFromStart = 0, kFromCurrent = 1, kFromEnd = 2 };

    virtual ~THugeStream();
    virtual int64_t Size() = 0;
    // Seek(kFromCurrent, 0) is how callers ask for the position.
    virtual int64_t Seek(int32_t origin, int64_t offset) = 0;
    // Bytes moved; a short count at the end of the file is no failure.
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    // Ends the file at the current position.
    virtual void Truncate() {}
    virtual void SetDeleteOnClose(bool) {}
    virtual void Flush() {}
    virtual std::string FileName() const { return {}; }
};

// A descriptor (-1 while none) and the delete-on-close flag. Failures raise
// EException (errno, 100) with the operation's prefix, a line feed and the
// system's text for errno.
class THugeHandleStream : public THugeStream {
public:
    ~THugeHandleStream() override;
    int64_t Size() override;
    int64_t Seek(int32_t origin, int64_t offset) override;
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    void Truncate() override;
    void SetDeleteOnClose(bool flag) override { m_deleteOnClose = flag; }
    void Flush() override;
    int Handle() const { return m_fd; }

protected:
    THugeHandleStream() = default;
    THugeHandleStream(const THugeHandleStream&) = delete;
    THugeHandleStream& operator=(const THugeHandleStream&) = delete;
    void Close();

    int m_fd = -1;
    bool m_deleteOnClose = false;
    int64_t m_position = 0;
};

class THugeNamedStream : public THugeHandleStream {
public:
    static constexpr size_t kNameCapacity = 259;
    // Closes here, while FileName still answers with the name.
    ~THugeNamedStream() override { Close(); }
    std::string FileName() const override { return m_name; }

protected:
    void SetName(const char* name);
    std::string m_name;
};

class THugeFileStream : public THugeNamedStream {
public:
    static constexpr int32_t kCreate = -1;       // create or overwrite, read and write
    static constexpr int32_t kOpenOrCreate = -2; // open or create, read and write
    static constexpr int32_t kReadShared = 32;   // read, others may read (backup files)

    // Other modes open an existing file: bits 0-1 access (0 read, 1 write,
    // 2 both, 3 none), bits 4-6 sharing. Sharing is not enforced here:
    // POSIX has no mandatory share modes.
    THugeFileStream(const char* name, int32_t mode, uint32_t attributes = 0);
};

// A unique file in the temporary directory ($TMPDIR, else /tmp, created when
// missing). It is unlinked as soon as it exists, so it vanishes with its
// descriptor even when the process dies; FileName still names it.
class THugeTempFileStream : public THugeNamedStream {
public:
    explicit THugeTempFileStream(const char* prefix = "KDM");
    // The name is free again once unlinked: deleting it could hit another file.
    void SetDeleteOnClose(bool) override {}
};

// "THugeStream: read error." / "THugeStream: write error." unless exactly
// count bytes moved; a count of 0 does nothing.
void ReadBuffer(THugeStream& stream, void* buffer, int64_t count);
void WriteBuffer(THugeStream& stream, const void* buffer, int64_t count);

} // namespace kdm
