#pragma once
#include <QString>
#include <exception>
#include <optional>

namespace brintovale {

// Every failure of a sign-in operation is one of these.
class AuthError : public std::exception {
public:
    explicit AuthError(QString description = {});
    const QString &localizedDescription() const { return m_description; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_description;
    QByteArray m_what;
};

// The operation needs the backend and the configuration is incomplete. It carries
// no text: the controller shows its configuration message for it.
class AuthTransportError : public AuthError {
public:
    enum class Code { notConfigured };
    AuthTransportError() = default;
    Code code() const { return Code::notConfigured; }
};

// The user (or a newer flow) cancelled the operation.
class AuthCancelledError : public AuthError {
public:
    AuthCancelledError();
};

// A failure to reach the backend (no answer, time-out, dropped connection).
class AuthURLError : public AuthError {
public:
    enum class Code {
        timedOut = -1001,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        cannotLoadFromNetwork = -2000,
        unknown = -1,
    };
    AuthURLError(Code code, QString description);
    Code code() const { return m_code; }

private:
    Code m_code;
};

// An error reply of the backend (wrong credentials, expired code, …). Its description
// is an interface text chosen by the reply's error code: the backend's own message
// is English and never reaches the user.
class AuthBackendError : public AuthError {
public:
    AuthBackendError(int httpStatus, QString errorCode);
    int httpStatus() const { return m_status; }
    const QString &errorCode() const { return m_errorCode; }
    // The interface text for an error code (and the HTTP status when the code is
    // unknown), in the interface language of the moment.
    static QString interfaceText(const QString &errorCode, int httpStatus);
    // Codes by which the backend says the session itself is over.
    static bool endsSession(const QString &errorCode);

private:
    int m_status;
    QString m_errorCode;
};

// A failure of the session storage (the keyring).
class AuthStorageError : public AuthError {
public:
    explicit AuthStorageError(QString description, std::optional<qint32> status = std::nullopt);
    std::optional<qint32> status() const { return m_status; }

private:
    std::optional<qint32> m_status;
};

// The line with which failed sign-in operations are logged: only the category of
// the error, never its message (which may quote what the backend received).
struct AuthDiagnostics {
    static QString errorLine(const std::exception &error);
    static QString category(const std::exception &error);
};

} // namespace brintovale
