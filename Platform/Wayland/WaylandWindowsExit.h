#pragma once

namespace brintovale::WaylandWindowsExit {

// Qt 6.4.2's Wayland client frees a window's pending frame callback without its
// lock when the window goes, while its event thread may free the same callback
// as the compositor answers it: the process then aborts in libwayland at the
// quit. A window's update request is delivered only once no frame callback is
// pending, so each shown window is asked for one, kept from drawing again, and
// hidden once it came (or the wait ends).
struct Result {
    int shown = 0;   // windows shown when the quit began
    int settled = 0; // of them, hidden with no frame callback pending
};
Result hideShownWindows(int timeoutMs);

} // namespace brintovale::WaylandWindowsExit
