/*
 * Turns session, setting and HUD events into panel decisions, and works out the screen, frame and
 * click area for a panel at the top edge. Event methods update the stored state first and, unless
 * the HUD dictates the answer, finish in evaluatePresentation(). A HUD's life runs show, hide,
 * dismissal complete, and its model is held until the last step. No timer runs here, so a session
 * going stale is noticed only when a caller evaluates again.
 */
#include "Views/AgentIsland/AgentIslandSurfaceOrchestrator.h"

#include <QRect>

namespace brintovale {

using Decision = AgentIslandSurfaceOrchestrator::Decision;

Decision AgentIslandSurfaceOrchestrator::evaluatePresentation(const QDateTime &now) const
{
    // The model alone counts here, so a HUD that is still closing keeps the panel from the
    // sessions.
    if (m_model)
        return {Decision::Kind::presentRecordingHUD, m_hudAllowsMouse};
    if (!m_enabled || !m_observation.activeSession)
        return {Decision::Kind::hidePanel};
    const qint64 age = m_observation.activeSession->lastActivity.msecsTo(now);
    // The limit is 180 * 1000 = 180000 ms: an age of 179999 still presents, 180000 hides. Activity
    // dated after now gives a negative age and counts as fresh.
    if (age < qint64(staleAfterSeconds * 1000))
        return {Decision::Kind::presentSessions};
    return {Decision::Kind::hidePanel};
}

Decision AgentIslandSurfaceOrchestrator::sessionObservationDidChange(const AgentSessionObservation &observation,
                                                                     const QDateTime &now)
{
    m_observation = observation;
    return evaluatePresentation(now);
}

Decision AgentIslandSurfaceOrchestrator::agentIslandEnabledDidChange(bool enabled, const QDateTime &now)
{
    m_enabled = enabled;
    return evaluatePresentation(now);
}

Decision AgentIslandSurfaceOrchestrator::recordingHUDDidShow(RecordingHUDModel *model, bool allowsMouseInteraction,
                                                             const QDateTime &)
{
    m_model = model;
    m_hudVisible = true;
    m_hudAllowsMouse = allowsMouseInteraction;
    return {Decision::Kind::presentRecordingHUD, allowsMouseInteraction};
}

Decision AgentIslandSurfaceOrchestrator::recordingHUDDidHide()
{
    if (!m_model)
        return {Decision::Kind::noChange};
    m_hudVisible = false;
    return {Decision::Kind::disableContentInteraction};
}

Decision AgentIslandSurfaceOrchestrator::recordingHUDDismissalDidComplete(const QDateTime &now)
{
    // A HUD shown again before its old closing finished is visible once more, so the late
    // completion must not drop its model.
    if (!m_model || m_hudVisible)
        return {Decision::Kind::noChange};
    m_model = nullptr;
    m_hudVisible = false;
    m_hudAllowsMouse = false;
    return evaluatePresentation(now);
}

std::optional<int> TopHUDScreenPolicy::targetIndex(QPointF mouse, const std::vector<QRectF> &frames,
                                                   std::optional<int> currentIndex)
{
    for (size_t i = 0; i < frames.size(); ++i) {
        const QRectF &f = frames[i];
        // Minimum edges belong to the frame, maximum edges do not.
        if (mouse.x() >= f.left() && mouse.x() < f.right() && mouse.y() >= f.top() && mouse.y() < f.bottom())
            return int(i);
    }
    // The pointer is on no frame: keep the current screen, unless its index no longer fits the
    // list.
    if (currentIndex && *currentIndex >= 0 && *currentIndex < int(frames.size()))
        return currentIndex;
    if (!frames.empty())
        return 0;
    return std::nullopt;
}

QRect AgentIslandGeometry::panelFrame(const QRect &screen)
{
    // On a screen at x 0 and 1920 wide, the left edge is 960 - 220 = 740.
    return QRect(screen.x() + screen.width() / 2 - panelWidth / 2, screen.y(), panelWidth, panelHeight);
}

QRectF AgentIslandGeometry::interactionRect(bool recordingHUDPresented, bool expanded)
{
    if (recordingHUDPresented)
        return QRectF(0, 0, panelWidth, 50);
    if (expanded)
        return QRectF(0, 0, panelWidth, panelHeight);
    // Collapsed, the area is centred in the panel: (440 - 300) / 2 = 70, so it spans x 70 to 370.
    return QRectF((panelWidth - 300) / 2.0, 0, 300, 50);
}

} // namespace brintovale
