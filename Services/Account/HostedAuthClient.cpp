#include "Services/Account/HostedAuthClient.h"

#include "Models/L10n.h"
#include "Platform/Core/UtcZone.h"
#include "Services/Account/AuthErrors.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrlQuery>
#include <qcoro/qcoronetworkreply.h>

namespace brintovale {

namespace {

QString stringOrEmpty(const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)).toString(); }

QByteArray randomToken(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(raw.data()),
                                         reinterpret_cast<quint32 *>(raw.data()) + bytes / 4);
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

AuthURLError::Code urlErrorCode(QNetworkReply::NetworkError e)
{
    switch (e) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // the transfer time-out aborts this way
        return AuthURLError::Code::timedOut;
    case QNetworkReply::HostNotFoundError: return AuthURLError::Code::cannotFindHost;
    case QNetworkReply::ConnectionRefusedError: return AuthURLError::Code::cannotConnectToHost;
    case QNetworkReply::RemoteHostClosedError: return AuthURLError::Code::networkConnectionLost;
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return AuthURLError::Code::notConnectedToInternet;
    default: return AuthURLError::Code::unknown;
    }
}

using Query = QList<QPair<QString, QString>>;
QString tokenPath() { return QStringLiteral("/token"); }

QString tr_(const char *key) { return L10n::translated(QString::fromUtf8(key)); }

} // namespace

// MARK: values

std::optional<AuthClientUser> AuthClientUser::fromJson(const QJsonObject &o)
{
    const QUuid id = QUuid::fromString(o.value(QLatin1String("id")).toString());
    if (id.isNull())
        return std::nullopt;
    AuthClientUser u;
    u.id = id;
    const QJsonValue email = o.value(QLatin1String("email"));
    if (email.isString())
        u.email = email.toString();
    u.userMetadata = o.value(QLatin1String("user_metadata")).toObject();
    return u;
}

QJsonObject AuthClientUser::toJson() const
{
    QJsonObject o{{QStringLiteral("id"), id.toString(QUuid::WithoutBraces)},
                  {QStringLiteral("user_metadata"), userMetadata}};
    if (email)
        o.insert(QStringLiteral("email"), *email);
    return o;
}

std::optional<AuthClientSession> AuthClientSession::fromJson(const QJsonObject &o, const QDateTime &now)
{
    AuthClientSession s;
    s.accessToken = stringOrEmpty(o, "access_token");
    s.refreshToken = stringOrEmpty(o, "refresh_token");
    auto user = AuthClientUser::fromJson(o.value(QLatin1String("user")).toObject());
    if (s.accessToken.isEmpty() || s.refreshToken.isEmpty() || !user)
        return std::nullopt;
    s.user = *user;
    s.expiresIn = o.value(QLatin1String("expires_in")).toInteger(3600);
    const qint64 at = o.value(QLatin1String("expires_at")).toInteger(0);
    s.expiresAt = at > 0 ? QDateTime::fromSecsSinceEpoch(at, utcZone()) : now.addSecs(s.expiresIn);
    return s;
}

QJsonObject AuthClientSession::toJson() const
{
    return {{QStringLiteral("access_token"), accessToken},
            {QStringLiteral("refresh_token"), refreshToken},
            {QStringLiteral("token_type"), QStringLiteral("bearer")},
            {QStringLiteral("expires_in"), expiresIn},
            {QStringLiteral("expires_at"), expiresAt.toSecsSinceEpoch()},
            {QStringLiteral("user"), user.toJson()}};
}

QString rawValue(AuthClientEvent event)
{
    switch (event) {
    case AuthClientEvent::initialSession: return QStringLiteral("INITIAL_SESSION");
    case AuthClientEvent::signedIn: return QStringLiteral("SIGNED_IN");
    case AuthClientEvent::signedOut: return QStringLiteral("SIGNED_OUT");
    case AuthClientEvent::tokenRefreshed: return QStringLiteral("TOKEN_REFRESHED");
    case AuthClientEvent::passwordRecovery: return QStringLiteral("PASSWORD_RECOVERY");
    case AuthClientEvent::userUpdated: return QStringLiteral("USER_UPDATED");
    case AuthClientEvent::userDeleted: return QStringLiteral("USER_DELETED");
    case AuthClientEvent::mfaChallengeVerified: return QStringLiteral("MFA_CHALLENGE_VERIFIED");
    }
    return {};
}

