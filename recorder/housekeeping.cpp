// The housekeeping requests the service sends to a client on request of
// its controller, and their results.
#include "recorder/recorder_server.h"
#include "recorder/server_session.h"

#include <cstring>

#include "frame/datetime.h"
#include "platform/clock.h"
#include "transport/channel_commands.h"
#include "transport/commands.h"
#include "transport/frame_io.h"

namespace kdm::recorder {

using namespace detail;

// --- housekeeping requests ------------------------------------------------------

bool CRecorderServer::RouteAnswer(Link& link, CKDMIIBuf& buffer) {
    // Holds the exchange mutex so that the check of `exchangeActive` and the push cannot
    // interleave with Send claiming the slot or RunExchange releasing it. False means no exchange
    // is waiting on this link, and the caller must deal with the frame itself. The notify wakes
    // the `wait` lambda in RunExchange.
    std::lock_guard guard(link.exMutex);
    if (!link.exchangeActive)
        return false;
    link.answers.push_back(PayloadBytes(buffer));
    link.exCv.notify_all();
    return true;
}

// Starts one request on one link of a session and returns once the request has been sent. The
// outcome arrives later as a text through AddResult and is read with TakeResult. False, with
// *error set, when the session is unknown, the back channel is not attached, the link already has
// an exchange running, or sending fails.
bool CRecorderServer::Send(int32_t sessionId, Channel channel, const HousekeepingRequest& request,
                           std::string* error) {
    std::shared_ptr<Session> session;
    {
        // The session pointer is copied under the sessions lock, so the session outlives that lock
        // and is shared with the spawned exchange.
        std::lock_guard guard(m_sessionsMutex);
        auto it = m_sessions.find(sessionId);
        if (it != m_sessions.end())
            session = it->second;
    }
    if (!session) {
        *error = "no such session";
        return false;
    }
    if (channel == Channel::kBack && !session->attached.load()) {
        *error = "no back channel";
        return false;
    }
    Link& link = channel == Channel::kMain ? session->main : session->back;
    {
        std::lock_guard guard(link.exMutex);
        // Each link runs at most one exchange at a time. The slot is claimed before the request
        // goes out, so every answer RouteAnswer receives from then on is queued. Clearing
        // `answers` drops anything left from an earlier exchange.
        if (link.exchangeActive) {
            *error = "exchange in progress";
            return false;
        }
        link.exchangeActive = true;
        link.answers.clear();
    }
    CKDMIIBuf buffer;
    switch (request.kind) {
    case HousekeepingRequest::kInquiry:
        buffer.BeginCommand(kCmdInquiry, false);
        break;
    // The count is sent even when it is out of range; RunExchange then expects the client's
    // refusal instead of steps.
    case HousekeepingRequest::kSyncTime:
        buffer.BeginCommand(kCmdSyncTime, false);
        buffer.PutInt32(request.count);
        break;
    case HousekeepingRequest::kPing:
        buffer.BeginCommand(kCmdPing, true);
        break;
    case HousekeepingRequest::kDisconnect:
        buffer.BeginCommand(kCmdDisconnect, true);
        break;
    }
    const std::string channelName = channel == Channel::kMain ? "main" : "back";
    // A failed send releases the slot so that a later Send can try again, and no result is queued
    // for this request.
    if (!link.Send(buffer)) {
        std::lock_guard guard(link.exMutex);
        link.exchangeActive = false;
        *error = "send failed";
        return false;
    }
    Note(*session, std::string("HK:") + HousekeepingName(request.kind) + ":" + channelName);
    // The lambda holds the session by shared_ptr and the request by value, so neither depends on
    // the caller after Send returns.
    Spawn([this, session, channel, request] { RunExchange(session, channel, request); });
    return true;
}

// Waits for and parses the answers to one request, releases the link's slot, ends the link after
// an answered Disconnect, and posts one result line of the form "<name> <result>". `answered` is
// true only for a reply that parsed completely.
void CRecorderServer::RunExchange(std::shared_ptr<Session> session, Channel channel,
                                  HousekeepingRequest request) {
    Link& link = channel == Channel::kMain ? session->main : session->back;
    const int64_t timeoutMs = Config().exchangeTimeoutMs;
    CKDMIIBuf answer;
    // 0 with the answer in `answer`, else the result text.
    auto wait = [&](std::string* failure) {
        std::unique_lock lock(link.exMutex);
        link.exCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return !link.answers.empty() || link.ended || m_stopping.load();
        });
        if (!link.answers.empty()) {
            LoadPayload(answer, link.answers.front());
            link.answers.pop_front();
            return true;
        }
        *failure = link.ended || m_stopping.load() ? "CLOSED" : "TIMEOUT";
        return false;
    };
    // Reads the client's error reply as code, type and message, and requires that nothing is left
    // over. Example: code 3, type 1, message "bad" gives "ERROR 3 1 bad". False when the reply
    // does not have exactly this shape.
    auto syncError = [&](std::string* text) {
        int32_t code = 0;
        int32_t type = 0;
        CBasicString message;
        if (answer.GetInt32(&code) != 0 || answer.GetInt32(&type) != 0 ||
            answer.GetString(message) != 0 || !answer.IsFullyRead())
            return false;
        *text =
            "ERROR " + std::to_string(code) + " " + std::to_string(type) + " " + message.c_str();
        return true;
    };
    std::string result;
    bool answered = false;
    switch (request.kind) {
    // The reply must be a raw u32 status, four strings and thirteen int32 values, with nothing
    // after them. Example: status 0, strings a b c d and values 1 to 13 give "0
    // a|b|c|d|1,2,3,4,5,6,7,8,9,10,11,12,13". Any short read or trailing byte gives "MALFORMED".
    case HousekeepingRequest::kInquiry: {
        if (!wait(&result))
            break;
        uint32_t status = 1;
        std::string text;
        bool ok = answer.GetRawU32(&status) == 0;
        for (int i = 0; ok && i < 4; ++i) {
            CBasicString s;
            ok = answer.GetString(s) == 0;
            text += (i > 0 ? "|" : "") + std::string(s.c_str());
        }
        for (int i = 0; ok && i < 13; ++i) {
            int32_t v = 0;
            ok = answer.GetInt32(&v) == 0;
            text += (i == 0 ? "|" : ",") + std::to_string(v);
        }
        ok = ok && answer.IsFullyRead();
        result = ok ? std::to_string(status) + " " + text : "MALFORMED";
        answered = ok;
        break;
    }
    // Ping reports its single int32 as it is. Disconnect reports its raw u32 status cast to
    // signed, so 0xFFFFFFFF prints as "-1". Any well-formed reply counts as answered, whatever
    // status it carries.
    case HousekeepingRequest::kPing:
    case HousekeepingRequest::kDisconnect: {
        if (!wait(&result))
            break;
        int32_t value = -1;
        uint32_t status = 1;
        const bool ok = request.kind == HousekeepingRequest::kPing
                            ? answer.GetInt32(&value) == 0 && answer.IsFullyRead()
                            : answer.GetRawU32(&status) == 0 && answer.IsFullyRead();
        result = !ok ? "MALFORMED"
                     : std::to_string(request.kind == HousekeepingRequest::kPing
                                          ? value
                                          : static_cast<int32_t>(status));
        answered = ok;
        break;
    }
    case HousekeepingRequest::kSyncTime: {
        // The reply must start with kSyncParamErrorWord and then hold a well-formed error. Any
        // other reply that arrives gives "UNEXPECTED". A timeout or close keeps the text from
        // `wait`.
        if (request.count < 1 || request.count > kSyncTimeMaxCount) {
            // The client must refuse the count at once.
            if (!wait(&result))
                break;
            uint32_t word = 0;
            answered =
                answer.GetRawU32(&word) == 0 && word == kSyncParamErrorWord && syncError(&result);
            if (!answered)
                result = "UNEXPECTED";
            break;
        }
        // For each step, one step command is sent and its own reply is awaited. A reply of 0
        // followed by a date-time keeps that time in `stamp`. The error word followed by a valid
        // error puts its text in `result` and stops the loop, so `steps` ends below the count.
        int32_t steps = 0;
        TNativeDateTime stamp{0, 0};
        for (; steps < request.count; ++steps) {
            CKDMIIBuf step;
            step.BeginCommand(kCmdSyncTimeStep, true);
            if (!link.Send(step)) {
                result = "CLOSED";
                break;
            }
            if (!wait(&result))
                break;
            uint32_t word = 1;
            if (answer.GetRawU32(&word) != 0 ||
                (word == kSyncParamErrorWord
                     ? !syncError(&result)
                     : word != 0 || answer.GetDateTime(&stamp) != 0 || !answer.IsFullyRead())) {
                result = "MALFORMED";
                break;
            }
            if (word == kSyncParamErrorWord)
                break;
        }
        // Only a full run is answered. Example: count 3 with three good replies gives "OK 3 <day>
        // <ms>" from the third stamp. An early stop keeps the failure text already in `result`.
        if (steps == request.count) {
            result = "OK " + std::to_string(steps) + " " + std::to_string(stamp.day) + " " +
                     std::to_string(stamp.ms);
            answered = true;
        }
        break;
    }
    }
    {
        // Clearing drops replies that arrived too late, for instance after a timeout, so the next
        // exchange on this link cannot take them for its own.
        std::lock_guard guard(link.exMutex);
        link.exchangeActive = false;
        link.answers.clear();
    }
    if (request.kind == HousekeepingRequest::kDisconnect && answered) {
        // The client has gone from that channel; so does the service.
        if (channel == Channel::kMain)
            EndSession(session);
        else
            link.Kill();
    }
    // Last: whoever reads the result may start the next exchange at once.
    AddResult(session->id, channel, std::string(HousekeepingName(request.kind)) + " " + result);
}

