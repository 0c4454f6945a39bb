#pragma once
#include <QColor>
#include <QFlags>
#include <QRect>
#include <QSize>
#include <QString>
#include <optional>

namespace brintovale {

// The kinds of floating panel the application shows; fixed per surface.
enum class SurfaceKind { utility, hud, toast, notch };

// Window decoration and focus behaviour, the part of a panel's style that matters here.
enum class SurfaceStyle {
    titled = 1 << 0,
    closable = 1 << 1,
    miniaturizable = 1 << 2,
    resizable = 1 << 3,
    nonactivatingPanel = 1 << 7,
};
Q_DECLARE_FLAGS(SurfaceStyleMask, SurfaceStyle)
Q_DECLARE_OPERATORS_FOR_FLAGS(SurfaceStyleMask)

// Stacking: normal windows, above normal windows, and the overlay level that the HUD
// and the island share (above the top bar).
enum class SurfaceLevel { normal = 0, floating = 3, overlay = 26 };

// The settings fixed per kind.
struct SurfacePolicy {
    SurfaceStyleMask styleMask;
    SurfaceLevel level = SurfaceLevel::floating;
    bool allWorkspaces = true;     // on every workspace, beside full-screen windows
    bool ignoresCycle = false;     // left out of window cycling and task lists
    bool isFloatingPanel = false;
    bool hidesOnDeactivate = false;
    bool becomesKeyOnlyIfNeeded = false;
    bool isOpaque = true;
    QColor backgroundColor;
    bool hasShadow = true;
    bool isMovable = true;
    bool isMovableByWindowBackground = false;
    bool startsClickThrough = false;
    std::optional<bool> participatesAsKeyWindow;
    bool hidesTitleBar = false;
    bool acceptsMouseMovedEvents = false;
    bool animates = true;
    // Kept out of the window manager's hands (X11 override-redirect): never framed,
    // never focused, on every workspace, and its input shape is the one that counts.
    bool bypassesWindowManager = false;

    static SurfacePolicy forKind(SurfaceKind kind);
    friend bool operator==(const SurfacePolicy &, const SurfacePolicy &) = default;
};

// Per-surface overrides and sizes; everything but the initial frame is optional.
struct SurfacePresentation {
    std::optional<SurfaceStyleMask> styleMask;
    std::optional<SurfaceLevel> level;
    std::optional<bool> allWorkspaces;
    std::optional<bool> isFloatingPanel;
    std::optional<bool> canBecomeMain;
    QRect initialFrame;
    std::optional<QString> title;
    std::optional<QSize> minSize;
    std::optional<QSize> maxSize;
    bool locksFrameSize = false;
    bool centersOnCreate = false;
    bool makesKeyOnPresent = false;
    // A transparent panel with no compositing manager to blend it: drawn opaque in the
    // desktop's window colour and cut to its hit-test rectangle, instead of black.
    bool opaqueWithoutCompositor = false;
    // Its owner sets its size from moment to moment (to fit its content): no fixed size.
    bool sizedByOwner = false;
};

} // namespace brintovale
