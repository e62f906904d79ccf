// Huge streams: 64-bit sizes and positions, short reads, the error texts,
// and temporary files that leave nothing behind.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/exceptions.h"
#include "local/huge_stream.h"

using namespace kdm;

namespace {

// Any failing stat counts as absent, not only a missing file.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Each test gets a fresh path that mkstemp has already created as an empty file. The descriptor is
// closed so that the stream under test opens the file itself. TearDown ignores unlink's result,
// because some tests have already removed the file.
class HugeStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkstemp rewrites the X's in place, so the template has to be a writable array, not a
        // literal pointer.
        char name[] = "/tmp/kdm-huge-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
    }
    void TearDown() override { unlink(path.c_str()); }
    std::string path;
};

TEST_F(HugeStreamTest, FiveGiBFileReportsItsSizeAndReadsBeyondFourGiB) {
    const int64_t fiveGiB = int64_t(5) << 30;
    // 4 GiB + 10 = 4294967306 is beyond the 32-bit unsigned range, so a position kept in 32 bits
    // would wrap to 10 and miss the marker.
    const int64_t at = (int64_t(4) << 30) + 10;
    {
        // Sparse: costs no disk.
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_EQ(ftruncate(fd, fiveGiB), 0);
        ASSERT_EQ(pwrite(fd, "MARK", 4, at), 4);
        close(fd);
    }
    // kReadShared opens the existing file without creating or truncating it.
    THugeFileStream stream(path.c_str(), THugeFileStream::kReadShared);
    EXPECT_EQ(stream.Size(), fiveGiB);
    EXPECT_EQ(stream.Seek(THugeStream::kFromStart, at), at);
    char buffer[4];
    ReadBuffer(stream, buffer, 4);
    EXPECT_EQ(std::string(buffer, 4), "MARK");
    // After the 4-byte read the position is at + 4 = 4294967310.
    EXPECT_EQ(stream.Seek(THugeStream::kFromCurrent, 0), at + 4);
    EXPECT_EQ(stream.Seek(THugeStream::kFromEnd, -1), fiveGiB - 1);
}

TEST_F(HugeStreamTest, SeekFromCurrentByZeroReportsWithoutMoving) {
    THugeFileStream stream(path.c_str(), THugeFileStream::kCreate);
    WriteBuffer(stream, "0123456789", 10);
    stream.Seek(THugeStream::kFromStart, 3);
    EXPECT_EQ(stream.Seek(THugeStream::kFromCurrent, 0), 3);
    // The repeated call shows that the first one did not move the position.
    EXPECT_EQ(stream.Seek(THugeStream::kFromCurrent, 0), 3);
    char c;
    ReadBuffer(stream, &c, 1);
    EXPECT_EQ(c, '3');
}

TEST_F(HugeStreamTest, ShortReadAtTheEndCountsAndReadBufferRaises) {
    THugeFileStream stream(path.c_str(), THugeFileStream::kCreate);
    std::string data(1000, 'x');
    WriteBuffer(stream, data.data(), int64_t(data.size()));
    char buffer[128];
    stream.Seek(THugeStream::kFromEnd, -100);
    // Read reports how many bytes it got (100 of the 128 asked) without raising. ReadBuffer, given
    // the same short read, raises instead.
    EXPECT_EQ(stream.Read(buffer, 128), 100);
    stream.Seek(THugeStream::kFromEnd, -100);
    try {
        ReadBuffer(stream, buffer, 128);
        FAIL() << "no exception";
    } catch (const EException& e) {
        EXPECT_STREQ(e.Message(), "THugeStream: read error.");
    }
    // A count of 0 does nothing, even at the end.
    EXPECT_NO_THROW(ReadBuffer(stream, buffer, 0));
}

TEST_F(HugeStreamTest, NegativePositionIsRefusedWithTheSeekPrefix) {
    THugeFileStream stream(path.c_str(), THugeFileStream::kCreate);
    try {
        stream.Seek(THugeStream::kFromStart, -1);
        FAIL() << "no exception";
    } catch (const EException& e) {
        // rfind with position 0 is a prefix test, so the text after the newline is not checked.
        // Number2 is 100 here, as it is for open failures.
        EXPECT_EQ(std::string(e.Message()).rfind("THugeHandleStream::Seek:\n", 0), 0u);
        EXPECT_EQ(e.Number2(), 100);
    }
}

