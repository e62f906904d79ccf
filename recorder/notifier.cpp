// The notification blocks the service sends on the back channels.
#include "recorder/recorder_server.h"
#include "recorder/server_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "protocol/notifications.h"
#include "recorder/medium_base.h"

namespace kdm::recorder {

using namespace detail;

// --- notifications ---------------------------------------------------------------------

void CRecorderServer::BroadcastEvent(const TNFServer_EventStartStop& record, int64_t typeId) {
    // Targets are gathered under the sessions lock and sent to after it is released, so a slow
    // back channel does not hold the lock; the shared_ptr copies keep each session alive while
    // sending.
    std::vector<std::shared_ptr<Session>> targets;
    {
        std::lock_guard guard(m_sessionsMutex);
        // Only attached sessions whose worker's command set asks for this event type are chosen.
        for (const auto& [id, session] : m_sessions)
            if (session->attached.load() && session->worker &&
                session->worker->Commands().WantsEvent(typeId))
                targets.push_back(session);
    }
    for (const std::shared_ptr<Session>& session : targets) {
        CKDMIIBuf buffer;
        buffer.BeginCommand(kCmdNotificationBlock, false);
        PutNotificationEvent(buffer, record, {});
        Note(*session, "NOTIFY:2");
        // The result of Send is not checked here, so a session whose back channel is closed simply
        // misses this block.
        session->back.Send(buffer);
    }
}

bool CRecorderServer::Notify(int32_t sessionId, uint32_t type, int32_t garbage,
                             std::string* error) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard guard(m_sessionsMutex);
        auto it = m_sessions.find(sessionId);
        if (it != m_sessions.end())
            session = it->second;
    }
    if (!session || !session->attached.load()) {
        *error = "no such session";
        return false;
    }
    CKDMIIBuf buffer;
    buffer.BeginCommand(kCmdNotificationBlock, false);
    // Puts garbage raw bytes, counting up from 0xA0, before the entry; zero or a negative count
    // puts none.
    for (int32_t i = 0; i < garbage; ++i)
        buffer.PutRawU8(static_cast<uint8_t>(0xA0 + i));
    // Values that show where each lands in the callback's record.
    switch (type) {
    case kEntryNoValues:
        PutNotificationNoValues(buffer);
        break;
    case kEntryValues:
        PutNotificationValues(buffer, KdmNotifyRecord1{16, {11, 12, 13}});
        break;
    case kEntryTimes:
        PutNotificationTimes(buffer, KdmNotifyRecord4{32, 41, 42, KdmNativeDateTime{43, 44},
                                                      KdmNativeDateTime{45, 46}});
        break;
    case kEntryCounts:
        PutNotificationCounts(buffer, KdmNotifyRecord5{24, 51, 52, 53, 54});
        break;
    // Any other type gets a generic entry carrying the eight bytes 1 to 8.
    default: {
        const uint8_t values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        PutNotificationEntry(buffer, type, values, sizeof values);
        break;
    }
    }
    Note(*session, "NOTIFY:" + std::to_string(type));
    // Unlike BroadcastEvent, a failed send here is reported to the caller.
    if (!session->back.Send(buffer)) {
        *error = "back channel closed";
        return false;
    }
    return true;
}

} // namespace kdm::recorder
