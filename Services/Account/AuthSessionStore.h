#pragma once
#include "Services/Account/AuthSession.h"
#include "Services/Account/AuthTransport.h"

#include <QObject>
#include <QVariantMap>

namespace brintovale {

// The one observable holder of the signed-in session. Fed by the transport's
// change stream and by the sign-in controller; everything else only reads it.
// Main thread only; every property notifies only when its value changed.
class AuthSessionStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY sessionChanged)
    Q_PROPERTY(QVariantMap currentUser READ currentUserMap NOTIFY sessionChanged)
    Q_PROPERTY(QString signOutReason READ signOutReason NOTIFY signOutReasonChanged)
public:
    explicit AuthSessionStore(QObject *parent = nullptr);
    ~AuthSessionStore() override;

    const AuthSession &session() const { return m_session; }
    AuthAvailability availability() const { return m_availability; }
    const std::optional<AuthStorageIssue> &storageIssue() const { return m_storageIssue; }
    bool isSignedIn() const { return m_session.isSignedIn(); }
    // The profile for the interface: id, email, displayName, avatarURL, initials.
    QVariantMap currentUserMap() const;
    // Why the backend client last ended the session by itself; empty otherwise.
    const QString &signOutReason() const { return m_signOutReason; }

    void apply(const AuthSessionChange &change);
    // Follows the transport's reports (its detailed ones when it has them); a
    // second call replaces the first observation.
    void observeChanges(AuthTransport &transport);

    static AuthAvailability derive(const AuthSessionChange &change);

Q_SIGNALS:
    void sessionChanged();
    void availabilityChanged();
    void storageIssueChanged();
    void signOutReasonChanged();

private:
    AuthSession m_session;
    AuthAvailability m_availability = AuthAvailability::uninitialized;
    std::optional<AuthStorageIssue> m_storageIssue;
    QString m_signOutReason;
    std::unique_ptr<AuthSubscription> m_observation;
};

// The form's rule for sending an e-mail code.
struct AuthFormState {
    enum class ValidationError { missingEmail, unavailable, busy };
    static std::optional<ValidationError> sendEmailCodeValidationError(const QString &email, bool isBusy,
                                                                       bool isConfigured);
    static QString message(ValidationError error); // localised
};

} // namespace brintovale
