// The asynchronous requests of a session: faults, the commands answered on
// the connection, those handed to the session's worker, cancels, and the
// answers on the back channel.
#include "recorder/recorder_server.h"
#include "recorder/server_session.h"

#include <cstring>

#include "frame/exceptions.h"
#include "platform/clock.h"
#include "recorder/service_commands.h"
#include "transport/channel_commands.h"
#include "transport/commands.h"
#include "transport/frame_io.h"

namespace kdm::recorder {

using namespace detail;

// Reads one asynchronous envelope: a 64-bit sequence, a 32-bit qualifier and, for a request, a
// 32-bit command identity followed by its parameters. kEnd ends the channel, kGoOn keeps reading,
// and kHandedOver means the session worker now owns the request and its answer. A request is tried
// first as a service command, then handed to the worker, and otherwise answered by BuildAnswer. A
// cancel goes to the worker first, then to the answers held in the session's pending map.
CRecorderServer::AsyncOutcome CRecorderServer::HandleAsync(const std::shared_ptr<Session>& session,
                                                           CKDMIIBuf& buffer) {
    uint64_t sequence = 0;
    uint32_t qualifier = 0;
    // Every request that carries a sequence number gets its one message: a
    // broken envelope is refused on it. Without one nothing can be answered,
    // and the channel ends.
    if (buffer.GetRawU64(&sequence) != 0) {
        Note(*session, "ASYNC-CUT");
        CountBadFrame("envelope-cut", "main");
        return AsyncOutcome::kEnd;
    }
    const int64_t seq = static_cast<int64_t>(sequence);
    // Used once the sequence is known: the request gets a parameter refusal on its own sequence,
    // and the channel stays open.
    auto refuseEnvelope = [&] {
        Note(*session, "ASYNC-BAD:" + std::to_string(seq));
        CKDMIIBuf refusal;
        CCMD_Async_Result::WriteRefusal(refusal, kRefusedStatus, 0, kTypeParameter,
                                        "Malformed request envelope.");
        Dispatch(session, seq, PayloadBytes(refusal));
        return AsyncOutcome::kGoOn;
    };
    if (buffer.GetRawU32(&qualifier) != 0)
        return refuseEnvelope();
    if (qualifier == kQualRequest) {
        uint32_t identity = 0;
        if (buffer.GetRawU32(&identity) != 0)
            return refuseEnvelope();
        // Counted only once the identity has been read, so a refused envelope never shows in the
        // requests figure of STATS.
        ++m_requests;
        if (TraceHasRoom(*session))
            Note(*session, "REQ:" + Hex(identity) + ":" + std::to_string(seq));
        // Each CountDown check that fires takes the place of the answer. Dropping the main channel
        // ends it with no answer, killing the back channel leaves the main one reading, and a
        // broken frame goes out instead of the answer.
        if (CountDown(m_dropMainAfter)) {
            Note(*session, "DROP-MAIN");
            return AsyncOutcome::kEnd;
        }
        if (CountDown(m_dropBackAfter)) {
            Note(*session, "DROP-BACK");
            session->back.Kill();
            return AsyncOutcome::kGoOn;
        }
        if (CountDown(m_brokenFrameAfter)) {
            SendBrokenFrame(*session);
            return AsyncOutcome::kGoOn;
        }
        // Kept per thread: a fresh buffer costs a zeroed block per request.
        thread_local CKDMIIBuf answer;
        // The thread_local buffer keeps the previous request's contents, so it must be emptied
        // before it is reused.
        answer.Reset();
        std::string note;
        // Built for each request, so a changed address in the configuration is seen by the next
        // command.
        TServiceContext context{m_database.get(),
                                ConfigValue([](const RecorderConfig& c) { return c.address; }),
                                &m_recorderState};
        // A service command is answered here, without the worker. Its note, if one was set, is
        // traced before the answer goes out.
        if (AnswerServiceCommand(identity, buffer, answer, context, &note)) {
            if (!note.empty())
                Note(*session, note);
            Dispatch(session, seq, PayloadBytes(answer));
            return AsyncOutcome::kGoOn;
        }
        // NegotiateInterface is never queued, so it is always answered by BuildAnswer. Without a
        // worker, every other command falls through to BuildAnswer as well.
        if (identity != kCmdNegotiateInterface && session->worker) {
            // The unread rest of the request becomes the job's parameters. If that read fails, the
            // job is submitted with no parameters rather than dropped.
            std::vector<uint8_t> values(static_cast<size_t>(buffer.Remaining()));
            if (!values.empty() &&
                buffer.GetRawBytes(values.data(), static_cast<int32_t>(values.size())) != 0)
                values.clear();
            const auto [maxJobs, maxBytes] = ConfigValue([](const RecorderConfig& c) {
                return std::pair<size_t, size_t>(static_cast<size_t>(c.maxPending),
                                                 static_cast<size_t>(c.maxPendingBytes));
            });
            // When Submit refuses the job, kGoOn is returned and the request is not handed over.
            return session->worker->Submit(seq, identity, std::move(values), maxJobs, maxBytes)
                       ? AsyncOutcome::kHandedOver
                       : AsyncOutcome::kGoOn;
        }
        // Reached only for NegotiateInterface, or when the session has no worker.
        BuildAnswer(identity, buffer, answer);
        Dispatch(session, seq, PayloadBytes(answer));
        return AsyncOutcome::kGoOn;
    }
    // A cancel must carry nothing after its qualifier. One with extra bytes falls through to the
    // unknown-qualifier note and gets no message.
    if (qualifier == kQualCancel && buffer.IsFullyRead()) {
        // A command still queued or running is ended by the worker, which
        // then sends its one message.
        if (session->worker && session->worker->Cancel(seq)) {
            Note(*session, "CANCEL:" + std::to_string(seq));
            return AsyncOutcome::kGoOn;
        }
        // The worker did not know the sequence, so the only place left for an unsent answer is a
        // held or delayed one in pending. Removing it there and sending kQualAborted replaces that
        // answer.
        bool found = false;
        {
            std::lock_guard guard(session->asyncMutex);
            auto it = session->pending.find(seq);
            if (it != session->pending.end()) {
                found = true;
                session->pending.erase(it);
                // Clearing the hold lets the next reverse-pairs answer be held in its place,
                // instead of being paired with a sequence that is gone.
                if (session->holding && session->held == seq)
                    session->holding = false;
            }
        }
        // Exactly one message per request: an answered one stays answered.
        Note(*session, "CANCEL:" + std::to_string(seq) + (found ? "" : ":late"));
        if (found)
            SendAsync(*session, seq, kQualAborted, {});
        return AsyncOutcome::kGoOn;
    }
    // An unknown qualifier is only traced. Nothing is sent, and the channel stays open.
    Note(*session, "ASYNC-BAD:" + Hex(qualifier));
    return AsyncOutcome::kGoOn;
}

// Writes the answer for a request that neither the service commands nor the worker took.
// NegotiateInterface is answered from the configuration, and every other identity gets a
// not-implemented refusal.
void CRecorderServer::BuildAnswer(uint32_t identity, CKDMIIBuf& request, CKDMIIBuf& answer) {
    answer.Reset();
    if (identity == kCmdNegotiateInterface) {
        CCMD_NegotiateInterface_Params params;
        int rc = params.Read(request);
        // Parameters that parse but leave bytes unread are refused as well, with kStatusDataLost
        // as the reason.
        if (rc == kStatusOk && !request.IsFullyRead())
            rc = kStatusDataLost;
        if (rc != kStatusOk) {
            CCMD_Async_Result::WriteRefusal(answer, kRefusedStatus, rc, kTypeParameter,
                                            "NegotiateInterface: malformed parameters.");
            return;
        }
        const RecorderConfig cfg = Config();
        CCMD_NegotiateInterface_Result result;
        result.accepted = cfg.negotiateAccept;
        // With negotiateEcho set, the client's first value is agreed back. Otherwise the
        // configured value is. Both request values are always returned in extra1 and extra2.
        result.agreed = cfg.negotiateEcho ? params.first : cfg.negotiateValue;
        result.extra1 = params.first;
        result.extra2 = params.second;
        result.Write(answer);
        return;
    }
    CCMD_Async_Result::WriteRefusal(answer, kRefusedStatus, kErrNotImplemented, 0,
                                    kTextNotImplemented);
}

// Applies the configured answer policy to a ready answer. The answer may be sent now, held in
// pending with no deadline (-1), held until a MonotonicMs deadline, or paired in reverse order.
// The limits count only answers already held: with maxPending 4 and four held, or with 900 bytes
// held, a 200-byte body and maxPendingBytes 1000, a refusal goes out instead. Sends are collected
// under asyncMutex but made after it is released.
void CRecorderServer::Dispatch(const std::shared_ptr<Session>& session, int64_t sequence,
                               std::vector<uint8_t> body) {
    struct Policy {
        int32_t maxPending;
        int64_t maxPendingBytes;
        AsyncAnswers asyncAnswers;
        int64_t answerDelayMs;
    };
    const Policy cfg = ConfigValue([](const RecorderConfig& c) {
        return Policy{c.maxPending, c.maxPendingBytes, c.asyncAnswers, c.answerDelayMs};
    });
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> now;
    {
        std::lock_guard guard(session->asyncMutex);
        int64_t heldBytes = 0;
        for (const auto& [seq, held] : session->pending)
            heldBytes += static_cast<int64_t>(held.body.size());
        if (static_cast<int32_t>(session->pending.size()) >= cfg.maxPending ||
            heldBytes + static_cast<int64_t>(body.size()) > cfg.maxPendingBytes) {
            CKDMIIBuf refusal;
            CCMD_Async_Result::WriteRefusal(refusal, kRefusedStatus, 0, 0,
                                            "Too many outstanding commands.");
            now.emplace_back(sequence, PayloadBytes(refusal));
        } else if (cfg.asyncAnswers == AsyncAnswers::kNever) {
            session->pending[sequence] = {std::move(body), -1};
        } else if (cfg.asyncAnswers == AsyncAnswers::kReversePairs && !session->holding) {
            session->holding = true;
            session->held = sequence;
            session->pending[sequence] = {std::move(body), -1};
        } else if (cfg.asyncAnswers == AsyncAnswers::kReversePairs) {
            now.emplace_back(sequence, std::move(body));
            auto it = session->pending.find(session->held);
            // If the held answer was cancelled in the meantime, only the new one is sent.
            if (it != session->pending.end()) {
                now.emplace_back(session->held, std::move(it->second.body));
                session->pending.erase(it);
            }
            session->holding = false;
        } else if (cfg.answerDelayMs > 0) {
            session->pending[sequence] = {std::move(body),
                                          platform::MonotonicMs() + cfg.answerDelayMs};
        } else {
            now.emplace_back(sequence, std::move(body));
        }
    }
    for (const auto& [seq, payload] : now)
        SendAsync(*session, seq, kQualAnswer, payload);
}

// Frames one message on the back channel: command kCmdAsync, then the sequence, the qualifier and
// the body, if there is one. A failed Send is only traced as LOST; the message is not retried.
void CRecorderServer::SendAsync(Session& session, int64_t sequence, uint32_t qualifier,
                                const std::vector<uint8_t>& body) {
    thread_local CKDMIIBuf buffer;
    buffer.Reset();
    // Grown once to the whole frame, not step by step while copying.
    buffer.FrameArea(kFrameOverhead + 16 + body.size());
    buffer.BeginCommand(kCmdAsync, false);
    buffer.PutRawU64(static_cast<uint64_t>(sequence));
    buffer.PutRawU32(qualifier);
    if (!body.empty())
        buffer.PutRawBytes(body.data(), static_cast<int32_t>(body.size()));
    // Noted first: the client may act on the answer before Send returns.
    if (TraceHasRoom(session))
        Note(session,
             (qualifier == kQualAborted ? "ABORTED:" : "ANSWER:") + std::to_string(sequence));
    if (!session.back.Send(buffer))
        Note(session, "LOST:" + std::to_string(sequence));
}

// Builds an answer frame by hand. Its first word is the length XOR kFrameBeginXor, then the
// length, the command and the plain trailer. One of these is then spoiled as the configuration
// picks, and the bytes go out raw through SendBytes, around the frame writer.
void CRecorderServer::SendBrokenFrame(Session& session) {
    // A well-formed async answer frame, then spoiled in one place.
    uint8_t frame[kFrameOverhead + 16] = {};
    const uint32_t length = sizeof frame;
    StoreWord(frame, length ^ kFrameBeginXor);
    StoreWord(frame + 4, length);
    StoreWord(frame + 8, kCmdAsync);
    StoreWord(frame + length - 4, kFrameTrailerPlain);
    std::string kind;
    switch (Config().brokenFrame) {
    case BrokenFrameKind::kSignature:
        // Flips one bit of the signature word while leaving the length word as it was.
        StoreWord(frame, length ^ kFrameBeginXor ^ 0x00010000u);
        kind = "signature";
        break;
    case BrokenFrameKind::kLength:
        // Both length words agree on 5 bytes, a size far smaller than the bytes actually sent.
        StoreWord(frame, 5 ^ kFrameBeginXor);
        StoreWord(frame + 4, 5);
        kind = "length";
        break;
    case BrokenFrameKind::kTrailer:
        StoreWord(frame + length - 4, 0x58585858u);
        kind = "trailer";
        break;
    }
    session.back.SendBytes(frame, length);
    Note(session, "BROKEN:" + kind);
}

} // namespace kdm::recorder
