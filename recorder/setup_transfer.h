// The setup service's file transfers: the recorder's setup file in its data
// directory, served in blocks and replaced whole. A written setup takes the
// old one's place only when its transfer completed; until then it lives in
// a temporary file beside it, which a cut-off transfer removes.
#pragma once

#include <cstdint>
#include <string>

namespace kdm {
class CKDMIIBuf;
}

namespace kdm::recorder {

inline constexpr char kSetupFileName[] = "setup.dat";
// Temporary files of transfers in progress: this, then six random characters.
inline constexpr char kSetupTempPrefix[] = "setup.dat.part-";

// Removes the temporary files a crash left in `dir`.
void RemoveSetupLeftovers(const std::string& dir);

// One session's transfer state. Not thread-safe: one session, one thread.
class CSetupTransfer {
public:
    CSetupTransfer(std::string dir, int64_t maxBytes);
    ~CSetupTransfer();
    CSetupTransfer(const CSetupTransfer&) = delete;
    CSetupTransfer& operator=(const CSetupTransfer&) = delete;

    // Handles one request (the buffer after its command word) and builds
    // its answer. The result is a token for the session's trace.
    std::string Handle(uint32_t identity, CKDMIIBuf& request, CKDMIIBuf& answer);
    // Ends the open transfer, if any; a write leaves the stored setup as it was.
    void Abandon();
    bool InProgress() const { return m_mode != Mode::kNone; }

private:
    enum class Mode { kNone, kRead, kWrite };
    std::string Open(CKDMIIBuf& request, CKDMIIBuf& answer);
    std::string Read(CKDMIIBuf& request, CKDMIIBuf& answer);
    std::string Write(CKDMIIBuf& request, CKDMIIBuf& answer);
    std::string Close(CKDMIIBuf& answer);
    // Flushes the written file and renames it over the setup file.
    bool Commit(std::string* error);
    std::string Refuse(CKDMIIBuf& answer, int32_t code, const std::string& message,
                       const std::string& token);

    const std::string m_dir;
    const int64_t m_maxBytes;
    Mode m_mode = Mode::kNone;
    int m_fd = -1;
    std::string m_tempPath;
    uint64_t m_size = 0;     // read: the file's size at the open
    uint64_t m_position = 0; // read: bytes served; write: bytes written
    bool m_lastSeen = false; // write: the last block arrived
};

} // namespace kdm::recorder
