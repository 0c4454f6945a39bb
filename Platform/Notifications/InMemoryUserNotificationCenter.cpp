/*
 * Each asynchronous call copies the test's answer fields when it is made and delivers them through
 * a zero-delay timer, so handlers run from the event loop, never inside the call. Accepted
 * requests are kept, and click searches them to emit the response signal at once.
 */
#include "Platform/Notifications/InMemoryUserNotificationCenter.h"

#include <QTimer>

namespace brintovale {

void InMemoryUserNotificationCenter::requestAuthorization(AuthorizationHandler done)
{
    ++authorizationRequests;
    const bool granted = grantsAuthorization;
    const QString error = authorizationError;
    QTimer::singleShot(0, this, [done, granted, error] { done(granted, error); });
}

void InMemoryUserNotificationCenter::notificationSettings(SettingsHandler done)
{
    const NotificationAuthorizationStatus s = status;
    QTimer::singleShot(0, this, [done, s] { done(s); });
}

void InMemoryUserNotificationCenter::add(const UserNotificationRequest &request, AddHandler done)
{
    const QString error = addError;
    // A failing add keeps nothing, so click cannot find that request.
    if (error.isEmpty())
        requests.append(request);
    QTimer::singleShot(0, this, [done, error] { done(error); });
}

bool InMemoryUserNotificationCenter::click(const QString &identifier)
{
    for (const UserNotificationRequest &r : std::as_const(requests)) {
        // With duplicate identifiers, the earliest request added answers.
        if (r.identifier == identifier) {
            Q_EMIT responseReceived(r.identifier, r.userInfo);
            return true;
        }
    }
    return false;
}

} // namespace brintovale
