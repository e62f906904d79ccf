// The setup service's sessions: after the login of the shared code, the
// main channel carries the file transfers one request at a time.
#include "recorder/recorder_server.h"
#include "recorder/server_session.h"

#include "platform/clock.h"
#include "protocol/frame_wire.h"
#include "recorder/setup_transfer.h"
#include "transport/channel_commands.h"

namespace kdm::recorder {

using namespace detail;

void CRecorderServer::RemoveSetupLeftovers() {
    recorder::RemoveSetupLeftovers(m_dataDir);
}

void CRecorderServer::ServeSetup(const std::shared_ptr<Session>& session) {
    CSocket& socket = *session->main.socket;
    // Read once for the session's transfer object, so a changed limit applies to later sessions.
    const int64_t maxBytes = ConfigValue([](const RecorderConfig& c) { return c.setupMaxBytes; });
    // Its end abandons a transfer still open: a cut-off write keeps the old setup.
    CSetupTransfer transfer(m_dataDir, maxBytes);
    CKDMIIBuf buffer;
    CKDMIIBuf answer;
    std::vector<uint8_t> scratch;
    std::string why;
    for (;;) {
        // Re-read each round. The idle limit is set only while a transfer is open and is -1
        // between transfers.
        const auto [frameMs, idleMs] = ConfigValue([&](const RecorderConfig& c) {
            return std::pair<int64_t, int64_t>(c.frameTimeoutMs,
                                               transfer.InProgress() ? c.setupTimeoutMs : -1);
        });
        const ReadOutcome r = ReadFrame(socket, buffer, scratch, idleMs, frameMs, &why);
        // An idle transfer is dropped but the session stays; the next round waits without the
        // transfer limit.
        if (r == ReadOutcome::kIdle) {
            transfer.Abandon();
            Note(*session, "SETUP-TIMEOUT");
            continue;
        }
        if (r != ReadOutcome::kFrame) {
            if (r == ReadOutcome::kBad || r == ReadOutcome::kStalled) {
                CountBadFrame(why, "setup");
                Note(*session, "BAD:" + why);
            }
            if (transfer.InProgress())
                Note(*session, "SETUP-CUT");
            Note(*session, "MAIN-END");
            // Returning destroys `transfer`, which abandons an open write and removes its
            // temporary file.
            return;
        }
        if (buffer.Remaining() < 4) {
            Note(*session, "EMPTY");
            continue;
        }
        uint32_t word = buffer.PeekCommandWord();
        if (!IsClientRequest(word)) {
            if (!RouteAnswer(session->main, buffer))
                Note(*session, "STRAY:" + Hex(word));
            continue;
        }
        buffer.GetRawU32(&word);
        const uint32_t identity = word & ~kCommandReplyFlag;
        const bool reply = (word & kCommandReplyFlag) != 0;
        // Counts every client request, including those that get no answer.
        ++m_requests;
        // A request without the reply flag is noted and gets no answer at all.
        if (!reply) {
            Note(*session, "UNKNOWN:" + Hex(word));
            continue;
        }
        if (identity == kCmdPing) {
            Note(*session, "PING");
            answer.Reset();
            answer.PutInt32(0);
            session->main.Send(answer);
            continue;
        }
        if (identity == kCmdDisconnect) {
            Note(*session, "DISCONNECT");
            answer.Reset();
            answer.PutRawU32(0);
            session->main.Send(answer);
            // As in the main loop, answers still arriving are routed until the client closes or
            // the linger time runs out.
            const int64_t until = platform::MonotonicMs() + kLingerMs;
            for (;;) {
                const int64_t left = until - platform::MonotonicMs();
                if (left <= 0 ||
                    ReadFrame(socket, buffer, scratch, left, frameMs, &why) != ReadOutcome::kFrame)
                    break;
                if (buffer.Remaining() >= 4 && !IsClientRequest(buffer.PeekCommandWord()))
                    RouteAnswer(session->main, buffer);
            }
            return;
        }
        // Every other command, known or not, goes to the transfer, which fills `answer` in each
        // case, with a refusal if need be.
        const std::string token = transfer.Handle(identity, buffer, answer);
        // The trace token is dropped once the trace is full, but the answer is still sent.
        if (TraceHasRoom(*session))
            Note(*session, token);
        // A failed send ends the session; the transfer's destructor then abandons any open write.
        if (!session->main.Send(answer)) {
            Note(*session, "MAIN-END");
            return;
        }
    }
}

} // namespace kdm::recorder
