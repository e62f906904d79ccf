/*
 * Keeps a process-wide pool of reference-counted message buffers, a list of pending asynchronous
 * commands keyed by sequence number, and the thread that reads answers and server messages from
 * the back channel. Waiting callers and the thread take turns reading the channel through an
 * atomic baton. The thread parks while callers read. A caller completes answers itself when
 * nothing handed over is still outstanding, and queues every other message in m_handed, which the
 * thread dispatches before it reads again so messages are acted on in arrival order. When the
 * channel ends or the loop gives up, every pending entry is failed.
 */
#include "transport/async_channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "frame/exceptions.h"
#include "frame/processor_exception.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "transport/frame_io.h"

namespace kdm {

// --- pool -----------------------------------------------------------------------

void CPoolBuffer::Release() {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference and
    // the buffer goes back to the pool, which may delete it.
    if (m_refs.fetch_sub(1) == 1)
        CKdmBufferPool::Instance().Give(this);
}

CKdmBufferPool& CKdmBufferPool::Instance() {
    static CKdmBufferPool* pool = new CKdmBufferPool; // lives until exit
    return *pool;
}

CKdmBufferPool::~CKdmBufferPool() {
    ClearForTesting();
}

// Best fit: with pooled sizes 4096, 1024 and 65536 and minSize 2000, the 4096 block is chosen;
// with minSize 0 every block qualifies, so the smallest is taken.
CPoolBuffer* CKdmBufferPool::Take(size_t minSize) {
    {
        TEnterCriticalSection guard(m_cs);
        if (!m_buffers.empty()) {
            // best equal to size() stands for no block found yet.
            size_t best = m_buffers.size();
            for (size_t i = 0; i < m_buffers.size(); ++i) {
                const size_t size = m_buffers[i]->BlockSize();
                if (size >= minSize &&
                    (best == m_buffers.size() || size < m_buffers[best]->BlockSize()))
                    best = i;
            }
            // No block is large enough: the last pooled one is taken anyway, so it may be smaller
            // than minSize.
            if (best == m_buffers.size())
                best = m_buffers.size() - 1;
            CPoolBuffer* buffer = m_buffers[best];
            m_buffers.erase(m_buffers.begin() + static_cast<std::ptrdiff_t>(best));
            // Its count dropped to 0 on the Release that pooled it; the taker now holds the single
            // reference.
            buffer->m_refs.store(1);
            buffer->Reset();
            return buffer;
        }
    }
    // Empty pool: a new buffer whose count starts at 1 from its member initializer; minSize is not
    // applied to it.
    return new CPoolBuffer;
}

// A null buffer is ignored.
void CKdmBufferPool::Give(CPoolBuffer* buffer) {
    if (buffer == nullptr)
        return;
    {
        TEnterCriticalSection guard(m_cs);
        // A returned buffer is reset and kept while fewer than kPoolKeep are pooled; otherwise it
        // is deleted.
        if (static_cast<int>(m_buffers.size()) < kPoolKeep) {
            buffer->Reset();
            m_buffers.push_back(buffer);
            return;
        }
    }
    // The delete happens after the guard's scope, so a destructor never runs under the pool lock.
    delete buffer;
}

int32_t CKdmBufferPool::Pooled() const {
    TEnterCriticalSection guard(m_cs);
    return static_cast<int32_t>(m_buffers.size());
}

void CKdmBufferPool::ClearForTesting() {
    std::vector<CPoolBuffer*> buffers;
    {
        TEnterCriticalSection guard(m_cs);
        // Swapping under the lock and deleting afterwards keeps the destructors outside m_cs.
        buffers.swap(m_buffers);
    }
    for (CPoolBuffer* b : buffers)
        delete b;
}

// --- entries and list -----------------------------------------------------------

int32_t CAsyncCommandListEntry::State() const {
    TEnterCriticalSection guard(m_cs);
    return m_state;
}

void CAsyncCommandListEntry::SetState(int32_t state) {
    TEnterCriticalSection guard(m_cs);
    m_state = state;
}

void CAsyncCommandListEntry::SetAnswer(PoolBufferRef answer) {
    TEnterCriticalSection guard(m_cs);
    m_answer = std::move(answer);
}

void CAsyncCommandListEntry::FreeAnswer() {
    // The answer is moved out under the entry lock and released when this local dies, after the
    // guard is gone, so the pool lock is never taken inside the entry lock.
    PoolBufferRef answer;
    {
        TEnterCriticalSection guard(m_cs);
        answer = std::move(m_answer);
    }
}

bool CAsyncCommandList::Enter(const std::shared_ptr<CAsyncCommandListEntry>& entry) {
    // Checking m_closed and inserting under the same lock as FailAll means an entry is either
    // failed by FailAll or rejected here, never left in a closed list.
    TEnterCriticalSection guard(m_cs);
    if (m_closed) {
        entry->SetState(kEntryConnectionLost);
        entry->Event().Set();
        return false;
    }
    entry->SetState(kEntryEntered);
    // A second entry with the same sequence number replaces the first in the map.
    m_entries[entry->Sequence()] = entry;
    return true;
}

std::shared_ptr<CAsyncCommandListEntry> CAsyncCommandList::Remove(int64_t sequence) {
    TEnterCriticalSection guard(m_cs);
    auto it = m_entries.find(sequence);
    if (it == m_entries.end())
        return nullptr;
    auto entry = it->second;
    m_entries.erase(it);
    return entry;
}

void CAsyncCommandList::Forget(const CAsyncCommandListEntry& entry) {
    TEnterCriticalSection guard(m_cs);
    auto it = m_entries.find(entry.Sequence());
    // Comparing the pointer as well as the key leaves alone a different entry that reuses this
    // sequence number.
    if (it != m_entries.end() && it->second.get() == &entry)
        m_entries.erase(it);
}

bool CAsyncCommandList::Holds(const CAsyncCommandListEntry& entry) const {
    TEnterCriticalSection guard(m_cs);
    auto it = m_entries.find(entry.Sequence());
    return it != m_entries.end() && it->second.get() == &entry;
}

bool CAsyncCommandList::Complete(int64_t sequence, int32_t state, PoolBufferRef answer) {
    std::shared_ptr<CAsyncCommandListEntry> entry;
    {
        TEnterCriticalSection guard(m_cs);
        auto it = m_entries.find(sequence);
        if (it == m_entries.end())
            return false;
        entry = it->second;
        m_entries.erase(it);
        // State and answer are set before the event, so a woken caller reads both.
        entry->SetState(state);
        entry->SetAnswer(std::move(answer));
    }
    // Outside the list's lock, which the woken caller takes next.
    entry->Event().Set();
    return true;
}

void CAsyncCommandList::FailAll(bool close) {
    TEnterCriticalSection guard(m_cs);
    // Closing happens under the same lock as the draining, so any Enter that runs afterwards sees
    // the list closed.
    if (close)
        m_closed = true;
    while (!m_entries.empty()) {
        // Taking from the end removes entries from the highest sequence number down.
        auto last = std::prev(m_entries.end());
        auto entry = last->second;
        m_entries.erase(last);
        if (!entry) {
            diag::Error("ASYNCCLIST: ZERO PENTRY");
            continue;
        }
        entry->SetState(kEntryConnectionLost);
        entry->Event().Set();
    }
}

void CAsyncCommandList::Reopen() {
    TEnterCriticalSection guard(m_cs);
    m_closed = false;
}

int32_t CAsyncCommandList::Count() const {
    TEnterCriticalSection guard(m_cs);
    return static_cast<int32_t>(m_entries.size());
}

bool CAsyncCommandList::Closed() const {
    TEnterCriticalSection guard(m_cs);
    return m_closed;
}

// --- message thread -------------------------------------------------------------

namespace {
// How long the thread stays aside after a caller read, so that the next
// command of a series finds it parked rather than woken by the answer.
constexpr int64_t kLingerMs = 5;
// The thread's park, and a reading caller's sleep: short, as they look again.
constexpr int64_t kParkMs = 5;
// Upper bound for one PollReadable by a reading caller, so finished() is checked again at least
// this often.
constexpr int kReadSliceMs = 5;
// A caller reads no message larger than this: it could not arrive whole
// while nobody reads, and a big message is worth the thread's wake-up.
constexpr uint32_t kCallerFrameLimit = 256u << 10;
// The rest of a message that has begun to arrive is looked for this often.
constexpr auto kRestOfFramePause = std::chrono::microseconds(20);
} // namespace

CAsyncClientMessageThread::CAsyncClientMessageThread(std::shared_ptr<CAsyncCommandList> list,
                                                     std::unique_ptr<CInternetClient> backChannel,
                                                     CThreadState state)
    : CSocketListThread(std::move(state)), m_list(std::move(list)),
      m_backChannel(std::move(backChannel)) {
    // Without it the thread polls in slices instead of being woken.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CAsyncClientMessageThread::~CAsyncClientMessageThread() {
    // The loop uses the back channel until it ends.
    BreakBlockingCalls();
    // Waits without limit after BreakBlockingCalls has unblocked the read; the eventfd is closed
    // only once the loop can no longer poll it.
    StopAndWait(-1);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

const char* CAsyncClientMessageThread::TypeName() const {
    return "CAsyncClientMessageThread";
}

void CAsyncClientMessageThread::BreakBlockingCalls() {
    if (m_backChannel)
        m_backChannel->KillSocket();
    // Killing the socket unblocks a read in progress; the wake ends a park or poll.
    WakeThread();
}

// --- taking turns at reading -------------------------------------------------------

bool CAsyncClientMessageThread::TakeBaton() {
    uint32_t expected = 0;
    // Non-blocking 0 to 1 exchange; acquire on success pairs with the release store in
    // ReleaseBaton, so the next holder sees the channel state the previous holder left behind.
    return m_baton.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed);
}

void CAsyncClientMessageThread::AcquireBaton() {
    // Sleeps 50 microseconds between tries; used where a send or disconnect must not overlap a
    // reader.
    while (!TakeBaton())
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void CAsyncClientMessageThread::ReleaseBaton() {
    m_baton.store(0, std::memory_order_release);
}

void CAsyncClientMessageThread::WakeThread() {
    // Ends a park wait in Execute; the eventfd write below is needed only while the thread sits in
    // PollReadable.
    m_park.Set();
    // The flag is set before the thread looks at the state it waits for: a
    // change made before this load is seen there, one made after is woken.
    if (m_threadPolling.load() && m_wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    }
}

bool CAsyncClientMessageThread::Lingering() const {
    // A caller counted in WaitersOnThread needs the thread to read for it, so the thread does not
    // step aside then.
    if (m_list->WaitersOnThread().load() > 0)
        return false;
    // Example: last read at 100 ms, now 103 ms gives 3 < kLingerMs, so the thread stays parked;
    // from 105 ms it reads again.
    return m_readers.load() > 0 || platform::MonotonicMs() - m_lastReadMs.load() < kLingerMs;
}

bool CAsyncClientMessageThread::EnterReader() {
    // Counting before checking the flag pairs with CloseReaders setting the flag before it checks
    // the count: either this caller sees the flag and backs out, or CloseReaders sees the count
    // and waits.
    m_readers.fetch_add(1);
    if (m_readersClosed.load()) {
        m_readers.fetch_sub(1);
        return false;
    }
    return true;
}

void CAsyncClientMessageThread::LeaveReader() {
    // The time is stored before the decrement, so Lingering sees either a reader or the fresh
    // timestamp, with no gap in which the thread takes over.
    m_lastReadMs.store(platform::MonotonicMs());
    m_readers.fetch_sub(1);
}

void CAsyncClientMessageThread::CloseReaders() {
    m_readersClosed.store(true);
    // They leave within a read slice: the channel is dead or answers come.
    while (m_readers.load() > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Returns true when no whole message of caller size waits (the caller may wait or poll) and false
// when the channel ended; buffer always holds a usable pool buffer on return.
bool CAsyncClientMessageThread::ReadWaitingAsCaller(PoolBufferRef& buffer,
                                                    CAsyncCommandListEntry& entry) {
    CInternetClient& channel = *m_backChannel;
    for (;;) {
        // Whole messages only: a caller must not wait inside one.
        channel.FillAhead();
        const uint32_t length = WaitingFrameLength(channel);
        // Length 0 means no full header has arrived; an oversized message is left for the thread;
        // fewer bytes than the length in both counts means the message is only partly there.
        if (length == 0 || length > kCallerFrameLimit ||
            (channel.BufferedBytes() < length && channel.WaitingBytes() < length))
            return true;
        uint32_t command = 0;
        bool reply = false;
        int rc;
        try {
            rc = channel.TakeWaitingCommand(*buffer, &command, &reply);
        } catch (const EProcessorException&) {
            // The message is dropped while the channel stays usable, so the caller goes on
            // waiting.
            buffer->Reset();
            return true;
        } catch (const EException&) {
            // Both flags make Execute reset and disconnect the channel under the baton and then
            // end its loop.
            m_channelFailed.store(true);
            m_channelEnded.store(true);
            WakeThread();
            return false;
        }
        if (rc == kWaitDisconnected) {
            m_channelEnded.store(true);
            WakeThread();
            return false;
        }
        // Neither a command nor the end of the channel: the buffer is cleared and the next message
        // is tried.
        if (rc != kWaitCommand) {
            buffer->Reset();
            continue;
        }
        // Messages are acted on in the order they came: behind one the thread
        // has yet to act on, an answer waits its turn there too.
        uint8_t head[12];
        // Taken directly only when no handed message is outstanding; otherwise the answer is
        // queued behind the others. The peek does not consume, and the qualifier follows the
        // 8-byte sequence, as ProcessAsync reads them.
        if (command == kCmdAsync && m_handedOutstanding.load() == 0 &&
            buffer->PeekRawBytes(head, sizeof head)) {
            uint32_t qualifier = 0;
            std::memcpy(&qualifier, head + 8, sizeof qualifier);
            if (qualifier == kQualAnswer || qualifier == kQualAborted) {
                uint64_t sequence = 0;
                buffer->GetRawU64(&sequence);
                buffer->GetRawU32(&qualifier);
                // The buffer itself becomes the entry's answer, and the loop continues with a
                // fresh one from the pool.
                PoolBufferRef answer = std::move(buffer);
                buffer = PoolBufferRef(CKdmBufferPool::Instance().Take());
                m_list->Complete(static_cast<int64_t>(sequence),
                                 qualifier == kQualAnswer ? kEntryAnswered : kEntryAborted,
                                 std::move(answer));
                // Once its own entry is complete the caller stops, even if more whole messages
                // wait.
                if (entry.Event().IsSet())
                    return true; // what follows is for the next reader
                continue;
            }
        }
        // Counted before it is queued, so no reader takes an answer ahead of this message;
        // DispatchHanded decrements it after the dispatch.
        m_handedOutstanding.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(m_handedLock);
            m_handed.push_back({std::move(buffer), command, reply});
        }
        buffer = PoolBufferRef(CKdmBufferPool::Instance().Take());
        WakeThread();
    }
}

CAsyncClientMessageThread::EOwnRead
CAsyncClientMessageThread::ReadOwnAnswer(CAsyncCommandListEntry& entry,
                                         const platform::Event* abort, int64_t budgetMs) {
    const int64_t start = platform::MonotonicNs();
    const int64_t spinUntil = start + (platform::SpinningPays() ? platform::kSpinBeforeSleepNs : 0);
    const int64_t giveUpAt = start + budgetMs * 1000000;
    CInternetClient& channel = *m_backChannel;
    PoolBufferRef buffer;
    auto finished = [&] {
        return entry.Event().IsSet() || (abort != nullptr && abort->IsSet()) ||
               m_channelEnded.load() || platform::MonotonicNs() >= giveUpAt;
    };
    while (!finished()) {
        // The baton is held by the thread or another caller, which completes this entry if the
        // answer comes; after the spin phase each retry waits up to 1 ms on the entry's own event.
        if (!TakeBaton()) {
            // Another reader completes this entry when its answer comes.
            if (platform::MonotonicNs() >= spinUntil)
                entry.Event().Wait(1);
            continue;
        }
        if (!buffer)
            buffer = PoolBufferRef(CKdmBufferPool::Instance().Take());
        while (ReadWaitingAsCaller(buffer, entry) && !finished()) {
            // It took what arrived: what waits now is part of a message.
            const size_t waiting = channel.BufferedBytes();
            // A large message has begun: the baton goes back so the thread reads it whole.
            if (waiting > 0 && WaitingFrameLength(channel) > kCallerFrameLimit)
                break; // for the thread
            if (platform::MonotonicNs() < spinUntil)
                continue;
            if (waiting > 0) {
                std::this_thread::sleep_for(kRestOfFramePause); // the rest is on its way
                continue;
            }
            // Rounded up: 2.3 ms left becomes 3, then clamped to between 0 and kReadSliceMs.
            const int64_t leftMs = (giveUpAt - platform::MonotonicNs() + 999999) / 1000000;
            const int ready = channel.PollReadable(
                static_cast<int>(std::clamp<int64_t>(leftMs, 0, kReadSliceMs)));
            // Readable but nothing could be read means end of stream or error; the thread, woken
            // below, meets it.
            if (ready != 0 && channel.FillAhead() == 0)
                break; // the end of the channel or an error: the thread meets it
        }
        // Bytes read ahead are invisible to the thread's poll.
        const bool leftBehind = channel.BufferedBytes() > 0;
        ReleaseBaton();
        // The thread's poll watches only the socket, so it must be woken to see bytes already
        // buffered.
        if (leftBehind)
            WakeThread();
        // One baton round only: after it the caller has its answer or hands the wait to the
        // thread.
        break;
    }
    if (entry.Event().IsSet())
        return kOwnAnswered;
    // Counted before the wake, so Lingering is false when the thread looks; WaitForAnswer's
    // TUncount undoes it.
    m_list->WaitersOnThread().fetch_add(1);
    WakeThread();
    // A set abort is reported over a timeout or channel end.
    return abort != nullptr && abort->IsSet() ? kOwnAbort : kOwnHandedBack;
}

// Base behaviour: no command is processed, so Dispatch logs each one as failed; requests, cancels
// and notifications are ignored.
bool CAsyncClientMessageThread::ProcessCommand(CKDMIIBuf&, uint32_t, bool) {
    return false;
}
void CAsyncClientMessageThread::ServerRequest(CKDMIIBuf&, uint32_t, int64_t, bool) {}
void CAsyncClientMessageThread::ServerCancel(CKDMIIBuf&, int64_t) {}
void CAsyncClientMessageThread::OtherNotification(CIPConnection&, CKDMIIBuf&) {}
void CAsyncClientMessageThread::FailAllPendingCommands() {
    // Closing the list makes any later Enter fail at once as lost.
    m_list->FailAll(true);
}
void CAsyncClientMessageThread::ThreadStartHook() {}
void CAsyncClientMessageThread::ThreadEndHook() {}

bool CAsyncClientMessageThread::ProcessAsync(PoolBufferRef& buffer, bool* handedOver) {
    *handedOver = false;
    uint64_t sequence = 0;
    uint32_t qualifier = 0;
    // A non-zero return from a GetRaw call marks the message as malformed.
    if (buffer->GetRawU64(&sequence) != 0 || buffer->GetRawU32(&qualifier) != 0)
        return false;
    const int64_t seq = static_cast<int64_t>(sequence);
    switch (qualifier) {
    case kQualAnswer:
    case kQualAborted: {
        PoolBufferRef fresh(CKdmBufferPool::Instance().Take());
        PoolBufferRef answer = std::move(buffer);
        // The thread keeps a usable buffer while the old one becomes the answer; an unknown
        // sequence number makes Complete return false and the answer's reference releases it.
        buffer = std::move(fresh);
        *handedOver = true;
        // An answer whose caller gave up is dropped with its buffer.
        m_list->Complete(seq, qualifier == kQualAnswer ? kEntryAnswered : kEntryAborted,
                         std::move(answer));
        return true;
    }
    case kQualRequest: {
        uint32_t identity = 0;
        if (buffer->GetRawU32(&identity) != 0)
            return false;
        ServerRequest(*buffer, identity, seq, false);
        return true;
    }
    case kQualCancel:
        // A cancel carries nothing after its header; trailing bytes count as malformed.
        if (!buffer->IsFullyRead())
            return false;
        ServerCancel(*buffer, seq);
        return true;
    default:
        diag::Error("UNKNOWN ASYNC CMD QUALIFIER\n");
        return false;
    }
}

void CAsyncClientMessageThread::Dispatch(PoolBufferRef& buffer, uint32_t command, bool reply) {
    if (command == kCmdAsync) {
        bool handedOver = false;
        const bool processed = ProcessAsync(buffer, &handedOver);
        if (!processed) {
            diag::Error("PROCESS ASYNC COMMAND FAILED:   CMD: %x\n", command);
            if (reply) {
                buffer->Reset();
                // The reply is just the not-processed word, written over the failed message.
                buffer->PutRawU32(kNotProcessedWord);
                // A caller reading may answer a housekeeping message meanwhile.
                AcquireBaton();
                // The baton is released before rethrowing, since Execute's catch treats the thread
                // as not holding it during Dispatch and would otherwise wait for it for ever.
                try {
                    m_backChannel->SendBuffer(*buffer, true);
                } catch (...) {
                    ReleaseBaton();
                    throw;
                }
                ReleaseBaton();
            }
        }
        // When handed over, buffer already holds a fresh pool buffer.
        if (!handedOver)
            buffer->Reset();
    } else if (command == kCmdOtherNotification) {
        OtherNotification(*m_backChannel, *buffer);
        buffer->Reset();
    } else {
        if (!ProcessCommand(*buffer, command, reply))
            diag::Error("PROCESS COMMAND FAILED:   CMD: %x\n", command);
        buffer->Reset();
    }
}

bool CAsyncClientMessageThread::DispatchHanded() {
    std::vector<THanded> handed;
    {
        std::lock_guard<std::mutex> lock(m_handedLock);
        // Swapped out under the lock so dispatching, which may send, runs without m_handedLock.
        handed.swap(m_handed);
    }
    size_t i = 0;
    try {
        for (; i < handed.size(); ++i) {
            Dispatch(handed[i].buffer, handed[i].command, handed[i].reply);
            // Decremented only after each dispatch, so callers keep queueing answers until every
            // earlier message has been acted on.
            m_handedOutstanding.fetch_sub(1);
        }
    } catch (...) {
        // The rest is dropped with the failure, as one read would be.
        m_handedOutstanding.fetch_sub(static_cast<int32_t>(handed.size() - i));
        throw;
    }
    return !handed.empty();
}

// Each round: dispatch handed messages first, stop if a caller met the channel's end, park while
// callers read, otherwise read one message under the baton and dispatch it after releasing the
// baton.
void CAsyncClientMessageThread::Execute() {
    diag::Error("\nNEUEN MESSAGE-CLIENT Thread gestartet... ");
    diag::Error("THREAD ID: %d\n\n", ThreadId());
    ThreadStartHook();
    PoolBufferRef buffer(CKdmBufferPool::Instance().Take());
    // Faults that repeat on every message would spin the loop for ever.
    constexpr int kFaultLimit = 100;
    // Reset by every successful round, so only kFaultLimit consecutive faults end the loop.
    int faults = 0;
    // The last wait saw the socket ready.
    bool signalled = false;
    while (!ShouldTerminate() && faults < kFaultLimit) {
        bool holding = false;
        try {
            if (DispatchHanded()) {
                faults = 0;
                continue;
            }
            if (m_channelEnded.load()) {
                if (m_channelFailed.load()) {
                    // Closing the descriptor under a reading caller could
                    // hand it a reused one.
                    AcquireBaton();
                    m_backChannel->ResetAndDisconnect();
                    ReleaseBaton();
                } else
                    diag::Error("\n>>> MESSAGE CLIENT DISCONNECTED <<<\n\n\n");
                break;
            }
            // Parks for up to kParkMs; the reset means the next park needs a new WakeThread.
            if (Lingering() || !TakeBaton()) {
                m_park.Wait(kParkMs);
                m_park.Reset();
                continue;
            }
            holding = true;
            // What a caller handed over came first (it reads under the baton).
            bool handedWaiting;
            {
                std::lock_guard<std::mutex> lock(m_handedLock);
                handedWaiting = !m_handed.empty();
            }
            // A caller queued messages while the thread waited for the baton; dispatching them
            // first keeps arrival order.
            if (handedWaiting) {
                ReleaseBaton();
                holding = false;
                continue;
            }
            bool readNow = m_backChannel->WaitingBytes() > 0;
            // Ready with nothing waiting: the end of the stream or an error.
            if (!readNow && signalled)
                readNow = m_backChannel->PollReadable(0) != 0;
            signalled = false;
            if (!readNow) {
                // Set before the baton goes and before the checks below, so a WakeThread that
                // misses them still writes the eventfd.
                m_threadPolling.store(true);
                ReleaseBaton();
                holding = false;
                bool idle = !m_channelEnded.load() && !Lingering() && !ShouldTerminate();
                {
                    std::lock_guard<std::mutex> lock(m_handedLock);
                    idle = idle && m_handed.empty();
                }
                if (idle) {
                    // With an eventfd the poll has no timeout and relies on WakeThread; bit 1 of
                    // the result marks the socket, bit 2 the wake descriptor.
                    const int ready = m_backChannel->PollReadable(
                        m_wakeFd >= 0 ? -1 : static_cast<int>(kParkMs), m_wakeFd);
                    if ((ready & 2) != 0) {
                        uint64_t count = 0;
                        // Draining the eventfd counter lets the next poll block again.
                        [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
                    }
                    signalled = (ready & 1) != 0;
                }
                m_threadPolling.store(false);
                continue;
            }
            uint32_t command = 0;
            bool reply = false;
            const int rc = m_backChannel->TakeWaitingCommand(*buffer, &command, &reply);
            // Released before dispatching, so callers can read while the thread acts on this
            // message.
            ReleaseBaton();
            holding = false;
            if (rc == kWaitDisconnected) {
                diag::Error("\n>>> MESSAGE CLIENT DISCONNECTED <<<\n\n\n");
                break;
            }
            if (rc == kWaitCommand)
                Dispatch(buffer, command, reply);
            else
                buffer->Reset();
            faults = 0;
        } catch (const EProcessorException&) {
            if (holding)
                ReleaseBaton();
            // Counted as a fault; the loop goes on with the next message.
            ++faults;
            diag::Error("Structured exception catched in CAsyncClientMessageThread::Execute - Do "
                        "Loop\n");
        } catch (const EException&) {
            // The channel failed: nothing more will arrive on it.
            if (!holding)
                AcquireBaton();
            m_backChannel->ResetAndDisconnect();
            ReleaseBaton();
            break;
        } catch (...) {
            if (holding)
                ReleaseBaton();
            // Counted as a fault; the loop goes on.
            ++faults;
            diag::Error("Unknown exception catched in CAsyncClientMessageThread::Execute - Do "
                        "Loop\n");
        }
    }
    // Whatever ended the loop, no answer can arrive any more.
    FailAllPendingCommands();
    ThreadEndHook();
}

} // namespace kdm