TEST_F(HugeStreamTest, TruncateEndsTheFileAtThePosition) {
    THugeFileStream stream(path.c_str(), THugeFileStream::kCreate);
    WriteBuffer(stream, "0123456789", 10);
    stream.Seek(THugeStream::kFromStart, 4);
    // Truncate cuts at the current position, so a 10-byte file becomes 4 bytes.
    stream.Truncate();
    EXPECT_EQ(stream.Size(), 4);
}

TEST_F(HugeStreamTest, DeleteOnCloseRemovesTheFile) {
    {
        THugeFileStream stream(path.c_str(), THugeFileStream::kOpenOrCreate);
        EXPECT_EQ(stream.FileName(), path);
        // The flag is set inside the scope, so the destructor at the closing brace removes the
        // file before Exists runs.
        stream.SetDeleteOnClose(true);
    }
    EXPECT_FALSE(Exists(path));
}

TEST(HugeTempFileStreamTest, NamedWithThePrefixAndGoneAtOnce) {
    std::string name;
    {
        THugeTempFileStream stream;
        name = stream.FileName();
        // With no argument, the name still carries the KDM prefix after a directory separator.
        EXPECT_NE(name.find("/KDM"), std::string::npos) << name;
        // Unlinked on creation: nothing survives a crash.
        EXPECT_FALSE(Exists(name));
        WriteBuffer(stream, "abc", 3);
        EXPECT_EQ(stream.Size(), 3);
        stream.Seek(THugeStream::kFromStart, 0);
        char buffer[3];
        ReadBuffer(stream, buffer, 3);
        EXPECT_EQ(std::string(buffer, 3), "abc");
        // The name is free again: flagging it must not delete a stranger's file.
        stream.SetDeleteOnClose(true);
        int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    EXPECT_TRUE(Exists(name));
    unlink(name.c_str());
}

TEST(HugeTempFileStreamTest, MissingTemporaryDirectoryIsCreated) {
    char base[] = "/tmp/kdm-tmpdir-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    std::string nested = std::string(base) + "/a/b";
    const char* old = getenv("TMPDIR");
    std::string saved = old != nullptr ? old : "";
    // nested does not exist yet; the stream must create both a and b.
    setenv("TMPDIR", nested.c_str(), 1);
    {
        THugeTempFileStream stream("KDM");
        EXPECT_EQ(stream.FileName().rfind(nested + "/KDM", 0), 0u);
    }
    if (old != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    // rmdir removes only empty directories, so they go innermost first.
    rmdir(nested.c_str());
    rmdir((std::string(base) + "/a").c_str());
    rmdir(base);
}

struct OpenFailure {
    int32_t mode;
    const char* prefix;
};

class FileOpenFailureTest : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(FileOpenFailureTest, RaisesThePrefixAndTheSystemText) {
    const OpenFailure& c = GetParam();
    // The parent directory is missing, so every mode, including the creating ones, fails with
    // ENOENT.
    std::string missing = "/nonexistent-kdm-dir/file.kdm";
    try {
        THugeFileStream stream(missing.c_str(), c.mode);
        FAIL() << "no exception";
    } catch (const EException& e) {
        // The message is the mode's prefix, a newline, then the system text for the errno. Number1
        // carries the errno itself.
        std::string expected = std::string(c.prefix) + "\n" + std::strerror(ENOENT);
        EXPECT_EQ(e.Message(), expected);
        EXPECT_EQ(e.Number1(), ENOENT);
        EXPECT_EQ(e.Number2(), 100);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FileOpenFailureTest,
    ::testing::Values(
        OpenFailure{THugeFileStream::kReadShared, "THugeFileStream: file open error!"},
        OpenFailure{THugeFileStream::kCreate, "THugeFileStream: file create error!"},
        OpenFailure{THugeFileStream::kOpenOrCreate, "THugeFileStream: file create/open error!"}));

} // namespace
