#include "recorder/session_worker.h"

#include "transport/kdmii_buf.h"

namespace kdm::recorder {

namespace {

std::vector<uint8_t> Payload(const CKDMIIBuf& buffer) {
    const uint8_t* data = buffer.Block() + kPayloadOffset;
    return std::vector<uint8_t>(data, data + buffer.PayloadLength());
}

} // namespace

CSessionWorker::CSessionWorker(CRecorderDatabase& database, int32_t maxCursors, Reply reply)
    : m_commands(database, maxCursors), m_reply(std::move(reply)), m_thread([this] { Run(); }) {}

CSessionWorker::~CSessionWorker() {
    Stop();
}

void CSessionWorker::Stop() {
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
        m_jobs.clear();
        m_cv.notify_all();
    }
    m_commands.Abort();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void CSessionWorker::Submit(int64_t sequence, uint32_t identity, std::vector<uint8_t> values) {
    std::lock_guard guard(m_lock);
    if (m_stopping)
        return;
    m_jobs.push_back({sequence, identity, std::move(values)});
    m_cv.notify_all();
}

bool CSessionWorker::Cancel(int64_t sequence) {
    bool queued = false;
    {
        std::lock_guard guard(m_lock);
        if (m_running && m_current == sequence) {
            m_currentCancelled = true;
            m_commands.Abort();
            return true;
        }
        for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it)
            if (it->sequence == sequence) {
                m_jobs.erase(it);
                queued = true;
                break;
            }
    }
    if (queued)
        m_reply(sequence, true, {});
    return queued;
}

void CSessionWorker::Run() {
    CKDMIIBuf request;
    CKDMIIBuf answer;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_lock);
            m_cv.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_running = true;
            m_current = job.sequence;
            m_currentCancelled = false;
            m_commands.ResetAbort();
        }
        request.Reset();
        if (!job.values.empty())
            request.PutRawBytes(job.values.data(), static_cast<int32_t>(job.values.size()));
        request.RewindToRead();
        const bool answered = m_commands.Answer(job.identity, request, answer);
        bool cancelled;
        {
            std::lock_guard guard(m_lock);
            m_running = false;
            cancelled = m_currentCancelled;
            if (m_stopping)
                return;
        }
        // A cancel that came too late to stop the command still owns the
        // request's one message.
        if (!answered || cancelled)
            m_reply(job.sequence, true, {});
        else
            m_reply(job.sequence, false, Payload(answer));
    }
}

} // namespace kdm::recorder
