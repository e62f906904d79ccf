// What the control channel asks of the running service: the sessions,
// their traces and the counters behind STATS and TRACE.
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

using namespace detail;

// "last" resolves to the most recent session, where 0 means there is none. Any other text must be
// a number with nothing after it: "12abc" fails, and a value that std::stol cannot hold throws and
// fails.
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

// Each entry has the form id:user:attached or id:user:main-only, listed in the order of
// m_sessions.
std::vector<std::string> CRecorderServer::SessionList() const {
    std::vector<std::string> list;
    std::lock_guard guard(m_sessionsMutex);
    for (const auto& [id, s] : m_sessions)
        list.push_back(std::to_string(id) + ":" + s->user + ":" +
                       (s->attached.load() ? "attached" : "main-only"));
    return list;
}

// True only when exactly count sessions exist and every one of them is attached, so a single
// main-only session keeps it waiting. The predicate is checked again on every wakeup of
// m_sessionsCv until timeoutMs runs out.
bool CRecorderServer::WaitSessions(size_t count, int64_t timeoutMs) const {
    std::unique_lock lock(m_sessionsMutex);
    return m_sessionsCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const auto& [id, s] : m_sessions)
            n += s->attached.load() ? 1 : 0;
        return n == count && n == m_sessions.size();
    });
}

// A live session's trace is copied under its own lock. A session that has ended is looked up in
// m_endedTraces. The tokens are joined with single blanks only after every lock is released.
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

// Answers one line of key=value pairs. last-bad reads "none" until a bad frame is recorded, and
// cursors reads 0 when there is no database.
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
