/*
 * Turns a chord into a flat list of key strokes that a sender can play from first to last. The
 * switch picks the modifiers to hold and the main key, and the tail wraps that key's down and up
 * inside the modifiers.
 */
#include "Platform/Input/ChordStrokes.h"

#include <linux/input-event-codes.h>

namespace brintovale {

namespace {
// Keysyms of the letters (Latin-1 lower case).
constexpr quint32 kSymC = 0x63;
constexpr quint32 kSymV = 0x76;
} // namespace

QList<KeyStroke> chordStrokes(SyntheticKeyboard::Chord chord, const std::function<quint32(quint32 keysym)> &keycodeFor)
{
    using Chord = SyntheticKeyboard::Chord;
    auto letter = [&](quint32 keysym, quint32 usCode) {
        const quint32 code = keycodeFor ? keycodeFor(keysym) : 0;
        return code ? code : usCode;
    };
    QList<quint32> held;
    quint32 key = 0;
    switch (chord) {
    case Chord::paste:
        held = {KEY_LEFTCTRL};
        key = letter(kSymV, KEY_V);
        break;
    case Chord::terminalPaste:
        held = {KEY_LEFTCTRL, KEY_LEFTSHIFT};
        key = letter(kSymV, KEY_V);
        break;
    case Chord::insertPaste:
        held = {KEY_LEFTSHIFT};
        key = KEY_INSERT;
        break;
    case Chord::copy:
        held = {KEY_LEFTCTRL};
        key = letter(kSymC, KEY_C);
        break;
    }
    QList<KeyStroke> out;
    for (quint32 m : held)
        out.append({m, true});
    out.append({key, true});
    out.append({key, false});
    // Walking the modifiers backwards nests the strokes: terminalPaste gives Ctrl down, Shift
    // down, V down, V up, Shift up, Ctrl up.
    for (auto it = held.crbegin(); it != held.crend(); ++it)
        out.append({*it, false});
    return out;
}

} // namespace brintovale