const QStringList &HostedAuthClient::emailOTPTypes()
{
    static const QStringList types{QStringLiteral("signup"), QStringLiteral("invite"), QStringLiteral("magiclink"),
                                   QStringLiteral("recovery"), QStringLiteral("email_change"), QStringLiteral("email")};
    return types;
}

QMap<QString, QString> HostedAuthClient::urlParameters(const QUrl &url)
{
    QMap<QString, QString> map;
    auto apply = [&map](const QString &query) {
        // As the query of a web address: "&"-separated, percent escapes decoded, "+" kept.
        for (const QString &piece : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
            const qsizetype eq = piece.indexOf(QLatin1Char('='));
            const QString name = QUrl::fromPercentEncoding(piece.left(eq < 0 ? piece.size() : eq).toUtf8());
            if (eq < 0)
                map.remove(name);
            else
                map.insert(name, QUrl::fromPercentEncoding(piece.mid(eq + 1).toUtf8()));
        }
    };
    apply(url.query(QUrl::FullyEncoded));
    apply(url.fragment(QUrl::FullyEncoded));
    return map;
}

// MARK: client

HostedAuthClient::HostedAuthClient(QUrl baseURL, QString publishableKey, Options options, QObject *parent)
    : QObject(parent), m_base(std::move(baseURL)), m_key(std::move(publishableKey)), m_options(std::move(options)),
      m_network(new QNetworkAccessManager(this)), m_refreshTimer(new QTimer(this))
{
    m_refreshTimer->setSingleShot(true);
    connect(m_refreshTimer, &QTimer::timeout, this, [this] { refreshSession(); });
}

HostedAuthClient::~HostedAuthClient() = default;

void HostedAuthClient::log(AuthClientLogLevel level, const QString &message) const
{
    if (m_options.logger)
        m_options.logger(level, message);
}

