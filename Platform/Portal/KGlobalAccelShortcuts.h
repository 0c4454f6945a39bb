#pragma once
#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "Platform/Portal/DesktopShortcuts.h"

class QDBusServiceWatcher;

namespace brintovale {

// Global keys through KDE Plasma's own shortcut service (org.kde.kglobalaccel,
// served by KWin on Plasma 5 and by its own daemon on Plasma 6): the application
// is a component of it with one action per shortcut, proposed on default keys; the
// service answers with the keys it really bound (the user's own choice from an
// earlier run, the default, or none where another component holds that key) and
// reports each action's key going down and up, so holding a key works. Plasma 5
// reports the release as soon as any key of a chord goes up, or another key goes
// down: the hold ends there. The actions appear, and can be given other keys, in
// System Settings → Shortcuts under the component's name; a change made there
// comes back at once. Our actions are made inactive when this object goes, so
// the keys are the other programs' again while the application is not running.
// A slow service's late answers count; a registration that failed is tried again,
// ever less often, while the service is on the bus.
class KGlobalAccelShortcuts : public DesktopShortcuts {
    Q_OBJECT
public:
    // `component`: the unique name (the application's desktop id, so Plasma shows
    // its icon); `friendlyName`: the name the settings list it under.
    KGlobalAccelShortcuts(const QString &component, const QString &friendlyName,
                          const QDBusConnection &bus = QDBusConnection::sessionBus(),
                          const QString &service = QStringLiteral("org.kde.kglobalaccel"));
    ~KGlobalAccelShortcuts() override;

    // The service runs, or the bus can start it.
    bool isAvailable() const;
    void start(const QList<Shortcut> &shortcuts) override;
    QList<Shortcut> shortcuts() const override { return m_shortcuts; }
    bool listsUsInSettings() const override { return m_state == State::bound; }

    // A key combination as the service stores it (Qt's key code with its
    // modifiers) in words: "Meta+Space"; a lone modifier's own flag is not named twice.
    static QString keyText(int key);

private Q_SLOTS:
    void onPressed(const QString &component, const QString &action, qlonglong timestamp);
    void onReleased(const QString &component, const QString &action, qlonglong timestamp);
    void onShortcutChanged(const QStringList &actionId, const QList<int> &keys);
    // The same as key sequences, a(ai) (what System Settings changes send on Plasma 5.27 and 6).
    void onShortcutsChanged(const QDBusMessage &message);
    void onOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    QStringList actionId(const Shortcut &s) const;
    void registerAll();
    // The registration failed: said so, and tried again later.
    void fail();
    void retry();
    void takeKeys(int index, const QList<int> &keys);
    void listen(const QString &path);
    void forgetHeld();

    QDBusConnection m_bus;
    QString m_service;
    QString m_component;
    QString m_friendlyName;
    QString m_path; // the component's object, once the service named it
    QList<Shortcut> m_shortcuts;
    int m_pending = 0;    // answers still to come in this registration
    int m_generation = 0; // registrations so far: answers to an older one are stale
    bool m_failed = false;
    QTimer m_retry;
    int m_retryMs = 1000; // the wait before the next try, doubled at each failure
    QSet<QString> m_down;
    QDBusServiceWatcher *m_watcher = nullptr;
};

} // namespace brintovale
