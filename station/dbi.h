// The binding to KdmDBI: every call goes through check(), which turns a false
// result into the exception class of the library's error code.
#pragma once

#include <kdmdbi.h>

#include <QString>

#include <exception>

namespace dokvira {

// A failure reported by KdmDBI: its error code, message and two sub-values.
class EDBI : public std::exception {
public:
    EDBI(int32_t code, QString message, int32_t sub1, int32_t sub2)
        : m_code(code), m_message(std::move(message)), m_sub1(sub1), m_sub2(sub2),
          m_what(m_message.toUtf8()) {}
    const char* what() const noexcept override { return m_what.constData(); }
    int32_t code() const { return m_code; }
    const QString& message() const { return m_message; }
    int32_t sub1() const { return m_sub1; }
    int32_t sub2() const { return m_sub2; }

private:
    int32_t m_code;
    QString m_message;
    int32_t m_sub1;
    int32_t m_sub2;
    QByteArray m_what;
};

#define DOKVIRA_DBI_CLASS(Name)                                                                    \
    class Name : public EDBI {                                                                     \
    public:                                                                                        \
        using EDBI::EDBI;                                                                          \
    };
DOKVIRA_DBI_CLASS(EDBITCPError)
DOKVIRA_DBI_CLASS(EDBIInvalidHandle)
DOKVIRA_DBI_CLASS(EDBIRecorderSpecific)
DOKVIRA_DBI_CLASS(EDBIReleaseLockEvent)
DOKVIRA_DBI_CLASS(EDBIInterfaceError)
DOKVIRA_DBI_CLASS(EDBIHeapError)
DOKVIRA_DBI_CLASS(EDBIParamError)
DOKVIRA_DBI_CLASS(EDBIDbeError)
DOKVIRA_DBI_CLASS(EDBISQLError)
DOKVIRA_DBI_CLASS(EDBICmdTimeout)
DOKVIRA_DBI_CLASS(EDBICmdAborted)
DOKVIRA_DBI_CLASS(EDBICmdNotImplemented)
DOKVIRA_DBI_CLASS(EDBIGeneric)
#undef DOKVIRA_DBI_CLASS

// A connect that the recorder answered with a non-zero result.
class EDbConnectFailed : public std::exception {
public:
    explicit EDbConnectFailed(int32_t result);
    const char* what() const noexcept override { return m_what.constData(); }
    int32_t result() const { return m_result; }
    const QString& message() const { return m_message; }

private:
    int32_t m_result;
    QString m_message;
    QByteArray m_what;
};

// The text shown for a connect result other than 0.
QString connectResultText(int32_t result);

// Throws the class that the code selects; code -1 carries no message.
[[noreturn]] void throwDbiException(int32_t code, const QString& message, int32_t sub1,
                                    int32_t sub2);
// Reads the calling thread's last error and throws it; when the library
// reports nothing: code 0, sub-values 0, "Unknown error.".
[[noreturn]] void throwLastError();

inline void check(KdmBool32 result) {
    if (!result)
        throwLastError();
}

} // namespace dokvira
