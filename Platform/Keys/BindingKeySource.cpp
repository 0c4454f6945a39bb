#include "Platform/Keys/BindingKeySource.h"

#include "Platform/Keys/KeyCodeMap.h"

namespace brintovale {

bool BindingKeySource::start(Handler modifierHandler, Handler keyHandler)
{
    m_modifierHandler = std::move(modifierHandler);
    m_keyHandler = std::move(keyHandler);
    return true;
}

void BindingKeySource::press(const QList<quint16> &keyCodes)
{
    for (quint16 code : keyCodes)
        if (!m_held.contains(code))
            deliver(code, true);
}

void BindingKeySource::release(const QList<quint16> &keyCodes)
{
    for (auto it = keyCodes.crbegin(); it != keyCodes.crend(); ++it)
        if (m_held.contains(*it))
            deliver(*it, false);
}

void BindingKeySource::releaseAll()
{
    const QList<quint16> held = m_order;
    release(held);
}

void BindingKeySource::deliver(quint16 keyCode, bool pressed)
{
    if (pressed) {
        m_held.insert(keyCode);
        m_order.append(keyCode);
    } else {
        m_held.remove(keyCode);
        m_order.removeAll(keyCode);
    }
    const KeyEvent event{keyCode, pressed, false, monotonicSeconds(), KeyCodeMap::flagsForHeldKeys(m_held)};
    if (KeyCodeMap::isModifier(keyCode)) {
        if (m_modifierHandler)
            m_modifierHandler(event);
    } else if (m_keyHandler) {
        m_keyHandler(event);
    }
}

} // namespace brintovale
