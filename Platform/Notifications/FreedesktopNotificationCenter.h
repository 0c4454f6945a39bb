#pragma once
#include "Platform/Notifications/UserNotificationCenter.h"

#include <QDBusConnection>
#include <QHash>

class OrgFreedesktopNotificationsInterface;

namespace brintovale {

// Notices through the org.freedesktop.Notifications service of the session bus.
// There is no per-application permission on Linux: the centre counts as
// authorized while a notification service answers, and as denied otherwise.
// Clicks are taken only from the current owner of the service name, and only
// for notices this centre posted and the server has not closed.
class FreedesktopNotificationCenter : public UserNotificationCenter {
    Q_OBJECT
public:
    static constexpr const char *serviceName = "org.freedesktop.Notifications";
    static constexpr const char *objectPath = "/org/freedesktop/Notifications";

    explicit FreedesktopNotificationCenter(const QDBusConnection &bus = QDBusConnection::sessionBus(),
                                           const QString &service = QString::fromLatin1(serviceName));
    ~FreedesktopNotificationCenter() override;

    void requestAuthorization(AuthorizationHandler done) override;
    void notificationSettings(SettingsHandler done) override;
    void add(const UserNotificationRequest &request, AddHandler done) override;
    void remove(const QString &identifier) override;

    // Notices posted and not yet closed by the server.
    int openNoticeCount() const { return int(m_open.size()); }

private:
    struct OpenNotice {
        QString identifier;
        QVariantMap userInfo;
    };

    void askServer(std::function<void(const QString &error)> done);
    void onActionInvoked(uint id, const QString &actionKey);
    void onNotificationClosed(uint id, uint reason);

    std::unique_ptr<OrgFreedesktopNotificationsInterface> m_server;
    QHash<uint, OpenNotice> m_open;
    // Notices being posted (the server has not given their number yet), and those of
    // them removed meanwhile.
    QHash<QString, bool> m_posting;
};

} // namespace brintovale
