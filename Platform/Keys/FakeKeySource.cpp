/*
 * Hands pushed events straight to the stored handlers, inside the test's own call. modifier()
 * changes the held set before the event is built, so its flags include a key just pressed and lack
 * one just released; key() leaves that set alone.
 */
#include "Platform/Keys/FakeKeySource.h"

#include "Platform/Keys/KeyCodeMap.h"

namespace brintovale {

bool FakeKeySource::start(Handler modifierHandler, Handler keyHandler)
{
    m_modifierHandler = std::move(modifierHandler);
    m_keyHandler = std::move(keyHandler);
    return observationAvailable;
}

bool FakeKeySource::installInterception()
{
    ++installAttempts;
    return interceptionAvailable;
}

bool FakeKeySource::setInterceptionEngaged(bool e)
{
    ++engageCalls;
    // A refused grab leaves the engaged state as it was but still counts as a call; letting go
    // succeeds whatever grabSucceeds says.
    if (e && !grabSucceeds) return false;
    engaged = e;
    return true;
}

quint64 FakeKeySource::currentFlags() const { return KeyCodeMap::flagsForHeldKeys(physicallyDown); }

void FakeKeySource::modifier(quint16 keyCode, bool pressed, double timestamp)
{
    if (pressed)
        physicallyDown.insert(keyCode);
    else
        physicallyDown.remove(keyCode);
    clock = timestamp;
    if (m_modifierHandler) m_modifierHandler(KeyEvent{keyCode, pressed, false, timestamp, currentFlags()});
}

void FakeKeySource::key(quint16 keyCode, bool pressed, double timestamp, bool autoRepeat)
{
    clock = timestamp;
    if (m_keyHandler) m_keyHandler(KeyEvent{keyCode, pressed, autoRepeat, timestamp, currentFlags()});
}

} // namespace brintovale
