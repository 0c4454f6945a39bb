#pragma once
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <optional>

namespace brintovale {

// Who is signed in, as the whole interface shows it.
struct UserProfile {
    QUuid id;
    QString email;
    QString displayName;
    std::optional<QUrl> avatarURL;
    QString initials;

    bool operator==(const UserProfile &) const = default;
};

// The signed-in identity; the backend client keeps the tokens itself.
struct AuthSession {
    std::optional<UserProfile> currentUser;

    bool isSignedIn() const { return currentUser.has_value(); }
    bool operator==(const AuthSession &) const = default;

    static AuthSession signedOut() { return {}; }
};

enum class AuthEventOrigin { initialSession, signedIn, tokenRefreshed, sdkSignedOut, explicitSignOut, unknown };
QString rawValue(AuthEventOrigin origin);

// The last failing operation of the session storage.
struct AuthStorageIssue {
    // `dataProtection` is the keyring storage, `other` the in-memory stand-in used
    // when no keyring answers; `loginKeychain` has no counterpart here.
    enum class Kind { dataProtection, loginKeychain, other };
    enum class Operation { store, retrieve, remove };

    Kind kind = Kind::other;
    Operation operation = Operation::retrieve;
    std::optional<qint32> osStatus;

    bool operator==(const AuthStorageIssue &) const = default;
};

enum class AuthInitialReadEvidence { unobserved, empty, dataPresent };

// One report to the session store.
struct AuthSessionChange {
    std::optional<AuthSession> snapshot;
    AuthEventOrigin origin = AuthEventOrigin::unknown;
    std::optional<AuthStorageIssue> storageIssue;
    bool storageConfirmedHealthy = false;
    AuthInitialReadEvidence initialReadEvidence = AuthInitialReadEvidence::unobserved;
    // Why the backend client ended the session (a refresh the backend refused),
    // already localised; empty for every other report.
    QString signOutReason;

    // The form the sign-in controller applies after its own operations.
    static AuthSessionChange standard(const AuthSession &session);
};

enum class AuthAvailability { uninitialized, authenticated, signedOut, temporarilyUnavailable, unknown };

} // namespace brintovale

Q_DECLARE_METATYPE(brintovale::UserProfile)
