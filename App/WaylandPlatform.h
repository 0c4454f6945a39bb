#pragma once
#include <QString>
#include <functional>
#include <memory>

class QWindow;

#include "Views/Settings/WaylandBindingGuide.h"

namespace brintovale {

class AppDelegate;
class RemoteDesktopKeyboard;
class SwayWorkspace;

// What the Wayland compositor lets us do, chosen at start when Qt runs as a
// Wayland client: the virtual keyboard for paste chords, data control for the
// clipboard. Where one is missing, the Qt clipboard (while a window of ours has
// focus) and no chord; the shortcut page and the log say so. Without a virtual
// keyboard the desktop's remote-control portal (GNOME, KDE Plasma) posts the chords.
struct WaylandPlatform {
    bool virtualKeyboard = false;
    // Our own keyboard on /dev/uinput, where the user installed its udev rule.
    bool uinput = false;
    WaylandBindingGuide::Roads::Uinput uinputStatus = WaylandBindingGuide::Roads::Uinput::missing;
    // The desktop's remote-control portal for paste keys, where no virtual keyboard is.
    std::shared_ptr<RemoteDesktopKeyboard> remoteDesktop;
    bool dataControl = false;
    QString frontWindow; // who tells the front window ("sway", "accessibility")
    // sway's IPC, where it answers: it keeps our windows from taking the focus.
    std::shared_ptr<SwayWorkspace> sway;
    // The compositor's overlay layer (layer shell: KWin, Hyprland, river, wayfire,
    // labwc), where the recording HUD is drawn without taking the keyboard; sway
    // keeps its own rules.
    bool overlayLayer = false;

    // Installs the shared keyboard and clipboard for this session.
    static WaylandPlatform install();
    // The last install's result (nothing installed outside Wayland).
    static const WaylandPlatform &current();
    QString describe() const;
    // The roads of this session's keys for the pages that name them.
    static WaylandBindingGuide::Roads roads(const AppDelegate &delegate);
    // On sway, where no window of ours takes the keyboard when it shows (so the HUD
    // and the panels leave it in the field dictated into): gives it to a window the
    // user is to work in (the walkthrough) once sway has it. Elsewhere nothing.
    static void focusOnSway(QWindow *window);
    // Whether the recording HUD can show in this session: on X11, on sway (its rules)
    // and on an overlay layer. Another Wayland compositor (GNOME's) focuses every new
    // window and cannot be told otherwise, so there the HUD stays off screen (typing
    // goes on in the field dictated into) and the tray or a notification says that
    // a recording runs.
    static bool showsRecordingHUD();
    // Asks the desktop to allow paste keys (where the remote-control portal serves);
    // `done` runs once it answered.
    static void requestPasteConsent(std::function<void()> done);
    // Runs on the main thread whenever the paste consent reads differently.
    static void setPasteConsentChanged(std::function<void()> changed);
    // How the paste keys wait, at most the time given, until the desktop's keys for
    // us are let go; whether they are. Set once those keys are known.
    static void setWaitForShortcutsLetGo(std::function<bool(int)> wait);
};

} // namespace brintovale
