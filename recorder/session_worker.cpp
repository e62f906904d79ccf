/*
 * Runs a session's commands one at a time while the connection's reading passes between the
 * calling thread and one extra thread. Submit runs a request inline on the reading thread when
 * nothing is running or queued, and otherwise appends it to a FIFO queue that Loop drains.
 * HandOverIfBefore sets m_readingFree so that Loop's thread takes over m_read while the inline
 * command goes on. The queue, the byte count and the flags are shared under m_lock, which is
 * dropped around every command, read turn and reply.
 */
#include "recorder/session_worker.h"

#include "platform/clock.h"
#include "transport/kdmii_buf.h"

namespace kdm::recorder {

namespace {

// Copies the payload out of the shared m_answer buffer, so the reply can go out after the lock is
// retaken even if the next command has reused the buffer.
std::vector<uint8_t> Payload(const CKDMIIBuf& buffer) {
    const uint8_t* data = buffer.Block() + kPayloadOffset;
    return std::vector<uint8_t>(data, data + buffer.PayloadLength());
}

} // namespace

CSessionWorker::CSessionWorker(CRecorderDatabase& database, int32_t maxCursors,
                               StatementLimits limits, Reply reply)
    : m_commands(database, maxCursors, limits), m_reply(std::move(reply)) {}

CSessionWorker::~CSessionWorker() {
    Stop();
}

void CSessionWorker::Start(Read read) {
    m_read = std::move(read);
    // The new thread holds m_lock only between waits; Loop's wait releases it while there is
    // nothing to do.
    m_thread = std::thread([this] {
        std::unique_lock lock(m_lock);
        Loop(lock);
    });
}

void CSessionWorker::Serve() {
    std::unique_lock lock(m_lock);
    // The calling thread reads first. Once it hands the reading over (false), it stays on to serve
    // queued commands until the end.
    if (!ReadTurn(lock))
        Loop(lock);
}

bool CSessionWorker::ReadTurn(std::unique_lock<std::mutex>& lock) {
    // Released so that Submit, Cancel and HandOverIfBefore, reached from inside the read callback,
    // can take the lock without deadlocking.
    lock.unlock();
    const bool ended = m_read();
    lock.lock();
    if (ended) {
        // Nobody is left to take the answers: a waiting or long command must
        // not keep the session, its thread and its cursors alive.
        m_readEnded = true;
        m_stopping = true;
        m_jobs.clear();
        m_jobBytes = 0;
        m_commands.Abort();
        m_cv.notify_all();
    }
    return ended;
}

void CSessionWorker::Stop() {
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
        m_jobs.clear();
        m_jobBytes = 0;
        m_cv.notify_all();
    }
    m_commands.Abort();
    // The join is skipped when Stop runs on the worker thread itself, which would otherwise wait
    // on itself.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

bool CSessionWorker::Submit(int64_t sequence, uint32_t identity, std::vector<uint8_t> values,
                            size_t maxJobs, size_t maxBytes) {
    std::unique_lock lock(m_lock);
    if (m_stopping)
        return false;
    if (m_running || !m_jobs.empty()) {
        // The first test keeps the subtraction from wrapping. With maxBytes 100 and 70 bytes
        // queued, 40 more bytes exceed the 30 left and are refused.
        if (m_jobs.size() >= maxJobs || m_jobBytes > maxBytes ||
            values.size() > maxBytes - m_jobBytes) {
            std::vector<uint8_t> refusal = m_refusal;
            lock.unlock();
            m_reply(sequence, false, std::move(refusal));
            return false;
        }
        m_jobBytes += values.size();
        m_jobs.push_back(Job{sequence, identity, std::move(values)});
        m_cv.notify_all();
        return false;
    }
    Job job{sequence, identity, std::move(values)};
    m_readerRunning = true;
    m_readerSince = platform::MonotonicMs();
    Run(lock, job);
    // HandOverIfBefore clears m_readerRunning while the command runs; finding it cleared tells the
    // caller that another thread now reads.
    const bool handedOver = !m_readerRunning;
    m_readerRunning = false;
    return handedOver;
}

void CSessionWorker::SetRefusal(std::vector<uint8_t> refusal) {
    std::lock_guard guard(m_lock);
    m_refusal = std::move(refusal);
}

bool CSessionWorker::Cancel(int64_t sequence) {
    bool queued = false;
    {
        std::lock_guard guard(m_lock);
        if (m_running && m_current == sequence) {
            m_currentCancelled = true;
            // Run sees m_currentCancelled after the command returns and then sends the aborted
            // message itself.
            m_commands.Abort();
            return true;
        }
        for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it)
            if (it->sequence == sequence) {
                m_jobBytes -= it->values.size();
                m_jobs.erase(it);
                queued = true;
                break;
            }
    }
    if (queued)
        m_reply(sequence, true, {});
    return queued;
}

void CSessionWorker::HandOverIfBefore(int64_t sinceMs) {
    std::lock_guard guard(m_lock);
    if (m_stopping || !m_running || !m_readerRunning || m_readerSince > sinceMs)
        return;
    m_readerRunning = false;
    m_readingFree = true;
    m_cv.notify_all();
}

void CSessionWorker::Loop(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        m_cv.wait(lock, [this] {
            return m_stopping || m_readEnded || m_readingFree || (!m_running && !m_jobs.empty());
        });
        // A stop or an ended connection wins over waiting jobs, which are then never run.
        if (m_stopping || m_readEnded)
            return;
        if (m_readingFree) {
            m_readingFree = false;
            if (ReadTurn(lock))
                return;
            continue;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_jobBytes -= job.values.size();
        if (!Run(lock, job))
            return;
    }
}

bool CSessionWorker::Run(std::unique_lock<std::mutex>& lock, Job& job) {
    // Set before unlocking so that a Submit arriving meanwhile queues its request instead of
    // starting a second command.
    m_running = true;
    m_current = job.sequence;
    m_currentCancelled = false;
    // Clears an abort left by an earlier cancel, so that it cannot cut this command short.
    m_commands.ResetAbort();
    lock.unlock();
    // The buffers are the worker's: only one command runs at a time, and
    // the answer is taken out of them before the next may start.
    m_request.Reset();
    if (!job.values.empty())
        m_request.PutRawBytes(job.values.data(), static_cast<int32_t>(job.values.size()));
    m_request.RewindToRead();
    const bool answered = m_commands.Answer(job.identity, m_request, m_answer);
    std::vector<uint8_t> body;
    if (answered)
        body = Payload(m_answer);
    lock.lock();
    m_running = false;
    const bool cancelled = m_currentCancelled;
    // Once stopping, no reply is sent at all, not even an aborted one.
    if (m_stopping)
        return false;
    lock.unlock();
    // A cancel that came too late to stop the command still owns the
    // request's one message.
    if (!answered || cancelled)
        m_reply(job.sequence, true, {});
    else
        m_reply(job.sequence, false, std::move(body));
    lock.lock();
    return !m_stopping;
}

} // namespace kdm::recorder
