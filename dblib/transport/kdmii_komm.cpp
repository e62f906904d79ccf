/*
 * Answers the peer's housekeeping requests on the command channel and logs a client in.
 * HandleHousekeeping answers Inquiry, Ping, SyncTime and Disconnect both while a command is
 * awaited and when such a request interrupts the wait for an answer. A SyncTime exchange can end
 * on a foreign frame, which it leaves in the buffer flagged as pending for the caller. Logins
 * connect, send a request, answer an MD5 challenge, and keep the main channel's id and key, which
 * a back channel later presents.
 */
#include "transport/kdmii_komm.h"

#include "frame/exceptions.h"
#include "frame/md5.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "transport/socket_errors.h"

namespace kdm {

// Resets the buffer so the reply replaces the request. The reply is status word 0, four strings
// and 13 Int32 values.
void PutInquiryAnswer(CKDMIIBuf& buffer) {
    buffer.Reset();
    buffer.PutRawU32(0);
    buffer.PutString("Halvorsken GmbH & CoKG");
    buffer.PutString("Kaldomeris II");
    buffer.PutString("");
    buffer.PutString("");
    const int32_t values[13] = {0, 4, 0, 570, 3, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int32_t v : values)
        buffer.PutInt32(v);
}

// --- command channel ----------------------------------------------------------

void CKDMIIKomm::AnswerSyncTime(CKDMIIBuf& buffer, bool* pending) {
    // The request gives the number of timing steps that follow, from 1 to kSyncTimeMaxCount; any
    // other count gets an error reply. Each step must arrive within kSyncStepSeconds and is
    // answered with status 0 and the local date and time. A timeout ends the exchange silently.
    int32_t count = 0;
    const int status = buffer.GetInt32(&count);
    if (status != 0 || count < 1 || count > kSyncTimeMaxCount) {
        diag::Error("RESYNCHRONISATION ERROR\n");
        buffer.Reset();
        buffer.PutRawU32(kSyncParamErrorWord);
        buffer.PutInt32(0);
        buffer.PutInt32(0);
        buffer.PutString("SYNC PARAM ERROR");
        SendBuffer(buffer, true);
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        bool timedOut = false;
        const int rc = ReceiveFrameInto(buffer, kSyncStepSeconds, &timedOut);
        if (rc != 0)
            Fail(buffer, kTextReceiveFailed, rc, kDirectionReceive);
        if (timedOut)
            return;
        // A step must be exactly the SyncTimeStep word with the reply flag, with Remaining() of 4.
        // Any other frame is left unread, and *pending tells the caller to take it next without
        // receiving.
        if (buffer.PeekCommandWord() != (kCmdSyncTimeStep | kCommandReplyFlag) ||
            buffer.Remaining() != 4) {
            // Another message ends the exchange; it is handled as it stands.
            *pending = true;
            return;
        }
        buffer.Reset();
        const platform::ClockDateTime now = platform::NowLocal();
        const TNativeDateTime stamp{now.milliseconds, now.day};
        buffer.PutRawU32(0);
        buffer.PutDateTime(&stamp);
        SendBuffer(buffer, true);
    }
}

// kAnswered means a reply went out and the caller keeps waiting. kNotHousekeeping leaves the
// buffer to the caller.
CKDMIIKomm::Handled CKDMIIKomm::HandleHousekeeping(CKDMIIBuf& buffer, uint32_t identity, bool reply,
                                                   bool* pending) {
    (void)reply;
    switch (identity) {
    case kCmdSyncTime:
        AnswerSyncTime(buffer, pending);
        return kAnswered;
    case kCmdInquiry:
        PutInquiryAnswer(buffer);
        SendBuffer(buffer, true);
        return kAnswered;
    case kCmdDisconnect:
        buffer.Reset();
        buffer.PutRawU32(0);
        try {
            SendBuffer(buffer, true);
        } catch (const CIPConnectionException&) {
            // The peer may already be gone; it asked for the end anyway.
        }
        // The socket closes whether or not the reply went out.
        ResetAndDisconnect();
        return kPeerDisconnected;
    case kCmdPing:
        buffer.Reset();
        buffer.PutInt32(0);
        SendBuffer(buffer, true);
        return kAnswered;
    default:
        return kNotHousekeeping;
    }
}

int CKDMIIKomm::WaitForCommand(uint32_t* command, bool* reply, int timeoutSeconds) {
    return WaitForCommandInto(ReceiveBuffer(), command, reply, timeoutSeconds);
}

// A negative timeout blocks. kWaitTimedOut from CommandOfReceived means a request was answered, so
// the loop waits again. When that left a pending frame, the frame already in the buffer is
// examined instead of receiving a new one.
int CKDMIIKomm::WaitForCommandInto(CKDMIIBuf& buffer, uint32_t* command, bool* reply,
                                   int timeoutSeconds) {
    bool pending = false;
    for (;;) {
        if (!pending) {
            if (timeoutSeconds < 0)
                ReceiveInto(buffer);
            else if (!ReceiveIntoTimed(buffer, timeoutSeconds))
                return kWaitTimedOut;
        }
        const int rc = CommandOfReceived(buffer, command, reply, &pending);
        if (rc != kWaitTimedOut)
            return rc;
    }
}

// Receives once, blocking, and loops only while a SyncTime exchange leaves a frame pending. A
// frame that was only a housekeeping request returns kWaitTimedOut.
int CKDMIIKomm::TakeWaitingCommand(CKDMIIBuf& buffer, uint32_t* command, bool* reply) {
    ReceiveInto(buffer);
    for (bool pending = true; pending;) {
        const int rc = CommandOfReceived(buffer, command, reply, &pending);
        if (rc != kWaitTimedOut)
            return rc;
    }
    return kWaitTimedOut;
}

int CKDMIIKomm::CommandOfReceived(CKDMIIBuf& buffer, uint32_t* command, bool* reply,
                                  bool* pending) {
    *pending = false;
    uint32_t word = 0;
    if (buffer.GetRawU32(&word) != 0)
        return kWaitTimedOut; // an empty frame carries no command
    // The reply flag is split off: the Ping word with the flag gives identity kCmdPing and
    // wantsReply true.
    const uint32_t identity = word & ~kCommandReplyFlag;
    const bool wantsReply = (word & kCommandReplyFlag) != 0;
    switch (HandleHousekeeping(buffer, identity, wantsReply, pending)) {
    case kAnswered:
        return kWaitTimedOut;
    case kPeerDisconnected:
        return kWaitDisconnected;
    case kNotHousekeeping:
        break;
    }
    *command = identity;
    *reply = wantsReply;
    return kWaitCommand;
}

bool CKDMIIKomm::HandleInterleavedRequest(CKDMIIBuf& buffer) {
    // Answers begin with a small status word, never with these commands.
    const uint32_t word = buffer.PeekCommandWord();
    const uint32_t identity = word & ~kCommandReplyFlag;
    // Only the exact request words count: Inquiry and SyncTime without the reply flag, Ping and
    // Disconnect with it. Any other first word is taken as the awaited answer and left unread.
    const bool isRequest = word == kCmdInquiry || word == kCmdSyncTime ||
                           word == (kCmdPing | kCommandReplyFlag) ||
                           word == (kCmdDisconnect | kCommandReplyFlag);
    if (!isRequest)
        return false;
    buffer.ConsumeWord(word);
    bool pending = false;
    // A peer disconnect during the wait becomes a connection-reset error, which ends the wait.
    if (HandleHousekeeping(buffer, identity, (word & kCommandReplyFlag) != 0, &pending) ==
        kPeerDisconnected)
        throw CIPConnectionError(kTextReceiveFailed, kSockECONNRESET, kDirectionReceive, this);
    // A SyncTime exchange cut short by the awaited answer hands it on.
    return !pending;
}

// --- login --------------------------------------------------------------------

int32_t FailureKindFromErrorType(int32_t errorType) {
    // Maps the refusal's error type to a failure kind. Unlisted types count as a plain refusal.
    // For example, type 13 gives kFailPortDisabled, which becomes 307.
    switch (errorType) {
    case 10:
        return kFailBadUser;
    case 1:
        return kFailConnectionLimit;
    case 2:
        return kFailClientMismatch;
    case 3:
        return kFailInterfaceMismatch;
    case 13:
        return kFailPortDisabled;
    case 4:
        return kFailSecondUser;
    case 14:
        return kFailUnknown;
    default:
        return kFailLoginRefused;
    }
}

// kFailLoginRefused and kFailBadUser share 302. Any kind not listed, kFailNone included, gives
// 300.
int32_t ConnectResultFromFailureKind(int32_t kind) {
    switch (kind) {
    case kFailHostNotFound:
        return 301;
    case kFailLoginRefused:
    case kFailBadUser:
        return 302;
    case kFailConnectionLimit:
        return 303;
    case kFailClientMismatch:
        return 304;
    case kFailInterfaceMismatch:
        return 305;
    case kFailSecondUser:
        return 306;
    case kFailPortDisabled:
        return 307;
    default:
        return 300;
    }
}

std::string Md5Hex(const std::string& text) {
    char hex[33];
    CMD5::HexDigest(text.data(), text.size(), hex);
    return std::string(hex, 32);
}

// Takes the MD5 hex of the password, appends the challenge, and hashes again. With cut 64 the
// password part already takes 32 characters, so at most 32 challenge characters count. A cut of 0
// keeps everything.
std::string ChallengeResponse(const std::string& password, const std::string& challenge,
                              size_t cut) {
    std::string joined = Md5Hex(password) + challenge;
    if (cut > 0 && joined.size() > cut)
        joined.resize(cut);
    return Md5Hex(joined);
}

namespace {
// Null becomes empty, and longer texts are cut to kLoginTextMax characters.
std::string Cut(const char* text) {
    std::string s = text != nullptr ? text : "";
    if (s.size() > kLoginTextMax)
        s.resize(kLoginTextMax);
    return s;
}
} // namespace

CInternetClient::CInternetClient() : CKDMIIKomm(true) {}

void CInternetClient::KillHook() {
    m_killRequested.store(true);
    m_killEvent.Set();
}

// Sends the request the login built and reads the answer's status word within kLoginAnswerSeconds.
// On status 0 the buffer is left just past that word. Otherwise the code, type and message are
// kept (the message only if both numbers were read), and refusalFormat, if given, logs the message
// through its %s.
bool CInternetClient::Exchange(const char* refusalFormat) {
    CKDMIIBuf& buffer = ReceiveBuffer();
    if (!SendReceiveTimed(kLoginAnswerSeconds)) {
        // No answer in time: a refused login as far as the caller can tell.
        m_failureKind = kFailLoginRefused;
        return false;
    }
    uint32_t status = 0;
    if (buffer.GetRawU32(&status) != 0) {
        m_failureKind = kFailLoginRefused;
        return false;
    }
    if (status == 0)
        return true;
    int32_t code = 0;
    int32_t type = 0;
    CBasicString message;
    if (buffer.GetInt32(&code) == 0 && buffer.GetInt32(&type) == 0)
        buffer.GetString(message);
    m_serverError = code;
    m_failureKind = FailureKindFromErrorType(type);
    m_statusText = message.c_str();
    if (refusalFormat != nullptr)
        diag::Error(refusalFormat, message.c_str());
    buffer.Reset();
    return false;
}

bool CInternetClient::TakeChallenge(std::string* challenge) {
    CKDMIIBuf& buffer = ReceiveBuffer();
    CBasicString text;
    if (buffer.GetString(text, kLoginTextMax) != 0) {
        m_failureKind = kFailLoginRefused;
        return false;
    }
    buffer.Reset();
    *challenge = text.c_str();
    return true;
}

// The key is the MD5 hex of the first response; AttachBackChannel presents it with the id.
bool CInternetClient::TakeMainChannel(const std::string& firstResponse) {
    CKDMIIBuf& buffer = ReceiveBuffer();
    int32_t id = 0;
    if (buffer.GetInt32(&id) != 0) {
        m_failureKind = kFailLoginRefused;
        return false;
    }
    buffer.Reset();
    m_mainChannelId = id;
    m_channelKey = Md5Hex(firstResponse);
    m_statusText = "NO ERROR";
    return true;
}

// Clears an earlier login's id and key first, so a failed connect leaves none behind.
bool CInternetClient::ConnectMain(const char* host, uint16_t port) {
    m_failureKind = kFailNone;
    m_mainChannelId = 0;
    m_channelKey.clear();
    m_lastConnectResult = ConnectByName(host, port);
    if (m_lastConnectResult != 0) {
        m_failureKind = kFailHostNotFound;
        return false;
    }
    return true;
}

namespace {
// Errors of the transport inside a login end it with the kind set so far.
template <class Body> bool GuardLogin(CInternetClient& client, int32_t* kind, Body body) {
    // A false from the body leaves the socket open. A transport error sets kFailHostNotFound, and
    // a thrown C string keeps the kind set so far; both close the connection. Other exceptions
    // pass through.
    try {
        return body();
    } catch (const CIPConnectionError& e) {
        diag::Error(e.Direction() == kDirectionReceive ? "FEHLER beim Empfangen: \n"
                                                       : "FEHLER beim Senden: \n");
        diag::Error("WSERROR: %s\n", e.Message());
        *kind = kFailHostNotFound;
    } catch (const char* text) {
        diag::Error("ACCESS ERROR: %s\n", text != nullptr ? text : "");
    }
    client.ResetAndDisconnect();
    return false;
}
} // namespace

bool CInternetClient::Login(const char* host, uint16_t port, const char* user, const char* password,
                            int32_t clientKind, int32_t option) {
    return GuardLogin(*this, &m_failureKind, [&] {
        if (!ConnectMain(host, port))
            return false;
        CKDMIIBuf& buffer = SendBufferRef();
        buffer.BeginCommand(kCmdConnectReq, true);
        buffer.PutString(Cut(user).c_str());
        buffer.PutInt32(clientKind);
        buffer.PutInt32(option);
        if (!Exchange(nullptr))
            return false;
        std::string challenge;
        if (!TakeChallenge(&challenge))
            return false;
        // Login takes two round trips: ConnectReq draws the challenge, and Connect with this
        // cut-64 response draws the main channel id.
        const std::string response = ChallengeResponse(Cut(password), challenge, 64);
        buffer.BeginCommand(kCmdConnect, true);
        buffer.PutString(response.c_str());
        if (!Exchange("CONNECT_REQ ERROR: %s\n"))
            return false;
        return TakeMainChannel(response);
    });
}

bool CInternetClient::LoginTwoUsers(const char* host, uint16_t port, const char* user,
                                    const char* password, const char* secondUser,
                                    const char* secondPassword, int32_t clientKind,
                                    int32_t option) {
    return GuardLogin(*this, &m_failureKind, [&] {
        if (!ConnectMain(host, port))
            return false;
        CKDMIIBuf& buffer = SendBufferRef();
        buffer.BeginCommand(kCmdMultiConnectReq, true);
        buffer.PutInt32(2);
        buffer.PutString(Cut(user).c_str());
        buffer.PutString(Cut(secondUser).c_str());
        buffer.PutInt32(clientKind);
        buffer.PutInt32(option);
        if (!Exchange("%s\n"))
            return false;
        std::string challenge;
        if (!TakeChallenge(&challenge))
            return false;
        // Both passwords answer the same challenge without a cut. The key comes from the first
        // response.
        const std::string first = ChallengeResponse(Cut(password), challenge, 0);
        const std::string second = ChallengeResponse(Cut(secondPassword), challenge, 0);
        buffer.BeginCommand(kCmdMultiConnect, true);
        buffer.PutString(first.c_str());
        buffer.PutString(second.c_str());
        if (!Exchange("%s\n"))
            return false;
        return TakeMainChannel(first);
    });
}

bool CInternetClient::AttachBackChannel(const char* host, uint16_t port,
                                        const CInternetClient& main) {
    if (main.MainChannelId() == 0) {
        diag::Error("\n\nBACKCHANNEL CONNECTION FAILED\n\n     ### WRONG MAINCHANNEL-THREAD ID "
                    "###\n\n\n");
        m_failureKind = kFailLoginRefused;
        return false;
    }
    return GuardLogin(*this, &m_failureKind, [&] {
        // Set before connecting, so Disconnect treats this client as a back channel even after a
        // failed attach.
        m_backChannel = true;
        if (!ConnectMain(host, port))
            return false;
        CKDMIIBuf& buffer = SendBufferRef();
        buffer.BeginCommand(kCmdConnect2, true);
        buffer.PutString(main.ChannelKey().c_str());
        buffer.PutInt32(main.MainChannelId());
        if (!Exchange(" LOGIN BACKCHANNEL FAILED: [%s]\n"))
            return false;
        buffer.Reset();
        m_statusText = "NO ERROR";
        return true;
    });
}

bool CInternetClient::Disconnect(int seconds) {
    try {
        // A back channel, or an unconnected main channel, is only closed; the result is true for
        // the back channel. A connected main channel succeeds only if a status word 0 answers
        // within seconds.
        if (m_backChannel || !Connected()) {
            ResetAndDisconnect();
            return !m_backChannel ? false : true;
        }
        CKDMIIBuf& buffer = SendBufferRef();
        buffer.BeginCommand(kCmdDisconnect, true);
        bool ok = false;
        if (SendReceiveTimed(seconds)) {
            uint32_t status = 1;
            ok = buffer.GetRawU32(&status) == 0 && status == 0;
        }
        ResetAndDisconnect();
        return ok;
    } catch (...) {
        try {
            // An exception still closes the socket, errors while closing are swallowed, and the
            // result is failure.
            ResetAndDisconnect();
        } catch (...) {
        }
        return false;
    }
}

} // namespace kdm
