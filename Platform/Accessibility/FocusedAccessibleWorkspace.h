#pragma once
#include "Platform/Workspace/Workspace.h"

#include <functional>

namespace brintovale {

class Accessibility;

// The front application as the accessibility bus tells it: the process of the
// object that holds the keyboard focus (its application's connection on the
// bus). For Wayland compositors that name no front window to their clients
// (GNOME, KDE Plasma, Hyprland, river): GTK, Qt and Chromium report their focus
// there whatever the compositor. Main thread only.
class FocusedAccessibleWorkspace : public Workspace {
    Q_OBJECT
public:
    // `accessibility` is asked on every call (the shared service when empty).
    explicit FocusedAccessibleWorkspace(std::function<Accessibility &()> accessibility = {});

    std::optional<RunningApplication> frontmostApplication() override;
    DisplaySessionType sessionType() const override { return DisplaySessionType::wayland; }

private:
    std::function<Accessibility &()> m_accessibility;
    // The event loop level of the question under way (-1: none).
    int m_askingAtLevel = -1;
};

} // namespace brintovale
