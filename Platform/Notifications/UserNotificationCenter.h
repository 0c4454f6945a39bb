#pragma once
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

namespace brintovale {

enum class NotificationAuthorizationStatus { notDetermined, denied, authorized, provisional, ephemeral };

// One notice: shown at once, never replacing another.
struct UserNotificationRequest {
    QString identifier;
    QString title;
    QString body;
    bool playsDefaultSound = true;
    // A notice of something under way (a recording): on screen until removed, and
    // out of the desktop's list of past notices after.
    bool staysUntilRemoved = false;
    // Handed back when the user clicks the notice.
    QVariantMap userInfo;
};

// The desktop's notification service. Main thread. Every handler is called
// exactly once, later, on the main thread (never inside the call itself).
class UserNotificationCenter : public QObject {
    Q_OBJECT
public:
    // `error` is empty when there is none.
    using AuthorizationHandler = std::function<void(bool granted, const QString &error)>;
    using SettingsHandler = std::function<void(NotificationAuthorizationStatus status)>;
    using AddHandler = std::function<void(const QString &error)>;

    ~UserNotificationCenter() override;

    virtual void requestAuthorization(AuthorizationHandler done) = 0;
    virtual void notificationSettings(SettingsHandler done) = 0;
    virtual void add(const UserNotificationRequest &request, AddHandler done) = 0;
    // Takes the notice with this identifier off the screen (one still being posted
    // goes as soon as it is there); nothing when there is none.
    virtual void remove(const QString &identifier) = 0;

    // The process-wide centre: the session's notification service unless a test
    // installs another.
    static UserNotificationCenter &current();
    static void setCurrent(std::shared_ptr<UserNotificationCenter> center);

Q_SIGNALS:
    // The user clicked a notice that this centre posted.
    void responseReceived(const QString &identifier, const QVariantMap &userInfo);
};

} // namespace brintovale
