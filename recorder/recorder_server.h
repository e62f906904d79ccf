// The database service of the recorder: the two listening ports of one
// address, the challenge login, the back-channel attach, the asynchronous
// command envelope, and the housekeeping requests the service sends to its
// clients; beside it the setup service on two ports of its own, which keeps
// the recorder's setup file. One thread per connection; a ticker thread sends late answers
// and runs the housekeeping schedules.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recorder/recorder_config.h"
#include "recorder/recorder_database.h"
#include "recorder/service_commands.h"

namespace kdm {
class CSocket;
class CKDMIIBuf;
} // namespace kdm

namespace kdm::recorder {

inline constexpr uint16_t kMainPort = 7501;
inline constexpr uint16_t kBackPort = 7601;

// Login refusals the service itself decides (configured ones carry the
// configured type).
inline constexpr int32_t kTypeConnectionLimit = 1;
inline constexpr int32_t kTypeClientMismatch = 2;
inline constexpr int32_t kTypeSecondUser = 4;
inline constexpr int32_t kTypeBadUser = 10;
// Asynchronous refusals: the parameter category.
inline constexpr int32_t kTypeParameter = static_cast<int32_t>(0x80000000u);

// The port a scan datagram asks answers at, or 0 with *why when it is
// not a well-formed scan.
uint16_t ScanAnswerPort(const uint8_t* bytes, size_t size, std::string* why);

class CRecorderServer {
public:
    explicit CRecorderServer(RecorderConfig config);
    ~CRecorderServer();
    CRecorderServer(const CRecorderServer&) = delete;
    CRecorderServer& operator=(const CRecorderServer&) = delete;

    // Binds and listens on both ports and starts the threads. False with
    // *error when a port cannot be bound.
    bool Start(std::string* error);
    // Closes every connection and joins every thread.
    void Stop();

    // Control operations; texts are the reply lines of the control protocol.
    bool Set(const std::string& setting, std::string* error);
    // Session id from a text: a number, or "last" for the newest session.
    bool ResolveSession(const std::string& text, int32_t* id) const;
    // Sends the request and runs the exchange in the background.
    bool Send(int32_t sessionId, Channel channel, const HousekeepingRequest& request,
              std::string* error);
    // The oldest result of an exchange on that channel, waiting up to
    // timeoutMs. False when none came.
    bool TakeResult(int32_t sessionId, Channel channel, int64_t timeoutMs, std::string* result);
    // "id:user:attached" (or main-only) of every live session.
    std::vector<std::string> SessionList() const;
    // Waits until `count` sessions are live.
    bool WaitSessions(size_t count, int64_t timeoutMs) const;
    // What the session carried, oldest first.
    bool Trace(int32_t sessionId, std::string* text) const;
    std::string Stats() const;
    // Sends a notification block of one entry of `type` on the session's
    // back channel, `garbage` stray bytes before its marker. Entry types
    // 0, 1, 4 and 5 carry values of their own.
    bool Notify(int32_t sessionId, uint32_t type, int32_t garbage, std::string* error);
    CRecorderDatabase* Database() { return m_database.get(); }

private:
    struct Session;
    struct Link;

    void AcceptLoop();
    bool OpenDiscovery(const std::string& address, std::string* error);
    void DiscoveryLoop();
    enum class Port { kMain, kBack, kSetupMain, kSetupBack };
    void ServeConnection(std::shared_ptr<CSocket> socket, Port port, uint64_t connection);
    // A new connection joins the idle ones (no frame yet, or a login not
    // finished); the oldest idle ones are closed when the idle share is
    // full and they are stale, or when the connection limit is reached and
    // one of them can make room. False: turn it away.
    bool AdmitIdle(const std::shared_ptr<CSocket>& socket, uint64_t connection,
                   const RecorderConfig& config);
    void LeaveIdle(uint64_t connection);
    // Closes idle connections beyond the idle share once they are stale.
    void TrimIdle(const RecorderConfig& config);
    void ServeMain(const std::shared_ptr<CSocket>& socket, uint64_t connection, bool setup);
    void ServeBack(const std::shared_ptr<CSocket>& socket, uint64_t connection, bool setup);
    // The file transfers of a setup session's main channel until it ends.
    void ServeSetup(const std::shared_ptr<Session>& session);
    // Setup files a crash left half written.
    void RemoveSetupLeftovers();
    // The login exchange on a new main connection; the session, or null.
    std::shared_ptr<Session> Login(const std::shared_ptr<CSocket>& socket, uint64_t connection,
                                   CKDMIIBuf& buffer, std::vector<uint8_t>& scratch, bool setup);
    // Reads and handles the requests of the main channel; true when the
    // connection ended, false when the reading was handed to the session's
    // other thread.
    bool ReadRequests(const std::shared_ptr<Session>& session);
    enum class AsyncOutcome { kGoOn, kEnd, kHandedOver };
    AsyncOutcome HandleAsync(const std::shared_ptr<Session>& session, CKDMIIBuf& buffer);
    void BuildAnswer(uint32_t identity, CKDMIIBuf& request, CKDMIIBuf& answer);
    void Dispatch(const std::shared_ptr<Session>& session, int64_t sequence,
                  std::vector<uint8_t> body);
    void SendAsync(Session& session, int64_t sequence, uint32_t qualifier,
                   const std::vector<uint8_t>& body);
    void SendBrokenFrame(Session& session);
    void EndSession(const std::shared_ptr<Session>& session);
    // Hands a frame that is not a client request to the exchange waiting on
    // the link. False when no exchange waits.
    bool RouteAnswer(Link& link, CKDMIIBuf& buffer);
    void RunExchange(std::shared_ptr<Session> session, Channel channel,
                     HousekeepingRequest request);
    void AddResult(int32_t sessionId, Channel channel, const std::string& text);
    void TickerLoop();
    void RunSchedules(int64_t now);

