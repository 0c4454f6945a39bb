#include "Services/Account/AuthSessionStore.h"

#include "Models/L10n.h"

#include <QPointer>

namespace brintovale {

AuthSessionStore::AuthSessionStore(QObject *parent) : QObject(parent) {}
AuthSessionStore::~AuthSessionStore() = default;

QVariantMap AuthSessionStore::currentUserMap() const
{
    if (!m_session.currentUser)
        return {};
    const UserProfile &u = *m_session.currentUser;
    return {{QStringLiteral("id"), u.id.toString(QUuid::WithoutBraces)},
            {QStringLiteral("email"), u.email},
            {QStringLiteral("displayName"), u.displayName},
            {QStringLiteral("avatarURL"), u.avatarURL ? u.avatarURL->toString() : QString()},
            {QStringLiteral("initials"), u.initials}};
}

AuthAvailability AuthSessionStore::derive(const AuthSessionChange &change)
{
    if (change.snapshot && change.snapshot->isSignedIn())
        return AuthAvailability::authenticated;
    switch (change.origin) {
    case AuthEventOrigin::sdkSignedOut:
    case AuthEventOrigin::explicitSignOut:
        return AuthAvailability::signedOut;
    case AuthEventOrigin::signedIn:
    case AuthEventOrigin::tokenRefreshed:
    case AuthEventOrigin::unknown:
        return AuthAvailability::unknown;
    case AuthEventOrigin::initialSession:
        if (change.storageIssue)
            return AuthAvailability::temporarilyUnavailable;
        return change.initialReadEvidence == AuthInitialReadEvidence::empty ? AuthAvailability::signedOut
                                                                           : AuthAvailability::unknown;
    }
    return AuthAvailability::unknown;
}

void AuthSessionStore::apply(const AuthSessionChange &change)
{
    const AuthSession snapshot = change.snapshot.value_or(AuthSession::signedOut());
    const AuthAvailability availability = derive(change);
    if (snapshot != m_session) {
        m_session = snapshot;
        Q_EMIT sessionChanged();
    }
    if (availability != m_availability) {
        m_availability = availability;
        Q_EMIT availabilityChanged();
    }
    if (change.storageIssue) {
        if (m_storageIssue != change.storageIssue) {
            m_storageIssue = change.storageIssue;
            Q_EMIT storageIssueChanged();
        }
    } else if (change.storageConfirmedHealthy && m_storageIssue) {
        m_storageIssue.reset();
        Q_EMIT storageIssueChanged();
    }
    // The reason stays until someone signs in again.
    QString reason = m_signOutReason;
    if (change.origin == AuthEventOrigin::sdkSignedOut && !change.signOutReason.isEmpty())
        reason = change.signOutReason;
    else if (snapshot.isSignedIn())
        reason.clear();
    if (reason != m_signOutReason) {
        m_signOutReason = reason;
        Q_EMIT signOutReasonChanged();
    }
}

void AuthSessionStore::observeChanges(AuthTransport &transport)
{
    m_observation.reset(); // ends the earlier stream: its reports are no longer applied
    QPointer<AuthSessionStore> self(this);
    if (auto *events = dynamic_cast<AuthEventTransport *>(&transport)) {
        m_observation = events->authChanges([self](const AuthSessionChange &change) {
            if (self)
                self->apply(change);
        });
        return;
    }
    m_observation = transport.sessionChanges([self](const AuthSession &session) {
        if (self)
            self->apply(AuthSessionChange::standard(session));
    });
}

std::optional<AuthFormState::ValidationError> AuthFormState::sendEmailCodeValidationError(const QString &email,
                                                                                         bool isBusy, bool isConfigured)
{
    if (!isConfigured)
        return ValidationError::unavailable;
    if (isBusy)
        return ValidationError::busy;
    if (email.trimmed().isEmpty())
        return ValidationError::missingEmail;
    return std::nullopt;
}

QString AuthFormState::message(ValidationError error)
{
    switch (error) {
    case ValidationError::missingEmail: return L10n::translated(QStringLiteral("请输入邮箱地址后再发送验证码。"));
    case ValidationError::unavailable: return L10n::translated(QStringLiteral("认证入口暂不可用，请稍后再试。"));
    case ValidationError::busy: return L10n::translated(QStringLiteral("认证请求正在处理中，请稍候。"));
    }
    return {};
}

} // namespace brintovale
