// The recorder connection: creating, connecting and finally disconnecting
// one remote database handle.
#pragma once

#include <kdmdbi.h>

#include <QByteArray>

namespace dokvira {

inline constexpr const char* kAliasName = "KDMII Database";

class RecorderConnection {
public:
    RecorderConnection() = default;
    // Destroys a handle that is still held.
    ~RecorderConnection();
    RecorderConnection(const RecorderConnection&) = delete;
    RecorderConnection& operator=(const RecorderConnection&) = delete;

    // Encodes the password, creates the remote database and connects. A
    // non-zero connect result throws EDbConnectFailed, a library failure
    // EDBI; either way no handle is left behind.
    void connect(const QByteArray& user, const QByteArray& password, const QByteArray& host);
    // Notifications are registered but ignored: the list is refreshed only by
    // the operator's actions. Throws EDBI.
    void setUpNotifications();
    void disconnect();

    KdmHandle handle() const { return m_handle; }

private:
    KdmHandle m_handle = 0;
};

} // namespace dokvira
