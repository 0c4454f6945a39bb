#pragma once
#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <memory>

#include "Platform/Portal/PortalShortcutList.h"

namespace brintovale::test {

class FakeSessions;

// A stand-in for the desktop portal on its own bus connection and its own thread
// (a caller may block the test's main thread while it waits for the portal):
// GlobalShortcuts and RemoteDesktop as the portal documents them, with request
// objects answering through Response signals and sessions closed through
// org.freedesktop.portal.Session. What the user would do in the dialogs is set
// beforehand; every call is recorded.
class FakePortal : public QObject {
    Q_OBJECT
public:
    // What the user does and what the desktop holds. Set before start().
    struct Behaviour {
        uint shortcutsVersion = 1;      // 0: no GlobalShortcuts interface
        uint bindResponse = 0;          // 1: the user dismisses the shortcut dialog
        QHash<QString, QString> keys;   // shortcut id -> trigger description the desktop binds
        uint remoteDesktopVersion = 2;  // 0: no RemoteDesktop interface; 1: no restore tokens
        uint deviceTypes = 7;
        bool userAllows = true;         // the answer in the remote-control dialog
        int startDelayMs = 0;           // how long Start takes to answer
        bool registry = true;           // false: an older portal without the host registry
        // The desktop keeps the keys it bound for the application: a new session lists
        // them (ListShortcuts), as KDE Plasma does; otherwise it lists none.
        bool keepsKeys = false;
    };
    struct Record {
        QStringList calls;              // method names in order
        QList<PortalShortcutEntry> bound; // the last BindShortcuts list
        QStringList closedSessions;
        QStringList startedSessions;
        int dialogs = 0;                // remote-control dialogs shown (no valid restore token)
        QStringList registered;         // app ids told, one per connection
        int refusedRegistrations = 0;   // after a portal call, or a second time
        QStringList restoreTokensOffered;
        int persistenceAsked = 0;       // SelectDevices calls with persist_mode or restore_token
        struct Key {
            QString session;
            int code;
            uint state;
        };
        QList<Key> keys;
    };

    explicit FakePortal(Behaviour behaviour);
    ~FakePortal() override;

    // Owns `service` on a private connection in the portal's thread.
    bool start(const QString &service);

    Record record() const;
    // The desktop reports a shortcut of the newest session going down or up, at
    // the desktop's time `timestamp` (ms).
    void press(const QString &id, qulonglong timestamp = 1);
    void release(const QString &id);
    // The desktop ends the newest shortcuts session.
    void closeShortcutsSession();
    // The desktop ends a session (the user stopped the remote control).
    void endSession(const QString &path);
    // Invalidates every restore token handed out (the user revoked access).
    void revokeTokens();

    // Called by the adaptors, in the portal's thread.
    QDBusObjectPath createSession(const QString &interface, const QVariantMap &options, const QDBusMessage &msg);
    QDBusObjectPath listShortcuts(const QVariantMap &options, const QDBusMessage &msg);
    QDBusObjectPath bindShortcuts(const QDBusObjectPath &session, const PortalShortcutList &shortcuts,
                                  const QVariantMap &options, const QDBusMessage &msg);
    QDBusObjectPath selectDevices(const QDBusObjectPath &session, const QVariantMap &options, const QDBusMessage &msg);
    QDBusObjectPath startSession(const QDBusObjectPath &session, const QVariantMap &options, const QDBusMessage &msg);
    bool notifyKeycode(const QDBusObjectPath &session, int keycode, uint state);
    // False (the portal answers with an error) after that connection's first portal call.
    bool registerApp(const QString &appId, const QDBusMessage &msg);
    void sendError(const QDBusMessage &msg, const QString &text);
    void closeSession(const QString &path);
    const Behaviour &behaviour() const { return m_behaviour; }

private:
    QDBusObjectPath respond(const QDBusMessage &msg, const QVariantMap &options, uint response,
                            const QVariantMap &results, int delayMs = 0);
    void emitShortcutSignal(const QString &name, const QString &id, qulonglong timestamp = 1);

    Behaviour m_behaviour;
    QThread m_thread;
    QObject *m_host = nullptr;
    std::unique_ptr<FakeSessions> m_sessions;
    QString m_connectionName;
    QString m_service;
    mutable QMutex m_mutex;
    Record m_record;
    QString m_shortcutsSession;
    PortalShortcutList m_keptKeys; // what the last binding gave, for a desktop that keeps keys
    QSet<QString> m_validTokens;
    QSet<QString> m_callers;      // connections that made a portal call
    QSet<QString> m_registered;   // connections that told their app id
    QHash<QString, QString> m_pendingToken; // session -> restore token offered in SelectDevices
    int m_nextToken = 1;
};

class FakeGlobalShortcuts : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.GlobalShortcuts")
    Q_PROPERTY(uint version READ version)
public:
    FakeGlobalShortcuts(QObject *host, FakePortal *portal) : QDBusAbstractAdaptor(host), m_portal(portal) {}
    uint version() const { return m_portal->behaviour().shortcutsVersion; }
public Q_SLOTS:
    QDBusObjectPath CreateSession(const QVariantMap &options, const QDBusMessage &msg);
    QDBusObjectPath BindShortcuts(const QDBusObjectPath &session, const brintovale::PortalShortcutList &shortcuts,
                                  const QString &parentWindow, const QVariantMap &options, const QDBusMessage &msg);
    QDBusObjectPath ListShortcuts(const QDBusObjectPath &session, const QVariantMap &options, const QDBusMessage &msg);
Q_SIGNALS:
    void Activated(const QDBusObjectPath &session, const QString &id, qulonglong timestamp, const QVariantMap &options);
    void Deactivated(const QDBusObjectPath &session, const QString &id, qulonglong timestamp, const QVariantMap &options);

private:
    FakePortal *m_portal;
};

class FakeRemoteDesktop : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.RemoteDesktop")
    Q_PROPERTY(uint version READ version)
    Q_PROPERTY(uint AvailableDeviceTypes READ availableDeviceTypes)
public:
    FakeRemoteDesktop(QObject *host, FakePortal *portal) : QDBusAbstractAdaptor(host), m_portal(portal) {}
    uint version() const { return m_portal->behaviour().remoteDesktopVersion; }
    uint availableDeviceTypes() const { return m_portal->behaviour().deviceTypes; }
public Q_SLOTS:
    QDBusObjectPath CreateSession(const QVariantMap &options, const QDBusMessage &msg);
    QDBusObjectPath SelectDevices(const QDBusObjectPath &session, const QVariantMap &options, const QDBusMessage &msg);
    QDBusObjectPath Start(const QDBusObjectPath &session, const QString &parentWindow, const QVariantMap &options,
                          const QDBusMessage &msg);
    void NotifyKeyboardKeycode(const QDBusObjectPath &session, const QVariantMap &options, int keycode, uint state,
                               const QDBusMessage &msg);

private:
    FakePortal *m_portal;
};

class FakeRegistry : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.host.portal.Registry")
    Q_PROPERTY(uint version READ version)
public:
    FakeRegistry(QObject *host, FakePortal *portal) : QDBusAbstractAdaptor(host), m_portal(portal) {}
    uint version() const { return 1; }
public Q_SLOTS:
    void Register(const QString &appId, const QVariantMap &options, const QDBusMessage &msg);

private:
    FakePortal *m_portal;
};

// Every session object under /org/freedesktop/portal/desktop/session.
class FakeSessions : public QDBusVirtualObject {
public:
    explicit FakeSessions(FakePortal *portal) : m_portal(portal) {}
    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

private:
    FakePortal *m_portal;
};

} // namespace brintovale::test
