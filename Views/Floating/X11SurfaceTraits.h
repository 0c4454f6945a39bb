#pragma once
#include <QRect>
#include <QRegion>
#include <optional>
#include <vector>

class QWindow;

namespace brintovale {

// The X11 side of a floating panel, in one place: on every workspace, above other
// windows, left out of task lists, and the input shape that lets clicks through
// everywhere but where the panel wants them. Every call does nothing on another
// platform (offscreen tests, Wayland).
namespace X11SurfaceTraits {

bool isAvailable();

struct Traits {
    bool sticky = false;     // every workspace
    bool above = false;      // kept above normal windows
    bool skipTaskbar = false; // not in task lists or window cycling
};

// Before the window is mapped: the properties the window manager reads at map time.
void applyBeforeMap(QWindow *window, const Traits &traits);
// After it is mapped: the same wishes as client messages, which a running window
// manager honours for managed windows (it rewrites the state properties at map).
void applyAfterMap(QWindow *window, const Traits &traits);

// The window's input region: nullopt = the whole window takes input; an empty
// rectangle = every click passes through; otherwise only that rectangle (window
// coordinates) takes input.
void setInputRegion(QWindow *window, const std::optional<QRegion> &region);

// Whether the X screen's manager selection "<prefix><screen number>" has an owner
// (a compositing manager, a system tray). False off X11.
bool screenSelectionOwned(const char *prefix);

// Whether a compositing manager runs on the window's screen: without one, the
// transparent parts of a panel show black. True off X11 (Wayland composites always).
bool hasCompositingManager();

// The window's drawn shape: nullopt = the whole window; otherwise only that
// region (window coordinates) is drawn, the rest shows what lies beneath.
void setBoundingRegion(QWindow *window, const std::optional<QRegion> &region);

// An input-only window that takes, and drops, the clicks on a region (global
// coordinates) around a panel, stacked right below it, so the panel keeps its own
// clicks and the windows beneath get none there. Created at the first call (0 for
// none yet); returns its id. Never focused, never managed, never drawn.
quintptr placeClickCatcher(quintptr catcher, QWindow *panel, const QRegion &region);
void unmapClickCatcher(quintptr catcher);
void destroyClickCatcher(quintptr catcher);

// A region in window coordinates as the X server's device pixels at this scale:
// each rectangle's edges are rounded, so rectangles that meet still meet (a rounded
// shape's rows leave no gaps at 125 %).
std::vector<QRect> devicePixelRects(const QRegion &region, qreal devicePixelRatio);

} // namespace X11SurfaceTraits
} // namespace brintovale
