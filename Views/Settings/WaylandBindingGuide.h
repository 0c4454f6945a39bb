#pragma once
#include <QList>
#include <QString>

#include "Models/DictationMode.h"

namespace brintovale {

// What a Wayland user writes into the desktop's own key bindings so the trigger
// key reaches the application ("<dictation command> press|release|toggle|cancel"):
// the exact configuration lines on sway, Hyprland and river (press and release,
// so holding the key talks), the custom-shortcut steps on GNOME and KDE Plasma
// (a toggle: their shortcuts fire on the press only). Texts go through L10n.
namespace WaylandBindingGuide {

enum class Desktop { wlroots, sway, hyprland, river, gnome, kde, other };

// From $XDG_CURRENT_DESKTOP (colon-separated, any case).
Desktop detect(const QString &currentDesktop);
// This session's desktop: $XDG_CURRENT_DESKTOP, else the compositor's own
// variable in the environment it gives its clients (a sway started by hand often
// leaves XDG_CURRENT_DESKTOP unset, but names its IPC socket in SWAYSOCK; Hyprland
// sets HYPRLAND_INSTANCE_SIGNATURE). Arguments as the environment has them.
Desktop detect(const QString &currentDesktop, const QString &swaySocket, const QString &hyprlandInstance);
Desktop currentDesktop();
// The command the bindings run, quoted for the compositor's shell: the small
// brintovale-dictation beside the application where it is installed (it starts in
// a millisecond), else the application itself with --dictation.
QString dictationCommand(const QString &applicationPath);
// The configuration lines for the desktops that take them (press and release of
// the mode's key); empty for GNOME, KDE, other. Each mode has a key of its own:
// Right Ctrl, Shift with Right Ctrl (translate), Alt with Right Ctrl (ask).
QString configLines(Desktop desktop, const QString &dictation, DictationMode mode = DictationMode::dictate);
// The line that binds cancelling: a chord (Shift+Escape), since a binding takes its
// key from every program and plain Escape is one every program uses.
QString cancelLine(Desktop desktop, const QString &dictation);
// The chord proposed for cancelling where the desktop asks (shortcuts portal).
inline constexpr const char *cancelChord = "SHIFT+Escape";
// The key proposed to the shortcuts portal for a mode, in the portal's shortcut
// syntax: the keys the compositor lines bind (Right Ctrl; Shift or Alt with it).
QString portalTrigger(DictationMode mode);
// The keys proposed to KDE Plasma's own shortcut service, as Qt key combinations:
// Meta+Space for dictation, with Shift (translate) or Alt (ask). Not Right Ctrl:
// the service cannot tell it from Left Ctrl, and a Ctrl it holds is taken from
// every program, so Ctrl+C and the paste's own Ctrl+V would stop working.
QList<int> kdeKeys(DictationMode mode);
QList<int> kdeCancelKeys();
// The binding of one mode for the voice page, under the mode's shortcut: the
// compositor's lines, or the command to give the desktop's custom shortcut.
QString modeBinding(Desktop desktop, const QString &dictation, DictationMode mode, const QString &language);
// Who answered for the keys where a desktop service serves them: KDE Plasma's own
// service or the portal, and whether the desktop's shortcut settings list us.
struct PortalAnswer {
    bool kdeService = false;
    bool listed = false;
};
// The same line where the desktop's shortcut service serves the keys: the key it
// bound for the mode (its own words; empty: none), since the shortcut shown in the
// row is never read there, and where to change it. `name` is the shortcut's name
// as the desktop lists it; `otherwise` the road that works where no key is bound
// and the desktop lists nothing of ours (the custom-shortcut command).
QString portalModeBinding(const PortalAnswer &answer, const QString &key, const QString &name, const QString &otherwise,
                          const QString &language);
// The whole guidance for the shortcut and permissions pages.
QString guidance(Desktop desktop, const QString &dictation, const QString &language);

// The roads this session's keys take, as the application found them.
struct Roads {
    // Trigger: the desktop's shortcut portal (press and release), else our command
    // in the desktop's own key bindings.
    bool portal = false;
    bool portalRefused = false; // the portal is there but bound nothing
    QString portalKey;          // the dictation key, in our own key names
    // The desktop reports that key going down and never up (GNOME Shell, a key of
    // modifiers alone): it starts and stops by taps, and cannot be held to talk.
    bool portalKeyTapsOnly = false;
    // Our bind request is unanswered: the desktop's dialog asks the user for the keys.
    bool portalAsking = false;
    // The desktop's own backends offer a shortcuts portal (GNOME has none before 48).
    bool portalOffered = false;
    // Each shortcut's key the portal bound, in our own key names (empty: none),
    // dictation, translation, Ask Anything and cancelling, in that order.
    QStringList portalKeys;
    // The service is KDE Plasma's own (org.kde.kglobalaccel), not the portal.
    bool kdeService = false;
    // The desktop's shortcut settings list Brintovale (where its keys can be set).
    bool listedInSettings = false;
    // The keyboards' own devices (/dev/input, the "input" group): none there, there
    // but not readable, readable and not used, or read for the trigger now.
    enum class InputDevices { none, noAccess, available, active };
    InputDevices inputDevices = InputDevices::none;
    bool inputDevicesChosen = false; // the user picked them over the portal
    // Paste keys: the compositor's virtual keyboard, our /dev/uinput keyboard, the
    // desktop's remote-control portal (with the user's consent kept), or none
    // (the clipboard only).
    enum class Paste { none, virtualKeyboard, uinput, remoteDesktop };
    Paste paste = Paste::none;
    bool pasteConsent = false;
    // The portal cannot keep a consent (its version 1): one per run, the session
    // open while the application runs.
    bool pasteConsentPerRun = false;
    // The consent kept from before is no longer honoured (revoked in the desktop's
    // settings, or forgotten by it), and not given again since.
    bool pasteConsentLost = false;
    // The desktop's consent dialog is on screen now.
    bool pasteConsentAsking = false;
    // Why /dev/uinput does not serve where another road (or none) does.
    enum class Uinput { ready, missing, notInstalled, denied, failed };
    Uinput uinput = Uinput::missing;
};
// Which road serves the trigger and, where holding the key to talk is missing,
// how to get it.
QString triggerRoad(Desktop desktop, const QString &dictation, const Roads &roads, const QString &language);
// The lines of triggerRoad() as they stand under the dictation row: where the
// desktop's shortcut service or portal owns the keys, they also say the row's
// shortcut is not what is pressed here (the row still edits it for other sessions).
QString underKeysRow(const QString &triggerRoad, const Roads &roads, const QString &language);
// Which road the paste keys take, and what the user can do where there is none.
QString pasteRoad(const Roads &roads, const QString &language);
// The keys row's button: switching between the desktop's portal and the keyboard
// devices where both can serve; empty where there is nothing to switch.
QString inputDevicesAction(const Roads &roads, const QString &language);
// The one-line hint under the main window's dictation button.
QString shortHint(const Roads &roads, const QString &language);

} // namespace WaylandBindingGuide

} // namespace brintovale
