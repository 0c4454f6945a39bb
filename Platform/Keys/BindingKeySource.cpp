/*
 * Turns press and release calls into key events for the two handlers given at start. Both
 * directions go through deliver, which updates the held keys first and then routes the event by
 * whether the key is a modifier.
 */
#include "Platform/Keys/BindingKeySource.h"

#include "Platform/Keys/KeyCodeMap.h"

#include <algorithm>

namespace brintovale {

bool BindingKeySource::start(Handler modifierHandler, Handler keyHandler)
{
    m_modifierHandler = std::move(modifierHandler);
    m_keyHandler = std::move(keyHandler);
    return true;
}

void BindingKeySource::press(const QList<quint16> &keyCodes, std::optional<double> at)
{
    for (quint16 code : keyCodes)
        if (!m_held.contains(code))
            deliver(code, true, at ? *at : monotonicSeconds());
}

void BindingKeySource::release(const QList<quint16> &keyCodes, std::optional<double> heldFor, std::optional<double> at)
{
    // A release time never precedes its press unless heldFor is negative: pressed at 10.0 and
    // released with at 9.8, the key goes up at 10.0; with heldFor 0.05, at 10.05.
    for (auto it = keyCodes.crbegin(); it != keyCodes.crend(); ++it)
        if (m_held.contains(*it))
            deliver(*it, false,
                    heldFor ? m_pressedAt.value(*it) + *heldFor
                            : std::max(at ? *at : monotonicSeconds(), m_pressedAt.value(*it)));
}

void BindingKeySource::releaseAll()
{
    // A copy, since deliver removes keys from m_order while release walks the list.
    const QList<quint16> held = m_order;
    release(held);
}

void BindingKeySource::deliver(quint16 keyCode, bool pressed, double timestamp)
{
    if (pressed) {
        m_held.insert(keyCode);
        m_order.append(keyCode);
        m_pressedAt.insert(keyCode, timestamp);
    } else {
        m_held.remove(keyCode);
        m_order.removeAll(keyCode);
        m_pressedAt.remove(keyCode);
    }
    const KeyEvent event{keyCode, pressed, false, timestamp, KeyCodeMap::flagsForHeldKeys(m_held)};
    if (KeyCodeMap::isModifier(keyCode)) {
        if (m_modifierHandler)
            m_modifierHandler(event);
    } else if (m_keyHandler) {
        m_keyHandler(event);
    }
}

} // namespace brintovale
