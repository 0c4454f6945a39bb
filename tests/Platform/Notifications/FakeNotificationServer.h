#pragma once
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace brintovale::test {

// A notification server on its own connection to the session bus: records every
// Notify call and emits the server's signals on request.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notice {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
        uint id = 0;
    };

    // Owns `service` on a private connection; false when the bus or the name is
    // not to be had.
    bool start(const QString &service);
    ~FakeNotificationServer() override;

    void invokeAction(uint id, const QString &actionKey);
    void close(uint id, uint reason = 2);

    QList<Notice> notices;
    // The notices the client closed, in order.
    QList<uint> closedByClient;

public Q_SLOTS:
    QStringList GetCapabilities();
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout);
    void CloseNotification(uint id);
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion);

private:
    void emitSignal(const QString &name, const QVariantList &args);

    QString m_connectionName;
    QString m_service;
    uint m_nextId = 1;
};

} // namespace brintovale::test
