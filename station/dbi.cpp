/*
 * Turns KdmDBI failures into C++ exceptions and recorder answers into the text shown to the user.
 * throwLastError reads the library's last error and passes it to throwDbiException. That function
 * looks the code up in a fixed table and throws the matching EDBI subclass, or EDBIGeneric when
 * the code is not in the table. Connect results do not go through this table; connectResultText
 * maps them for EDbConnectFailed.
 */
#include "dbi.h"

namespace dokvira {

QString connectResultText(int32_t result) {
    switch (result) {
    case 301:
        return QStringLiteral("Host not found. Check TCP/IP connection to KDM Database host.");
    case 302:
        return QStringLiteral("Unknown username or bad password.");
    case 303:
        return QStringLiteral("Database connection limit exceeded.");
    case 304:
        return QStringLiteral("Client application mismatch.");
    case 305:
        return QStringLiteral("Server interface mismatch.");
    case 306:
        // The backslash and n are shown as they are.
        return QStringLiteral("Second user authentication is required for this user which is not "
                              "supported for this application.\\nConfigure user settings via "
                              "Setvanor.");
    case 307:
        return QStringLiteral("Port disabled. Check if KDM Database running.");
    default:
        return QStringLiteral("Unknown error while trying to connect KDM Database.");
    }
}

// m_what is built from m_message, which works only because m_message is declared before m_what and
// so is constructed first.
EDbConnectFailed::EDbConnectFailed(int32_t result)
    : m_result(result), m_message(connectResultText(result)), m_what(m_message.toUtf8()) {}

namespace {

template <class E>
[[noreturn]] void throwAs(int32_t code, const QString& message, int32_t sub1, int32_t sub2) {
    throw E(code, message, sub1, sub2);
}

using Raise = void (*)(int32_t, const QString&, int32_t, int32_t);

struct ErrorClass {
    int32_t code;
    Raise thrower;
};

// Each code appears once. The lookup is a linear scan, and a code found nowhere falls through to
// EDBIGeneric.
const ErrorClass kErrorClasses[] = {
    {KDM_ERR_CONNECTION, &throwAs<EDBITCPError>},
    {KDM_ERR_INVALID_HANDLE, &throwAs<EDBIInvalidHandle>},
    {KDM_ERR_RECORDER, &throwAs<EDBIRecorderSpecific>},
    {KDM_ERR_RELEASE_LOCK_EVENT, &throwAs<EDBIReleaseLockEvent>},
    {KDM_ERR_INTERFACE, &throwAs<EDBIInterfaceError>},
    {KDM_ERR_HEAP, &throwAs<EDBIHeapError>},
    {KDM_ERR_PARAMETER, &throwAs<EDBIParamError>},
    {KDM_ERR_DATABASE_ENGINE, &throwAs<EDBIDbeError>},
    {KDM_ERR_SQL, &throwAs<EDBISQLError>},
    {KDM_ERR_TIMEOUT, &throwAs<EDBICmdTimeout>},
    {KDM_ERR_ABORTED, &throwAs<EDBICmdAborted>},
    {KDM_ERR_NOT_IMPLEMENTED, &throwAs<EDBICmdNotImplemented>},
};

} // namespace

void throwDbiException(int32_t code, const QString& message, int32_t sub1, int32_t sub2) {
    // Every thrower is noreturn, so the first match ends the call and the loop never continues
    // past it.
    for (const ErrorClass& c : kErrorClasses)
        if (c.code == code) // an aborted command carries no message
            c.thrower(code, code == KDM_ERR_ABORTED ? QString() : message, sub1, sub2);
    throwAs<EDBIGeneric>(code, message, sub1, sub2);
}

void throwLastError() {
    int32_t code = 0, sub1 = 0, sub2 = 0;
    const char* message = nullptr;
    // A false return means the library has no error to report, so a generic failure with code 0 is
    // thrown. A null message pointer becomes an empty text.
    if (!DBI_GetLastError(&code, &sub1, &sub2, &message))
        throwDbiException(0, QStringLiteral("Unknown error."), 0, 0);
    throwDbiException(code, QString::fromUtf8(message ? message : ""), sub1, sub2);
}

} // namespace dokvira
