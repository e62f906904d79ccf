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
#include "recorder/service_commands.h"
#include "recorder/session_worker.h"
#include "transport/channel_commands.h"
#include "transport/commands.h"
#include "transport/frame_io.h"
#include "transport/kdmii_buf.h"
#include "transport/socket.h"

namespace kdm::recorder {

namespace detail {

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// Client requests carry 0x00FF in their upper half (bit 24 the reply flag);
// answers start with a status word, the error word 0xFFFFFFFF or a tag.
bool IsClientRequest(uint32_t word) {
    return (word & 0x00FF0000u) == 0x00FF0000u && (word >> 24) <= 1;
}

// The payload received into `buffer`, or built in it so far.
std::vector<uint8_t> PayloadBytes(const CKDMIIBuf& buffer) {
    const uint8_t* p = buffer.Block() + kPayloadOffset;
    return std::vector<uint8_t>(p, p + buffer.PayloadLength());
}

// Puts a payload into the buffer as if it had just been received.
void LoadPayload(CKDMIIBuf& buffer, const std::vector<uint8_t>& payload) {
    buffer.Reset();
    uint8_t* block = buffer.FrameArea(kPayloadOffset + payload.size() + kFrameTrailerSize);
    if (!payload.empty())
        std::memcpy(block + kPayloadOffset, payload.data(), payload.size());
    buffer.SetReceivedPayload(static_cast<uint32_t>(payload.size()));
}

// Fills [dest, dest + length). The first piece may wait idleMs (-1 without
// limit); the others only until *deadline, which the first piece sets.
ReadOutcome ReadBytes(CSocket& socket, uint8_t* dest, size_t length, bool frameStart,
                      int64_t idleMs, int64_t frameMs, int64_t* deadline) {
    while (length > 0) {
        bool timedOut = false;
        int n;
        if (frameStart && idleMs < 0) {
            n = socket.ReceivePiece(dest, static_cast<int>(length));
        } else {
            const int64_t limit = frameStart ? idleMs : *deadline - platform::MonotonicMs();
            if (limit <= 0)
                return frameStart ? ReadOutcome::kIdle : ReadOutcome::kStalled;
            n = socket.ReceivePieceTimed(dest, static_cast<int>(length), limit, &timedOut);
        }
        if (timedOut)
            return frameStart ? ReadOutcome::kIdle : ReadOutcome::kStalled;
        if (n <= 0)
            return ReadOutcome::kClosed;
        if (frameStart)
            *deadline = platform::MonotonicMs() + frameMs;
        frameStart = false;
        dest += n;
        length -= static_cast<size_t>(n);
    }
    return ReadOutcome::kFrame;
}

// One frame within the time limits: idleMs for its first byte (-1 without
// limit), frameMs from the first byte to the last. The length is checked
// before anything is allocated for it.
ReadOutcome ReadFrame(CSocket& socket, CKDMIIBuf& buffer, std::vector<uint8_t>& scratch,
                      int64_t idleMs, int64_t frameMs, std::string* why) {
    buffer.Reset();
    uint8_t header[kFrameHeaderSize];
    int64_t deadline = 0;
    ReadOutcome r = ReadBytes(socket, header, kFrameHeaderSize, true, idleMs, frameMs, &deadline);
    if (r == ReadOutcome::kFrame) {
        const uint32_t word0 = LoadWord(header);
        const uint32_t length = LoadWord(header + 4);
        if ((word0 ^ length) != kFrameBeginXor) {
            *why = "wrong-begin-signature";
            return ReadOutcome::kBad;
        }
        if (length < kFrameOverhead || length > kBufCeiling) {
            *why = "length-out-of-range";
            return ReadOutcome::kBad;
        }
        scratch.resize(length);
        std::memcpy(scratch.data(), header, kFrameHeaderSize);
        r = ReadBytes(socket, scratch.data() + kFrameHeaderSize, length - kFrameHeaderSize, false,
                      idleMs, frameMs, &deadline);
        if (r == ReadOutcome::kFrame) {
            try {
                if (AcceptFrameBytes(buffer, scratch.data(), length) == 0)
                    return ReadOutcome::kFrame;
                *why = "wrong-trailer";
            } catch (const char*) {
                *why = "unknown-payload-code";
            }
            buffer.Reset();
            return ReadOutcome::kBad;
        }
    }
    if (r == ReadOutcome::kStalled)
        *why = "stalled-mid-frame";
    return r;
}

bool SendPayload(CSocket& socket, CKDMIIBuf& buffer) {
    const bool ok = SendFrame(buffer, socket, false) == 0;
    buffer.Reset();
    return ok;
}

void SendRefusal(CSocket& socket, CKDMIIBuf& buffer, int32_t code, int32_t type,
                 const char* message) {
    buffer.Reset();
    CCMD_Async_Result::WriteRefusal(buffer, kRefusedStatus, code, type, message);
    SendPayload(socket, buffer);
}

// A text with a NUL inside would compare by its first part only, so that
// "alice\0evil" logged in as alice.
bool HasEmbeddedNul(const CBasicString& text) {
    return std::memchr(text.c_str(), 0, text.Length()) != nullptr;
}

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

std::string CutLoginText(const std::string& text) {
    return text.size() > kLoginTextMax ? text.substr(0, kLoginTextMax) : text;
}

// A refusal text for a configured error type.
std::string RefusalText(int32_t type) {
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

// Takes one step of a countdown fault; true when it fires.
bool CountDown(std::atomic<int32_t>& counter) {
    int32_t v = counter.load();
    while (v >= 0) {
        if (counter.compare_exchange_weak(v, v == 0 ? -1 : v - 1))
            return v == 0;
    }
    return false;
}

int ChannelIndex(Channel channel) {
    return channel == Channel::kMain ? 0 : 1;
}
} // namespace detail

using namespace detail;

CRecorderServer::CRecorderServer(RecorderConfig config)
    : m_config(std::move(config)), m_dropBackAfter(m_config.dropBackAfter),
      m_dropMainAfter(m_config.dropMainAfter), m_brokenFrameAfter(m_config.brokenFrameAfter) {}

CRecorderServer::~CRecorderServer() {
    Stop();
}

RecorderConfig CRecorderServer::Config() const {
    std::lock_guard guard(m_configMutex);
    return m_config;
}

bool CRecorderServer::Set(const std::string& setting, std::string* error) {
    std::lock_guard guard(m_configMutex);
    RecorderConfig changed = m_config;
    if (!ApplySettingText(changed, setting, false, error))
        return false;
    m_config = changed;
    // Only the countdown named is armed anew; the others keep their state.
    const std::string key = setting.substr(0, setting.find('='));
    if (key.find("drop-back-after") != std::string::npos)
        m_dropBackAfter.store(changed.dropBackAfter);
    else if (key.find("drop-main-after") != std::string::npos)
        m_dropMainAfter.store(changed.dropMainAfter);
    else if (key.find("broken-frame-after") != std::string::npos)
        m_brokenFrameAfter.store(changed.brokenFrameAfter);
    return true;
}

// --- start and stop -------------------------------------------------------------

namespace {
int Listen(const std::string& address, uint16_t port, std::string* error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        *error = "not an IPv4 address: " + address;
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, 64) != 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
                 std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

bool CRecorderServer::Start(std::string* error) {
    const RecorderConfig cfg = Config();
    if (!OpenDatabase(cfg, error))
        return false;
    m_listenMain = Listen(cfg.address, kMainPort, error);
    if (m_listenMain < 0)
        return false;
    m_listenBack = Listen(cfg.address, kBackPort, error);
    if (m_listenBack < 0) {
        ::close(m_listenMain);
        m_listenMain = -1;
        return false;
    }
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    m_tickerThread = std::thread([this] { TickerLoop(); });
    return true;
}

void CRecorderServer::Stop() {
    {
        std::lock_guard guard(m_stopMutex);
        if (m_stopping.exchange(true))
            return;
        m_stopCv.notify_all();
    }
    if (m_wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
    }
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    if (m_tickerThread.joinable())
        m_tickerThread.join();
    for (int* fd : {&m_listenMain, &m_listenBack, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    {
        std::lock_guard guard(m_socketsMutex);
        for (CSocket* s : m_sockets)
            s->KillSocket();
    }
    {
        std::lock_guard guard(m_sessionsMutex);
        for (auto& [id, session] : m_sessions) {
            session->main.MarkEnded();
            session->back.MarkEnded();
        }
    }
    ReapWorkers(true);
    std::lock_guard guard(m_sessionsMutex);
    m_sessions.clear();
}

bool CRecorderServer::Pause(int64_t ms) {
    std::unique_lock lock(m_stopMutex);
    return !m_stopCv.wait_for(lock, std::chrono::milliseconds(ms),
                              [this] { return m_stopping.load(); });
}

void CRecorderServer::Spawn(std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard guard(m_workersMutex);
    m_workers.push_back({std::thread([body = std::move(body), done] {
                             body();
                             done->store(true);
                         }),
                         done});
}

void CRecorderServer::ReapWorkers(bool all) {
    std::list<Worker> finished;
    {
        std::lock_guard guard(m_workersMutex);
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            if (all || it->done->load()) {
                finished.push_back(std::move(*it));
                it = m_workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Worker& w : finished)
        w.thread.join();
}

void CRecorderServer::Register(CSocket* socket) {
    std::lock_guard guard(m_socketsMutex);
    m_sockets.insert(socket);
    if (m_stopping.load())
        socket->KillSocket();
}

void CRecorderServer::Unregister(CSocket* socket) {
    std::lock_guard guard(m_socketsMutex);
    m_sockets.erase(socket);
}

void CRecorderServer::AcceptLoop() {
    while (!m_stopping.load()) {
        pollfd fds[3] = {
            {m_listenMain, POLLIN, 0}, {m_listenBack, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int ready = ::poll(fds, 3, 1000);
        ReapWorkers(false);
        if (ready <= 0 || m_stopping.load())
            continue;
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            auto socket = std::make_shared<CSocket>();
            socket->AdoptConnected(fd);
            const uint64_t connection = ++m_nextConnection;
            // Counted last, so that a reader who sees the count sees its outcome.
            if (!AdmitIdle(socket, connection, Config())) {
                // A flood of connections must not cost a thread each.
                socket->KillSocket();
                ++m_turnedAway;
                ++m_accepted;
                continue;
            }
            socket->SetSendTimeout(kSendTimeoutMs);
            ++m_open;
            ++m_accepted;
            const bool back = i == 1;
            Spawn([this, socket, back, connection] { ServeConnection(socket, back, connection); });
        }
    }
}

bool CRecorderServer::AdmitIdle(const std::shared_ptr<CSocket>& socket, uint64_t connection,
                                const RecorderConfig& config) {
    const size_t share = static_cast<size_t>(
        config.maxIdle > 0 ? config.maxIdle : std::max(1, config.maxConnections / 4));
    std::lock_guard guard(m_idleMutex);
    auto evictOldest = [&] {
        m_idle.front().second->KillSocket();
        m_idle.pop_front();
        ++m_evicted;
    };
    // Idle sockets cannot lock out a client that talks: they make room for
    // every newcomer, which sends its login at once.
    while (!m_idle.empty() && m_idle.size() >= share)
        evictOldest();
    if (m_open.load() >= config.maxConnections) {
        if (m_idle.empty())
            return false;
        evictOldest();
    }
    m_idle.emplace_back(connection, socket);
    return true;
}

void CRecorderServer::LeaveIdle(uint64_t connection) {
    std::lock_guard guard(m_idleMutex);
    for (auto it = m_idle.begin(); it != m_idle.end(); ++it)
        if (it->first == connection) {
            m_idle.erase(it);
            return;
        }
}

void CRecorderServer::ServeConnection(std::shared_ptr<CSocket> socket, bool backPort,
                                      uint64_t connection) {
    Register(socket.get());
    try {
        if (backPort)
            ServeBack(socket, connection);
        else
            ServeMain(socket, connection);
    } catch (const EException& e) {
        CountBadFrame("internal-error", e.Message());
    } catch (...) {
        CountBadFrame("internal-error", "unknown");
    }
    LeaveIdle(connection);
    Unregister(socket.get());
    // The descriptor closes with the last owner, so a send racing with the
    // end never meets a reused descriptor.
    socket->KillSocket();
    --m_open;
}

void CRecorderServer::CountBadFrame(const std::string& why, const std::string& where) {
    ++m_badFrames;
    std::lock_guard guard(m_lastErrorMutex);
    m_lastBadFrame = why + "@" + where;
}

bool CRecorderServer::TraceHasRoom(Session& session) {
    std::lock_guard guard(session.traceMutex);
    return session.trace.size() < kTraceKeep;
}

void CRecorderServer::Note(Session& session, const std::string& token) {
    std::lock_guard guard(session.traceMutex);
    if (session.trace.size() < kTraceKeep)
        session.trace.push_back(token);
}

// --- login ----------------------------------------------------------------------

void CRecorderServer::ServeMain(const std::shared_ptr<CSocket>& socket, uint64_t connection) {
    CKDMIIBuf buffer;
    std::vector<uint8_t> scratch;
    std::shared_ptr<Session> session = Login(socket, connection, buffer, scratch);
    if (!session)
        return;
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
                       CKDMIIBuf& buffer, std::vector<uint8_t>& scratch) {
    const RecorderConfig cfg = Config();
    std::string why;
    auto receive = [&](const char* step) {
        const ReadOutcome r =
            ReadFrame(*socket, buffer, scratch, cfg.loginTimeoutMs, cfg.frameTimeoutMs, &why);
        if (r == ReadOutcome::kBad || r == ReadOutcome::kStalled)
            CountBadFrame(why, step);
        return r == ReadOutcome::kFrame;
    };
    auto refuse = [&](int32_t type, const std::string& text) {
        ++m_loginRefusals;
        if (Pause(cfg.loginDelayMs))
            SendRefusal(*socket, buffer, type, type, text.c_str());
        return nullptr;
    };
    auto getText = [&](std::string* text) {
        CBasicString s;
        if (buffer.GetString(s) != 0 || s.Length() > kLoginTextCeiling || HasEmbeddedNul(s))
            return false;
        *text = s.c_str();
        return true;
    };

    const bool talked = receive("login");
    // The first frame, whatever it is, ends the idle time.
    LeaveIdle(connection);
    if (!talked)
        return nullptr;
    uint32_t word = 0;
    buffer.GetRawU32(&word);
    const bool multi = word == (kCmdMultiConnectReq | kCommandReplyFlag);
    if (!multi && word != (kCmdConnectReq | kCommandReplyFlag)) {
        CountBadFrame("login-expected", Hex(word));
        return refuse(0, "Login request expected.");
    }
    std::string user;
    std::string second;
    int32_t kind = 0;
    int32_t option = 0;
    int32_t users = 2;
    bool ok = multi
                  ? buffer.GetInt32(&users) == 0 && users == 2 && getText(&user) && getText(&second)
                  : getText(&user);
    ok = ok && buffer.GetInt32(&kind) == 0 && buffer.GetInt32(&option) == 0 && buffer.IsFullyRead();
    if (!ok) {
        CountBadFrame("malformed-login", multi ? "MultiConnectReq" : "ConnectReq");
        return refuse(0, "Malformed login request.");
    }
    if (!cfg.answerConnectReq) {
        // Swallows whatever comes until the client gives up.
        while (ReadFrame(*socket, buffer, scratch, -1, cfg.frameTimeoutMs, &why) ==
               ReadOutcome::kFrame) {
        }
        return nullptr;
    }
    if (kind != cfg.clientKind)
        return refuse(kTypeClientMismatch, RefusalText(kTypeClientMismatch));
    const Account* first = FindAccount(cfg, user);
    const Account* other = multi ? FindAccount(cfg, second) : nullptr;
    if (first != nullptr && first->refuseAt == RefuseStep::kConnectReq)
        return refuse(first->refuseType, RefusalText(first->refuseType));
    if (other != nullptr && other->refuseAt == RefuseStep::kConnectReq)
        return refuse(kTypeSecondUser, RefusalText(kTypeSecondUser));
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
    buffer.Reset();
    buffer.PutRawU32(0);
    buffer.PutString(challenge.c_str());
    if (!SendPayload(*socket, buffer))
        return nullptr;

    if (!receive("connect"))
        return nullptr;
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
    if (multi && (other == nullptr || other->refuseAt == RefuseStep::kConnect ||
                  secondResponse != ChallengeResponse(CutLoginText(other->password), challenge, 0)))
        return refuse(kTypeSecondUser, RefusalText(kTypeSecondUser));

    auto session = std::make_shared<Session>();
    // Before the session is listed: notifications look at its worker.
    {
        std::weak_ptr<Session> weak = session;
        session->worker = std::make_unique<CSessionWorker>(
            *m_database, cfg.maxCursors,
            [this, weak](int64_t sequence, bool aborted, std::vector<uint8_t> body) {
                std::shared_ptr<Session> s = weak.lock();
                if (!s)
                    return;
                if (aborted)
                    SendAsync(*s, sequence, kQualAborted, {});
                else
                    Dispatch(s, sequence, std::move(body));
            });
    }
    session->user = user;
    session->secondUser = second;
    session->key = Md5Hex(response);
    {
        std::lock_guard guard(m_sessionsMutex);
        int32_t& active = m_activeByUser[user];
        if (first->limit > 0 && active >= first->limit) {
            if (active == 0)
                m_activeByUser.erase(user);
            return refuse(kTypeConnectionLimit, RefusalText(kTypeConnectionLimit));
        }
        ++active;
        static std::mt19937 engine{std::random_device{}()};
        do {
            session->id = static_cast<int32_t>(engine() & 0x7FFFFFFF);
        } while (session->id == 0 || m_sessions.count(session->id) != 0);
        m_sessions[session->id] = session;
    }
    {
        std::lock_guard guard(m_resultsMutex);
        m_results[{session->id, ChannelIndex(Channel::kMain)}];
        m_results[{session->id, ChannelIndex(Channel::kBack)}];
    }
    {
        std::lock_guard guard(session->main.sendMutex);
        session->main.socket = socket;
    }
    ++m_logins;
    Note(*session, "LOGIN:" + user);
    if (!Pause(cfg.loginDelayMs)) {
        EndSession(session);
        return nullptr;
    }
    buffer.Reset();
    buffer.PutRawU32(0);
    buffer.PutInt32(session->id);
    if (!session->main.Send(buffer)) {
        EndSession(session);
        return nullptr;
    }
    return session;
}

void CRecorderServer::ServeBack(const std::shared_ptr<CSocket>& socket, uint64_t connection) {
    const RecorderConfig cfg = Config();
    CKDMIIBuf buffer;
    std::vector<uint8_t> scratch;
    std::string why;
    ReadOutcome r =
        ReadFrame(*socket, buffer, scratch, cfg.loginTimeoutMs, cfg.frameTimeoutMs, &why);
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
    const bool ok = word == (kCmdConnect2 | kCommandReplyFlag) && buffer.GetString(key) == 0 &&
                    key.Length() <= kLoginTextCeiling && !HasEmbeddedNul(key) &&
                    buffer.GetInt32(&id) == 0 && buffer.IsFullyRead();
    if (!Pause(cfg.loginDelayMs))
        return;
    if (!ok) {
        CountBadFrame("malformed-attach", Hex(word));
        SendRefusal(*socket, buffer, 0, 0, "Back channel attach expected.");
        return;
    }
    std::shared_ptr<Session> session;
    {
        std::lock_guard guard(m_sessionsMutex);
        auto it = m_sessions.find(id);
        if (it != m_sessions.end() && !it->second->ended.load() && !it->second->attached.load() &&
            it->second->key == key.c_str()) {
            session = it->second;
            std::lock_guard sendGuard(session->back.sendMutex);
            session->back.socket = socket;
            session->attached.store(true);
            m_lastSession = id;
        }
    }
    if (!session) {
        ++m_loginRefusals;
        SendRefusal(*socket, buffer, kTypeBadUser, kTypeBadUser, "Unknown main channel.");
        return;
    }
    Note(*session, "ATTACH");
    buffer.Reset();
    buffer.PutRawU32(0);
    session->back.Send(buffer);
    m_sessionsCv.notify_all();

    // The client only answers here; anything else is noted and dropped.
    for (;;) {
        r = ReadFrame(*socket, buffer, scratch, -1, cfg.frameTimeoutMs, &why);
        if (r != ReadOutcome::kFrame) {
            if (r == ReadOutcome::kBad || r == ReadOutcome::kStalled) {
                CountBadFrame(why, "back");
                Note(*session, "BACK-BAD");
            }
            break;
        }
        if (buffer.Remaining() < 4 || IsClientRequest(buffer.PeekCommandWord()) ||
            !RouteAnswer(session->back, buffer))
            Note(*session, "BACK-STRAY:" + Hex(buffer.PeekCommandWord()));
    }
    session->back.MarkEnded();
    Note(*session, "BACK-END");
}

// --- the session ----------------------------------------------------------------

bool CRecorderServer::ReadRequests(const std::shared_ptr<Session>& session) {
    CSocket& socket = *session->main.socket;
    CKDMIIBuf buffer;
    std::vector<uint8_t> scratch;
    std::string why;
    for (;;) {
        const int64_t frameMs =
            ConfigValue([](const RecorderConfig& c) { return c.frameTimeoutMs; });
        const ReadOutcome r = ReadFrame(socket, buffer, scratch, -1, frameMs, &why);
        if (r != ReadOutcome::kFrame) {
            if (r == ReadOutcome::kBad || r == ReadOutcome::kStalled) {
                // The framing is lost: nothing after this can be trusted.
                CountBadFrame(why, "main");
                Note(*session, "BAD:" + why);
            }
            Note(*session, "MAIN-END");
            return true;
        }
        if (buffer.Remaining() < 4) {
            Note(*session, "EMPTY");
            continue;
        }
        uint32_t word = buffer.PeekCommandWord();
        if (!IsClientRequest(word)) {
            if (!RouteAnswer(session->main, buffer))
                Note(*session, "STRAY:" + Hex(word));
            continue;
        }
        buffer.GetRawU32(&word);
        const uint32_t identity = word & ~kCommandReplyFlag;
        const bool reply = (word & kCommandReplyFlag) != 0;
        if (identity == kCmdAsync) {
            const AsyncOutcome outcome = HandleAsync(session, buffer);
            if (outcome != AsyncOutcome::kGoOn)
                return outcome == AsyncOutcome::kEnd;
        } else if (identity == kCmdPing && reply) {
            int32_t answer = 0;
            if (!buffer.IsFullyRead()) {
                // A padding packet: one Bytes value of spaces.
                uint32_t length = 0;
                const uint8_t* data = nullptr;
                uint8_t flags = 0;
                bool spaces = buffer.GetBytesInPlaceFlags(&length, &data, &flags) == 0 &&
                              buffer.IsFullyRead();
                for (uint32_t i = 0; spaces && i < length; ++i)
                    spaces = data[i] == 0x20;
                Note(*session, spaces ? "PAD:" + std::to_string(length) : "PAD-BAD");
                answer = spaces ? 0 : -1;
            } else {
                Note(*session, "PING");
            }
            buffer.Reset();
            buffer.PutInt32(answer);
            session->main.Send(buffer);
        } else if (identity == kCmdDisconnect && reply) {
            Note(*session, "DISCONNECT");
            buffer.Reset();
            buffer.PutRawU32(0);
            session->main.Send(buffer);
            // Lets the client close first, taking answers still on the way.
            const int64_t until = platform::MonotonicMs() + kLingerMs;
            for (;;) {
                const int64_t left = until - platform::MonotonicMs();
                if (left <= 0 ||
                    ReadFrame(socket, buffer, scratch, left, frameMs, &why) != ReadOutcome::kFrame)
                    break;
                if (buffer.Remaining() >= 4 && !IsClientRequest(buffer.PeekCommandWord()))
                    RouteAnswer(session->main, buffer);
            }
            return true;
        } else if (reply) {
            Note(*session, "UNKNOWN:" + Hex(word));
            const bool login = identity == kCmdConnectReq || identity == kCmdConnect ||
                               identity == kCmdMultiConnectReq || identity == kCmdMultiConnect ||
                               identity == kCmdConnect2;
            // Through the link: a scheduled request may be going out on the
            // same socket.
            buffer.Reset();
            CCMD_Async_Result::WriteRefusal(buffer, kRefusedStatus, 0, 0,
                                            login ? "Already logged in." : "Unknown command.");
            session->main.Send(buffer);
        } else {
            Note(*session, "UNKNOWN:" + Hex(word));
        }
    }
}

void CRecorderServer::EndSession(const std::shared_ptr<Session>& session) {
    if (session->ended.exchange(true))
        return;
    {
        std::lock_guard guard(m_sessionsMutex);
        m_sessions.erase(session->id);
        auto it = m_activeByUser.find(session->user);
        if (it != m_activeByUser.end() && --it->second <= 0)
            m_activeByUser.erase(it);
        // Kept from the moment the session leaves the list, so that a
        // reader never finds it in neither place.
        std::lock_guard resultsGuard(m_resultsMutex);
        std::lock_guard traceGuard(session->traceMutex);
        m_endedTraces[session->id] = session->trace;
        m_endedOrder.push_back(session->id);
        // Session ids are random: the oldest ended session is the first of
        // the order, not the smallest id.
        while (m_endedOrder.size() > kEndedTracesKeep) {
            const int32_t oldest = m_endedOrder.front();
            m_endedOrder.pop_front();
            m_results.erase({oldest, ChannelIndex(Channel::kMain)});
            m_results.erase({oldest, ChannelIndex(Channel::kBack)});
            m_endedTraces.erase(oldest);
        }
    }
    session->main.Kill();
    session->back.Kill();
    // After the sockets: a reply on its way must not wait on a stalled peer.
    if (session->worker)
        session->worker->Stop();
    session->main.MarkEnded();
    session->back.MarkEnded();
    {
        // With what the end itself added.
        std::lock_guard guard(m_resultsMutex);
        std::lock_guard traceGuard(session->traceMutex);
        auto it = m_endedTraces.find(session->id);
        if (it != m_endedTraces.end())
            it->second = session->trace;
    }
    m_sessionsCv.notify_all();
}

// --- ticker ---------------------------------------------------------------------

void CRecorderServer::TickerLoop() {
    while (Pause(kTickMs)) {
        const int64_t now = platform::MonotonicMs();
        std::vector<std::shared_ptr<Session>> sessions;
        {
            std::lock_guard guard(m_sessionsMutex);
            for (auto& [id, s] : m_sessions)
                sessions.push_back(s);
        }
        for (const auto& session : sessions) {
            if (session->worker)
                session->worker->HandOverIfBefore(now - kHandOverMs);
            std::vector<std::pair<int64_t, std::vector<uint8_t>>> due;
            {
                std::lock_guard guard(session->asyncMutex);
                for (auto it = session->pending.begin(); it != session->pending.end();) {
                    if (it->second.dueMs >= 0 && it->second.dueMs <= now) {
                        due.emplace_back(it->first, std::move(it->second.body));
                        it = session->pending.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            for (const auto& [seq, body] : due)
                SendAsync(*session, seq, kQualAnswer, body);
        }
        RunSchedules(now);
    }
}

void CRecorderServer::RunSchedules(int64_t now) {
    const RecorderConfig cfg = Config();
    if (cfg.schedules.empty())
        return;
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard guard(m_sessionsMutex);
        for (auto& [id, s] : m_sessions)
            if (s->attached.load())
                sessions.push_back(s);
    }
    for (const auto& session : sessions) {
        for (size_t i = 0; i < cfg.schedules.size(); ++i) {
            const Schedule& schedule = cfg.schedules[i];
            int64_t& due = session->scheduleDue[i];
            if (due == 0)
                due = now + schedule.intervalMs;
            if (now < due)
                continue;
            due = now + schedule.intervalMs;
            std::string ignored;
            Send(session->id, schedule.channel, schedule.request, &ignored);
        }
    }
}

// --- control queries ------------------------------------------------------------

bool CRecorderServer::ResolveSession(const std::string& text, int32_t* id) const {
    if (text == "last") {
        std::lock_guard guard(m_sessionsMutex);
        *id = m_lastSession;
        return m_lastSession != 0;
    }
    try {
        size_t used = 0;
        const long v = std::stol(text, &used);
        *id = static_cast<int32_t>(v);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

std::vector<std::string> CRecorderServer::SessionList() const {
    std::vector<std::string> list;
    std::lock_guard guard(m_sessionsMutex);
    for (const auto& [id, s] : m_sessions)
        list.push_back(std::to_string(id) + ":" + s->user + ":" +
                       (s->attached.load() ? "attached" : "main-only"));
    return list;
}

bool CRecorderServer::WaitSessions(size_t count, int64_t timeoutMs) const {
    std::unique_lock lock(m_sessionsMutex);
    return m_sessionsCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const auto& [id, s] : m_sessions)
            n += s->attached.load() ? 1 : 0;
        return n == count && n == m_sessions.size();
    });
}

bool CRecorderServer::Trace(int32_t sessionId, std::string* text) const {
    std::vector<std::string> tokens;
    {
        std::lock_guard guard(m_sessionsMutex);
        auto it = m_sessions.find(sessionId);
        if (it != m_sessions.end()) {
            std::lock_guard traceGuard(it->second->traceMutex);
            tokens = it->second->trace;
        } else {
            std::lock_guard resultsGuard(m_resultsMutex);
            auto ended = m_endedTraces.find(sessionId);
            if (ended == m_endedTraces.end())
                return false;
            tokens = ended->second;
        }
    }
    text->clear();
    for (const std::string& t : tokens)
        *text += (text->empty() ? "" : " ") + t;
    return true;
}

std::string CRecorderServer::Stats() const {
    size_t sessions = 0;
    {
        std::lock_guard guard(m_sessionsMutex);
        sessions = m_sessions.size();
    }
    std::string last;
    {
        std::lock_guard guard(m_lastErrorMutex);
        last = m_lastBadFrame.empty() ? "none" : m_lastBadFrame;
    }
    return "accepted=" + std::to_string(m_accepted.load()) +
           " open=" + std::to_string(m_open.load()) +
           " turned-away=" + std::to_string(m_turnedAway.load()) +
           " evicted=" + std::to_string(m_evicted.load()) +
           " bad-frames=" + std::to_string(m_badFrames.load()) +
           " logins=" + std::to_string(m_logins.load()) +
           " login-refusals=" + std::to_string(m_loginRefusals.load()) +
           " requests=" + std::to_string(m_requests.load()) +
           " sessions=" + std::to_string(sessions) +
           " cursors=" + std::to_string(m_database ? m_database->Sql().CursorCount() : 0) +
           " last-bad=" + last;
}

} // namespace kdm::recorder
