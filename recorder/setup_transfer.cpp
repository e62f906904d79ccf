/*
 * Serves the single setup file over a block protocol: Handle dispatches each command to Open,
 * Read, Write or Close, each of which fills the caller's answer buffer and returns a trace token.
 * Reads serve the file in blocks with pread from m_position. Writes go to a temporary file that
 * mkostemp creates beside the target, and they reach the setup name only through Commit's fsync,
 * rename and directory sync on Close. Most errors call Abandon, which closes the descriptor,
 * deletes the temporary file and resets the state, so a refused write leaves the stored setup as
 * it was.
 */
#include "recorder/setup_transfer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/file_replace.h"
#include "protocol/setup_transfer.h"
#include "transport/commands.h"
#include "transport/kdmii_buf.h"

namespace kdm::recorder {

namespace {

// Refusal codes; the type is the parameter category for every one of them.
enum SetupRefusal : int32_t {
    kRefuseMalformed = 1,
    kRefuseNotOpen = 2,
    kRefuseBlockSize = 3,
    kRefuseIncomplete = 4,
    kRefuseStorage = 5,
    kRefuseTooLarge = 6,
    kRefuseFileName = 7,
    kRefuseNotContinued = 8,
};
constexpr int32_t kSetupRefusalType = static_cast<int32_t>(0x80000000u);

// Reads errno when called, so callers build the message before Abandon's close or unlink can
// change it.
std::string Errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

// Any entry whose name begins with the temporary prefix is unlinked. A directory that cannot be
// opened, or a failed unlink, is ignored.
void RemoveSetupLeftovers(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    const size_t prefix = std::strlen(kSetupTempPrefix);
    while (const dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, kSetupTempPrefix, prefix) == 0)
            ::unlink((dir + "/" + e->d_name).c_str());
    }
    ::closedir(d);
}

CSetupTransfer::CSetupTransfer(std::string dir, int64_t maxBytes)
    : m_dir(std::move(dir)), m_maxBytes(maxBytes) {}

CSetupTransfer::~CSetupTransfer() {
    Abandon();
}

// Repeated calls only reset fields. Once Commit has renamed the file, m_tempPath is empty and
// nothing is unlinked.
void CSetupTransfer::Abandon() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_tempPath.empty())
        ::unlink(m_tempPath.c_str());
    m_tempPath.clear();
    m_mode = Mode::kNone;
    m_size = m_position = 0;
    m_lastSeen = false;
}

std::string CSetupTransfer::Refuse(CKDMIIBuf& answer, int32_t code, const std::string& message,
                                   const std::string& token) {
    answer.Reset();
    CCMD_Async_Result::WriteRefusal(answer, 1, code, kSetupRefusalType, message.c_str());
    return "SETUP-REFUSED:" + token;
}

std::string CSetupTransfer::Handle(uint32_t identity, CKDMIIBuf& request, CKDMIIBuf& answer) {
    switch (identity) {
    case kCmdOpenFile:
        return Open(request, answer);
    case kCmdReadFile:
        return Read(request, answer);
    case kCmdWriteFile:
        return Write(request, answer);
    case kCmdCloseFile:
        // Close takes no arguments; trailing bytes abandon the open transfer before the refusal.
        if (!request.IsFullyRead()) {
            Abandon();
            return Refuse(answer, kRefuseMalformed, "Malformed setup request.", "close");
        }
        return Close(answer);
    default:
        return Refuse(answer, kRefuseMalformed, "Unknown command.", "unknown");
    }
}

std::string CSetupTransfer::Open(CKDMIIBuf& request, CKDMIIBuf& answer) {
    // A new open ends whatever transfer was left open.
    Abandon();
    bool toClient = false;
    CBasicString name;
    // The request is a direction flag followed by a name, and only an empty name is accepted.
    if (request.GetBool(&toClient) != 0 || request.GetString(name) != 0 || !request.IsFullyRead())
        return Refuse(answer, kRefuseMalformed, "Malformed setup request.", "open");
    if (name.Length() != 0)
        return Refuse(answer, kRefuseFileName,
                      "The setup service keeps one file; no name expected.", "open");
    const std::string target = m_dir + "/" + kSetupFileName;
    if (toClient) {
        m_fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        // A missing file reads as empty. With m_size 0 the first Read has nothing to pread and
        // answers with no bytes and the end flag set.
        if (m_fd < 0 && errno == ENOENT) {
            m_size = 0; // no setup stored yet: an empty one
        } else if (m_fd < 0 || ::fstat(m_fd, &info) != 0) {
            const std::string error = Errno("cannot read the setup");
            Abandon();
            return Refuse(answer, kRefuseStorage, error, "open");
        } else {
            m_size = static_cast<uint64_t>(info.st_size);
        }
        m_mode = Mode::kRead;
    } else {
        // mkostemp rewrites the trailing X's in place, so the pattern is copied into a writable,
        // NUL-terminated buffer.
        std::string pattern = m_dir + "/" + kSetupTempPrefix + "XXXXXX";
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        m_fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (m_fd < 0)
            return Refuse(answer, kRefuseStorage, Errno("cannot store a setup"), "open");
        m_tempPath = path.data();
        m_mode = Mode::kWrite;
    }
    m_position = 0;
    answer.Reset();
    answer.PutRawU32(0);
    return toClient ? "SETUP-OPEN:read" : "SETUP-OPEN:write";
}

