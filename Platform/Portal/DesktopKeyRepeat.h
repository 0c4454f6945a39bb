#pragma once

namespace brintovale {

// The keyboard's auto-repeat as the desktop's settings give it (GNOME's
// org.gnome.desktop.peripherals.keyboard): whether a held key repeats, after how
// long and how often. GNOME's defaults where the settings cannot be read.
struct DesktopKeyRepeat {
    bool repeats = true;
    int delayMs = 500;
    int intervalMs = 30;

    static DesktopKeyRepeat fromDesktopSettings();
};

} // namespace brintovale
