// The login handshake of the main channel and the attach of the back
// channel: challenge, response, admission and refusals.
#include "recorder/recorder_server.h"
#include "recorder/server_session.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/exceptions.h"
#include "platform/clock.h"
#include "protocol/notifications.h"
#include "protocol/setup_transfer.h"
#include "recorder/service_commands.h"
#include "recorder/session_worker.h"
#include "transport/channel_commands.h"
#include "transport/commands.h"
#include "transport/frame_io.h"
#include "transport/kdmii_buf.h"
#include "transport/socket.h"

namespace kdm::recorder {

using namespace detail;

namespace {

void SendRefusal(CSocket& socket, CKDMIIBuf& buffer, int32_t code, int32_t type,
                 const char* message) {
    // Callers pass a buffer that still holds the frame they just read, so it is emptied first and
    // the refusal becomes its only content.
    buffer.Reset();
    CCMD_Async_Result::WriteRefusal(buffer, kRefusedStatus, code, type, message);
    SendPayload(socket, buffer);
}

// A text with a NUL inside would compare by its first part only, so that
// "alice\0evil" logged in as alice.
bool HasEmbeddedNul(const CBasicString& text) {
    return std::memchr(text.c_str(), 0, text.Length()) != nullptr;
}

// Builds kChallengeLength characters, each a digit or lowercase letter, from one process-wide
// engine seeded once from std::random_device. The mutex lets concurrent logins share that engine.
std::string RandomChallenge() {
    static std::mutex lock;
    static std::mt19937_64 engine{std::random_device{}()};
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::lock_guard guard(lock);
    std::string text(kChallengeLength, '0');
    for (char& c : text)
        c = kDigits[engine() % 36];
    return text;
}

// Texts no longer than kLoginTextMax come back whole; longer ones keep only their first
// kLoginTextMax characters.
std::string CutLoginText(const std::string& text) {
    return text.size() > kLoginTextMax ? text.substr(0, kLoginTextMax) : text;
}

// A refusal text for a configured error type.
std::string RefusalText(int32_t type) {
    // Listed types get a fixed sentence. Any other type t is named by number, as "Login refused
    // (error type t).".
    switch (type) {
    case kTypeConnectionLimit:
        return "Database connection limit exceeded.";
    case kTypeClientMismatch:
        return "Client application mismatch.";
    case 3:
        return "Server interface mismatch.";
    case kTypeSecondUser:
        return "Second user not authorised.";
    case kTypeBadUser:
        return "Unknown username or bad password.";
    case 13:
        return "Port disabled.";
    default:
        return "Login refused (error type " + std::to_string(type) + ").";
    }
}

} // namespace

// Runs one main-channel connection from start to finish. Login admits it, a setup session is
// served on this thread, and any other session hands its reading to the worker. EndSession follows
// on every path once a session exists.
void CRecorderServer::ServeMain(const std::shared_ptr<CSocket>& socket, uint64_t connection,
                                bool setup) {
    CKDMIIBuf buffer;
    std::vector<uint8_t> scratch;
    std::shared_ptr<Session> session = Login(socket, connection, buffer, scratch, setup);
    if (!session)
        return;
    if (setup) {
        ServeSetup(session);
        EndSession(session);
        return;
    }
    // The reader callback holds only a weak pointer, so it does not keep the session alive. Once
    // the session is gone, the callback returns true without reading.
    std::weak_ptr<Session> weak = session;
    session->worker->Start([this, weak] {
        std::shared_ptr<Session> s = weak.lock();
        return !s || ReadRequests(s);
    });
    session->worker->Serve();
    EndSession(session);
}

std::shared_ptr<CRecorderServer::Session>
CRecorderServer::Login(const std::shared_ptr<CSocket>& socket, uint64_t connection,
                       CKDMIIBuf& buffer, std::vector<uint8_t>& scratch, bool setup) {
    // Config is copied once, so every step of this login uses the same timeouts and accounts even
    // if the configuration changes meanwhile.
    const RecorderConfig cfg = Config();
    std::string why;
    // Waits up to loginTimeoutMs for a whole frame. Bad or stalled frames are counted under the
    // given step; any other failure returns false without being counted.
    auto receive = [&](const char* step) {
        const ReadOutcome r =
            ReadFrame(*socket, buffer, scratch, cfg.loginTimeoutMs, cfg.frameTimeoutMs, &why);
        if (r == ReadOutcome::kBad || r == ReadOutcome::kStalled)
            CountBadFrame(why, step);
        return r == ReadOutcome::kFrame;
    };
    // Every refusal is counted and then waits the login delay, and nothing is sent if Pause
    // returns false. The lambda returns nullptr so callers can return it directly.
    auto refuse = [&](int32_t type, const std::string& text) {
        ++m_loginRefusals;
        if (Pause(cfg.loginDelayMs))
            SendRefusal(*socket, buffer, type, type, text.c_str());
        return nullptr;
    };
    // Accepts a string only if it decodes, is at most kLoginTextCeiling bytes and holds no NUL.
    auto getText = [&](std::string* text) {
        CBasicString s;
        if (buffer.GetString(s) != 0 || s.Length() > kLoginTextCeiling || HasEmbeddedNul(s))
            return false;
        *text = s.c_str();
        return true;
    };

    // A login that has not finished stays idle for admission: stalled logins
    // give way to newcomers as silent sockets do.
    if (!receive("login"))
        return nullptr;
    uint32_t word = 0;
    buffer.GetRawU32(&word);
    // Both accepted forms carry the reply flag in the command word. A multi login names two users,
    // a single login only the first.
    const bool multi = word == (kCmdMultiConnectReq | kCommandReplyFlag);
    if (!multi && word != (kCmdConnectReq | kCommandReplyFlag)) {
        CountBadFrame("login-expected", Hex(word));
        return refuse(0, "Login request expected.");
    }
    std::string user;
    std::string second;
    int32_t kind = 0;
    int32_t option = 0;
    // users starts at 2. For a multi login it must be read back as exactly 2; a single login never
    // reads it.
    int32_t users = 2;
    bool ok = multi
                  ? buffer.GetInt32(&users) == 0 && users == 2 && getText(&user) && getText(&second)
                  : getText(&user);
    // IsFullyRead rejects frames with trailing bytes, so a request with an extra field counts as
    // malformed.
    ok = ok && buffer.GetInt32(&kind) == 0 && buffer.GetInt32(&option) == 0 && buffer.IsFullyRead();
    if (!ok) {
        CountBadFrame("malformed-login", multi ? "MultiConnectReq" : "ConnectReq");
        return refuse(0, "Malformed login request.");
    }
    // With answerConnectReq off, the client gets neither a challenge nor a refusal. The loop reads
    // with no login timeout and ends on a close or a bad frame.
    if (!cfg.answerConnectReq) {
        // Swallows whatever comes until the client gives up.
        while (ReadFrame(*socket, buffer, scratch, -1, cfg.frameTimeoutMs, &why) ==
               ReadOutcome::kFrame) {
        }
        return nullptr;
    }
    // Setup-service logins must declare kSetupClientKind; all others must declare the configured
    // clientKind.
    if (kind != (setup ? kSetupClientKind : cfg.clientKind))
        return refuse(kTypeClientMismatch, RefusalText(kTypeClientMismatch));
    // An unknown user is not refused here. It goes on to the challenge and is refused as a bad
    // user only after its response, just like a wrong password.
    const Account* first = FindAccount(cfg, user);
    const Account* other = multi ? FindAccount(cfg, second) : nullptr;
    if (first != nullptr && first->refuseAt == RefuseStep::kConnectReq)
        return refuse(first->refuseType, RefusalText(first->refuseType));
    if (other != nullptr && other->refuseAt == RefuseStep::kConnectReq)
        return refuse(kTypeSecondUser, RefusalText(kTypeSecondUser));
    // Compares the user's active count with the account limit. A limit of 0 or less never refuses,
    // and an unknown account is never over it.
    auto overLimit = [&] {
        std::lock_guard guard(m_sessionsMutex);
        auto it = m_activeByUser.find(user);
        return first != nullptr && first->limit > 0 && it != m_activeByUser.end() &&
               it->second >= first->limit;
    };
    if (overLimit())
        return refuse(kTypeConnectionLimit, RefusalText(kTypeConnectionLimit));

    const std::string challenge = RandomChallenge();
    if (!Pause(cfg.loginDelayMs))
        return nullptr;
    // The challenge frame is a zero word followed by the challenge text.
    buffer.Reset();
    buffer.PutRawU32(0);
    buffer.PutString(challenge.c_str());
    if (!SendPayload(*socket, buffer))
        return nullptr;

    // The client answers the challenge at once; a stalled one must not hold
    // its slot for the whole login time.
    const ReadOutcome answered =
        ReadFrame(*socket, buffer, scratch, cfg.connectTimeoutMs, cfg.frameTimeoutMs, &why);
    if (answered == ReadOutcome::kBad || answered == ReadOutcome::kStalled)
        CountBadFrame(why, "connect");
    if (answered != ReadOutcome::kFrame)
        return nullptr;
    // The connection stops counting as idle only once the response has arrived.
    LeaveIdle(connection);
    word = 0;
    buffer.GetRawU32(&word);
    std::string response;
    std::string secondResponse;
    const uint32_t expected = (multi ? kCmdMultiConnect : kCmdConnect) | kCommandReplyFlag;
    ok = word == expected && getText(&response) && (!multi || getText(&secondResponse)) &&
         buffer.IsFullyRead();
    if (!ok) {
        CountBadFrame("malformed-connect", Hex(word));
        return refuse(0, "Malformed login request.");
    }
    if (first != nullptr && first->refuseAt == RefuseStep::kConnect)
        return refuse(first->refuseType, RefusalText(first->refuseType));
    // The same hash the client computes: passwords count up to their 32nd
    // character, and a single login cuts the joined text at 64.
    if (first == nullptr ||
        response != ChallengeResponse(CutLoginText(first->password), challenge, multi ? 0 : 64))
        return refuse(kTypeBadUser, RefusalText(kTypeBadUser));
    // In a multi login the second user needs a known account, no connect-step refusal, and its own
    // response against the same challenge, hashed with 0.
    if (multi && (other == nullptr || other->refuseAt == RefuseStep::kConnect ||
                  secondResponse != ChallengeResponse(CutLoginText(other->password), challenge, 0)))
        return refuse(kTypeSecondUser, RefusalText(kTypeSecondUser));

    auto session = std::make_shared<Session>();
    session->setup = setup;
    // Before the session is listed: notifications look at its worker.
    if (!setup) {
        std::weak_ptr<Session> weak = session;
        // Worker results reach the session through a weak pointer, so a result arriving after the
        // session is gone is dropped. Aborted commands get an empty kQualAborted reply; all others
        // go to Dispatch.
        session->worker = std::make_unique<CSessionWorker>(
            *m_database, cfg.maxCursors, StatementLimits{cfg.maxStatementBytes, cfg.maxStatementMs},
            [this, weak](int64_t sequence, bool aborted, std::vector<uint8_t> body) {
                std::shared_ptr<Session> s = weak.lock();
                if (!s)
                    return;
                if (aborted)
                    SendAsync(*s, sequence, kQualAborted, {});
                else
                    Dispatch(s, sequence, std::move(body));
            });
        CKDMIIBuf refusal;
        CCMD_Async_Result::WriteRefusal(refusal, kRefusedStatus, 0, 0,
                                        "Too many outstanding commands.");
        session->worker->SetRefusal(PayloadBytes(refusal));
    }
    session->user = user;
    session->secondUser = second;
    // The key is the MD5 hex of the first response. ServeBack attaches a back channel only if it
    // presents exactly this text.
    session->key = Md5Hex(response);
    {
        // The limit is checked again under the lock because the lock was released after overLimit,
        // and other logins of the same user may have been admitted since. first is non-null here,
        // since a null account was refused above.
        std::lock_guard guard(m_sessionsMutex);
        int32_t& active = m_activeByUser[user];
        if (first->limit > 0 && active >= first->limit) {
            if (active == 0)
                m_activeByUser.erase(user);
            return refuse(kTypeConnectionLimit, RefusalText(kTypeConnectionLimit));
        }
        ++active;
        // Ids are masked to 31 bits, nonzero and unused among listed sessions. The static engine
        // is touched only under m_sessionsMutex.
        static std::mt19937 engine{std::random_device{}()};
        do {
            session->id = static_cast<int32_t>(engine() & 0x7FFFFFFF);
        } while (session->id == 0 || m_sessions.count(session->id) != 0);
        m_sessions[session->id] = session;
    }
    {
        // operator[] creates empty result entries for both channels of the new id.
        std::lock_guard guard(m_resultsMutex);
        m_results[{session->id, ChannelIndex(Channel::kMain)}];
        m_results[{session->id, ChannelIndex(Channel::kBack)}];
    }
    {
        // Set under sendMutex because Link::Send reads the socket under that mutex.
        std::lock_guard guard(session->main.sendMutex);
        session->main.socket = socket;
    }
    ++m_logins;
    Note(*session, "LOGIN:" + user);
    // From here on the session is listed, so every failure goes through EndSession rather than a
    // bare return.
    if (!Pause(cfg.loginDelayMs)) {
        EndSession(session);
        return nullptr;
    }
    // The admission reply is a zero word followed by the session id, which the back channel must
    // quote.
    buffer.Reset();
    buffer.PutRawU32(0);
    buffer.PutInt32(session->id);
    if (!session->main.Send(buffer)) {
        EndSession(session);
        return nullptr;
    }
    return session;
}

// Attaches a second connection as the back channel of a listed session, then reads answers on it
// until the connection closes or sends a bad frame.
void CRecorderServer::ServeBack(const std::shared_ptr<CSocket>& socket, uint64_t connection,
                                bool setup) {
    const RecorderConfig cfg = Config();
    CKDMIIBuf buffer;
    std::vector<uint8_t> scratch;
    std::string why;
    ReadOutcome r =
        ReadFrame(*socket, buffer, scratch, cfg.loginTimeoutMs, cfg.frameTimeoutMs, &why);
    // The connection leaves the idle set after its first read, whatever the outcome.
    LeaveIdle(connection);
    if (r != ReadOutcome::kFrame) {
        if (r == ReadOutcome::kBad || r == ReadOutcome::kStalled)
            CountBadFrame(why, "attach");
        return;
    }
    uint32_t word = 0;
    CBasicString key;
    int32_t id = 0;
    buffer.GetRawU32(&word);
    // The attach frame holds the key and the session id. The key gets the same length and NUL
    // checks as the login texts, and trailing bytes are rejected.
    const bool ok = word == (kCmdConnect2 | kCommandReplyFlag) && buffer.GetString(key) == 0 &&
                    key.Length() <= kLoginTextCeiling && !HasEmbeddedNul(key) &&
                    buffer.GetInt32(&id) == 0 && buffer.IsFullyRead();
    // The login delay applies before both the refusal and the acceptance.
    if (!Pause(cfg.loginDelayMs))
        return;
    if (!ok) {
        CountBadFrame("malformed-attach", Hex(word));
        SendRefusal(*socket, buffer, 0, 0, "Back channel attach expected.");
        return;
    }
    std::shared_ptr<Session> session;
    {
        // Matching and setting the back socket happen under m_sessionsMutex, so two attaches for
        // one id cannot both succeed. attached is set before the lock is released.
        std::lock_guard guard(m_sessionsMutex);
        auto it = m_sessions.find(id);
        // A back channel attaches only to a session of its own service.
        if (it != m_sessions.end() && !it->second->ended.load() && !it->second->attached.load() &&
            it->second->setup == setup && it->second->key == key.c_str()) {
            session = it->second;
            std::lock_guard sendGuard(session->back.sendMutex);
            session->back.socket = socket;
            session->attached.store(true);
            m_lastSession = id;
        }
    }
    // An unmatched attach counts as a login refusal and gets the bad-user type.
    if (!session) {
        ++m_loginRefusals;
        SendRefusal(*socket, buffer, kTypeBadUser, kTypeBadUser, "Unknown main channel.");
        return;
    }
    Note(*session, "ATTACH");
    // The acknowledgement is a single zero word. notify_all then wakes threads waiting on
    // m_sessionsCv.
    buffer.Reset();
    buffer.PutRawU32(0);
    session->back.Send(buffer);
    m_sessionsCv.notify_all();

    // The client only answers here; anything else is noted and dropped.
    for (;;) {
        // No overall timeout applies, so the loop runs until the client closes or sends a bad or
        // stalled frame.
        r = ReadFrame(*socket, buffer, scratch, -1, cfg.frameTimeoutMs, &why);
        if (r != ReadOutcome::kFrame) {
            if (r == ReadOutcome::kBad || r == ReadOutcome::kStalled) {
                CountBadFrame(why, "back");
                Note(*session, "BACK-BAD");
            }
            break;
        }
        // Frames under 4 bytes, client requests and answers that RouteAnswer rejects are noted and
        // dropped, and reading goes on.
        if (buffer.Remaining() < 4 || IsClientRequest(buffer.PeekCommandWord()) ||
            !RouteAnswer(session->back, buffer))
            Note(*session, "BACK-STRAY:" + Hex(buffer.PeekCommandWord()));
    }
    // MarkEnded sets ended under exMutex and wakes every waiter on the back link's exCv.
    session->back.MarkEnded();
    Note(*session, "BACK-END");
}

} // namespace kdm::recorder