QCoro::Task<HostedAuthClient::Reply> HostedAuthClient::call(QByteArray method, QString path,
                                                           QList<QPair<QString, QString>> query, QJsonObject body,
                                                           QString bearer)
{
    QUrl url = m_base;
    QString basePath = url.path();
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    url.setPath(basePath + QStringLiteral("/auth/v1") + path);
    if (!query.isEmpty()) {
        QUrlQuery q;
        for (const auto &[k, v] : query)
            q.addQueryItem(k, QString::fromLatin1(QUrl::toPercentEncoding(v)));
        url.setQuery(q.query(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("apikey", m_key.toUtf8());
    request.setRawHeader("Authorization", "Bearer " + (bearer.isEmpty() ? m_key : bearer).toUtf8());
    request.setRawHeader("X-Client-Info", "brintovale-auth");
    request.setTransferTimeout(30000);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const QByteArray payload = body.isEmpty() && method == "GET" ? QByteArray()
                                                                : QJsonDocument(body).toJson(QJsonDocument::Compact);
    QNetworkReply *reply = m_network->sendCustomRequest(request, method, payload);
    auto finished = qCoro(reply).waitForFinished();
    co_await std::move(finished);
    reply->deleteLater();
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttr.isValid()) {
        const auto code = urlErrorCode(reply->error());
        log(AuthClientLogLevel::error, QStringLiteral("request failed without an answer (%1)").arg(int(code)));
        QString text = code == AuthURLError::Code::timedOut ? tr_("登录服务响应超时，请稍后再试。")
                                                            : tr_("无法连接到登录服务，请检查网络后重试。");
        throw AuthURLError(code, text);
    }
    Reply out;
    out.status = statusAttr.toInt();
    const QByteArray data = reply->readAll();
    if (!data.isEmpty())
        out.body = QJsonDocument::fromJson(data).object();
    if (out.status >= 400) {
        // The documented error body names the error in "error_code"; the older OAuth
        // form of the token endpoint in "error". The English "msg" is not shown.
        QString code = stringOrEmpty(out.body, "error_code");
        if (code.isEmpty())
            code = out.body.value(QLatin1String("code")).isString() ? stringOrEmpty(out.body, "code")
                                                                    : stringOrEmpty(out.body, "error");
        throw AuthBackendError(out.status, code);
    }
    if (out.status < 200 || out.status >= 300)
        throw AuthURLError(AuthURLError::Code::badServerResponse, tr_("登录服务返回了无法识别的响应。"));
    co_return out;
}

void HostedAuthClient::loadIfNeeded()
{
    if (m_loaded)
        return;
    m_loaded = true;
    try {
        const auto data = m_options.storage->retrieve(m_options.storageKey);
        if (data) {
            m_session = AuthClientSession::fromJson(QJsonDocument::fromJson(*data).object(),
                                                    QDateTime::currentDateTimeUtc());
            if (!m_session)
                log(AuthClientLogLevel::warning, QStringLiteral("stored session unreadable; ignored"));
        }
    } catch (const std::exception &) {
        // The observation records the failure; the initial report carries it.
        log(AuthClientLogLevel::error, QStringLiteral("stored session could not be read"));
    }
}

int HostedAuthClient::addListener(Listener listener)
{
    loadIfNeeded();
    const int id = m_nextListener++;
    m_listeners.emplace(id, std::move(listener));
    QPointer<HostedAuthClient> self(this);
    const auto session = m_session;
    QMetaObject::invokeMethod(this, [self, id, session] {
        if (!self)
            return;
        auto it = self->m_listeners.find(id);
        if (it != self->m_listeners.end())
            it->second(AuthClientEvent::initialSession, session);
    }, Qt::QueuedConnection);
    if (m_session && m_options.autoRefreshToken)
        scheduleRefresh();
    return id;
}

void HostedAuthClient::removeListener(int id) { m_listeners.erase(id); }

void HostedAuthClient::emitEvent(AuthClientEvent event)
{
    // Delivered in order on later turns of the loop, as a stream would.
    QPointer<HostedAuthClient> self(this);
    const auto session = m_session;
    for (const auto &entry : m_listeners) {
        const int id = entry.first;
        QMetaObject::invokeMethod(this, [self, id, event, session] {
            if (!self)
                return;
            auto it = self->m_listeners.find(id);
            if (it != self->m_listeners.end())
                it->second(event, session);
        }, Qt::QueuedConnection);
    }
}

void HostedAuthClient::persist()
{
    if (m_session)
        m_options.storage->store(m_options.storageKey, QJsonDocument(m_session->toJson()).toJson(QJsonDocument::Compact));
    else
        m_options.storage->remove(m_options.storageKey);
}

void HostedAuthClient::adopt(const AuthClientSession &session, AuthClientEvent event)
{
    m_loaded = true;
    m_session = session;
    if (event != AuthClientEvent::tokenRefreshed)
        m_signOutReason.clear();
    try {
        persist();
    } catch (const std::exception &) {
        // The session still holds for this run; the report carries the storage issue.
        log(AuthClientLogLevel::error, QStringLiteral("session could not be stored"));
    }
    emitEvent(event);
    scheduleRefresh();
}

void HostedAuthClient::clearSession(const QString &reason)
{
    m_refreshTimer->stop();
    m_session.reset();
    m_signOutReason = reason;
    try {
        persist();
    } catch (const std::exception &) {
        log(AuthClientLogLevel::error, QStringLiteral("stored session could not be removed"));
    }
    emitEvent(AuthClientEvent::signedOut);
}

void HostedAuthClient::scheduleRefresh()
{
    if (!m_session || !m_options.autoRefreshToken) {
        m_refreshTimer->stop();
        return;
    }
    // Refresh a little before expiry: a quarter of the lifetime, at most 30 s early.
    const qint64 margin = std::clamp<qint64>(m_session->expiresIn / 4, 0, 30);
    const qint64 ms = QDateTime::currentDateTimeUtc().msecsTo(m_session->expiresAt) - margin * 1000;
    m_refreshTimer->start(int(std::clamp<qint64>(ms, 0, 24LL * 3600 * 1000)));
}

QCoro::Task<void> HostedAuthClient::refreshSession()
{
    if (!m_session || m_refreshing)
        co_return;
    m_refreshing = true;
    QPointer<HostedAuthClient> self(this);
    const QString refreshToken = m_session->refreshToken;
    try {
        const Query query{{QStringLiteral("grant_type"), QStringLiteral("refresh_token")}};
        const QJsonObject body{{QStringLiteral("refresh_token"), refreshToken}};
        auto step1 = call("POST", tokenPath(), query, body);
        Reply r = co_await std::move(step1);
        if (!self)
            co_return;
        m_refreshing = false;
        auto session = AuthClientSession::fromJson(r.body, QDateTime::currentDateTimeUtc());
        if (!session)
            throw AuthBackendError(r.status, QStringLiteral("bad_session"));
        log(AuthClientLogLevel::debug, QStringLiteral("token refreshed"));
        adopt(*session, AuthClientEvent::tokenRefreshed);
    } catch (const AuthBackendError &e) {
        if (!self)
            co_return;
        m_refreshing = false;
        if (!refusesToken(e.httpStatus())) {
            // A server error or a rate limit says nothing about the token: keep the
            // session and try again shortly, as for an unreachable host.
            log(AuthClientLogLevel::warning, QStringLiteral("token refresh failed (status %1); retrying").arg(e.httpStatus()));
            if (m_session)
                m_refreshTimer->start(m_options.refreshRetrySeconds * 1000);
            co_return;
        }
        // The backend refused the refresh token: the session is over.
        log(AuthClientLogLevel::warning, QStringLiteral("token refresh refused (status %1)").arg(e.httpStatus()));
        // The reason is shown as it stands: an interface text of the error's code. The
        // token endpoint's older OAuth error form names a refused refresh token
        // "invalid_grant", which here says the same as the current codes.
        clearSession(AuthBackendError::endsSession(e.errorCode()) || e.errorCode() == QLatin1String("invalid_grant")
                         ? L10n::translated(QStringLiteral("登录已失效，请重新登录。"))
                         : L10n::render(QStringLiteral("登录已失效，请重新登录（{0}）。"), {e.localizedDescription()}));
    } catch (const std::exception &) {
        if (!self)
            co_return;
        m_refreshing = false;
        // Unreachable backend: keep the session and try again shortly.
        log(AuthClientLogLevel::warning, QStringLiteral("token refresh failed; retrying"));
        if (m_session)
            m_refreshTimer->start(m_options.refreshRetrySeconds * 1000);
    }
}

bool HostedAuthClient::refusesToken(int httpStatus)
{
    // 4xx answers are the backend's verdict on the request; 408 and 429 are not.
    return httpStatus >= 400 && httpStatus < 500 && httpStatus != 408 && httpStatus != 429;
}

AuthClientVerifyResult HostedAuthClient::verifyResult(const QJsonObject &o, const QDateTime &now)
{
    AuthClientVerifyResult r;
    r.session = AuthClientSession::fromJson(o, now);
    if (r.session)
        r.user = r.session->user;
    else if (o.contains(QLatin1String("user")))
        r.user = AuthClientUser::fromJson(o.value(QLatin1String("user")).toObject());
    else
        r.user = AuthClientUser::fromJson(o);
    return r;
}

QCoro::Task<AuthClientSession> HostedAuthClient::signInWithPassword(QString email, QString password)
{
    const Query query{{QStringLiteral("grant_type"), QStringLiteral("password")}};
    const QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
    auto step2 = call("POST", tokenPath(), query, body);
    Reply r = co_await std::move(step2);
    auto session = AuthClientSession::fromJson(r.body, QDateTime::currentDateTimeUtc());
    if (!session)
        throw AuthURLError(AuthURLError::Code::badServerResponse, tr_("登录服务返回了无法识别的响应。"));
    adopt(*session, AuthClientEvent::signedIn);
    co_return *session;
}

QCoro::Task<AuthClientVerifyResult> HostedAuthClient::signUp(QString email, QString password, QJsonObject data,
                                                             std::optional<QUrl> redirectTo)
{
    QList<QPair<QString, QString>> query;
    if (redirectTo)
        query.append({QStringLiteral("redirect_to"), redirectTo->toString(QUrl::FullyEncoded)});
    const QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("password"), password},
                           {QStringLiteral("data"), data}};
    const QString path = QStringLiteral("/signup");
    auto step3 = call("POST", path, query, body);
    Reply r = co_await std::move(step3);
    AuthClientVerifyResult result = verifyResult(r.body, QDateTime::currentDateTimeUtc());
    if (result.session)
        adopt(*result.session, AuthClientEvent::signedIn);
    else
        writePending("-email-link", {{QStringLiteral("email"), email}});
    co_return result;
}

