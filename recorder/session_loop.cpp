// The serving loops of a logged-in session: reading its requests, handing
// them to its worker, and ending it.
#include "recorder/recorder_server.h"
#include "recorder/server_session.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/exceptions.h"
#include "platform/clock.h"
#include "protocol/notifications.h"
#include "recorder/service_commands.h"
#include "recorder/session_worker.h"
#include "transport/channel_commands.h"
#include "transport/commands.h"
#include "transport/frame_io.h"
#include "transport/kdmii_buf.h"
#include "transport/socket.h"

namespace kdm::recorder {

using namespace detail;

bool CRecorderServer::ReadRequests(const std::shared_ptr<Session>& session) {
    CSocket& socket = *session->main.socket;
    CKDMIIBuf buffer;
    std::vector<uint8_t> scratch;
    std::string why;
    for (;;) {
        const int64_t frameMs =
            ConfigValue([](const RecorderConfig& c) { return c.frameTimeoutMs; });
        const ReadOutcome r = ReadFrame(socket, buffer, scratch, -1, frameMs, &why);
        if (r != ReadOutcome::kFrame) {
            if (r == ReadOutcome::kBad || r == ReadOutcome::kStalled) {
                // The framing is lost: nothing after this can be trusted.
                CountBadFrame(why, "main");
                Note(*session, "BAD:" + why);
            }
            Note(*session, "MAIN-END");
            return true;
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
        if (identity == kCmdAsync) {
            const AsyncOutcome outcome = HandleAsync(session, buffer);
            if (outcome != AsyncOutcome::kGoOn)
                return outcome == AsyncOutcome::kEnd;
        } else if (identity == kCmdPing && reply) {
            int32_t answer = 0;
            if (!buffer.IsFullyRead()) {
                // A padding packet: one Bytes value of spaces.
                uint32_t length = 0;
                const uint8_t* data = nullptr;
                uint8_t flags = 0;
                bool spaces = buffer.GetBytesInPlaceFlags(&length, &data, &flags) == 0 &&
                              buffer.IsFullyRead();
                for (uint32_t i = 0; spaces && i < length; ++i)
                    spaces = data[i] == 0x20;
                Note(*session, spaces ? "PAD:" + std::to_string(length) : "PAD-BAD");
                answer = spaces ? 0 : -1;
            } else {
                Note(*session, "PING");
            }
            buffer.Reset();
            buffer.PutInt32(answer);
            session->main.Send(buffer);
        } else if (identity == kCmdDisconnect && reply) {
            Note(*session, "DISCONNECT");
            buffer.Reset();
            buffer.PutRawU32(0);
            session->main.Send(buffer);
            // Lets the client close first, taking answers still on the way.
            const int64_t until = platform::MonotonicMs() + kLingerMs;
            for (;;) {
                const int64_t left = until - platform::MonotonicMs();
                if (left <= 0 ||
                    ReadFrame(socket, buffer, scratch, left, frameMs, &why) != ReadOutcome::kFrame)
                    break;
                if (buffer.Remaining() >= 4 && !IsClientRequest(buffer.PeekCommandWord()))
                    RouteAnswer(session->main, buffer);
            }
            return true;
        } else if (reply) {
            Note(*session, "UNKNOWN:" + Hex(word));
            const bool login = identity == kCmdConnectReq || identity == kCmdConnect ||
                               identity == kCmdMultiConnectReq || identity == kCmdMultiConnect ||
                               identity == kCmdConnect2;
            // Through the link: a scheduled request may be going out on the
            // same socket.
            buffer.Reset();
            CCMD_Async_Result::WriteRefusal(buffer, kRefusedStatus, 0, 0,
                                            login ? "Already logged in." : "Unknown command.");
            session->main.Send(buffer);
        } else {
            Note(*session, "UNKNOWN:" + Hex(word));
        }
    }
}

void CRecorderServer::EndSession(const std::shared_ptr<Session>& session) {
    if (session->ended.exchange(true))
        return;
    {
        std::lock_guard guard(m_sessionsMutex);
        m_sessions.erase(session->id);
        auto it = m_activeByUser.find(session->user);
        if (it != m_activeByUser.end() && --it->second <= 0)
            m_activeByUser.erase(it);
        // Kept from the moment the session leaves the list, so that a
        // reader never finds it in neither place.
        std::lock_guard resultsGuard(m_resultsMutex);
        std::lock_guard traceGuard(session->traceMutex);
        m_endedTraces[session->id] = session->trace;
        m_endedOrder.push_back(session->id);
        // Session ids are random: the oldest ended session is the first of
        // the order, not the smallest id.
        while (m_endedOrder.size() > kEndedTracesKeep) {
            const int32_t oldest = m_endedOrder.front();
            m_endedOrder.pop_front();
            m_results.erase({oldest, ChannelIndex(Channel::kMain)});
            m_results.erase({oldest, ChannelIndex(Channel::kBack)});
            m_endedTraces.erase(oldest);
        }
    }
    session->main.Kill();
    session->back.Kill();
    // After the sockets: a reply on its way must not wait on a stalled peer.
    if (session->worker)
        session->worker->Stop();
    session->main.MarkEnded();
    session->back.MarkEnded();
    {
        // With what the end itself added.
        std::lock_guard guard(m_resultsMutex);
        std::lock_guard traceGuard(session->traceMutex);
        auto it = m_endedTraces.find(session->id);
        if (it != m_endedTraces.end())
            it->second = session->trace;
    }
    m_sessionsCv.notify_all();
}

} // namespace kdm::recorder
