#pragma once
#include "Platform/Notifications/UserNotificationCenter.h"

#include <QList>
#include <QStringList>

namespace brintovale {

// The test double: answers what the test sets and keeps every request.
class InMemoryUserNotificationCenter : public UserNotificationCenter {
    Q_OBJECT
public:
    NotificationAuthorizationStatus status = NotificationAuthorizationStatus::authorized;
    bool grantsAuthorization = true;
    QString authorizationError;
    // Non-empty: every add fails with it.
    QString addError;

    QList<UserNotificationRequest> requests;
    QStringList removed;
    int authorizationRequests = 0;

    void requestAuthorization(AuthorizationHandler done) override;
    void notificationSettings(SettingsHandler done) override;
    void add(const UserNotificationRequest &request, AddHandler done) override;
    void remove(const QString &identifier) override { removed.append(identifier); }

    // The user clicks the notice with this identifier; false when none was added.
    bool click(const QString &identifier);
};

} // namespace brintovale
