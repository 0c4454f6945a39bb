#pragma once
#include <QList>
#include <QObject>
#include <QString>

namespace brintovale {

// A desktop service that keeps global keys for the application and reports each
// one going down and up (the shortcuts portal, KDE's own shortcut service): the
// application names its shortcuts and proposes keys, the desktop keeps the keys
// the user picks and says which ones it bound.
class DesktopShortcuts : public QObject {
    Q_OBJECT
public:
    struct Shortcut {
        QString id;
        QString description;      // what the desktop shows the user
        QString preferredTrigger; // a suggestion in the portal's shortcut syntax; may be empty
        QString trigger;          // the desktop's own words for the key it bound; empty until bound
        QList<int> defaultKeys;   // the suggestion as Qt key combinations (KDE's service)
    };
    enum class State { idle, starting, bound, failed, closed };

    using QObject::QObject;

    // Registers the shortcuts; state() goes to bound (with or without keys) or failed.
    virtual void start(const QList<Shortcut> &shortcuts) = 0;
    State state() const { return m_state; }
    // The shortcuts with the keys the desktop reports for them.
    virtual QList<Shortcut> shortcuts() const = 0;
    // The desktop lists our shortcuts where the user changes their keys (KDE's System
    // Settings → Shortcuts page holds a Brintovale entry once this is true).
    virtual bool listsUsInSettings() const = 0;
    // The desktop has our bind request and has not answered (its dialog asks the
    // user which keys to give the shortcuts).
    bool isAskingUser() const { return m_asking; }

Q_SIGNALS:
    void activated(const QString &id);
    // lastDownMsAgo: how long ago the key was last known down, where the desktop
    // reported no release and it was found let go later (0: it went up just now).
    void deactivated(const QString &id, int lastDownMsAgo = 0);
    void stateChanged();

protected:
    // Notifies only on a change.
    void setState(State state)
    {
        if (m_state == state)
            return;
        m_state = state;
        Q_EMIT stateChanged();
    }
    // Notifies only on a change.
    void setAskingUser(bool asking)
    {
        if (m_asking == asking)
            return;
        m_asking = asking;
        Q_EMIT stateChanged();
    }
    State m_state = State::idle;
    bool m_asking = false;
};

} // namespace brintovale
