#include "Services/Account/AuthSession.h"

namespace brintovale {

QString rawValue(AuthEventOrigin origin)
{
    switch (origin) {
    case AuthEventOrigin::initialSession: return QStringLiteral("initialSession");
    case AuthEventOrigin::signedIn: return QStringLiteral("signedIn");
    case AuthEventOrigin::tokenRefreshed: return QStringLiteral("tokenRefreshed");
    case AuthEventOrigin::sdkSignedOut: return QStringLiteral("sdkSignedOut");
    case AuthEventOrigin::explicitSignOut: return QStringLiteral("explicitSignOut");
    case AuthEventOrigin::unknown: break;
    }
    return QStringLiteral("unknown");
}

AuthSessionChange AuthSessionChange::standard(const AuthSession &session)
{
    AuthSessionChange change;
    change.snapshot = session;
    change.origin = session.isSignedIn() ? AuthEventOrigin::signedIn : AuthEventOrigin::explicitSignOut;
    return change;
}

} // namespace brintovale
