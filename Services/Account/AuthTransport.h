#pragma once
#include "Services/Account/AuthConfiguration.h"
#include "Services/Account/AuthSession.h"

#include <QUrl>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace brintovale {

// What a callback URL led to.
struct AuthCallbackOutcome {
    enum class Kind { signedIn, emailVerified, ignored };
    Kind kind = Kind::ignored;
    std::optional<AuthSession> session; // signedIn: always; emailVerified: when the backend returned one

    static AuthCallbackOutcome signedIn(AuthSession s) { return {Kind::signedIn, std::move(s)}; }
    static AuthCallbackOutcome emailVerified(std::optional<AuthSession> s) { return {Kind::emailVerified, std::move(s)}; }
    static AuthCallbackOutcome ignored() { return {}; }
};

// What creating an account led to.
struct SignUpOutcome {
    enum class Kind { signedIn, verificationEmailSent };
    Kind kind = Kind::verificationEmailSent;
    std::optional<AuthSession> session;

    static SignUpOutcome signedIn(AuthSession s) { return {Kind::signedIn, std::move(s)}; }
    static SignUpOutcome verificationEmailSent() { return {}; }
};

// One subscription to a transport's reports; destroying it ends the stream.
class AuthSubscription {
public:
    virtual ~AuthSubscription();
};

// The seam to the hosted backend. Main thread only. Failures are AuthError
// exceptions (AuthTransportError when the backend is not configured).
class AuthTransport {
public:
    virtual ~AuthTransport();

    virtual const AuthConfiguration &configuration() const = 0;

    virtual QCoro::Task<AuthSession> signIn(QString email, QString password) = 0;
    virtual QCoro::Task<SignUpOutcome> signUp(QString displayName, QString email, QString password) = 0;
    virtual QCoro::Task<void> sendEmailCode(QString email) = 0;
    virtual QCoro::Task<std::optional<AuthSession>> verifyEmailCode(QString email, QString token) = 0;
    virtual QCoro::Task<AuthSession> signInWithGoogle() = 0;
    virtual QCoro::Task<void> signOut() = 0;

    // True when the URL belongs to a running or cancelled browser sign-in.
    virtual bool claimsCallback(const QUrl &url) = 0;
    // True when the URL answers a flow this application started and still waits
    // for (a PKCE code with our state, an e-mail link we asked for).
    virtual bool expectsCallback(const QUrl &url) = 0;
    virtual QCoro::Task<AuthCallbackOutcome> handleIncomingURL(QUrl url) = 0;

    // The session after every change; the sink is called on later loop turns.
    virtual std::unique_ptr<AuthSubscription> sessionChanges(std::function<void(const AuthSession &)> sink) = 0;
};

// Detailed reports: session, origin, storage health and first-read evidence.
class AuthEventTransport {
public:
    virtual ~AuthEventTransport();
    virtual std::unique_ptr<AuthSubscription> authChanges(std::function<void(const AuthSessionChange &)> sink) = 0;
};

} // namespace brintovale
