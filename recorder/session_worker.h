// Runs a session's database commands in order on two threads that take
// turns: the thread reading the connection carries out a command itself
// when nothing else is waiting, which saves a thread switch per request;
// when that command runs long, the other thread takes over the reading so
// that a cancel is still read, and a long command of one session never
// holds up another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "recorder/session_commands.h"
#include "transport/kdmii_buf.h"

namespace kdm::recorder {

class CSessionWorker {
public:
    // Called with each request's answer payload, or with aborted set (and
    // no payload) for a cancelled request.
    using Reply = std::function<void(int64_t sequence, bool aborted, std::vector<uint8_t> body)>;
    // Reads the connection on the calling thread until the connection ends
    // (true) or the reading was handed over (false).
    using Read = std::function<bool()>;

    CSessionWorker(CRecorderDatabase& database, int32_t maxCursors, StatementLimits limits,
                   Reply reply);
    // Stops: the running command is aborted, queued ones are dropped.
    ~CSessionWorker();
    CSessionWorker(const CSessionWorker&) = delete;
    CSessionWorker& operator=(const CSessionWorker&) = delete;

    // Starts the second thread; `read` is what it runs when the reading is
    // handed to it.
    void Start(Read read);
    // Reads on the calling thread and serves commands between turns until
    // the connection ends or the worker stops.
    void Serve();

    // For the reading thread. `values` are the request's bytes after its
    // identity. Carries the command out at once when nothing else waits,
    // else queues it. True when the reading was handed over meanwhile: the
    // caller must stop reading.
    // A request that would take the queue beyond `maxJobs` commands or
    // `maxBytes` bytes of values is answered at once with the refusal.
    bool Submit(int64_t sequence, uint32_t identity, std::vector<uint8_t> values,
                size_t maxJobs = SIZE_MAX, size_t maxBytes = SIZE_MAX);
    // The answer to a request the full queue has no room for.
    void SetRefusal(std::vector<uint8_t> refusal);
    // True when the request was queued or running: its one message will be
    // the aborted qualifier. False when the worker never had it or already
    // answered it.
    bool Cancel(int64_t sequence);
    // Hands the reading to the other thread when the reading thread has
    // been carrying out one command since before `sinceMs`.
    void HandOverIfBefore(int64_t sinceMs);
    void Stop();
    const CSessionCommands& Commands() const { return m_commands; }

private:
    struct Job {
        int64_t sequence;
        uint32_t identity;
        std::vector<uint8_t> values;
    };
    // Waits for queued commands or a turn at the reading; returns when the
    // connection has ended or the worker stops. Called with m_lock held.
    void Loop(std::unique_lock<std::mutex>& lock);
    // Reads until the connection ends (true, noted for the other thread) or
    // the reading is handed over. Called with m_lock held, returns with it.
    bool ReadTurn(std::unique_lock<std::mutex>& lock);
    // Carries out one command; false when the worker stopped meanwhile.
    // Called with m_lock held, returns with it held.
    bool Run(std::unique_lock<std::mutex>& lock, Job& job);

    CSessionCommands m_commands;
    CKDMIIBuf m_request;
    CKDMIIBuf m_answer;
    Reply m_reply;
    Read m_read;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<Job> m_jobs;
    size_t m_jobBytes = 0;
    std::vector<uint8_t> m_refusal;
    bool m_stopping = false;
    bool m_running = false;
    int64_t m_current = 0;
    bool m_currentCancelled = false;
    // The reading thread is carrying out a command and still owns the
    // reading; since when (monotonic milliseconds).
    bool m_readerRunning = false;
    int64_t m_readerSince = 0;
    // The reading waits for a thread to take it.
    bool m_readingFree = false;
    bool m_readEnded = false;
    std::thread m_thread;
};

} // namespace kdm::recorder
