#include "Services/Account/AuthErrors.h"

namespace brintovale {

AuthError::AuthError(QString description) : m_description(std::move(description)), m_what(m_description.toUtf8()) {}

AuthCancelledError::AuthCancelledError() : AuthError(QStringLiteral("The operation was cancelled.")) {}

AuthURLError::AuthURLError(Code code, QString description) : AuthError(std::move(description)), m_code(code) {}

AuthBackendError::AuthBackendError(int httpStatus, QString errorCode, QString message)
    : AuthError(std::move(message)), m_status(httpStatus), m_errorCode(std::move(errorCode))
{
}

AuthStorageError::AuthStorageError(QString description, std::optional<qint32> status)
    : AuthError(std::move(description)), m_status(status)
{
}

QString AuthDiagnostics::category(const std::exception &error)
{
    if (dynamic_cast<const AuthCancelledError *>(&error))
        return QStringLiteral("cancelled");
    if (dynamic_cast<const AuthTransportError *>(&error))
        return QStringLiteral("not_configured");
    if (const auto *url = dynamic_cast<const AuthURLError *>(&error)) {
        switch (url->code()) {
        case AuthURLError::Code::notConnectedToInternet:
        case AuthURLError::Code::networkConnectionLost:
        case AuthURLError::Code::timedOut:
            return QStringLiteral("network");
        default:
            return QStringLiteral("transport");
        }
    }
    return QStringLiteral("unknown");
}

QString AuthDiagnostics::errorLine(const std::exception &error)
{
    return QStringLiteral("auth.operation.failed category=") + category(error);
}

} // namespace brintovale
