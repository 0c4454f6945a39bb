#pragma once
#include <QList>
#include <functional>

#include "Platform/Input/SyntheticKeyboard.h"

namespace brintovale {

// A chord as evdev key strokes, for the roads that send kernel key codes (the
// desktop's remote-control portal, /dev/uinput): modifiers down, the key down and
// up, modifiers up in reverse order.
struct KeyStroke {
    quint32 code;
    bool pressed;
    bool operator==(const KeyStroke &) const = default;
};

// `keycodeFor` gives the evdev code of the key producing a keysym in the user's
// layout (0, or no function: the key at its US position), so the letter of
// Ctrl+V is the user's V on any layout.
QList<KeyStroke> chordStrokes(SyntheticKeyboard::Chord chord, const std::function<quint32(quint32 keysym)> &keycodeFor);

} // namespace brintovale
