// While a medium loads, full record blocks are compressed and appended to
// the block store on a thread of their own: the reader decodes and
// translates the next records on the other core meanwhile.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "local/huge_stream.h"

namespace kdm::local {

class TKdmLocalRecordList;

// Where one block ended up in the block store.
struct TKdmStoredBlock {
    TKdmLocalRecordList* list = nullptr;
    int64_t firstKey = 0;
    uint64_t summaryPosition = 0;
    uint64_t blockPosition = 0;
    uint32_t encodedLength = 0;
    uint8_t codeTable[22] = {};
};

class TKdmBlockWriter {
public:
    // A block handed over: the records as the list holds them; its summary
    // image is made here.
    struct TJob {
        TKdmStoredBlock placed;
        bool inDirectory = false; // false: its key was met before, nothing to place
        uint32_t recordCount = 0;
        uint32_t recordSize = 0;
        std::vector<uint8_t> records;
        std::vector<uint8_t> summary;
        // Room for the encoding, made by the submitting thread: the writer
        // thread allocates nothing, so a load needs the same memory of the
        // process whichever thread runs.
        std::vector<uint8_t> delta;
        std::vector<uint8_t> encoded;
    };

    // Appends are gathered into writes of this size; a block whose code
    // may exceed it is coded into its job's own buffer.
    static constexpr size_t kBatchBytes = size_t(1) << 20;

    explicit TKdmBlockWriter(THugeStream& store);
    // Waits for what is queued and places it; a failure is dropped here.
    ~TKdmBlockWriter();
    TKdmBlockWriter(const TKdmBlockWriter&) = delete;
    TKdmBlockWriter& operator=(const TKdmBlockWriter&) = delete;

    // An empty job whose buffers may be reused.
    std::unique_ptr<TJob> NewJob();
    // Queues a block, waiting while the queue is full. Raises what made an
    // earlier block fail, as it was raised.
    void Submit(std::unique_ptr<TJob> job);
    // Waits until every block is written and gives each list the places of
    // its blocks. Raises a failure of the writing.
    void Finish();

private:
    void Run();
    void Write(TJob& job);
    // Appends to the batch (or writes at once what exceeds it); where it goes.
    uint64_t Append(const std::vector<uint8_t>& bytes);
    void Flush();
    // Takes the places of the finished jobs (under the lock).
    void Collect();
    void Place();

    THugeStream& m_store;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_room;
    std::deque<std::unique_ptr<TJob>> m_queue;
    std::vector<std::unique_ptr<TJob>> m_finished; // room for every job made
    std::vector<TKdmStoredBlock> m_placed;         // submitting thread only
    std::exception_ptr m_failure;
    bool m_busy = false;
    bool m_stop = false;
    // Writer thread only: encoded bytes not yet written and where they go.
    std::unique_ptr<uint8_t[]> m_pending;
    size_t m_pendingLength = 0;
    uint64_t m_end = 0;
    bool m_endKnown = false;
    std::thread m_thread;
};

} // namespace kdm::local
