/*
 * Maps a surface kind to its window policy. Each case starts from the default SurfacePolicy and
 * sets only what it needs, so a field not named in a case keeps its default.
 */
#include "Views/Floating/SurfaceKind.h"

namespace brintovale {

// The switch has no default branch: a value outside the listed kinds gets the plain defaults.
SurfacePolicy SurfacePolicy::forKind(SurfaceKind kind)
{
    SurfacePolicy p;
    switch (kind) {
    case SurfaceKind::utility:
        p.styleMask = SurfaceStyle::titled | SurfaceStyle::closable | SurfaceStyle::resizable;
        p.backgroundColor = QColor(0xf7, 0xf7, 0xf3);
        break;
    // A transparent background goes together with isOpaque being false, here and in the two cases
    // below.
    case SurfaceKind::hud:
        p.styleMask = SurfaceStyle::nonactivatingPanel;
        p.becomesKeyOnlyIfNeeded = true;
        p.isOpaque = false;
        p.backgroundColor = Qt::transparent;
        p.hasShadow = false;
        p.isMovable = false;
        p.startsClickThrough = true;
        p.hidesTitleBar = true;
        p.bypassesWindowManager = true;
        break;
    // Unlike the hud and notch kinds, this one leaves startsClickThrough, hasShadow and
    // bypassesWindowManager at their defaults.
    case SurfaceKind::toast:
        p.styleMask = SurfaceStyle::nonactivatingPanel;
        p.isFloatingPanel = true;
        p.becomesKeyOnlyIfNeeded = true;
        p.isOpaque = false;
        p.backgroundColor = Qt::transparent;
        p.isMovable = false;
        break;
    // The only case that sets a level, turns animation off or takes part as key window.
    case SurfaceKind::notch:
        p.styleMask = SurfaceStyle::nonactivatingPanel;
        p.level = SurfaceLevel::overlay;
        p.ignoresCycle = true;
        p.isFloatingPanel = true;
        p.becomesKeyOnlyIfNeeded = true;
        p.isOpaque = false;
        p.backgroundColor = Qt::transparent;
        p.hasShadow = false;
        p.isMovable = false;
        p.startsClickThrough = true;
        p.participatesAsKeyWindow = true;
        p.hidesTitleBar = true;
        p.acceptsMouseMovedEvents = true;
        p.animates = false;
        p.bypassesWindowManager = true;
        break;
    }
    return p;
}

} // namespace brintovale
