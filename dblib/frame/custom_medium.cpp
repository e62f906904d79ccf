/*
 * Keeps a medium's callbacks under a re-entrant section. Connect installs the progress callback
 * only while DoConnect runs. Disconnect runs DoDisconnect and then tells every registered monitor.
 * Notifications use a separate mutex, so they can be delivered while a command holds the section.
 * Progress values are clamped, and 64-bit values are scaled into 32-bit range, before they reach
 * the callback.
 */
#include "frame/custom_medium.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "frame/processor_exception.h"
#include "platform/diag.h"

namespace kdm {

TCustomMedium::TCustomMedium(const KdmGuid* aliasGuid) {
    if (aliasGuid != nullptr)
        m_aliasGuid = *aliasGuid;
    else
        std::memset(&m_aliasGuid, 0, sizeof m_aliasGuid);
}

void TCustomMedium::SetConnectParams(const char*, const char*, const char*, const char*,
                                     const char*) {}

void TCustomMedium::Shutdown() {
    TEnterCriticalSection guard(m_lock);
    Disconnect();
}

int32_t TCustomMedium::Connect(KdmProgressCallback progress, KdmUserData userData, int32_t a,
                               int32_t b, int32_t* info) {
    TEnterCriticalSection guard(m_lock);
    // Negotiation state is cleared first, so *info is written only if negotiation happened during
    // this DoConnect.
    m_negotiated = false;
    m_negotiationValue = 0;
    m_progress = progress;
    m_progressUserData = userData;
    int32_t result;
    try {
        result = DoConnect(a, b);
    } catch (...) {
        // The progress callback is removed on both the throwing and the normal path, so it never
        // outlives the connect call.
        m_progress = nullptr;
        m_progressUserData = 0;
        throw;
    }
    m_progress = nullptr;
    m_progressUserData = 0;
    if (m_negotiated && info != nullptr)
        *info = m_negotiationValue;
    return result;
}

void TCustomMedium::Disconnect() {
    TEnterCriticalSection guard(m_lock);
    // The flag stops a monitor that calls Disconnect again from starting a second round.
    if (m_disconnecting || !IsConnected())
        return;
    m_disconnecting = true;
    try {
        // A failing DoDisconnect is ignored, so the monitors are still told.
        DoDisconnect();
    } catch (...) {
    }
    m_negotiated = false;
    m_negotiationValue = 0;
    // A copy: a monitor may unregister itself (the lock is re-entrant).
    std::vector<TDisconnectMonitor> monitors(m_monitors.begin(), m_monitors.end());
    for (const TDisconnectMonitor& monitor : monitors) {
        try {
            monitor.callback(monitor.userData, m_handle);
        } catch (...) {
            diag::Error("Exception in DisconnectMonitor.");
        }
    }
    m_disconnecting = false;
}

void TCustomMedium::GetNegotiationState(bool* negotiated, int32_t* value) {
    TEnterCriticalSection guard(m_lock);
    *negotiated = m_negotiated;
    *value = m_negotiationValue;
}

void TCustomMedium::SetCBNotification(KdmNotificationCallback callback, KdmUserData userData) {
    TEnterCriticalSection guard(m_lock);
    std::lock_guard<std::mutex> notifyGuard(m_notifyLock);
    m_notify = callback;
    m_notifyUserData = userData;
}

void TCustomMedium::RegisterDisconnectMonitor(KdmDisconnectMonitor callback, KdmUserData userData) {
    TEnterCriticalSection guard(m_lock);
    TDisconnectMonitor monitor{callback, userData};
    int32_t position;
    // A pair already registered is not added twice.
    if (!m_monitors.Find(TDisconnectMonitorKeyOf::Get(monitor), &position))
        m_monitors.Insert(position, monitor);
}

void TCustomMedium::UnregisterDisconnectMonitor(KdmDisconnectMonitor callback,
                                                KdmUserData userData) {
    TEnterCriticalSection guard(m_lock);
    int32_t position;
    if (m_monitors.Find(TDisconnectMonitorKeyOf::Get({callback, userData}), &position))
        m_monitors.Delete(position);
}

bool TCustomMedium::CallProgressCallback(int32_t position, int32_t total) {
    // This returns true when there is no callback or when a call is already in progress, so a
    // nested report never re-enters the callback. An exception counts as result 1.
    if (m_progress == nullptr || m_progressBusy)
        return true;
    // For example, position 5 with total 0 becomes total 1 and position 1.
    if (position < 0)
        position = 0;
    if (total < 1)
        total = 1;
    if (position > total)
        position = total;
    m_progressBusy = true;
    int32_t result;
    try {
        result = m_progress(m_progressUserData, position, total);
    } catch (const EProcessorException&) {
        diag::Error("CallProgressCallback: Structured exception occurred.\n");
        result = 1;
    } catch (...) {
        diag::Error("CallProgressCallback: Exception occurred.\n");
        result = 1;
    }
    m_progressBusy = false;
    return result != 0;
}

bool TCustomMedium::CallProgressCallback64(int64_t position, int64_t total) {
    if (position < 0)
        position = 0;
    if (total < 1)
        total = 1;
    if (position > total)
        position = total;
    if (total > INT32_MAX) {
        // For example, 3e9 of 6e9 becomes 0.5 times INT32_MAX, truncated to 1073741823.
        position = static_cast<int64_t>(static_cast<double>(position) / static_cast<double>(total) *
                                        INT32_MAX);
        total = INT32_MAX;
    }
    return CallProgressCallback(static_cast<int32_t>(position), static_cast<int32_t>(total));
}

TCustomMedium::TNotifyTarget TCustomMedium::NotifyTarget() {
    // Not the object lock: a command holds it while the notifying thread
    // delivers its answer.
    std::lock_guard<std::mutex> guard(m_notifyLock);
    // A copy is returned, so the callback runs after the mutex is released.
    return {m_notify, m_notifyUserData};
}

void TCustomMedium::TNotifyTarget::Call(int32_t code, const void* record) const {
    if (callback != nullptr && !callback(userData, code, record))
        diag::Warning("ServerNotificationCallback should always return true.\n");
}

void TCustomMedium::NotifyServer(int32_t code, const void* record) {
    NotifyTarget().Call(code, record);
}

} // namespace kdm