QCoro::Task<void> HostedAuthClient::signInWithOTP(QString email, std::optional<QUrl> redirectTo, bool createUser)
{
    QList<QPair<QString, QString>> query;
    if (redirectTo)
        query.append({QStringLiteral("redirect_to"), redirectTo->toString(QUrl::FullyEncoded)});
    const QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("create_user"), createUser}};
    const QString path = QStringLiteral("/otp");
    auto step4 = call("POST", path, query, body);
    co_await std::move(step4);
    // The mail may carry a link as well as the code.
    writePending("-email-link", {{QStringLiteral("email"), email}});
}

QCoro::Task<AuthClientVerifyResult> HostedAuthClient::verifyOTP(QString email, QString token, QString type)
{
    const QJsonObject body{{QStringLiteral("type"), type}, {QStringLiteral("email"), email},
                           {QStringLiteral("token"), token}};
    const QString path = QStringLiteral("/verify");
    auto step5 = call("POST", path, Query(), body);
    Reply r = co_await std::move(step5);
    AuthClientVerifyResult result = verifyResult(r.body, QDateTime::currentDateTimeUtc());
    dropPending("-email-link");
    if (result.session)
        adopt(*result.session, AuthClientEvent::signedIn);
    co_return result;
}

QCoro::Task<AuthClientVerifyResult> HostedAuthClient::verifyTokenHash(QString tokenHash, QString type)
{
    // The link is used once: a replay finds no pending request.
    dropPending("-email-link");
    const QJsonObject body{{QStringLiteral("type"), type}, {QStringLiteral("token_hash"), tokenHash}};
    const QString path = QStringLiteral("/verify");
    auto step6 = call("POST", path, Query(), body);
    Reply r = co_await std::move(step6);
    AuthClientVerifyResult result = verifyResult(r.body, QDateTime::currentDateTimeUtc());
    if (result.session)
        adopt(*result.session, AuthClientEvent::signedIn);
    co_return result;
}

