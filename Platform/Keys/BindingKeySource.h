#pragma once
#include <QHash>
#include <QList>
#include <QSet>
#include <optional>

#include "Platform/Keys/KeySource.h"

namespace brintovale {

// Global keys where the desktop keeps them to itself (Wayland): the desktop's own
// key bindings run the application's dictation command, and the command's
// press/release arrive here as the trigger keys going down and up. The shortcut
// engine sees them as it sees real keys, so hold-to-talk and taps work alike.
// Space and Tab cannot be taken from the focused window this way: the
// interception "succeeds" and takes nothing, so the chords with them never fire
// and nothing reports a failure the user could mend.
class BindingKeySource : public KeySource {
public:
    bool start(Handler modifierHandler, Handler keyHandler) override;
    bool isObservationAvailable() const override { return true; }
    bool installInterception() override { return true; }
    bool setInterceptionEngaged(bool engaged) override
    {
        m_engaged = engaged;
        return true;
    }
    bool isInterceptionEngaged() const override { return m_engaged; }
    // Held from the binding's press until its release.
    bool isKeyPhysicallyDown(quint16 keyCode) const override { return m_held.contains(keyCode); }
    double uptime() const override { return monotonicSeconds(); }

    // The keys go down in order; ones already held are not pressed again. at: when
    // they went down (monotonicSeconds()), for a press handed over late; now by default.
    void press(const QList<quint16> &keyCodes, std::optional<double> at = std::nullopt);
    // The held ones among them go up in reverse order. heldFor: they go up that
    // many seconds after their press, however late this call comes (a tap's
    // release waits behind whatever else the main thread is doing); else at `at`,
    // else now.
    void release(const QList<quint16> &keyCodes, std::optional<double> heldFor = std::nullopt,
                 std::optional<double> at = std::nullopt);
    // Every held key goes up (the binding's release may never come).
    void releaseAll();

private:
    void deliver(quint16 keyCode, bool pressed, double timestamp);

    Handler m_modifierHandler;
    Handler m_keyHandler;
    QList<quint16> m_order;
    QSet<quint16> m_held;
    QHash<quint16, double> m_pressedAt;
    bool m_engaged = false;
};

} // namespace brintovale
