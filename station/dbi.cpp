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

EDbConnectFailed::EDbConnectFailed(int32_t result)
    : m_result(result), m_message(connectResultText(result)), m_what(m_message.toUtf8()) {}

void throwDbiException(int32_t code, const QString& message, int32_t sub1, int32_t sub2) {
    switch (code) {
    case KDM_ERR_CONNECTION:
        throw EDBITCPError(code, message, sub1, sub2);
    case KDM_ERR_INVALID_HANDLE:
        throw EDBIInvalidHandle(code, message, sub1, sub2);
    case KDM_ERR_RECORDER:
        throw EDBIRecorderSpecific(code, message, sub1, sub2);
    case KDM_ERR_RELEASE_LOCK_EVENT:
        throw EDBIReleaseLockEvent(code, message, sub1, sub2);
    case KDM_ERR_INTERFACE:
        throw EDBIInterfaceError(code, message, sub1, sub2);
    case KDM_ERR_HEAP:
        throw EDBIHeapError(code, message, sub1, sub2);
    case KDM_ERR_PARAMETER:
        throw EDBIParamError(code, message, sub1, sub2);
    case KDM_ERR_DATABASE_ENGINE:
        throw EDBIDbeError(code, message, sub1, sub2);
    case KDM_ERR_SQL:
        throw EDBISQLError(code, message, sub1, sub2);
    case KDM_ERR_TIMEOUT:
        throw EDBICmdTimeout(code, message, sub1, sub2);
    case KDM_ERR_ABORTED:
        throw EDBICmdAborted(code, QString(), sub1, sub2);
    case KDM_ERR_NOT_IMPLEMENTED:
        throw EDBICmdNotImplemented(code, message, sub1, sub2);
    default:
        throw EDBIGeneric(code, message, sub1, sub2);
    }
}

void throwLastError() {
    int32_t code = 0, sub1 = 0, sub2 = 0;
    const char* message = nullptr;
    if (!DBI_GetLastError(&code, &sub1, &sub2, &message))
        throwDbiException(0, QStringLiteral("Unknown error."), 0, 0);
    throwDbiException(code, QString::fromUtf8(message ? message : ""), sub1, sub2);
}

} // namespace dokvira
