#pragma once
#include "Platform/Input/ChordStrokes.h"
#include "Platform/Input/SyntheticKeyboard.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace brintovale {

class RemoteDesktopSession;

// Paste chords through the desktop portal's RemoteDesktop interface (GNOME, KDE
// Plasma), for compositors without a virtual keyboard of their own.
// From version 2 the desktop asks the user once; its restore token, kept by the
// caller, opens every later session without a dialog, and a session lives only
// for one chord (while one is open the desktop shows that the computer is being
// controlled remotely). The token opens control of the keyboard: it is kept like
// a credential and never logged.
// Version 1 (GNOME 43) cannot restore a consent: the session the user allowed
// stays open for the chords of the whole run, and the next run asks again.
//
// The portal answers through signals, so every session runs on a thread of its
// own with its own bus connection; post() waits for it there, and the main
// thread's events do not run while it waits, unless the desktop shows its
// dialog (see consentAnswerMs).
class RemoteDesktopKeyboard final : public SyntheticKeyboard {
public:
    struct Options {
        QString service = QStringLiteral("org.freedesktop.portal.Desktop");
        // Called on the caller's thread. The token changes with every session.
        std::function<QString()> loadToken;
        std::function<void(const QString &)> saveToken;
        // The evdev code of the key that produces a keysym in the user's layout; 0
        // (or no function): the key at its US position.
        std::function<quint32(quint32 keysym)> keycodeFor;
        // Keys the user may still hold when the chord goes (the trigger's modifiers:
        // Plasma 5 reports the trigger's release at the first of its keys to go up).
        // The desktop counts a key as held whichever keyboard pressed it, so a chord
        // sent beside a held Meta reaches the target as Meta+Ctrl+V, which pastes
        // nothing: each is let go through this keyboard first. A key that is not down
        // is left as it is by the desktop. They are not pressed again after the chord:
        // which of them the user still holds by then cannot be told.
        QList<quint32> releasedFirst;
        // Runs on the caller's thread just before the paste keys go: waits (bounded)
        // for the user's own keys to be up, where a desktop ignores a key let go
        // through this keyboard that another keyboard pressed (Plasma 6).
        std::function<void()> beforeKeys;
        int pasteTimeoutMs = 3000;
        // A paste whose kept consent the desktop no longer knows brings its dialog:
        // the paste waits this long for the user's answer (the main thread's events
        // run meanwhile), then lands or leaves the text where it was.
        int consentAnswerMs = 2 * 60 * 1000;
        // The process whose window is in front (empty: unknown). After the dialog the
        // keys go only once the window that was in front before it is again.
        std::function<std::optional<qint64>()> frontProcess;
        int frontBackMs = 3000;
        // Called on the caller's thread whenever hasConsent() or consentLost() may
        // read differently (a consent kept, forgotten, refused, or being asked for).
        std::function<void()> consentChanged;
        // The interface's version as the portal reports it (offeredVersion()).
        uint version = 2;
    };

    // The interface's version where the portal offers keyboard control; 0 where not.
    static uint offeredVersion(const QString &service = QStringLiteral("org.freedesktop.portal.Desktop"));

    explicit RemoteDesktopKeyboard(Options options);
    ~RemoteDesktopKeyboard() override;

    // Only with the user's consent kept: without it a chord would open a dialog
    // in the middle of a paste.
    bool canPost() override { return hasConsent(); }
    bool canListen() override { return false; }
    bool post(Chord chord) override;

    bool hasConsent() const;
    // The desktop no longer honoured the consent kept from an earlier run (the user
    // revoked it, or the desktop forgot it) and it was not given again since.
    bool consentLost() const { return m_consentLost; }
    // Whether a consent outlives the application's run (restore tokens, version 2).
    bool restoresConsent() const { return m_options.version >= 2; }
    bool isAskingForConsent() const { return *m_consentPending; }
    // Opens one session without keys, so the desktop asks the user; `done` runs on
    // the caller's thread with whether the user allowed it.
    void requestConsent(std::function<void(bool granted)> done);

private:
    void serveThePaste();
    bool postRestoring(Chord chord, const QString &token);
    void keepToken(bool granted, const QString &token, bool changedAnyway = false);
    bool waitForFront(qint64 process) const;
    QList<KeyStroke> strokesFor(Chord chord) const;
    Options m_options;
    QThread *m_thread = nullptr;
    RemoteDesktopSession *m_session = nullptr;
    std::shared_ptr<bool> m_alive;
    std::shared_ptr<bool> m_consentPending; // main thread only
    bool m_consentLost = false;             // main thread only
    bool m_pasting = false;                 // main thread only: a paste waits for the desktop
    // Version 1: the allowed session is open (cleared on the session's thread when
    // the desktop ends it).
    std::shared_ptr<std::atomic<bool>> m_sessionOpen;
};

} // namespace brintovale
