#pragma once
#include <QSet>
#include <optional>

namespace brintovale {

// Linux key codes (evdev; X11 adds 8) to the shortcut engine's internal codes.
namespace KeyCodeMap {
constexpr int evdevFn = 464; // KEY_FN: reported through evdev only
std::optional<quint16> fromEvdev(int evdevCode);
std::optional<int> toEvdev(quint16 keyCode);
// Modifier flags of a set of held internal key codes.
quint64 flagsForHeldKeys(const QSet<quint16> &held);
bool isModifier(quint16 keyCode);
} // namespace KeyCodeMap

} // namespace brintovale
