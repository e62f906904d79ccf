// One thread per session that carries out its database commands in order,
// so that the connection's reader stays free for cancels while a command
// runs, and a long command of one session never holds up another.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "recorder/session_commands.h"

namespace kdm::recorder {

class CSessionWorker {
public:
    // Called on the worker thread with each request's answer payload, or
    // with aborted set (and no payload) for a cancelled request.
    using Reply = std::function<void(int64_t sequence, bool aborted, std::vector<uint8_t> body)>;

    CSessionWorker(CRecorderDatabase& database, int32_t maxCursors, Reply reply);
    // Stops: the running command is aborted, queued ones are dropped.
    ~CSessionWorker();
    CSessionWorker(const CSessionWorker&) = delete;
    CSessionWorker& operator=(const CSessionWorker&) = delete;

    // `values` are the request's bytes after its identity.
    void Submit(int64_t sequence, uint32_t identity, std::vector<uint8_t> values);
    // True when the request was queued or running: its one message will be
    // the aborted qualifier. False when the worker never had it or already
    // answered it.
    bool Cancel(int64_t sequence);
    void Stop();
    const CSessionCommands& Commands() const { return m_commands; }

private:
    struct Job {
        int64_t sequence;
        uint32_t identity;
        std::vector<uint8_t> values;
    };
    void Run();

    CSessionCommands m_commands;
    Reply m_reply;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    bool m_running = false;
    int64_t m_current = 0;
    bool m_currentCancelled = false;
    std::thread m_thread;
};

} // namespace kdm::recorder
