#pragma once
#include "Models/HUDPosition.h"
#include "Views/HUD/HUDState.h"

#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QString>
#include <optional>
#include <vector>

namespace brintovale {

// A connected screen as the HUD window sees it: its stable name, its full frame
// (global coordinates, y down) and the height of a top bar that covers it.
struct HUDScreen {
    QString number;
    QRectF frame;
    double safeTopInset = 0;
};

// The HUD window's pure decisions: which states take clicks, when outcomes hide,
// where the panel goes and when the pointer may click it. Coordinates are Qt's:
// origin at the top left, y growing downwards.
namespace RecordingHUDWindowRules {

constexpr double panelWidth = 520;
constexpr double panelHeight = 270;
constexpr int hoverDebounceMs = 150;
constexpr int deferredOrderOutMs = 220;
constexpr int passiveSuccessHideMs = 2000;
// Room the window keeps around content that grows, so an animation that widens the
// capsule moves and resizes the window a few times rather than on every frame.
constexpr int windowFrameSlack = 24;
// How long the content stays still before the window shrinks to it.
constexpr int windowFrameSettleMs = 300;

// States with controls that take clicks (transcribing, thinking and the streaming
// states only while a cancel action exists).
bool isInteractive(const HUDState &state, bool hasCancelAction);
// Milliseconds after which an outcome hides by itself; none for the other states.
std::optional<int> autoHideDelayMs(const HUDState &state);

// The panel's top-left corner on a screen.
QPointF panelOrigin(HUDPosition position, const HUDScreen &screen, const std::vector<HUDScreen> &allScreens);
// The part of the panel (panel coordinates) the window covers, given the part it
// covers now and what the content draws: at once everything drawn, with room to grow
// when it has to grow; once the content has settled, what is drawn and no more.
QRect windowFrame(const QRect &current, const QRectF &drawn, bool settled);
// The area (panel coordinates) over which the pointer makes the panel clickable.
QRectF pointerZone(HUDPosition position, const HUDState &state);
// Whether the panel takes clicks now: interactive, the pointer over the panel,
// and over the zone or some control (or just left one).
bool takesClicks(bool interactive, const QRectF &panelFrame, const QPointF &pointer, HUDPosition position,
                 const HUDState &state, bool anyHovered, bool forceHovered);

// The first connected screen whose frame holds the pointer.
std::optional<QString> screenContaining(const std::vector<HUDScreen> &screens, const QPointF &pointer);
// The screen for the next placement: pinned, under the pointer, the current one,
// the main one, the first. Index into screens.
std::optional<size_t> targetScreen(const std::vector<HUDScreen> &screens, const std::optional<QString> &pinned,
                                   const std::optional<QString> &underPointer, const std::optional<QString> &current,
                                   const std::optional<QString> &mainScreen);
// Whether the panel should move to the pointer's screen.
bool shouldFollowPointer(const std::optional<QString> &pointerScreen, const std::optional<QString> &current);

// An error that announces a lost recorder link becomes its short notice.
HUDState rewriteDisconnectError(const HUDState &state, const QString &language);

} // namespace RecordingHUDWindowRules
} // namespace brintovale
