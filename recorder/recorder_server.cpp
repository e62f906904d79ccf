/*
 * Runs the recorder service from start to stop: it opens the database and its journal, binds four
 * listening sockets and starts the discovery, accept and ticker threads, and Stop takes all of
 * this down again. The accept loop polls the listeners and a wake pipe. Each new socket goes into
 * an oldest-first idle list that the idle share and the connection limit keep in bounds, and each
 * one admitted gets a worker thread of its own; finished workers are joined on later passes. The
 * ticker sleeps through Pause, so Stop can cut its wait short. On each tick it hands over session
 * reading, sends the late answers that are due and fires the housekeeping schedules of each
 * attached session.
 */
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
#include "recorder/medium_base.h"
#include "recorder/service_commands.h"
#include "recorder/session_worker.h"
#include "transport/channel_commands.h"
#include "transport/commands.h"
#include "transport/frame_io.h"
#include "transport/kdmii_buf.h"
#include "transport/socket.h"

namespace kdm::recorder {

namespace detail {

// Pads to eight uppercase hex digits, so 255 becomes "000000FF"; the 16-byte buffer holds those
// eight and the terminator.
std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// Takes one step of a countdown fault; true when it fires.
bool CountDown(std::atomic<int32_t>& counter) {
    // A counter of N fires on call N+1: 2 goes to 1, then 0, then that call returns true and
    // leaves -1, and any negative value never fires again. A failed compare_exchange_weak reloads
    // v, so concurrent callers each take a distinct step and only one of them sees 0.
    int32_t v = counter.load();
    while (v >= 0) {
        if (counter.compare_exchange_weak(v, v == 0 ? -1 : v - 1))
            return v == 0;
    }
    return false;
}

// Any channel other than kMain maps to index 1.
int ChannelIndex(Channel channel) {
    return channel == Channel::kMain ? 0 : 1;
}
} // namespace detail

using namespace detail;

// The countdowns start from the configured values; after construction only Set arms them again.
CRecorderServer::CRecorderServer(RecorderConfig config)
    : m_config(std::move(config)), m_dropBackAfter(m_config.dropBackAfter),
      m_dropMainAfter(m_config.dropMainAfter), m_brokenFrameAfter(m_config.brokenFrameAfter) {}

CRecorderServer::~CRecorderServer() {
    // Stop returns at once when it already ran, so an explicit Stop before destruction is
    // harmless.
    Stop();
}

RecorderConfig CRecorderServer::Config() const {
    std::lock_guard guard(m_configMutex);
    return m_config;
}

bool CRecorderServer::Set(const std::string& setting, std::string* error) {
    std::lock_guard guard(m_configMutex);
    // The setting is applied to a copy, so a rejected text leaves the live configuration
    // untouched.
    RecorderConfig changed = m_config;
    if (!ApplySettingText(changed, setting, false, error))
        return false;
    m_config = changed;
    // Only the countdown named is armed anew; the others keep their state.
    const std::string key = setting.substr(0, setting.find('='));
    // The match is by substring of the text before '=', so "drop-back-after=3" arms only
    // m_dropBackAfter with the new value 3.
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
// Only IPv4 is accepted; on every failure the result is -1 with *error set, and no descriptor
// stays open.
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
    // SO_REUSEADDR lets a restarted service bind while old connections of the port linger; its
    // result is not checked.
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

namespace {

// Creates the directory and its parents; true when it exists afterwards.
bool MakeDirectories(const std::string& path, std::string* error) {
    // Each prefix that ends before a '/' is created, and then the whole path: "/a/b" gives "/a"
    // and then "/a/b". Starting at 1 skips the empty prefix of an absolute path, and EEXIST counts
    // as success.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot create " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

std::string DefaultDataDir() {
    // XDG_DATA_HOME is used only when it is an absolute path; otherwise HOME is used, and the
    // current directory when HOME is unset.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/kaldomeris/recorder";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.local/share/kaldomeris/recorder";
}

} // namespace

bool CRecorderServer::OpenDatabase(const RecorderConfig& cfg, std::string* error) {
    const std::string dir = cfg.dataDir.empty() ? DefaultDataDir() : cfg.dataDir;
    if (!MakeDirectories(dir, error))
        return false;
    std::unique_ptr<IRecorderBase> base;
    // "built-in" takes the in-memory base, "demo" makes or reuses a demo file in the data
    // directory, and any other value is the path of a medium file.
    if (cfg.database == "built-in") {
        base = MakeBuiltInBase();
    } else {
        const std::string file =
            cfg.database == "demo" ? EnsureDemoDatabase(dir, error) : cfg.database;
        // An empty name means EnsureDemoDatabase failed and has already set *error.
        if (file.empty())
            return false;
        base = CMediumBase::Load(file, error);
        if (!base)
            return false;
    }
    m_dataDir = dir;
    auto database = std::make_unique<CRecorderDatabase>(std::move(base));
    std::string warning;
    if (!database->Open(dir + "/journal.kdm", &warning, error)) {
        *error = "journal: " + *error;
        return false;
    }
    // A torn last journal entry is only reported; the service still opens.
    if (!warning.empty())
        std::fprintf(stderr, "kdmrecorder: warning: %s\n", warning.c_str());
    database->SetEventSink([this](const TNFServer_EventStartStop& record, int64_t typeId) {
        BroadcastEvent(record, typeId);
    });
    // m_database is replaced only after the journal opened, so a failed open leaves it as it was.
    m_database = std::move(database);
    return true;
}

bool CRecorderServer::Start(std::string* error) {
    const RecorderConfig cfg = Config();
    if (!OpenDatabase(cfg, error))
        return false;
    m_listenMain = Listen(cfg.address, kMainPort, error);
    if (m_listenMain < 0)
        return false;
    // Each later port is tried only if the one before it bound; ports never tried keep -1, so the
    // single check below catches the first failure.
    m_listenBack = Listen(cfg.address, kBackPort, error);
    if (m_listenBack >= 0)
        m_listenSetupMain = Listen(cfg.address, kSetupMainPort, error);
    if (m_listenSetupMain >= 0)
        m_listenSetupBack = Listen(cfg.address, kSetupBackPort, error);
    if (m_listenSetupBack < 0) {
        // m_listenSetupBack is already -1 here, so only the three earlier ports need closing.
        for (int* fd : {&m_listenMain, &m_listenBack, &m_listenSetupMain}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        return false;
    }
    RemoveSetupLeftovers();
    // Stop writes a byte to this pipe so that the accept loop's poll returns at once instead of
    // waiting out its timeout.
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // If discovery fails here, the bound ports stay open until Stop, which the destructor runs,
    // closes them.
    if (!OpenDiscovery(cfg.address, error))
        return false;
    m_discoveryThread = std::thread([this] { DiscoveryLoop(); });
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    m_tickerThread = std::thread([this] { TickerLoop(); });
    return true;
}

void CRecorderServer::Stop() {
    {
        std::lock_guard guard(m_stopMutex);
        // Setting the flag under m_stopMutex means a Pause that has just checked its predicate
        // cannot miss the notify; a second Stop returns here.
        if (m_stopping.exchange(true))
            return;
        m_stopCv.notify_all();
    }
    if (m_wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
    }
    // The threads are joined before the descriptors close, so no loop polls a closed descriptor or
    // one that has been reused.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    if (m_tickerThread.joinable())
        m_tickerThread.join();
    if (m_discoveryThread.joinable())
        m_discoveryThread.join();
    for (int* fd : {&m_listenMain, &m_listenBack, &m_listenSetupMain, &m_listenSetupBack,
                    &m_wake[0], &m_wake[1], &m_discoveryFd, &m_broadcastFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    {
        // Killing every registered socket unblocks the workers that are waiting in reads or sends.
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
    // With all set, this joins every worker, including running ones, so it waits for each
    // ServeConnection to return; only then are the sessions dropped.
    ReapWorkers(true);
    std::lock_guard guard(m_sessionsMutex);
    m_sessions.clear();
}

bool CRecorderServer::Pause(int64_t ms) {
    std::unique_lock lock(m_stopMutex);
    // wait_for with a predicate returns the predicate's value: false after the full sleep (so
    // Pause is true), true as soon as m_stopping is set.
    return !m_stopCv.wait_for(lock, std::chrono::milliseconds(ms),
                              [this] { return m_stopping.load(); });
}

void CRecorderServer::Spawn(std::function<void()> body) {
    // The done flag is shared by the thread and its list entry, so ReapWorkers can find finished
    // threads without blocking; it is set only after the body returns.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard guard(m_workersMutex);
    m_workers.push_back({std::thread([body = std::move(body), done] {
                             body();
                             done->store(true);
                         }),
                         done});
}

void CRecorderServer::ReapWorkers(bool all) {
    // Finished entries are moved out under the lock and joined outside it, so Spawn is not held up
    // by a join.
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
    // Stop sets m_stopping before its sweep takes m_socketsMutex, so a socket registered after the
    // sweep sees the flag and kills itself, and any socket registered before it is caught by the
    // sweep.
    if (m_stopping.load())
        socket->KillSocket();
}

void CRecorderServer::Unregister(CSocket* socket) {
    std::lock_guard guard(m_socketsMutex);
    m_sockets.erase(socket);
}

void CRecorderServer::AcceptLoop() {
    while (!m_stopping.load()) {
        pollfd fds[5] = {{m_listenMain, POLLIN, 0},
                         {m_listenBack, POLLIN, 0},
                         {m_listenSetupMain, POLLIN, 0},
                         {m_listenSetupBack, POLLIN, 0},
                         {m_wake[0], POLLIN, 0}};
        // The 250 ms timeout bounds how long finished workers wait to be joined and stale idle
        // sockets to be trimmed.
        const int ready = ::poll(fds, 5, 250);
        ReapWorkers(false);
        TrimIdle(Config());
        if (ready <= 0 || m_stopping.load())
            continue;
        static constexpr Port kPorts[4] = {Port::kMain, Port::kBack, Port::kSetupMain,
                                           Port::kSetupBack};
        for (int i = 0; i < 4; ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            // A failed accept skips only that port for this pass.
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
            const Port port = kPorts[i];
            // The lambda holds its own copy of the shared_ptr, which keeps the socket alive for
            // the whole connection.
            Spawn([this, socket, port, connection] { ServeConnection(socket, port, connection); });
        }
    }
}

namespace {
// Long enough for a client on the network to answer its challenge.
constexpr auto kIdleGrace = std::chrono::milliseconds(100);

size_t IdleShare(const RecorderConfig& config) {
    // maxIdle when positive, else a quarter of maxConnections but at least 1: 10 connections give
    // 2, and 3 give 1.
    return static_cast<size_t>(config.maxIdle > 0 ? config.maxIdle
                                                  : std::max(1, config.maxConnections / 4));
}
} // namespace

bool CRecorderServer::AdmitIdle(const std::shared_ptr<CSocket>& socket, uint64_t connection,
                                const RecorderConfig& config) {
    const size_t share = IdleShare(config);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(m_idleMutex);
    auto evictOldest = [&] {
        m_idle.front().socket->KillSocket();
        m_idle.pop_front();
        ++m_evicted;
    };
    // Idle sockets cannot lock out a client that talks: stale ones make room
    // for every newcomer. A burst of newcomers must not close a client in
    // the middle of its login, which takes a few milliseconds: the fresh
    // ones beyond the share are left to the sweep or to the connection
    // limit.
    while (!m_idle.empty() && m_idle.size() >= share && now - m_idle.front().since >= kIdleGrace)
        evictOldest();
    // At the limit the oldest idle socket is closed whatever its age; with none idle, the newcomer
    // is refused.
    if (m_open.load() >= config.maxConnections) {
        if (m_idle.empty())
            return false;
        evictOldest();
    }
    m_idle.push_back({connection, socket, now});
    return true;
}

void CRecorderServer::TrimIdle(const RecorderConfig& config) {
    const size_t share = IdleShare(config);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(m_idleMutex);
    // Unlike AdmitIdle's >=, the strict > here keeps a full share of idle sockets.
    while (m_idle.size() > share && now - m_idle.front().since >= kIdleGrace) {
        m_idle.front().socket->KillSocket();
        m_idle.pop_front();
        ++m_evicted;
    }
}

void CRecorderServer::LeaveIdle(uint64_t connection) {
    std::lock_guard guard(m_idleMutex);
    // An id that is already gone, because it was evicted or left before, makes this a no-op.
    for (auto it = m_idle.begin(); it != m_idle.end(); ++it)
        if (it->connection == connection) {
            m_idle.erase(it);
            return;
        }
}

void CRecorderServer::ServeConnection(std::shared_ptr<CSocket> socket, Port port,
                                      uint64_t connection) {
    Register(socket.get());
    const bool setup = port == Port::kSetupMain || port == Port::kSetupBack;
    try {
        if (port == Port::kBack || port == Port::kSetupBack)
            ServeBack(socket, connection, setup);
        else
            ServeMain(socket, connection, setup);
    } catch (const EException& e) {
        // Exceptions end only this connection; each is counted as a bad frame whose location is
        // the exception's message.
        CountBadFrame("internal-error", e.Message());
    } catch (...) {
        CountBadFrame("internal-error", "unknown");
    }
    // Leaving the idle list here covers connections that ended before their login finished.
    LeaveIdle(connection);
    Unregister(socket.get());
    // The descriptor closes with the last owner, so a send racing with the
    // end never meets a reused descriptor.
    socket->KillSocket();
    --m_open;
}

void CRecorderServer::CountBadFrame(const std::string& why, const std::string& where) {
    // Only the newest reason is kept, as "why@where".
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
    // Once the trace holds kTraceKeep tokens, later tokens are dropped; the oldest are never
    // replaced.
    if (session.trace.size() < kTraceKeep)
        session.trace.push_back(token);
}

// --- ticker ---------------------------------------------------------------------

void CRecorderServer::TickerLoop() {
    while (Pause(kTickMs)) {
        const int64_t now = platform::MonotonicMs();
        // The sessions are copied under the lock and served outside it, so sending never holds
        // m_sessionsMutex.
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
                    // A negative dueMs marks an answer with no due time; it stays pending. Due
                    // bodies are moved out under asyncMutex and sent after it is released.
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
    // Without schedules, the session list is not even taken.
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
            // The first tick a session is seen only arms the schedule: an interval of 5000 seen at
            // 1000 is due at 6000. Each firing sets the next time from the tick that fired, so
            // lateness of the ticker adds up.
            if (due == 0)
                due = now + schedule.intervalMs;
            if (now < due)
                continue;
            due = now + schedule.intervalMs;
            std::string ignored;
            // The result of the exchange arrives later through TakeResult; an error from sending
            // it is dropped.
            Send(session->id, schedule.channel, schedule.request, &ignored);
        }
    }
}

} // namespace kdm::recorder
