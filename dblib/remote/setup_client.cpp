#include "remote/setup_client.h"

#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "frame/database.h"
#include "frame/exceptions.h"
#include "platform/diag.h"
#include "platform/file_replace.h"

namespace kdm {

namespace {

std::atomic<int> g_answerSecondsForTesting{0};

int AnswerSeconds() {
    const int replaced = g_answerSecondsForTesting.load(std::memory_order_relaxed);
    return replaced > 0 ? replaced : kSetupAnswerSeconds;
}

std::string Text(const char* s) {
    return s != nullptr ? s : "";
}

// The status word of a transfer answer, then the block of a read.
class CSetupAnswer : public CCMD_Async_Result {
public:
    explicit CSetupAnswer(bool withBlock = false) : m_withBlock(withBlock) {}
    bool last = false;
    uint32_t length = 0;
    const uint8_t* data = nullptr; // in the channel's buffer until the next request

protected:
    int ReadValues(CKDMIIBuf& buffer) override {
        if (!m_withBlock)
            return kStatusOk;
        if (buffer.GetBool(&last) != kStatusOk ||
            buffer.GetBytesInPlace(&length, &data) != kStatusOk)
            return kStatusWrongType;
        return kStatusOk;
    }
    int WriteValues(CKDMIIBuf&) override { return kStatusOk; }

private:
    bool m_withBlock;
};

ssize_t ReadSome(int fd, uint8_t* data, size_t capacity) {
    for (;;) {
        const ssize_t n = ::read(fd, data, capacity);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

} // namespace

TKdmSetupClient::TKdmSetupClient(const char* alias, const char* host, const char* user,
                                 const char* password, const char* user2, const char* password2,
                                 const KdmGuid* aliasGuid)
    : TCustomMedium(aliasGuid), m_alias(Text(alias).substr(0, 255)),
      m_session(std::make_unique<TAsyncSetupConnection>()) {
    SetConnectParams(host, user, password, user2, password2);
}

TKdmSetupClient::~TKdmSetupClient() {
    try {
        m_session->Disconnect();
    } catch (...) {
    }
}

void TKdmSetupClient::SetConnectParams(const char* address, const char* user, const char* password,
                                       const char* user2, const char* password2) {
    TEnterCriticalSection guard(Lock());
    m_params.host = Text(address);
    m_params.user = Text(user);
    m_params.password = Text(password);
    m_params.secondUser = Text(user2);
    m_params.secondPassword = Text(password2);
}

void TKdmSetupClient::DoDisconnect() {
    m_session->Disconnect();
}

bool TKdmSetupClient::IsConnected() {
    return m_session->Connected();
}

int32_t TKdmSetupClient::DoConnect(int32_t, int32_t) {
    int32_t kind = kFailNone;
    const int32_t result = m_session->Connect(
        m_params,
        [this](int32_t phase, int32_t phases) { return CallProgressCallback(phase, phases); },
        &kind);
    if (result == kConnectAborted)
        return 100;
    if (result != kConnectOk)
        return ConnectResultFromFailureKind(kind);
    // The setup service knows no interface negotiation.
    SetNegotiated(0);
    return 0;
}

void TKdmSetupClient::SetAnswerSecondsForTesting(int seconds) {
    g_answerSecondsForTesting.store(seconds > 0 ? seconds : 0);
}

int TKdmSetupClient::Exchange(CCMD_Custom_Result& answer) {
    CInternetClient& main = *m_session->MainClient();
    if (!main.SendReceiveTimed(AnswerSeconds()))
        return kStatusTimeout;
    return answer.Read(main.ReceiveBuffer());
}

template <class F> void TKdmSetupClient::Transfer(const char* name, F&& body) {
    TEnterCriticalSection guard(Lock());
    if (!m_session->Connected())
        ThrowNotConnected();
    CSetupAnswer refusal;
    int status;
    try {
        status = body(refusal);
    } catch (const CIPConnectionException&) {
        // A lost session ends here, so that the disconnect monitors learn of it.
        Disconnect();
        throw;
    }
    // A late answer would be taken for the answer of the next request.
    if (status == kStatusTimeout)
        Disconnect();
    if (status != kStatusOk)
        RaiseTransferError(status, name, &refusal);
}

void TKdmSetupClient::ReadSetup(int fd) {
    Transfer("LoadFile", [&](CCMD_Custom_Result& refusal) { return Load(fd, refusal); });
}

void TKdmSetupClient::WriteSetup(int fd) {
    Transfer("StoreFile", [&](CCMD_Custom_Result& refusal) { return Store(fd, refusal); });
}

namespace {

// The answer's status; a refusal's values go to `refusal`.
int Settle(int status, const CCMD_Custom_Result& answer, CCMD_Custom_Result& refusal) {
    if (status == kStatusRefused)
        refusal.SetError(answer.ErrorCode(), answer.ErrorType(), answer.ErrorMessage());
    return status;
}

} // namespace

int TKdmSetupClient::Load(int fd, CCMD_Custom_Result& refusal) {
    // Every negative descriptor is invalid, not only the all-bits-set one.
    if (fd < 0) {
        diag::Error("\n#### BAD FILE: IO ERROR ####\n\n");
        return kStatusBeyondEnd;
    }
    CKDMIIBuf& request = m_session->MainClient()->SendBufferRef();
    CSetupAnswer opened;
    request.BeginCommand(kCmdOpenFile, true);
    request.PutBool(true);
    request.PutString("");
    int status = Settle(Exchange(opened), opened, refusal);
    if (status != kStatusOk)
        return status;
    for (;;) {
        CSetupAnswer block(true);
        request.BeginCommand(kCmdReadFile, true);
        request.PutBool(true);
        status = Settle(Exchange(block), block, refusal);
        if (status == kStatusTimeout || status == kStatusRefused)
            return status;
        if (status != kStatusOk)
            return kStatusWrongType;
        diag::Warning("WRITING [%04d] BYTES\n", static_cast<int>(block.length));
        if (!platform::WriteAll(fd, block.data, block.length)) {
            diag::Error("ERROR DURING WRITEFILE");
            return kStatusBeyondEnd;
        }
        if (block.last)
            break;
    }
    CSetupAnswer closed;
    request.BeginCommand(kCmdCloseFile, true);
    return Settle(Exchange(closed), closed, refusal);
}

int TKdmSetupClient::Store(int fd, CCMD_Custom_Result& refusal) {
    if (fd < 0) {
        diag::Error("\n#### BAD FILE ERROR ####\n\n");
        return kStatusBeyondEnd;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        diag::Error("ERROR DURING READFILE");
        return kStatusBeyondEnd;
    }
    int64_t remaining = info.st_size;
    CKDMIIBuf& request = m_session->MainClient()->SendBufferRef();
    CSetupAnswer opened;
    request.BeginCommand(kCmdOpenFile, true);
    request.PutBool(false);
    request.PutString("");
    int status = Settle(Exchange(opened), opened, refusal);
    if (status != kStatusOk)
        return status;
    // The next block is read from the file while the service stores the one
    // before; so each request is built in a buffer of its own, the answer
    // coming into the channel's. The statuses are checked in the order of a
    // block-by-block transfer: the answer's before the next read's.
    CInternetClient& main = *m_session->MainClient();
    CKDMIIBuf blocks[2];
    std::vector<uint8_t> shortBlock;
    // The next write request built in `b`: the count read, <= 0 when the
    // read failed or gave nothing before the size was used up.
    auto readBlock = [&](CKDMIIBuf& b) -> ssize_t {
        // Read straight into the request, built for a full block; a shorter
        // read (the last block, as a rule) builds it again.
        b.BeginCommand(kCmdWriteFile, true);
        b.PutBool(true);
        b.PutBool(remaining <= kSetupBlockSize);
        uint8_t* data = b.ReserveBytes(kSetupBlockSize);
        const ssize_t n = ReadSome(fd, data, kSetupBlockSize);
        if (n <= 0)
            return n;
        remaining -= n;
        if (n != static_cast<ssize_t>(kSetupBlockSize)) {
            shortBlock.assign(data, data + n);
            b.BeginCommand(kCmdWriteFile, true);
            b.PutBool(true);
            b.PutBool(remaining <= 0);
            b.PutBytes(shortBlock.data(), static_cast<uint32_t>(n));
        }
        return n;
    };
    int current = 0;
    ssize_t n = remaining > 0 ? readBlock(blocks[current]) : 0;
    while (n != 0 || remaining > 0) {
        // No bytes before the size is used up (not at the start, or the file
        // shrank): an empty block would be sent for ever.
        if (n <= 0) {
            diag::Error("ERROR DURING READFILE");
            return kStatusBeyondEnd;
        }
        diag::Warning("SENDING [%04d] BYTES TO SERVER\n", static_cast<int>(n));
        main.SendBuffer(blocks[current], true);
        const ssize_t next = remaining > 0 ? readBlock(blocks[current ^ 1]) : 0;
        CSetupAnswer written;
        status = Settle(main.AnswerTimed(AnswerSeconds()) ? written.Read(main.ReceiveBuffer())
                                                          : kStatusTimeout,
                        written, refusal);
        if (status != kStatusOk)
            return status;
        n = next;
        current ^= 1;
    }
    CSetupAnswer closed;
    request.BeginCommand(kCmdCloseFile, true);
    return Settle(Exchange(closed), closed, refusal);
}

} // namespace kdm
