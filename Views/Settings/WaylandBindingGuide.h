#pragma once
#include <QString>

namespace brintovale {

// What a Wayland user writes into the desktop's own key bindings so the trigger
// key reaches the application ("<program> --dictation press|release|toggle|cancel"):
// the exact configuration lines on sway, Hyprland and river (press and release,
// so holding the key talks), the custom-shortcut steps on GNOME and KDE Plasma
// (a toggle: their shortcuts fire on the press only). Texts go through L10n.
namespace WaylandBindingGuide {

enum class Desktop { wlroots, sway, hyprland, river, gnome, kde, other };

// From $XDG_CURRENT_DESKTOP (colon-separated, any case).
Desktop detect(const QString &currentDesktop);
// The configuration lines for the desktops that take them; empty for GNOME, KDE, other.
QString configLines(Desktop desktop, const QString &program, const QString &keysym = QStringLiteral("Control_R"));
// The whole guidance for the shortcut and permissions pages.
QString guidance(Desktop desktop, const QString &program, const QString &language);
// The one-line hint under the main window's dictation button.
QString shortHint(const QString &language);

} // namespace WaylandBindingGuide

} // namespace brintovale
