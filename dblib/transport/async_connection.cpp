/*
 * Runs a session over two clients: a main channel for requests and a back channel handed to a
 * message thread. Connect runs login and back-channel attach on a helper thread while the caller
 * polls a progress callback that can abort by killing both sockets; on success a new command list
 * and message thread take over. ExecuteCommand queues a sequence-tagged request on the main
 * channel, then WaitForAnswer first reads the back channel itself through ReadOwnAnswer and
 * afterwards waits on the entry's event, sending a cancel on abort. m_cs guards the clients, the
 * thread pointer and the list pointer.
 */
#include "transport/async_connection.h"

#include <algorithm>
#include <thread>

#include "frame/exceptions.h"
#include "platform/clock.h"
#include "platform/diag.h"

namespace kdm {

// --- connect thread -------------------------------------------------------------

TAsyncConnectThread::TAsyncConnectThread(const TConnectParams& params, CInternetClient& main,
                                         CInternetClient& back, uint16_t mainPort,
                                         uint16_t backPort, int32_t clientKind)
    : m_params(params), m_main(main), m_back(back), m_mainPort(mainPort), m_backPort(backPort),
      m_clientKind(clientKind) {}

TAsyncConnectThread::~TAsyncConnectThread() {
    // Waits without limit; BreakBlockingCalls is skipped once the thread has finished, so the
    // clients survive this wait.
    StopAndWait(-1);
}

void TAsyncConnectThread::BreakBlockingCalls() {
    // Once the thread is done its clients belong to the session; the stop
    // request of the final wait must not kill them.
    if (Finished())
        return;
    m_main.KillSocket();
    m_back.KillSocket();
}

void TAsyncConnectThread::Execute() {
    // Once a stop is requested, both clients are reset and the result is kConnectAborted, whatever
    // the last step returned.
    auto aborted = [this] {
        if (!ShouldTerminate())
            return false;
        m_main.ResetAndDisconnect();
        m_back.ResetAndDisconnect();
        m_result.store(kConnectAborted);
        return true;
    };
    try {
        m_phase.store(kPhaseLogin);
        const TConnectParams& p = m_params;
        // A two-user login is used only when a second user is given.
        const bool loggedIn =
            p.secondUser.empty()
                ? m_main.Login(p.host.c_str(), m_mainPort, p.user.c_str(), p.password.c_str(),
                               m_clientKind, p.loginOption)
                : m_main.LoginTwoUsers(p.host.c_str(), m_mainPort, p.user.c_str(),
                                       p.password.c_str(), p.secondUser.c_str(),
                                       p.secondPassword.c_str(), m_clientKind, p.loginOption);
        // Abort is checked after every blocking step and wins over that step's result.
        if (aborted())
            return;
        if (!loggedIn) {
            m_failureKind.store(m_main.FailureKind());
            m_result.store(kConnectFailed);
            return;
        }
        m_phase.store(kPhaseBackChannel);
        const bool attached = m_back.AttachBackChannel(p.host.c_str(), m_backPort, m_main);
        if (aborted())
            return;
        if (!attached) {
            // The main channel is logged in but the back channel failed, so the main channel is
            // closed again.
            m_main.Disconnect(kDisconnectWaitSeconds);
            m_failureKind.store(m_back.FailureKind());
            m_result.store(kConnectFailed);
            return;
        }
        m_phase.store(kPhaseDone);
        m_result.store(kConnectOk);
    } catch (...) {
        if (aborted())
            return;
        // Any exception other than an abort yields failure kind -1.
        m_failureKind.store(-1);
        m_result.store(kConnectFailed);
    }
}

// --- session --------------------------------------------------------------------

TAsyncConnection::TAsyncConnection(uint16_t mainPort, uint16_t backPort, int32_t clientKind)
    : m_mainPort(mainPort), m_backPort(backPort), m_clientKind(clientKind),
      m_main(std::make_unique<CInternetClient>()), m_list(std::make_shared<CAsyncCommandList>()) {}

TAsyncConnection::~TAsyncConnection() {
    // Exceptions from the disconnect are swallowed so the destructor never throws.
    try {
        Disconnect();
    } catch (...) {
    }
}

bool TAsyncConnection::Connected() const {
    TEnterCriticalSection guard(m_cs);
    return m_main && m_main->Connected();
}

CAsyncClientMessageThread*
TAsyncConnection::CreateMessageThread(std::shared_ptr<CAsyncCommandList> list,
                                      std::unique_ptr<CInternetClient> backChannel,
                                      CThreadState state) {
    return new CAsyncClientMessageThread(std::move(list), std::move(backChannel), std::move(state));
}

int32_t TAsyncConnection::Connect(const TConnectParams& params, const ConnectProgress& progress,
                                  int32_t* failureKind) {
    // m_cs is held for the whole connect, including the wait, so other session calls block until
    // it ends.
    TEnterCriticalSection guard(m_cs);
    DisconnectLocked();
    m_params = params;
    m_negotiationAccepted = false;
    m_negotiationState = 0;
    // Fresh clients: a socket killed by an earlier abort must not fail this
    // connect.
    m_main = std::make_unique<CInternetClient>();
    m_back = std::make_unique<CInternetClient>();
    int32_t kind = kFailNone;
    int32_t result = kConnectFailed;
    {
        TAsyncConnectThread thread(m_params, *m_main, *m_back, m_mainPort, m_backPort,
                                   m_clientKind);
        if (!thread.Start()) {
            kind = -1;
        } else {
            bool abortRequested = false;
            // Polled every kConnectPollMs; once progress returns false the stop is requested and
            // progress is not called again.
            while (!thread.FinishedEvent().Wait(kConnectPollMs)) {
                if (abortRequested || !progress)
                    continue;
                if (!progress(thread.Phase(), kPhaseDone)) {
                    abortRequested = true;
                    thread.RequestStop(); // kills both clients' sockets
                }
            }
            // An abort wins even if the thread finished successfully; the else branch then resets
            // both clients.
            result = abortRequested ? kConnectAborted : thread.Result();
            kind = thread.FailureKind();
        }
    }
    if (result == kConnectOk) {
        // Each connection gets a new list whose sequence numbers start again at 1; Holds and
        // Forget compare identity for that reason.
        m_list = std::make_shared<CAsyncCommandList>();
        m_threadState = CThreadState::New();
        // The back channel moves to the thread, leaving m_back null.
        m_thread = CreateMessageThread(m_list, std::move(m_back), m_threadState);
        if (!m_thread->Start()) {
            // Deleting the thread also destroys the back channel it owns.
            delete m_thread;
            m_thread = nullptr;
            m_main->Disconnect(kDisconnectWaitSeconds);
            result = kConnectFailed;
            kind = -1;
        }
    } else {
        m_main->ResetAndDisconnect();
        if (m_back) {
            m_back->Disconnect(kDisconnectWaitSeconds);
            m_back.reset();
        }
    }
    if (failureKind != nullptr)
        *failureKind = result == kConnectFailed ? kind : kFailNone;
    return result;
}

void TAsyncConnection::Disconnect() {
    TEnterCriticalSection guard(m_cs);
    DisconnectLocked();
}

void TAsyncConnection::DisconnectLocked() {
    if (m_main)
        m_main->Disconnect(kDisconnectWaitSeconds);
    if (m_thread != nullptr) {
        // Killing the socket unblocks the thread's read; closing readers then waits for callers
        // inside ReadOwnAnswer, so no caller reads a channel that is about to go.
        m_thread->BackChannel().KillSocket();
        // Callers reading the channel leave it before it goes.
        m_thread->CloseReaders();
        if (m_thread->StopAndWait(kBackChannelEndWaitMs)) {
            delete m_thread;
        } else {
            // Still inside a call on its channel: deleting it now would
            // pull the channel from under it, and what it calls next must
            // not reach the session's owner, which may go now.
            diag::Error("TERMINATION OF ASYNC BACKCH FAILED\n");
            m_thread->OwnerGone();
            // It deletes itself when it ends, unless it just did end.
            if (!m_thread->HandOverToThread()) {
                m_thread->StopAndWait(-1);
                delete m_thread;
            }
        }
        m_thread = nullptr;
    }
    if (m_back) {
        m_back->Disconnect(kDisconnectWaitSeconds);
        m_back.reset();
    }
    // Closing the list makes entries queued after this fail at once as lost; Connect replaces it
    // with a new list.
    m_list->FailAll(true);
}

std::shared_ptr<CAsyncCommandListEntry> TAsyncConnection::QueueCommand(CCMD_Base_Params& params,
                                                                       int* status) {
    // The request is built before taking m_cs; any write failure or buffer overflow reports
    // kStatusBeyondEnd.
    PoolBufferRef buffer(CKdmBufferPool::Instance().Take());
    std::shared_ptr<CAsyncCommandList> list;
    {
        TEnterCriticalSection guard(m_cs);
        // The list is read once; if Connect replaces it meanwhile, the entry goes into the old,
        // closed list and completes as lost.
        list = m_list;
    }
    auto entry = std::make_shared<CAsyncCommandListEntry>(list->NextSequence());
    int rc = kStatusOk;
    try {
        buffer->BeginCommand(kCmdAsync, false);
        buffer->PutRawU64(static_cast<uint64_t>(entry->Sequence()));
        buffer->PutRawU32(kQualRequest);
        buffer->PutRawU32(params.Identity());
        entry->SetState(kEntryPrepared);
        rc = params.Write(*buffer);
    } catch (const EGrowableBuffer&) {
        rc = kStatusBeyondEnd;
    }
    if (rc != kStatusOk) {
        *status = kStatusBeyondEnd;
        return nullptr;
    }
    *status = kStatusOk;
    TEnterCriticalSection guard(m_cs);
    // The returned entry already carries kEntryConnectionLost, which WaitForAnswer reports as
    // kStatusChannelLost.
    if (!list->Enter(entry))
        return entry; // completed as lost: no thread reads the answers
    {
        // The message thread may have failed the list since Enter: the
        // entry's state then says so and must stay.
        TEnterCriticalSection listGuard(list->Section());
        // Checked under the list lock so a concurrent FailAll's state is not overwritten.
        if (entry->State() == kEntryEntered)
            entry->SetState(kEntrySent);
    }
    try {
        // Sent under m_cs, so requests go out in sequence order and no disconnect runs during the
        // send.
        m_main->SendBuffer(*buffer, true);
    } catch (const CIPConnectionException&) {
        diag::Error("EXCPT: ADDING ASYNC CMD FAILED\n");
        list->Remove(entry->Sequence());
        entry->SetState(kEntryFailed);
        // A connection error fails every other pending entry without closing the list; other
        // exceptions fail only this entry.
        list->FailAll(false);
        throw;
    } catch (...) {
        diag::Error("EXCPT ASYNC #5\n");
        list->Remove(entry->Sequence());
        entry->SetState(kEntryFailed);
        throw;
    }
    return entry;
}

void TAsyncConnection::CancelCommand(CAsyncCommandListEntry& entry) {
    PoolBufferRef buffer(CKdmBufferPool::Instance().Take());
    buffer->BeginCommand(kCmdAsync, false);
    buffer->PutRawU64(static_cast<uint64_t>(entry.Sequence()));
    buffer->PutRawU32(kQualCancel);
    TEnterCriticalSection guard(m_cs);
    // An entry no longer listed is answered or belongs to a connection since
    // replaced, whose sequence numbers the current one uses again.
    if (!m_list->Holds(entry))
        return;
    try {
        m_main->SendBuffer(*buffer, true);
    } catch (const CIPConnectionException&) {
        diag::Error("EXCPT ASYNC CANCEL\n");
        // A connection error fails all pending entries, including this one.
        m_list->FailAll(false);
    } catch (...) {
        diag::Error("EXCPT ASYNC CANCEL\n");
    }
}

int TAsyncConnection::WaitForAnswer(CAsyncCommandListEntry& entry, CCMD_Custom_Result& result,
                                    platform::Event* abort, int64_t timeoutMs) {
    // A timeout of 0 or less means wait without limit.
    const int64_t limit = timeoutMs > 0 ? timeoutMs : -1;
    int64_t giveUpAt = -1; // set by the first cancel
    int status = kStatusBeyondEnd;
    // An abort signalled before this wait began does not count.
    if (abort != nullptr)
        abort->Reset();
    // First the caller reads the back channel itself: its answer then wakes
    // it directly. Whatever is not over by then, the message thread reads.
    int64_t firstWait = limit;
    bool abortSeen = false;
    std::shared_ptr<CAsyncCommandList> countedIn;
    {
        CAsyncClientMessageThread* reader = nullptr;
        std::shared_ptr<CAsyncCommandList> list;
        {
            TEnterCriticalSection guard(m_cs);
            if (m_thread != nullptr && m_thread->EnterReader()) {
                reader = m_thread;
                list = m_list;
            }
        }
        if (reader != nullptr) {
            const int64_t started = platform::MonotonicMs();
            const CAsyncClientMessageThread::EOwnRead outcome = reader->ReadOwnAnswer(
                entry, abort, limit < 0 ? kOwnReadMs : std::min(limit, kOwnReadMs));
            reader->LeaveReader();
            if (outcome != CAsyncClientMessageThread::kOwnAnswered)
                countedIn = std::move(list);
            abortSeen = outcome == CAsyncClientMessageThread::kOwnAbort;
            if (limit >= 0)
                firstWait = std::max<int64_t>(0, limit - (platform::MonotonicMs() - started));
        }
    }
    // Undoes the WaitersOnThread count on every return path, on the list that was counted even if
    // the session has since replaced it.
    struct TUncount {
        std::shared_ptr<CAsyncCommandList> list;
        ~TUncount() {
            if (list)
                list->WaitersOnThread().fetch_sub(1);
        }
    } uncount{std::move(countedIn)};
    for (bool first = true;; first = false) {
        int64_t wait = first ? firstWait : limit;
        if (giveUpAt >= 0) {
            const int64_t left = std::max<int64_t>(0, giveUpAt - platform::MonotonicMs());
            // After a cancel every wait is cut to what remains of kCancelAnswerWaitMs, the timeout
            // included.
            wait = limit < 0 ? left : std::min(limit, left);
        }
        int woken;
        // An abort seen during the own read is handled as if the wait had returned for the abort
        // event.
        if (abortSeen) {
            abortSeen = false;
            woken = 1;
        } else if (abort != nullptr) {
            // One signalled before the first wait counts (it came after the
            // reset above); later ones only when signalled anew.
            if (!first)
                abort->Reset();
            woken = platform::Event::WaitAny(entry.Event(), *abort, wait);
        } else {
            woken = entry.Event().Wait(wait) ? 0 : -1;
        }
        // An abort sends a cancel and keeps waiting for the answer or the cancel's confirmation; a
        // later abort sends it again but does not extend giveUpAt.
        if (woken == 1) {
            CancelCommand(entry);
            if (giveUpAt < 0)
                giveUpAt = platform::MonotonicMs() + kCancelAnswerWaitMs;
            continue;
        }
        if (woken < 0) {
            // Once cancelled, the caller asked to stop: an answer that does not
            // come is the abort, not a timeout. A late one is dropped.
            status = giveUpAt >= 0 ? kStatusAborted : kStatusTimeout;
            break;
        }
        switch (entry.State()) {
        case kEntryAnswered:
            status =
                entry.Answer() != nullptr ? result.Read(*entry.Answer()) : kStatusNoAnswerBuffer;
            break;
        case kEntryAborted:
            status = kStatusAborted;
            break;
        case kEntryConnectionLost:
            status = kStatusChannelLost;
            break;
        // Prepared, sent or failed states end as kStatusBeyondEnd.
        default:
            status = kStatusBeyondEnd;
            break;
        }
        break;
    }
    TEnterCriticalSection guard(m_cs);
    // Removes the entry only if it is still listed here, as after a timeout or abort; FreeAnswer
    // returns the answer buffer to the pool.
    m_list->Forget(entry);
    entry.FreeAnswer();
    return status;
}

int TAsyncConnection::ExecuteCommand(CCMD_Base_Params& params, CCMD_Custom_Result& result,
                                     platform::Event* abort, int64_t timeoutMs) {
    int status = kStatusOk;
    std::shared_ptr<CAsyncCommandListEntry> entry = QueueCommand(params, &status);
    // A null entry means the request could not be written; status says why.
    if (!entry)
        return status;
    return WaitForAnswer(*entry, result, abort, timeoutMs);
}

void TAsyncConnection::RunCommand(CCMD_Base_Params& params, CCMD_Custom_Result& result,
                                  platform::Event* abort, int64_t timeoutMs) {
    const int status = ExecuteCommand(params, result, abort, timeoutMs);
    // Any status other than kStatusOk goes to RaiseTransferError with the command's name.
    if (status != kStatusOk)
        RaiseTransferError(status, params.Name(), &result);
}

int32_t TAsyncConnection::ConnectAndNegotiate(const TConnectParams& params,
                                              const ConnectProgress& progress, int32_t first,
                                              int32_t second) {
    int32_t kind = kFailNone;
    const int32_t result = Connect(params, progress, &kind);
    // Returns 100 for an abort, 102 when negotiation is rejected, 0 on success, and otherwise the
    // mapped failure kind.
    if (result == kConnectAborted)
        return 100;
    if (result != kConnectOk)
        return ConnectResultFromFailureKind(kind);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CCMD_NegotiateInterface_Params request(first, second);
    CCMD_NegotiateInterface_Result answer;
    const int status = ExecuteCommand(request, answer, nullptr, kNegotiateTimeoutMs);
    // A failed negotiation disconnects the session before raising the error.
    if (status != kStatusOk) {
        Disconnect();
        RaiseTransferError(status, request.Name(), &answer);
    }
    if (!answer.accepted) {
        Disconnect();
        return 102;
    }
    // Recorded only after an accepted negotiation; Connect resets both.
    m_negotiationAccepted = true;
    m_negotiationState = answer.agreed;
    return 0;
}

} // namespace kdm
