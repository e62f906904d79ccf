/*
 * Compresses full record blocks and appends them to a store on a writer thread while the
 * submitting thread goes on. The submitter takes a job from NewJob (a recycled one when any has
 * finished), fills it and hands it to Submit, which queues at most kQueuedBlocks. Run pops each
 * job, Write encodes its summary and block into a 1 MiB pending batch, and the job goes to
 * m_finished. Collect, under the lock, turns the finished jobs into placements, and Finish waits
 * for an idle writer, flushes the batch and lets Place give each list its blocks. The first
 * failure is kept, and Submit and Finish raise it.
 */
#include "local/block_writer.h"

#include <cstring>

#include "local/block_codec.h"
#include "local/record_list.h"

namespace kdm::local {

namespace {
// Enough to keep both cores busy; bounds what a slow store can hold up.
constexpr size_t kQueuedBlocks = 8;
} // namespace

// Jobs in circulation: the queue's, the writer's and the submitter's.
constexpr size_t kJobs = kQueuedBlocks + 2;

TKdmBlockWriter::TKdmBlockWriter(THugeStream& store) : m_store(store) {
    // Sized for the kJobs jobs that circulate, so the writer thread's push_back into it does not
    // need to grow it.
    m_finished.reserve(kJobs);
    m_pending.reset(new uint8_t[kBatchBytes]);
    m_thread = std::thread([this] { Run(); });
}

TKdmBlockWriter::~TKdmBlockWriter() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock so that Run's wait sees it; Run still drains every queued job before
        // it returns.
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    // Only after a failure of the load: what was written is placed so that
    // no list points at bytes that are not there.
    Collect();
    try {
        if (m_failure)
            m_placed.clear();
        else
            Flush();
    } catch (...) {
        m_placed.clear();
    }
    Place();
}

std::unique_ptr<TKdmBlockWriter::TJob> TKdmBlockWriter::NewJob() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Collect();
    // A recycled job keeps the capacity of its vectors, so refilling it usually allocates nothing.
    if (m_finished.empty())
        return std::make_unique<TJob>();
    std::unique_ptr<TJob> job = std::move(m_finished.back());
    m_finished.pop_back();
    return job;
}

void TKdmBlockWriter::Collect() {
    for (std::unique_ptr<TJob>& job : m_finished) {
        // inDirectory is reset below, so each finished job yields its placement at most once
        // however often Collect runs.
        if (job->inDirectory && job->placed.list != nullptr)
            m_placed.push_back(job->placed);
        job->inDirectory = false;
    }
}

void TKdmBlockWriter::Submit(std::unique_ptr<TJob> job) {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Run notifies m_room both when it pops a job and when it finishes one, and a failure also
        // ends the wait.
        m_room.wait(lock, [&] { return m_failure || m_queue.size() < kQueuedBlocks; });
        if (m_failure)
            std::rethrow_exception(m_failure);
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void TKdmBlockWriter::Finish() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Idle means nothing queued and no job in Write, so the pending batch belongs to no other
    // thread.
    m_room.wait(lock, [&] { return m_failure || (m_queue.empty() && !m_busy); });
    if (m_failure)
        std::rethrow_exception(m_failure);
    Collect();
    // The writer thread is idle and holds no bytes of its own.
    Flush();
    Place();
}

void TKdmBlockWriter::Run() {
    for (;;) {
        std::unique_ptr<TJob> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            // Returns only once stopped with an empty queue, so queued jobs are always passed
            // through first.
            if (m_queue.empty())
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            // After a failure m_busy stays false: later jobs are moved to m_finished unwritten, so
            // waiting submitters are not blocked.
            m_busy = !m_failure;
        }
        m_room.notify_all();
        std::exception_ptr failure;
        if (job->recordCount > 0) {
            try {
                if (m_busy)
                    Write(*job);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (failure)
                m_failure = failure;
            if (failure || !m_busy)
                job->inDirectory = false; // nothing of it was written
            m_busy = false;
            m_finished.push_back(std::move(job)); // within the room reserved
        }
        m_room.notify_all();
    }
}

void TKdmBlockWriter::Write(TJob& job) {
    if (!m_endKnown) {
        // The end is read once; every later position is m_end plus the bytes pending, kept by
        // Append and Flush.
        m_end = uint64_t(m_store.Seek(THugeStream::kFromEnd, 0));
        m_endKnown = true;
    }
    // Summary first, then the block: the order of the synchronous path.
    if (job.placed.list != nullptr &&
        job.placed.list->SummaryOf(job.records.data(), job.recordCount, job.summary))
        job.placed.summaryPosition = Append(job.summary);
    // For 100 records of 64 bytes, raw is 6400 and room is (19201) / 2 + 8 = 9608 bytes.
    const size_t raw = size_t(job.recordCount) * job.recordSize;
    job.delta.resize(raw);
    uint32_t histogram[256];
    DeltaEncode(job.records.data(), job.recordCount, job.recordSize, job.delta.data(), histogram);
    BuildCodeTable(histogram, job.placed.codeTable);
    const size_t room = EncodedRoom(raw);
    // A code that might not fit one batch goes to the job's own vector, and Append writes it
    // directly when it exceeds the batch.
    if (room > kBatchBytes) {
        job.encoded.clear();
        EncodeNibbles(job.delta.data(), raw, job.placed.codeTable, job.encoded);
        job.placed.encodedLength = uint32_t(job.encoded.size());
        job.placed.blockPosition = Append(job.encoded);
        return;
    }
    // Coded straight into the batch: no buffer of its own to clear or copy.
    if (m_pendingLength + room > kBatchBytes)
        Flush();
    const size_t length = EncodeNibbles(job.delta.data(), raw, job.placed.codeTable,
                                        m_pending.get() + m_pendingLength);
    job.placed.encodedLength = uint32_t(length);
    // Valid once flushed, since Flush writes the pending bytes starting at m_end.
    job.placed.blockPosition = m_end + m_pendingLength;
    m_pendingLength += length;
}

uint64_t TKdmBlockWriter::Append(const std::vector<uint8_t>& bytes) {
    // Flushing first keeps the file order: what was batched earlier lies before these bytes.
    if (m_pendingLength + bytes.size() > kBatchBytes)
        Flush();
    const uint64_t at = m_end + m_pendingLength;
    // Pending is empty here, so the bytes go straight to m_end, the position returned.
    if (bytes.size() > kBatchBytes) {
        m_store.Seek(THugeStream::kFromStart, int64_t(m_end));
        WriteBuffer(m_store, bytes.data(), int64_t(bytes.size()));
        m_end += bytes.size();
    } else {
        std::memcpy(m_pending.get() + m_pendingLength, bytes.data(), bytes.size());
        m_pendingLength += bytes.size();
    }
    return at;
}

void TKdmBlockWriter::Flush() {
    if (m_pendingLength == 0)
        return;
    m_store.Seek(THugeStream::kFromStart, int64_t(m_end));
    WriteBuffer(m_store, m_pending.get(), int64_t(m_pendingLength));
    m_end += m_pendingLength;
    m_pendingLength = 0;
}

void TKdmBlockWriter::Place() {
    for (const TKdmStoredBlock& b : m_placed)
        b.list->PlaceBlock(b);
    m_placed.clear();
}

} // namespace kdm::local