    void Spawn(std::function<void()> body);
    void ReapWorkers(bool all);
    void Register(CSocket* socket);
    void Unregister(CSocket* socket);
    // Sleeps, or returns false early when the server stops.
    bool Pause(int64_t ms);
    RecorderConfig Config() const;
    // One setting without copying the whole configuration (accounts and
    // schedules): for the paths that run once per request.
    template <class F> auto ConfigValue(F pick) const {
        std::lock_guard guard(m_configMutex);
        return pick(m_config);
    }
    void Note(Session& session, const std::string& token);
    // For the notes of every request: the text is only made while the
    // trace has room.
    bool TraceHasRoom(Session& session);
    void CountBadFrame(const std::string& why, const std::string& where);
    // Event start and stop to the sessions that asked for the type.
    void BroadcastEvent(const TNFServer_EventStartStop& record, int64_t typeId);
    bool OpenDatabase(const RecorderConfig& cfg, std::string* error);

    std::unique_ptr<CRecorderDatabase> m_database;
    TRecorderState m_recorderState;

    mutable std::mutex m_configMutex;
    RecorderConfig m_config;
    // The countdown faults, taken from the configuration when set.
    std::atomic<int32_t> m_dropBackAfter;
    std::atomic<int32_t> m_dropMainAfter;
    std::atomic<int32_t> m_brokenFrameAfter;

    int m_listenMain = -1;
    int m_listenBack = -1;
    int m_listenSetupMain = -1;
    int m_listenSetupBack = -1;
    // Holds the journal and the setup file.
    std::string m_dataDir;
    int m_wake[2] = {-1, -1};
    int m_discoveryFd = -1;
    // Broadcast scans reach only a socket bound to the broadcast address.
    int m_broadcastFd = -1;
    std::thread m_discoveryThread;
    std::thread m_acceptThread;
    std::thread m_tickerThread;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_stopMutex;
    std::condition_variable m_stopCv;

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_workersMutex;
    std::list<Worker> m_workers;

    std::mutex m_idleMutex;
    struct IdleConnection {
        uint64_t connection;
        std::shared_ptr<CSocket> socket;
        std::chrono::steady_clock::time_point since;
    };
    std::list<IdleConnection> m_idle; // oldest first
    uint64_t m_nextConnection = 0;    // accept thread only

    std::mutex m_socketsMutex;
    std::set<CSocket*> m_sockets;

    mutable std::mutex m_sessionsMutex;
    mutable std::condition_variable m_sessionsCv;
    std::map<int32_t, std::shared_ptr<Session>> m_sessions;
    std::map<std::string, int32_t> m_activeByUser;
    int32_t m_lastSession = 0;

    mutable std::mutex m_resultsMutex;
    std::condition_variable m_resultsCv;
    std::map<std::pair<int32_t, int>, std::deque<std::string>> m_results;
    std::map<int32_t, std::vector<std::string>> m_endedTraces;
    std::deque<int32_t> m_endedOrder; // oldest ended session first

    std::atomic<int64_t> m_accepted{0};
    std::atomic<int64_t> m_open{0};
    std::atomic<int64_t> m_turnedAway{0};
    std::atomic<int64_t> m_evicted{0};
    std::atomic<int64_t> m_badFrames{0};
    std::atomic<int64_t> m_logins{0};
    std::atomic<int64_t> m_loginRefusals{0};
    std::atomic<int64_t> m_requests{0};
    mutable std::mutex m_lastErrorMutex;
    std::string m_lastBadFrame;
};

} // namespace kdm::recorder
