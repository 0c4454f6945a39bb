#pragma once
#include "tests/Support/FakeHttpServer.h"

#include <QJsonObject>
#include <QMap>
#include <QUrl>
#include <mutex>

namespace brintovale::test {

// A hosted-backend auth service on 127.0.0.1 that keeps state: accounts, e-mail
// codes and links, the OAuth authorize step with PKCE, rotating refresh tokens and
// sign-out. It answers as the backend's public REST documentation describes: errors
// as {"code": status, "error_code", "msg"}, the PKCE redirect with "?code=" only, a
// code used once. The test plays the user's mailbox and browser through its helpers.
class FakeAuthBackend {
public:
    explicit FakeAuthBackend(QString publishableKey = QStringLiteral("pk-test"));

    QString baseUrl() const { return m_server.baseUrl(); }
    const QString &publishableKey() const { return m_key; }
    FakeHttpServer &server() { return m_server; }

    struct Account {
        QString id;
        QString email;
        QString password;
        QJsonObject metadata;
        bool confirmed = true;
    };
    Account addAccount(const QString &email, const QString &password, const QJsonObject &metadata = {});
    // Sign-ups then wait for the e-mail link instead of signing in at once.
    void setSignUpNeedsConfirmation(bool needs);
    // Seconds an access token lives.
    void setTokenLifetime(int seconds);
    // Every refresh token stops working (the account was signed out elsewhere).
    void revokeAllRefreshTokens();
    // Every request is answered with this error status (a 5xx or a 429); 0 ends the outage.
    void setOutage(int status);
    // The token endpoint answers errors in its older OAuth form, {"error",
    // "error_description"}, as servers before the error codes did.
    void setOAuthTokenErrors(bool oauth);

    // The mailbox: the last code / link token hash sent to an address.
    QString lastEmailCode(const QString &email) const;
    QString lastTokenHash(const QString &email) const;
    // The browser: the user approves the authorize page as this account; returns
    // the callback URL the backend would send the browser to.
    QUrl approveAuthorize(const QUrl &authorizeURL, const QString &email);
    // The same for the sign-in the application starts with this code verifier and
    // state (its challenge the verifier's SHA-256, as the application sends it).
    QUrl approveSignIn(const QByteArray &verifier, const QString &state, const QString &email);
    // The user declines on the provider's page: the error redirect.
    QUrl declineAuthorize(const QUrl &authorizeURL);

    int refreshCount() const;
    int logoutCount() const;
    int exchangeCount() const;
    QJsonObject lastSignUpData() const;
    QString lastRedirectTo() const;

private:
    std::optional<FakeHttpResponse> handle(const FakeHttpRequest &request);
    FakeHttpResponse sessionFor(const QString &email);
    static FakeHttpResponse error(int status, const QByteArray &code, const QString &message);

    FakeHttpServer m_server;
    QString m_key;
    mutable std::mutex m_mutex;
    QMap<QString, Account> m_accounts; // by e-mail
    QMap<QString, QString> m_codes;    // e-mail -> code
    QMap<QString, QString> m_hashes;   // e-mail -> token hash
    struct PendingCode {
        QString email;
        QString challenge;
    };
    QMap<QString, PendingCode> m_authCodes; // code -> pending
    QMap<QString, QString> m_refreshTokens; // token -> e-mail
    QMap<QString, QString> m_accessTokens;  // token -> e-mail
    bool m_needsConfirmation = false;
    bool m_oauthTokenErrors = false;
    int m_lifetime = 3600;
    int m_refreshes = 0;
    int m_logouts = 0;
    int m_exchanges = 0;
    int m_counter = 0;
    int m_outageStatus = 0;
    QJsonObject m_lastSignUpData;
    QString m_lastRedirect;
};

} // namespace brintovale::test
