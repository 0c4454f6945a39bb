#pragma once
#include <QString>

namespace brintovale {

// What the Wayland compositor lets us do, chosen at start when Qt runs as a
// Wayland client: the virtual keyboard for paste chords, data control for the
// clipboard. Where one is missing, the Qt clipboard (while a window of ours has
// focus) and no chord; the shortcut page and the log say so.
struct WaylandPlatform {
    bool virtualKeyboard = false;
    bool dataControl = false;
    QString frontWindow; // who tells the front window ("sway"), empty: nobody

    // Installs the shared keyboard and clipboard for this session.
    static WaylandPlatform install();
    // The last install's result (nothing installed outside Wayland).
    static const WaylandPlatform &current();
    QString describe() const;
};

} // namespace brintovale