// Queues are keyed by session id and channel index. Once kResultsKeep texts are waiting, the
// oldest is dropped to make room for the new one.
void CRecorderServer::AddResult(int32_t sessionId, Channel channel, const std::string& text) {
    std::lock_guard guard(m_resultsMutex);
    // The queues exist from login until the session's trace is evicted; a
    // result that comes later has nobody to read it.
    auto it = m_results.find({sessionId, ChannelIndex(channel)});
    if (it == m_results.end())
        return;
    auto& queue = it->second;
    // A schedule nobody reads must not grow the service without end.
    if (queue.size() >= kResultsKeep)
        queue.pop_front();
    queue.push_back(text);
    // notify_all wakes every TakeResult waiter, whichever queue it waits on; each one rechecks its
    // own key.
    m_resultsCv.notify_all();
}

// Waits up to timeoutMs for the oldest result of one session and channel. Returns false on timeout
// or when the queue no longer exists, and then leaves *result unchanged.
bool CRecorderServer::TakeResult(int32_t sessionId, Channel channel, int64_t timeoutMs,
                                 std::string* result) {
    std::unique_lock lock(m_resultsMutex);
    const std::pair<int32_t, int> key{sessionId, ChannelIndex(channel)};
    // Looked up anew after every wake-up: the end of other sessions may
    // evict this queue while we wait.
    auto ready = [&] {
        auto it = m_results.find(key);
        return it != m_results.end() && !it->second.empty();
    };
    if (!m_resultsCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
        return false;
    // The lock has been held since `ready` last returned true, so this lookup finds the same
    // non-empty queue.
    auto& queue = m_results.find(key)->second;
    *result = queue.front();
    queue.pop_front();
    return true;
}

} // namespace kdm::recorder
