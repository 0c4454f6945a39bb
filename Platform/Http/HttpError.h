#pragma once
#include <QString>
#include <exception>

namespace brintovale {

enum class HttpErrorKind {
    invalidURL,       // the URL is empty, relative or of an unsupported scheme
    idleTimeout,      // no byte arrived within the idle time-out
    totalTimeout,     // the whole exchange exceeded its total time-out
    cancelled,        // the caller's token was cancelled, or a handler asked to stop
    connectionFailed, // the host could not be reached
    transport,        // any other transport failure (dropped connection, protocol error)
};

// A transport failure; an HTTP status is not a failure here (callers judge it).
class HttpError : public std::exception {
public:
    HttpError(HttpErrorKind kind, QString message);
    HttpErrorKind kind() const { return m_kind; }
    bool isTimeout() const { return m_kind == HttpErrorKind::idleTimeout || m_kind == HttpErrorKind::totalTimeout; }
    bool isCancelled() const { return m_kind == HttpErrorKind::cancelled; }
    // A readable description, for error texts shown to the user.
    const QString &localizedDescription() const { return m_message; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    HttpErrorKind m_kind;
    QString m_message;
    QByteArray m_what;
};

} // namespace brintovale
