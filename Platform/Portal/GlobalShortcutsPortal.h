#pragma once
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QHash>
#include <QTimer>
#include <QVariantMap>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include "Platform/Portal/DesktopKeyRepeat.h"
#include "Platform/Portal/DesktopShortcuts.h"

namespace brintovale {

// Global keys through the desktop portal's GlobalShortcuts interface (KDE Plasma,
// GNOME 48 and later, Hyprland): the application names its shortcuts, the desktop
// lets the user pick their keys and remembers them, and reports each one going
// down (Activated) and up (Deactivated), so holding a key works as on X11.
// Each start lists the shortcuts the desktop keeps for us in the new session and
// binds them only where one is missing (the first start, a new shortcut): the
// desktop then asks the user, starting from the keys proposed.
// GNOME Shell repeats Activated at the keyboard's repeat rate while a combination
// is held, and reports no Deactivated when the modifiers are let go before the
// ordinary key: a held key whose repeats stop for several of their intervals is
// taken as let go, so the dictation it holds ends instead of running on. A press
// whose first repeat does not come within the keyboard's repeat delay (and a
// margin) was let go before it: it went up at its press, a tap.
// A session the desktop ends (its Closed signal, or the portal restarting) is
// opened again with the same ids a moment later, so the keys come back without
// a restart; a session that keeps ending at once is given up after a few tries.
class GlobalShortcutsPortal : public DesktopShortcuts {
    Q_OBJECT
public:
    explicit GlobalShortcutsPortal(const QDBusConnection &bus = QDBusConnection::sessionBus(),
                                   const QString &service = QStringLiteral("org.freedesktop.portal.Desktop"));
    ~GlobalShortcutsPortal() override;

    // The portal answers and offers the interface (asks the bus once).
    bool isAvailable();
    // The interface's version (0: not offered); asks the bus like isAvailable().
    uint version();
    // Creates the session and binds the shortcuts; state() goes to bound or failed.
    void start(const QList<Shortcut> &shortcuts) override;

    // The shortcuts with the keys the desktop reports for them.
    QList<Shortcut> shortcuts() const override { return m_shortcuts; }
    // Only where it bound a key: a portal that bound nothing may keep no entry anywhere.
    bool listsUsInSettings() const override;
    // Every shortcut has a key.
    bool allBound() const;
    // Whether the desktop reports no release for a key so described (GNOME Shell's
    // keys made of modifiers alone): such a key's press is passed on as a tap.
    static bool releaseGoesUnreported(const QString &triggerDescription);
    // GNOME's words for a key ("Press <Shift>Control_R") in the names the application
    // gives its own keys, joined as its chords are ("Shift + Right Ctrl"). Words of
    // any other form come back as they are, and a key it has no name for as GNOME
    // named it.
    static QString keyNames(const QString &triggerDescription);
    // The pause before a closed session is opened again.
    void setRetryDelayMs(int ms) { m_retryDelayMs = ms; }
    // The shortest silence after a held key's repeats that counts as its release.
    void setRepeatGapMs(int ms) { m_repeatGapMs = ms; }
    // The keyboard's repeat a held key is known by (read from the desktop's settings).
    void setKeyRepeat(const DesktopKeyRepeat &repeat) { m_keyRepeat = repeat; }
    // Whether the desktop repeats Activated while a key is held (GNOME Shell does; it
    // is also learnt from the first repeat that comes).
    void setDesktopRepeatsHeldKeys(bool repeats) { m_desktopRepeats = repeats; }
    // Runs the events until none of our keys is held (reported up, or found let go
    // by its repeats), at most timeoutMs; whether none is. Main thread only.
    bool waitUntilLetGo(int timeoutMs);

private Q_SLOTS:
    void onActivated(const QDBusObjectPath &session, const QString &id, qulonglong timestamp, const QVariantMap &options);
    void onDeactivated(const QDBusObjectPath &session, const QString &id, qulonglong timestamp,
                       const QVariantMap &options);
    void onShortcutsChanged(const QDBusMessage &message);
    void onSessionClosed();
    void onPortalOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    void listOrBind();
    void bind();
    void takeBindings(const QVariant &shortcuts);
    void dropSession();
    void retrySoon();
    void watchRepeats();
    void onRepeatsWatched();

    QDBusConnection m_bus;
    QString m_service;
    QString m_session;
    QList<Shortcut> m_shortcuts;
    int m_available = -1;
    uint m_version = 0;
    QSet<QString> m_down;      // our shortcuts the desktop reported down
    // A held shortcut's repeats: since the last one, and their interval (-1 until two came).
    struct Repeats {
        QElapsedTimer sinceLast;
        QElapsedTimer sincePress;
        qint64 intervalMs = -1;
        bool repeating = false;
        bool awaitsFirst = false; // the desktop repeats held keys: no first repeat is a release
        quint32 stamp = 0;        // the desktop's time of the last one
        quint32 pressStamp = 0;
    };
    QHash<QString, Repeats> m_repeats;
    // Keys taken as let go after a silence: the desktop's time of their last repeat
    // (or press), and when after it a repeat of the same stream could still come.
    // Repeats that were only late (the desktop stalled) start nothing.
    struct LetGo {
        quint32 stamp = 0;
        bool beforeFirstRepeat = false;
        qint64 fromMs = 1;
        qint64 gapMs = 0;
    };
    QHash<QString, LetGo> m_letGo;
    qint64 allowedGap(const Repeats &r) const;
    qint64 firstRepeatDueMs() const;
    bool dueAsLetGo(const Repeats &r) const;
    QTimer *m_repeatWatch = nullptr;
    qint64 m_repeatWatchDueMs = 0; // when the watch should fire, on m_repeatClock
    QElapsedTimer m_repeatClock;
    int m_repeatGapMs = 600;
    DesktopKeyRepeat m_keyRepeat = DesktopKeyRepeat::fromDesktopSettings();
    bool m_desktopRepeats = false;
    qint64 m_seenDelayMs = 0;      // the longest wait for a first repeat seen
    bool m_listening = false;  // the interface's signals are connected (once)
    int m_quickCloses = 0;     // sessions ended soon after binding, in a row
    QElapsedTimer m_boundSince;
    int m_retryDelayMs = 1000;
    QDBusServiceWatcher *m_watcher = nullptr;
};

} // namespace brintovale
