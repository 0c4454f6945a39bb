#pragma once
#include "Platform/Workspace/RunningApplication.h"
#include "Services/Delivery/TerminalDetection.h"

#include <QString>
#include <functional>
#include <optional>

namespace brintovale {

// The desktop facts delivery asks for, read from the shared platform services.
namespace DeliveryPlatform {
bool accessibilityTrusted();
// Synthetic keys can be posted (XTest on an X11 session).
bool postEventAllowed();
// Global raw keys can be listened to (XInput2).
bool listenEventAllowed();
// Stand-in for the system's secure text input: the focused object is a
// password field.
bool secureEventInputEnabled();
std::optional<RunningApplication> frontmostApplication();
// Types the paste for these keys into whatever has focus; for the primary
// selection the clipboard's text is put there first. False when nothing was posted.
bool postPasteKeys(TerminalDetection::PasteKeys keys);
std::optional<qint32> frontmostPID();
// Another client holds the keyboard grabbed; empty where this cannot be told.
std::optional<bool> keyboardHeldElsewhere();
// True only while that very instance is running and in front.
std::function<bool()> appInstancePredicate(const RunningApplication &app);
QString boolText(bool b);
template <typename T> QString optText(const std::optional<T> &v)
{
    return v ? QString::number(*v) : QStringLiteral("nil");
}
inline QString optText(const std::optional<QString> &v) { return v ? *v : QStringLiteral("nil"); }
} // namespace DeliveryPlatform

} // namespace brintovale
