#include "Services/Account/AuthErrors.h"

#include "Models/L10n.h"

#include <QHash>

namespace brintovale {

AuthError::AuthError(QString description) : m_description(std::move(description)), m_what(m_description.toUtf8()) {}

AuthCancelledError::AuthCancelledError() : AuthError(QStringLiteral("The operation was cancelled.")) {}

AuthURLError::AuthURLError(Code code, QString description) : AuthError(std::move(description)), m_code(code) {}

AuthBackendError::AuthBackendError(int httpStatus, QString errorCode)
    : AuthError(interfaceText(errorCode, httpStatus)), m_status(httpStatus), m_errorCode(std::move(errorCode))
{
}

bool AuthBackendError::endsSession(const QString &errorCode)
{
    static const QStringList codes{QStringLiteral("refresh_token_not_found"), QStringLiteral("refresh_token_already_used"),
                                   QStringLiteral("session_not_found"), QStringLiteral("session_expired"),
                                   QStringLiteral("bad_jwt"), QStringLiteral("user_not_found")};
    return codes.contains(errorCode);
}

QString AuthBackendError::interfaceText(const QString &errorCode, int httpStatus)
{
    // The error codes the backend documents for the requests this application makes.
    static const QHash<QString, const char *> texts{
        {QStringLiteral("invalid_credentials"), "邮箱或密码不正确。"},
        {QStringLiteral("invalid_grant"), "邮箱或密码不正确，或登录已失效。"},
        {QStringLiteral("email_not_confirmed"), "邮箱尚未验证，请先打开验证邮件中的链接。"},
        {QStringLiteral("user_already_exists"), "这个邮箱已注册，请直接登录。"},
        {QStringLiteral("email_exists"), "这个邮箱已注册，请直接登录。"},
        {QStringLiteral("otp_expired"), "验证码或链接已过期或无效，请重新获取。"},
        {QStringLiteral("otp_disabled"), "登录服务不允许为这个邮箱创建新账号。"},
        {QStringLiteral("signup_disabled"), "登录服务不允许为这个邮箱创建新账号。"},
        {QStringLiteral("email_provider_disabled"), "登录服务没有开启这种登录方式。"},
        {QStringLiteral("provider_disabled"), "登录服务没有开启这种登录方式。"},
        {QStringLiteral("oauth_provider_not_supported"), "登录服务没有开启这种登录方式。"},
        {QStringLiteral("user_banned"), "这个账号已被停用。"},
        {QStringLiteral("weak_password"), "密码太弱，请换一个更长、更不常见的密码。"},
        {QStringLiteral("email_address_invalid"), "邮箱地址无效，请检查后重试。"},
        {QStringLiteral("validation_failed"), "输入的内容无效，请检查后重试。"},
        {QStringLiteral("over_email_send_rate_limit"), "请求过于频繁，请稍后再试。"},
        {QStringLiteral("over_request_rate_limit"), "请求过于频繁，请稍后再试。"},
        {QStringLiteral("refresh_token_not_found"), "登录已失效，请重新登录。"},
        {QStringLiteral("refresh_token_already_used"), "登录已失效，请重新登录。"},
        {QStringLiteral("session_not_found"), "登录已失效，请重新登录。"},
        {QStringLiteral("session_expired"), "登录已失效，请重新登录。"},
        {QStringLiteral("bad_jwt"), "登录已失效，请重新登录。"},
        {QStringLiteral("user_not_found"), "登录已失效，请重新登录。"},
        {QStringLiteral("flow_state_not_found"), "这次登录已过期或不完整，请重新开始登录。"},
        {QStringLiteral("flow_state_expired"), "这次登录已过期或不完整，请重新开始登录。"},
        {QStringLiteral("bad_code_verifier"), "这次登录已过期或不完整，请重新开始登录。"},
        {QStringLiteral("bad_oauth_state"), "这次登录已过期或不完整，请重新开始登录。"},
        {QStringLiteral("bad_oauth_callback"), "这次登录已过期或不完整，请重新开始登录。"},
        {QStringLiteral("access_denied"), "登录在浏览器中被拒绝或取消了。"},
        {QStringLiteral("callback_refused"), "这个登录链接不属于当前的登录请求，已忽略。"},
        {QStringLiteral("bad_session"), "登录服务返回了无法识别的响应。"},
        {QStringLiteral("unexpected_failure"), "登录服务暂时出错，请稍后再试。"},
    };
    if (const auto it = texts.constFind(errorCode); it != texts.constEnd())
        return L10n::translated(QString::fromUtf8(it.value()));
    if (httpStatus >= 500 || httpStatus == 429)
        return L10n::translated(httpStatus == 429 ? QStringLiteral("请求过于频繁，请稍后再试。")
                                                  : QStringLiteral("登录服务暂时出错，请稍后再试。"));
    // An undocumented code: named so support can tell it apart, in the user's language.
    const QString what = errorCode.isEmpty() ? (httpStatus > 0 ? QString::number(httpStatus) : QString()) : errorCode;
    return what.isEmpty() ? L10n::translated(QStringLiteral("认证请求失败。"))
                          : L10n::render(QStringLiteral("登录服务拒绝了这次请求（{0}）。"), {what});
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
