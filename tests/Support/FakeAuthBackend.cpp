/*
 * Answers auth requests from in-memory maps, while the test-facing methods fill, read or clear the
 * same maps as the user's mailbox and browser would. A request passes the key check, then a
 * possible outage, then the route for its path; successful sign-ins, exchanges and refreshes end
 * in sessionFor(), which issues a new token pair. One mutex guards the changing state and is held
 * for the whole of a route. It is not recursive, so code that already holds it must not call a
 * public method that locks.
 */
#include "tests/Support/FakeAuthBackend.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QUuid>

namespace brintovale::test {

FakeAuthBackend::FakeAuthBackend(QString publishableKey) : m_key(std::move(publishableKey))
{
    m_server.setHandler([this](const FakeHttpRequest &r) { return handle(r); });
}

FakeAuthBackend::Account FakeAuthBackend::addAccount(const QString &email, const QString &password,
                                                     const QJsonObject &metadata)
{
    std::lock_guard lock(m_mutex);
    // Accounts added here are confirmed, so a password sign-in works at once. Adding the same
    // e-mail again replaces the entry and gives it a new id.
    Account a{QUuid::createUuid().toString(QUuid::WithoutBraces), email, password, metadata, true};
    m_accounts.insert(email, a);
    return a;
}

void FakeAuthBackend::setSignUpNeedsConfirmation(bool needs)
{
    std::lock_guard lock(m_mutex);
    m_needsConfirmation = needs;
}

void FakeAuthBackend::setTokenLifetime(int seconds)
{
    std::lock_guard lock(m_mutex);
    // Affects sessions issued from now on; answers already sent keep the expiry they carried.
    m_lifetime = seconds;
}

void FakeAuthBackend::revokeAllRefreshTokens()
{
    std::lock_guard lock(m_mutex);
    // Access tokens stay in their own map, so a client can still log out with one after this,
    // while its next refresh fails.
    m_refreshTokens.clear();
}

QString FakeAuthBackend::lastEmailCode(const QString &email) const
{
    std::lock_guard lock(m_mutex);
    // Empty when no code is waiting: none was requested, or /verify has already used it up.
    return m_codes.value(email);
}

QString FakeAuthBackend::lastTokenHash(const QString &email) const
{
    std::lock_guard lock(m_mutex);
    return m_hashes.value(email);
}

void FakeAuthBackend::setOutage(int status)
{
    std::lock_guard lock(m_mutex);
    m_outageStatus = status;
}

void FakeAuthBackend::setOAuthTokenErrors(bool oauth)
{
    std::lock_guard lock(m_mutex);
    m_oauthTokenErrors = oauth;
}

int FakeAuthBackend::refreshCount() const
{
    std::lock_guard lock(m_mutex);
    return m_refreshes;
}

int FakeAuthBackend::logoutCount() const
{
    std::lock_guard lock(m_mutex);
    return m_logouts;
}

int FakeAuthBackend::exchangeCount() const
{
    std::lock_guard lock(m_mutex);
    return m_exchanges;
}

QJsonObject FakeAuthBackend::lastSignUpData() const
{
    std::lock_guard lock(m_mutex);
    return m_lastSignUpData;
}

QString FakeAuthBackend::lastRedirectTo() const
{
    std::lock_guard lock(m_mutex);
    return m_lastRedirect;
}

QUrl FakeAuthBackend::approveSignIn(const QByteArray &verifier, const QString &state, const QString &email)
{
    // Takes no lock here, because approveAuthorize() locks m_mutex itself and a second lock on the
    // same thread would deadlock.
    QUrl authorize(baseUrl() + QStringLiteral("/auth/v1/authorize"));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("redirect_to"), QStringLiteral("brintovale://auth-callback"));
    // The 32-byte digest becomes 43 characters of unpadded base64url. The pkce grant encodes its
    // own digest the same way and compares text, so both places must keep the same options.
    q.addQueryItem(QStringLiteral("code_challenge"),
                   QString::fromLatin1(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                           .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    q.addQueryItem(QStringLiteral("state"), state);
    authorize.setQuery(q);
    return approveAuthorize(authorize, email);
}

QUrl FakeAuthBackend::approveAuthorize(const QUrl &authorizeURL, const QString &email)
{
    const QUrlQuery q(authorizeURL);
    std::lock_guard lock(m_mutex);
    const QString code = QStringLiteral("code-%1").arg(++m_counter);
    // The challenge is stored beside the e-mail so that the later exchange can be tied to whoever
    // started this sign-in.
    m_authCodes.insert(code, {email, q.queryItemValue(QStringLiteral("code_challenge"), QUrl::FullyDecoded)});
    // An unknown e-mail gets a confirmed account on the spot, as a first sign-in through a
    // provider would, with the part before the @ as its full name. An existing account is left as
    // it is.
    if (!m_accounts.contains(email))
        m_accounts.insert(email, {QUuid::createUuid().toString(QUuid::WithoutBraces), email, {},
                                  QJsonObject{{QStringLiteral("full_name"), email.section(QLatin1Char('@'), 0, 0)}}, true});
    // The PKCE redirect carries the auth code alone (the backend keeps its own state
    // with the provider and does not hand the client's back).
    QUrl callback(q.queryItemValue(QStringLiteral("redirect_to"), QUrl::FullyDecoded));
    QUrlQuery back;
    back.addQueryItem(QStringLiteral("code"), code);
    // setQuery() replaces the whole query, so parameters already in redirect_to do not survive
    // into the callback.
    callback.setQuery(back);
    return callback;
}

QUrl FakeAuthBackend::declineAuthorize(const QUrl &authorizeURL)
{
    // Needs no lock: the answer is built from the URL alone and no code is stored.
    const QUrlQuery q(authorizeURL);
    QUrl callback(q.queryItemValue(QStringLiteral("redirect_to"), QUrl::FullyDecoded));
    QUrlQuery back;
    back.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
    back.addQueryItem(QStringLiteral("error_code"), QStringLiteral("access_denied"));
    back.addQueryItem(QStringLiteral("error_description"), QStringLiteral("The user denied the request"));
    callback.setQuery(back);
    return callback;
}

FakeHttpResponse FakeAuthBackend::error(int status, const QByteArray &code, const QString &message)
{
    // The HTTP status is repeated as the numeric "code" in the body; the text a client can branch
    // on is in "error_code". Touches no member, so it may be called with or without the lock.
    return FakeHttpResponse::json(QJsonObject{{QStringLiteral("code"), status},
                                              {QStringLiteral("error_code"), QString::fromLatin1(code)},
                                              {QStringLiteral("msg"), message}},
                                  status);
}

FakeHttpResponse FakeAuthBackend::sessionFor(const QString &email)
{
    // caller holds m_mutex
    const Account &a = m_accounts[email];
    // One counter numbers tokens, codes and hashes alike, so no token value repeats. On a new
    // backend the first session gets at-1 and rt-2, and refreshing it gives at-3 and rt-4.
    const QString access = QStringLiteral("at-%1").arg(++m_counter);
    const QString refresh = QStringLiteral("rt-%1").arg(++m_counter);
    m_accessTokens.insert(access, email);
    m_refreshTokens.insert(refresh, email);
    QJsonObject user{{QStringLiteral("id"), a.id}, {QStringLiteral("email"), a.email},
                     {QStringLiteral("user_metadata"), a.metadata}};
    return FakeHttpResponse::json(QJsonObject{
        {QStringLiteral("access_token"), access},
        {QStringLiteral("token_type"), QStringLiteral("bearer")},
        {QStringLiteral("expires_in"), m_lifetime},
        {QStringLiteral("expires_at"), QDateTime::currentSecsSinceEpoch() + m_lifetime},
        {QStringLiteral("refresh_token"), refresh},
        {QStringLiteral("user"), user}});
}

std::optional<FakeHttpResponse> FakeAuthBackend::handle(const FakeHttpRequest &r)
{
    // Comes before the outage check and the counters, so a request with a wrong key gets 401 even
    // during an outage and is not counted.
    if (r.header("apikey") != m_key.toUtf8())
        return error(401, "no_api_key", QStringLiteral("Invalid API key"));
    const QJsonObject body = r.json();
    std::lock_guard lock(m_mutex);
    // Returning before the routes means an outage uses up nothing: a refresh token or auth code
    // sent now is still good once the outage ends.
    if (m_outageStatus != 0) {
        // Counted as the request it stands in for, then answered with the outage.
        if (r.path == "/auth/v1/token" && r.queryItem(QStringLiteral("grant_type")) == QLatin1String("refresh_token"))
            ++m_refreshes;
        if (r.path == "/auth/v1/logout")
            ++m_logouts;
        return error(m_outageStatus, "outage", QStringLiteral("Service unavailable"));
    }
    const QString redirect = r.queryItem(QStringLiteral("redirect_to"));
    // A request without redirect_to leaves the last one in place, so a test can still read it
    // after further calls.
    if (!redirect.isEmpty())
        m_lastRedirect = redirect;
    if (r.method == "POST" && r.path == "/auth/v1/token") {
        const QString grant = r.queryItem(QStringLiteral("grant_type"));
        if (grant == QLatin1String("password")) {
            const QString email = body.value(QStringLiteral("email")).toString();
            auto it = m_accounts.constFind(email);
            // An unknown e-mail and a wrong password get the same answer. The unconfirmed state is
            // reported only once the password has matched.
            if (it == m_accounts.constEnd() || it->password != body.value(QStringLiteral("password")).toString())
                return error(400, "invalid_credentials", QStringLiteral("Invalid login credentials"));
            if (!it->confirmed)
                return error(400, "email_not_confirmed", QStringLiteral("Email not confirmed"));
            return sessionFor(email);
        }
        if (grant == QLatin1String("pkce")) {
            // Counts attempts, including those refused below.
            ++m_exchanges;
            const QString code = body.value(QStringLiteral("auth_code")).toString();
            auto it = m_authCodes.find(code);
            if (it == m_authCodes.end())
                return error(404, "flow_state_not_found", QStringLiteral("invalid flow state, no valid flow state found"));
            // Copied out first, since erasing invalidates the iterator.
            const PendingCode pending = *it;
            // Erased before the verifier is checked, so a wrong verifier also spends the code:
            // that attempt gets 403, and a second one with the right verifier gets 404.
            m_authCodes.erase(it); // one use
            const QByteArray verifier = body.value(QStringLiteral("code_verifier")).toString().toLatin1();
            const QString challenge = QString::fromLatin1(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                                              .toBase64(QByteArray::Base64UrlEncoding |
                                                                        QByteArray::OmitTrailingEquals));
            if (challenge != pending.challenge)
                return error(403, "bad_code_verifier", QStringLiteral("code challenge does not match previously saved code verifier"));
            return sessionFor(pending.email);
        }
        if (grant == QLatin1String("refresh_token")) {
            ++m_refreshes;
            const QString token = body.value(QStringLiteral("refresh_token")).toString();
            auto it = m_refreshTokens.find(token);
            if (it == m_refreshTokens.end()) {
                // Both forms carry status 400 and the same message; only the shape of the body
                // differs. This is the one place the flag is read.
                if (m_oauthTokenErrors)
                    return FakeHttpResponse::json(
                        QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_grant")},
                                    {QStringLiteral("error_description"),
                                     QStringLiteral("Invalid Refresh Token: Refresh Token Not Found")}},
                        400);
                return error(400, "refresh_token_not_found", QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
            }
            const QString email = *it;
            // The old token goes before the new pair is made, so sending rt-2 a second time lands
            // in the not-found answer above.
            m_refreshTokens.erase(it); // rotation
            return sessionFor(email);
        }
        return error(400, "unsupported_grant_type", QStringLiteral("unsupported grant type"));
    }
    if (r.method == "POST" && r.path == "/auth/v1/signup") {
        const QString email = body.value(QStringLiteral("email")).toString();
        // Only a confirmed account blocks the sign-up. An unconfirmed one is replaced below, with
        // a new id, password and metadata. The contains() test must come first, because operator[]
        // would add a blank account.
        if (m_accounts.contains(email) && m_accounts[email].confirmed)
            return error(422, "user_already_exists", QStringLiteral("User already registered"));
        // Recorded after the duplicate check, so a refused sign-up leaves the previous data in
        // place.
        m_lastSignUpData = body.value(QStringLiteral("data")).toObject();
        Account a{QUuid::createUuid().toString(QUuid::WithoutBraces), email,
                  body.value(QStringLiteral("password")).toString(), m_lastSignUpData, !m_needsConfirmation};
        m_accounts.insert(email, a);
        if (!m_needsConfirmation)
            return sessionFor(email);
        // The account now waits for its link: the test fetches this hash with lastTokenHash() and
        // sends it to /verify. The answer below has user fields but no tokens, which is how a
        // client can tell that it is not signed in yet.
        m_hashes.insert(email, QStringLiteral("hash-%1").arg(++m_counter));
        return FakeHttpResponse::json(QJsonObject{{QStringLiteral("id"), a.id}, {QStringLiteral("email"), email},
                                                  {QStringLiteral("user_metadata"), a.metadata}});
    }
    if (r.method == "POST" && r.path == "/auth/v1/otp") {
        const QString email = body.value(QStringLiteral("email")).toString();
        if (!m_accounts.contains(email)) {
            // A missing create_user reads as false, so an unknown address is refused unless the
            // client asks for the account.
            if (!body.value(QStringLiteral("create_user")).toBool())
                return error(422, "otp_disabled", QStringLiteral("Signups not allowed for otp"));
            m_accounts.insert(email, {QUuid::createUuid().toString(QUuid::WithoutBraces), email, {}, {}, true});
        }
        // Keeps the code at six digits, from 100000 to 999999: a counter of 1 gives 100001. A new
        // request overwrites the address's earlier code and hash.
        m_codes.insert(email, QString::number(100000 + (++m_counter % 900000)));
        m_hashes.insert(email, QStringLiteral("hash-%1").arg(++m_counter));
        return FakeHttpResponse::json(QJsonObject{});
    }
    if (r.method == "POST" && r.path == "/auth/v1/verify") {
        const QString type = body.value(QStringLiteral("type")).toString();
        QString email;
        if (body.contains(QStringLiteral("token_hash"))) {
            const QString hash = body.value(QStringLiteral("token_hash")).toString();
            // The map is keyed by e-mail, so a hash has to be searched for by value. The key is
            // copied before the erase, and the loop must stop there because the iterator is no
            // longer valid.
            for (auto it = m_hashes.begin(); it != m_hashes.end(); ++it)
                if (*it == hash) {
                    email = it.key();
                    m_hashes.erase(it);
                    break;
                }
        } else {
            email = body.value(QStringLiteral("email")).toString();
            if (m_codes.value(email) != body.value(QStringLiteral("token")).toString() || email.isEmpty())
                email.clear();
            else
                m_codes.remove(email);
        }
        // An empty e-mail is the failure signal of both branches above, and has to be caught
        // before operator[] adds an account under an empty key.
        if (email.isEmpty())
            return error(403, "otp_expired", QStringLiteral("Token has expired or is invalid"));
        // Either a code or a link proves the address, so this also opens an account that was
        // waiting after sign-up.
        m_accounts[email].confirmed = true;
        return sessionFor(email);
    }
    if (r.method == "POST" && r.path == "/auth/v1/logout") {
        ++m_logouts;
        // Skips the seven characters of "Bearer ".
        const QByteArray bearer = r.header("Authorization").mid(7);
        // take() removes the token as it looks it up, so a second logout with the same one gets
        // 401, though it is still counted.
        const QString email = m_accessTokens.take(QString::fromLatin1(bearer));
        if (email.isEmpty())
            return error(401, "bad_jwt", QStringLiteral("invalid JWT"));
        // Ends every session of the account, not just this one: all its refresh tokens go, while
        // its other access tokens stay. erase() returns the next position, so the loop advances
        // only when it keeps an entry.
        for (auto it = m_refreshTokens.begin(); it != m_refreshTokens.end();)
            it = *it == email ? m_refreshTokens.erase(it) : std::next(it);
        return FakeHttpResponse::text(204, {});
    }
    // Also reached by a known path with a method other than POST.
    return error(404, "not_found", QStringLiteral("no route"));
}

} // namespace brintovale::test
