// A run of requests of one session of the setup service: each request is a
// byte choosing the command (the four file-transfer commands, or another
// word), a 16-bit length and the request's values. The transfer state
// carries over from request to request, so an open followed by blocks and
// a close is reachable.
//
// Beyond "no crash": every answer begins with a status word and a refusal
// carries its three values; a stored setup holds exactly the blocks that
// were accepted since its open, never more than the size cap; and no
// temporary file outlives the session.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "fuzz_support.h"
#include "protocol/setup_transfer.h"
#include "recorder/setup_transfer.h"
#include "transport/commands.h"
#include "transport/kdmii_buf.h"

using namespace kdm;
using namespace kdm::recorder;
using kdm::fuzz::Check;

namespace {

constexpr int64_t kMaxBytes = 40000;

const std::string& Dir() {
    static const std::string dir = [] {
        fuzz::PrepareOnce();
        char pattern[] = "/tmp/kdm-fuzz-setup-XXXXXX";
        Check(mkdtemp(pattern) != nullptr);
        static std::string path = pattern;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        });
        return path;
    }();
    return dir;
}

void CheckAnswer(CKDMIIBuf& answer, uint32_t* status) {
    const uint32_t length = answer.PayloadLength();
    Check(length >= 4);
    CKDMIIBuf copy;
    uint8_t* block = copy.FrameArea(kPayloadOffset + length + kFrameTrailerSize);
    std::memcpy(block + kPayloadOffset, answer.Block() + kPayloadOffset, length);
    copy.SetReceivedPayload(length);
    Check(copy.GetRawU32(status) == kStatusOk);
    if (*status != 0) {
        int32_t code = 0, type = 0;
        CBasicString message;
        Check(copy.GetInt32(&code) == kStatusOk);
        Check(copy.GetInt32(&type) == kStatusOk);
        Check(copy.GetString(message) == kStatusOk);
    }
}

uint64_t Number(const std::string& token, const std::string& prefix) {
    return std::strtoull(token.c_str() + prefix.size(), nullptr, 10);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static constexpr uint32_t kWords[] = {kCmdOpenFile, kCmdReadFile, kCmdWriteFile, kCmdCloseFile,
                                          0x00FF0020};
    const std::string& dir = Dir();
    {
        CSetupTransfer transfer(dir, kMaxBytes);
        CKDMIIBuf request, answer;
        uint64_t accepted = 0; // bytes of the blocks taken since the last open for writing
        size_t at = 0;
        while (size - at >= 3) {
            const uint32_t identity = kWords[data[at] % std::size(kWords)];
            size_t length = static_cast<size_t>(data[at + 1]) | static_cast<size_t>(data[at + 2])
                                                                    << 8;
            at += 3;
            if (length > size - at)
                length = size - at;
            request.Reset();
            if (length > 0)
                request.PutRawBytes(data + at, static_cast<int32_t>(length));
            request.RewindToRead();
            at += length;
            const std::string token = transfer.Handle(identity, request, answer);
            uint32_t status = 1;
            CheckAnswer(answer, &status);
            Check((status == 0) == (token.rfind("SETUP-REFUSED:", 0) != 0));
            if (token == "SETUP-OPEN:write")
                accepted = 0;
            if (token.rfind("SETUP-WRITE:", 0) == 0)
                accepted += Number(token, "SETUP-WRITE:");
            if (token.rfind("SETUP-STORED:", 0) == 0) {
                Check(Number(token, "SETUP-STORED:") == accepted);
                struct stat info {};
                Check(::stat((dir + "/" + kSetupFileName).c_str(), &info) == 0);
                Check(static_cast<uint64_t>(info.st_size) == accepted);
                Check(info.st_size <= kMaxBytes);
            }
        }
    }
    for (const auto& e : std::filesystem::directory_iterator(dir))
        Check(e.path().filename() == kSetupFileName);
    return 0;
}
