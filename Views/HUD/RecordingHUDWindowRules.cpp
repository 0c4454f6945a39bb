/*
 * Pure decision functions for the recording HUD: they keep no state, so each answer depends on the
 * arguments alone. One group reads the HUD state to settle interactivity, hiding delay and error
 * wording; another picks a screen, and the panel's origin on it. The rest work inside the panel,
 * where coordinates start at its top left corner, to size the window and decide whether it takes
 * clicks.
 */
#include "Views/HUD/RecordingHUDWindowRules.h"

#include "Views/HUD/DeviceDisconnectNotice.h"
#include "Views/HUD/RecordingHUDPresentation.h"

namespace brintovale::RecordingHUDWindowRules {

bool isInteractive(const HUDState &state, bool hasCancelAction)
{
    using K = HUDState::Kind;
    switch (state.kind()) {
    case K::preparingRecording:
    case K::recording:
    case K::error: return true;
    case K::transcribing:
    case K::thinking:
    case K::streaming:
    case K::streamingFallback: return hasCancelAction;
    case K::success:
    case K::cancelled:
    case K::emptyResult: return false;
    }
    return false;
}

// No value means the state has no timed end, which is also what a newly added kind gets through
// the default.
std::optional<int> autoHideDelayMs(const HUDState &state)
{
    switch (state.kind()) {
    case HUDState::Kind::success:
    case HUDState::Kind::cancelled: return 1500;
    case HUDState::Kind::emptyResult: return 3000;
    default: return std::nullopt;
    }
}

QPointF panelOrigin(HUDPosition position, const HUDScreen &screen, const std::vector<HUDScreen> &allScreens)
{
    const QRectF &f = screen.frame;
    std::vector<QRectF> frames;
    for (const HUDScreen &s : allScreens)
        frames.push_back(s.frame);
    const double midX = f.left() + f.width() / 2, midY = f.top() + f.height() / 2;
    switch (position) {
    // The gap is at least 8 plus 4: an inset of 0 puts the panel 12 below the screen's top, an
    // inset of 38 puts it 42 below.
    case HUDPosition::top: return {midX - panelWidth / 2, f.top() + std::max(screen.safeTopInset, 8.0) + 4};
    case HUDPosition::bottom: return {midX - panelWidth / 2, f.top() + f.height() - 22 - panelHeight};
    case HUDPosition::left:
        return {f.left() + RecordingHUDSideIslandGeometry::screenEdgeInset(f, frames, position), midY - panelHeight / 2};
    case HUDPosition::right:
        return {f.left() + f.width() - RecordingHUDSideIslandGeometry::screenEdgeInset(f, frames, position) - panelWidth,
                midY - panelHeight / 2};
    }
    return {};
}

// Rounds the drawn area outward and clips it to the panel. While unsettled the window only grows,
// so an animation does not resize it at every step; settling trims it to what is drawn.
QRect windowFrame(const QRect &current, const QRectF &drawn, bool settled)
{
    const QRect panel(0, 0, int(panelWidth), int(panelHeight));
    const QRect needed = drawn.toAlignedRect() & panel;
    // Nothing drawn gives no size to aim for, so the present frame stays.
    if (needed.isEmpty())
        return current.isEmpty() ? panel : current;
    if (settled)
        return needed;
    if (!current.isEmpty() && current.contains(needed))
        return current;
    const int slack = windowFrameSlack;
    // With current x 100 to 300 and needed x 90 to 290, the union spans 90 to 300 before the slack
    // is added on both sides.
    const QRect grown = current.isEmpty() ? needed : (needed | current);
    return grown.adjusted(-slack, -slack, slack, slack) & panel;
}

QRectF pointerZone(HUDPosition position, const HUDState &state)
{
    const double w = state.kind() == HUDState::Kind::error ? 400 : 160;
    switch (position) {
    case HUDPosition::top: return {(panelWidth - w) / 2, 0, w, 80};
    case HUDPosition::bottom: return {(panelWidth - w) / 2, panelHeight - 80, w, 80};
    // The side zones are fixed numbers that do not follow panelWidth or panelHeight, so a change
    // of panel size must be carried over here by hand.
    case HUDPosition::left: return {0, 61, 52, 148};
    case HUDPosition::right: return {468, 61, 52, 148};
    }
    return {};
}

bool takesClicks(bool interactive, const QRectF &panelFrame, const QPointF &pointer, HUDPosition position,
                 const HUDState &state, bool anyHovered, bool forceHovered)
{
    // Checked first, so a leftover hover flag cannot hold clicks once the pointer is outside the
    // panel.
    if (!interactive || !panelFrame.contains(pointer))
        return false;
    const QPointF local = pointer - panelFrame.topLeft();
    return pointerZone(position, state).contains(local) || anyHovered || forceHovered;
}

std::optional<QString> screenContaining(const std::vector<HUDScreen> &screens, const QPointF &pointer)
{
    for (const HUDScreen &s : screens) {
        // Edges count as inside, so a point on a shared border goes to the screen listed first.
        if (s.frame.contains(pointer))
            return s.number;
    }
    return std::nullopt;
}

std::optional<size_t> targetScreen(const std::vector<HUDScreen> &screens, const std::optional<QString> &pinned,
                                   const std::optional<QString> &underPointer, const std::optional<QString> &current,
                                   const std::optional<QString> &mainScreen)
{
    // Order is priority. A wanted screen that is no longer listed falls through to the next
    // candidate, and finally to the first screen.
    for (const auto &wanted : {pinned, underPointer, current, mainScreen}) {
        if (!wanted)
            continue;
        for (size_t i = 0; i < screens.size(); ++i) {
            if (screens[i].number == *wanted)
                return i;
        }
    }
    if (!screens.empty())
        return 0;
    return std::nullopt;
}

bool shouldFollowPointer(const std::optional<QString> &pointerScreen, const std::optional<QString> &current)
{
    // A pointer on no known screen leaves the panel where it is.
    if (!pointerScreen)
        return false;
    return !(current && *current == *pointerScreen);
}

HUDState rewriteDisconnectError(const HUDState &state, const QString &language)
{
    if (state.kind() != HUDState::Kind::error)
        return state;
    const auto notice = DeviceDisconnectNotice::parse(state.text());
    if (!notice)
        return state;
    QString key;
    switch (notice->transport) {
    case DeviceDisconnectNotice::Transport::bluetooth: key = QStringLiteral("{0}蓝牙已断开"); break;
    case DeviceDisconnectNotice::Transport::usb: key = QStringLiteral("{0} USB 已断开"); break;
    case DeviceDisconnectNotice::Transport::unspecified: key = QStringLiteral("{0}已断开"); break;
    }
    return HUDState::error(RecordingHUDPresentation::render(key, {notice->deviceName}, language));
}

} // namespace brintovale::RecordingHUDWindowRules