QString HostedAuthClient::pendingKey(const char *suffix) const { return m_options.storageKey + QLatin1String(suffix); }

std::optional<QJsonObject> HostedAuthClient::readPending(const char *suffix, int lifetimeSeconds)
{
    std::optional<QByteArray> data;
    try {
        data = m_options.storage->retrieve(pendingKey(suffix));
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (!data)
        return std::nullopt;
    const QJsonObject o = QJsonDocument::fromJson(*data).object();
    const qint64 created = o.value(QLatin1String("created_at")).toInteger(0);
    if (QDateTime::currentSecsSinceEpoch() - created > lifetimeSeconds)
        return std::nullopt;
    return o;
}

void HostedAuthClient::writePending(const char *suffix, const QJsonObject &o)
{
    QJsonObject withTime = o;
    withTime.insert(QStringLiteral("created_at"), QDateTime::currentSecsSinceEpoch());
    try {
        m_options.storage->store(pendingKey(suffix), QJsonDocument(withTime).toJson(QJsonDocument::Compact));
    } catch (const std::exception &) {
        log(AuthClientLogLevel::warning, QStringLiteral("pending flow could not be stored"));
    }
}

void HostedAuthClient::dropPending(const char *suffix)
{
    try {
        m_options.storage->remove(pendingKey(suffix));
    } catch (const std::exception &) {
        log(AuthClientLogLevel::warning, QStringLiteral("pending flow could not be removed"));
    }
}

bool HostedAuthClient::codeBelongsToPendingFlow(const QMap<QString, QString> &params, QString *verifier)
{
    if (!params.contains(QStringLiteral("code")) || params.value(QStringLiteral("code")).isEmpty())
        return false;
    const auto pending = readPending("-code-verifier", m_options.pendingFlowLifetimeSeconds);
    if (!pending)
        return false;
    // The backend's PKCE redirect carries the code alone: the pending verifier is
    // what ties it to this flow (a code issued for another challenge is refused by
    // the exchange). A state that does come back must be ours.
    const QString state = pending->value(QLatin1String("state")).toString();
    if (params.contains(QStringLiteral("state")) && (state.isEmpty() || params.value(QStringLiteral("state")) != state))
        return false;
    if (pending->value(QLatin1String("verifier")).toString().isEmpty())
        return false;
    if (verifier)
        *verifier = pending->value(QLatin1String("verifier")).toString();
    return true;
}

bool HostedAuthClient::expectsCallback(const QUrl &url)
{
    const auto params = urlParameters(url);
    if (params.contains(QStringLiteral("access_token")) || params.contains(QStringLiteral("refresh_token")))
        return false;
    if (params.contains(QStringLiteral("token_hash")) && params.contains(QStringLiteral("type")) &&
        emailOTPTypes().contains(params.value(QStringLiteral("type"))))
        return readPending("-email-link", m_options.pendingEmailLinkLifetimeSeconds).has_value();
    if (params.contains(QStringLiteral("error")) || params.contains(QStringLiteral("error_description"))) {
        // The backend's error redirect ends the browser flow that is waiting.
        const auto pending = readPending("-code-verifier", m_options.pendingFlowLifetimeSeconds);
        return pending && (!params.contains(QStringLiteral("state")) ||
                           pending->value(QLatin1String("state")).toString() == params.value(QStringLiteral("state")));
    }
    return codeBelongsToPendingFlow(params, nullptr);
}

QCoro::Task<AuthClientSession> HostedAuthClient::signInWithOAuth(QString provider, std::optional<QUrl> redirectTo,
                                                                 QString scopes,
                                                                 QList<QPair<QString, QString>> queryParams,
                                                                 Launcher launcher, CallbackWaiter another)
{
    const QString verifier = QString::fromLatin1(randomToken(48));
    const QString state = QString::fromLatin1(randomToken(24));
    const QString challenge = QString::fromLatin1(
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    writePending("-code-verifier", {{QStringLiteral("verifier"), verifier}, {QStringLiteral("state"), state}});

    QUrl authorize = m_base;
    QString basePath = authorize.path();
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    authorize.setPath(basePath + QStringLiteral("/auth/v1/authorize"));
    QUrlQuery q;
    auto add = [&q](const QString &k, const QString &v) { q.addQueryItem(k, QString::fromLatin1(QUrl::toPercentEncoding(v))); };
    add(QStringLiteral("provider"), provider);
    if (redirectTo)
        add(QStringLiteral("redirect_to"), redirectTo->toString(QUrl::FullyEncoded));
    add(QStringLiteral("scopes"), scopes);
    add(QStringLiteral("code_challenge"), challenge);
    add(QStringLiteral("code_challenge_method"), QStringLiteral("s256"));
    add(QStringLiteral("state"), state);
    for (const auto &[k, v] : queryParams)
        add(k, v);
    authorize.setQuery(q.query(QUrl::FullyEncoded), QUrl::StrictMode);

    QUrl callback;
    try {
        auto step7 = launcher(authorize);
        callback = co_await std::move(step7);
    } catch (...) {
        dropPending("-code-verifier");
        throw;
    }
    for (;;) {
        try {
            auto step8 = sessionFromURL(callback);
            co_return co_await std::move(step8);
        } catch (const std::exception &e) {
            if (!another || !refusesForeignCallback(e))
                throw;
        }
        // Refused above and still pending: the flow waits for its own callback.
        try {
            auto step9 = another();
            callback = co_await std::move(step9);
        } catch (...) {
            dropPending("-code-verifier");
            throw;
        }
    }
}

bool HostedAuthClient::refusesForeignCallback(const std::exception &e)
{
    const auto *backend = dynamic_cast<const AuthBackendError *>(&e);
    if (!backend)
        return false;
    // Not this flow's (another state, tokens in the URL), or a code the backend issued
    // for another challenge. An expired flow of our own is not among them.
    return backend->errorCode() == QLatin1String("callback_refused") ||
           backend->errorCode() == QLatin1String("flow_state_not_found") ||
           backend->errorCode() == QLatin1String("bad_code_verifier");
}

QCoro::Task<AuthClientSession> HostedAuthClient::sessionFromURL(QUrl url)
{
    const auto params = urlParameters(url);
    if (params.contains(QStringLiteral("access_token")) || params.contains(QStringLiteral("refresh_token")))
        throw AuthBackendError(0, QStringLiteral("callback_refused"));
    if (params.contains(QStringLiteral("error")) || params.contains(QStringLiteral("error_description"))) {
        dropPending("-code-verifier");
        throw AuthBackendError(0, params.value(QStringLiteral("error_code"), params.value(QStringLiteral("error"))));
    }
    QString verifier;
    if (!codeBelongsToPendingFlow(params, &verifier))
        throw AuthBackendError(0, QStringLiteral("callback_refused"));
    const Query query{{QStringLiteral("grant_type"), QStringLiteral("pkce")}};
    const QJsonObject body{{QStringLiteral("auth_code"), params.value(QStringLiteral("code"))},
                           {QStringLiteral("code_verifier"), verifier}};
    Reply r;
    try {
        auto step9 = call("POST", tokenPath(), query, body);
        r = co_await std::move(step9);
    } catch (const AuthBackendError &e) {
        // A code the backend did not issue for this verifier (a forged link) leaves the
        // flow waiting for its own callback; any other refusal ends the flow.
        if (e.errorCode() != QLatin1String("flow_state_not_found") && e.errorCode() != QLatin1String("bad_code_verifier"))
            dropPending("-code-verifier");
        throw;
    }
    // One use only: a replayed callback finds no verifier.
    dropPending("-code-verifier");
    auto session = AuthClientSession::fromJson(r.body, QDateTime::currentDateTimeUtc());
    if (!session)
        throw AuthURLError(AuthURLError::Code::badServerResponse, tr_("登录服务返回了无法识别的响应。"));
    adopt(*session, AuthClientEvent::signedIn);
    co_return *session;
}

QCoro::Task<void> HostedAuthClient::signOut()
{
    loadIfNeeded();
    if (!m_session) {
        clearSession({});
        co_return;
    }
    // The local session ends first, whatever the backend says: a user who signs out
    // while it is unreachable must not find the session again after a restart.
    const QString bearer = m_session->accessToken;
    clearSession({});
    QPointer<HostedAuthClient> self(this);
    try {
        const Query query{{QStringLiteral("scope"), QStringLiteral("global")}};
        const QString path = QStringLiteral("/logout");
        auto step10 = call("POST", path, query, QJsonObject(), bearer);
        co_await std::move(step10);
    } catch (const AuthBackendError &e) {
        if (self)
            log(AuthClientLogLevel::warning, QStringLiteral("server sign-out refused (status %1)").arg(e.httpStatus()));
    } catch (const std::exception &) {
        if (self)
            log(AuthClientLogLevel::warning, QStringLiteral("server sign-out failed; signed out on this computer only"));
    }
}

} // namespace brintovale
