/*
 * Wraps one remote database handle for the station. connect creates the handle and logs in, and
 * keeps it only when the login succeeded. setUpNotifications registers a callback that ignores
 * every notification and sets one event list entry. disconnect and the destructor work on the
 * stored handle.
 */
#include "connection.h"

#include "dbi.h"

namespace dokvira {

namespace {

// Runs on the library's back-channel thread; the station does not react to
// server notifications.
KdmBool KDM_API ignoreNotification(KdmUserData, int32_t, const void*) {
    return 1;
}

} // namespace

RecorderConnection::~RecorderConnection() {
    if (m_handle != 0)
        Database_Destroy(m_handle);
}

void RecorderConnection::connect(const QByteArray& user, const QByteArray& password,
                                 const QByteArray& host) {
    char encoded[33] = {};
    check(DBI_EncodeString(encoded, password.constData(), sizeof(encoded)));
    KdmHandle handle = 0;
    check(DBI_CreateRemoteDatabase(&handle, kAliasName, host.constData(), user.constData(), encoded,
                                   "", "", nullptr));
    // Any exception after creation, including the one for a non-zero login result, destroys the
    // handle, so m_handle is set only for a connected handle.
    try {
        int32_t result = 0;
        check(Database_Connect(handle, &result, nullptr, 0, 0, 0, nullptr));
        if (result != 0)
            throw EDbConnectFailed(result);
    } catch (...) {
        Database_Destroy(handle);
        throw;
    }
    m_handle = handle;
}

void RecorderConnection::setUpNotifications() {
    // The callback returns 1 without looking at the notification.
    check(Database_SetCBNotification(m_handle, &ignoreNotification, 0));
    check(Database_EnableNotifications(m_handle, 31));
    TKdmEventNotificationDesc desc{};
    desc.size = sizeof(desc);
    desc.next = nullptr;
    desc.value1 = 60;
    desc.value2 = 0;
    desc.value3 = 0;
    desc.text = nullptr;
    check(Database_SetEventNotificationList(m_handle, &desc, 1));
}

void RecorderConnection::disconnect() {
    // The handle stays set after this call, so the destructor still destroys it.
    if (m_handle != 0)
        Database_Disconnect(m_handle);
}

} // namespace dokvira
