#pragma once
#include <QtGlobal>

namespace brintovale {

// One key event in the shortcut engine's own terms: the internal key code, the
// modifier flags after the event (derived from the keys held), and the time in
// seconds on CLOCK_MONOTONIC, stamped when the event was received.
struct KeyEvent {
    quint16 keyCode = 0;
    bool isPressed = false;
    bool isAutoRepeat = false;
    double timestamp = 0;
    quint64 modifierFlags = 0;
};

} // namespace brintovale