std::string CSetupTransfer::Read(CKDMIIBuf& request, CKDMIIBuf& answer) {
    bool more = false;
    if (request.GetBool(&more) != 0 || !request.IsFullyRead()) {
        Abandon();
        return Refuse(answer, kRefuseMalformed, "Malformed setup request.", "read");
    }
    // Unlike most refusals, this one leaves an open write transfer in place.
    if (m_mode != Mode::kRead)
        return Refuse(answer, kRefuseNotOpen, "No setup transfer open for reading.", "read");
    if (!more) {
        Abandon();
        return Refuse(answer, kRefuseNotContinued, "Setup transfer ended by the client.", "read");
    }
    // Serves at most one block. A file of two and a half blocks goes out as two full blocks and
    // then a half block, whose answer sets the end flag.
    const uint64_t left = m_size - m_position;
    const uint32_t want = static_cast<uint32_t>(
        left < kSetupBlockSize ? left : static_cast<uint64_t>(kSetupBlockSize));
    std::vector<uint8_t> block(want);
    uint32_t got = 0;
    // pread may return fewer bytes than asked; the loop retries on EINTR and keeps reading at
    // m_position + got until the block is full.
    while (got < want) {
        const ssize_t n =
            ::pread(m_fd, block.data() + got, want - got, static_cast<off_t>(m_position + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A stored setup never shrinks in place: it is replaced whole.
            const std::string error = n < 0 ? Errno("cannot read the setup") : "setup file shrank";
            Abandon();
            return Refuse(answer, kRefuseStorage, error, "read");
        }
        got += static_cast<uint32_t>(n);
    }
    m_position += got;
    answer.Reset();
    answer.PutRawU32(0);
    // The end flag is true once every byte of the size seen at the open has been served.
    answer.PutBool(m_position >= m_size);
    answer.PutBytes(block.data(), got);
    return "SETUP-READ:" + std::to_string(got);
}

std::string CSetupTransfer::Write(CKDMIIBuf& request, CKDMIIBuf& answer) {
    bool more = false;
    bool last = false;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    if (request.GetBool(&more) != 0 || request.GetBool(&last) != 0 ||
        request.GetBytesInPlace(&length, &data) != 0 || !request.IsFullyRead()) {
        Abandon();
        return Refuse(answer, kRefuseMalformed, "Malformed setup request.", "write");
    }
    // A block after the one marked last, or a write to a read transfer, abandons the transfer.
    if (m_mode != Mode::kWrite || m_lastSeen) {
        Abandon();
        return Refuse(answer, kRefuseNotOpen, "No setup transfer open for writing.", "write");
    }
    if (!more) {
        Abandon();
        return Refuse(answer, kRefuseNotContinued, "Setup transfer ended by the client.", "write");
    }
    if (length == 0 || length > kSetupBlockSize) {
        Abandon();
        return Refuse(answer, kRefuseBlockSize,
                      "Setup block of " + std::to_string(length) +
                          " bytes; 1 to 16384 expected. The stored setup is kept.",
                      "write");
    }
    // Example: with m_maxBytes 40000 and 32768 bytes written, a 16384-byte block would reach
    // 49152, so it is refused and the partial file is dropped.
    if (m_position + length > static_cast<uint64_t>(m_maxBytes)) {
        Abandon();
        return Refuse(answer, kRefuseTooLarge, "Setup too large. The stored setup is kept.",
                      "write");
    }
    if (!platform::WriteAll(m_fd, data, length)) {
        const std::string error = Errno("cannot store the setup");
        Abandon();
        return Refuse(answer, kRefuseStorage, error, "write");
    }
    m_position += length;
    // The last flag completes the write: Close then accepts it, and any further block is refused.
    m_lastSeen = last;
    answer.Reset();
    answer.PutRawU32(0);
    return "SETUP-WRITE:" + std::to_string(length) + (last ? ":last" : "");
}

bool CSetupTransfer::Commit(std::string* error) {
    // The data must be on disk before the rename, or a crash could leave the setup name on an
    // incomplete file.
    if (::fsync(m_fd) != 0) {
        *error = Errno("cannot store the setup");
        return false;
    }
    ::close(m_fd);
    m_fd = -1;
    const std::string target = m_dir + "/" + kSetupFileName;
    // rename replaces the target in one step, so readers see either the old setup or the new one.
    if (::rename(m_tempPath.c_str(), target.c_str()) != 0) {
        *error = Errno("cannot store the setup");
        return false;
    }
    m_tempPath.clear();
    // The rename itself must survive a power cut too.
    if (!platform::SyncDirectory(m_dir)) {
        *error = Errno("cannot flush the setup's directory");
        return false;
    }
    return true;
}

std::string CSetupTransfer::Close(CKDMIIBuf& answer) {
    if (m_mode == Mode::kNone)
        return Refuse(answer, kRefuseNotOpen, "No setup transfer open.", "close");
    if (m_mode == Mode::kWrite) {
        // An empty setup sends no block at all; any other ends with its last one.
        if (m_position != 0 && !m_lastSeen) {
            Abandon();
            return Refuse(answer, kRefuseIncomplete,
                          "Setup transfer incomplete. The stored setup is kept.", "close");
        }
        std::string error;
        const uint64_t written = m_position;
        if (!Commit(&error)) {
            Abandon();
            return Refuse(answer, kRefuseStorage, error, "close");
        }
        // After a successful Commit, Abandon only resets state, because the temporary path is
        // already cleared.
        Abandon();
        answer.Reset();
        answer.PutRawU32(0);
        return "SETUP-STORED:" + std::to_string(written);
    }
    // Closing a read transfer only releases the descriptor.
    Abandon();
    answer.Reset();
    answer.PutRawU32(0);
    return "SETUP-CLOSE";
}

} // namespace kdm::recorder
