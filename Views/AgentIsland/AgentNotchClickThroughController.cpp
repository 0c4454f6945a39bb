/*
 * Switches the surface between taking clicks and letting them through, from the pointer's position
 * and the island's state. Monitor events arrive in handleMouseActivity(), which tracks a press and
 * then has updateMouseEventPolicy() choose the mode. The surface and monitor are bare pointers
 * owned elsewhere; the monitor must outlive this object, whose destructor may still stop it.
 */
#include "Views/AgentIsland/AgentNotchClickThroughController.h"

#include "Views/AgentIsland/AgentIslandPresentation.h"
#include "Views/Floating/ClickThroughSurface.h"

#include <QTimer>

namespace brintovale {

AgentNotchClickThroughController::AgentNotchClickThroughController(PointerMonitor *monitor, QObject *parent)
    : QObject(parent), m_monitor(monitor)
{
}

AgentNotchClickThroughController::~AgentNotchClickThroughController()
{
    if (m_monitoring && m_monitor)
        m_monitor->stop();
}

bool AgentNotchClickThroughController::hasSurface() const { return surface && (!surfaceAlive || surfaceAlive()); }

// Callers check hasSurface() first, since the surface is used here without a test.
void AgentNotchClickThroughController::setClickThrough(bool on)
{
    m_clickThrough = on;
    surface->setClickThrough(on);
}

void AgentNotchClickThroughController::startMouseMonitoring()
{
    // A repeated start must not connect twice, or each event would be handled twice; it still
    // refreshes the policy below.
    if (!m_monitoring && m_monitor) {
        connect(m_monitor, &PointerMonitor::activity, this,
                [this](PointerMonitor::Kind kind, bool) { handleMouseActivity(kind); });
        m_monitor->start();
        m_monitoring = true;
    }
    updateMouseEventPolicy();
}

void AgentNotchClickThroughController::stopMouseMonitoring()
{
    if (m_monitoring && m_monitor) {
        disconnect(m_monitor, nullptr, this, nullptr);
        m_monitor->stop();
    }
    m_monitoring = false;
    isTrackingMouseSequence = false;
    // With no pointer events coming in, the mode could not follow the pointer, so the surface is
    // left click-through.
    if (hasSurface())
        setClickThrough(true);
}

void AgentNotchClickThroughController::updateMouseEventPolicy()
{
    if (!hasSurface())
        return;
    if (surface->isVisible() && allowsContentInteraction && interactionRectProvider) {
        const QRectF rect = interactionRectProvider();
        // A tracked press keeps the panel receiving even when the pointer is dragged off the
        // island, so the release arrives there too.
        if (isTrackingMouseSequence || (inputCutToContent && inputCutToContent())) {
            setClickThrough(false);
            return;
        }
        const QPointF p = surface->convertFromScreen(m_monitor ? m_monitor->position() : QPointF());
        setClickThrough(!rect.contains(p));
        return;
    }
    setClickThrough(true);
}

void AgentNotchClickThroughController::handleMouseActivity(PointerMonitor::Kind kind)
{
    if (!hasSurface())
        return;
    const QPointF p = surface->convertFromScreen(m_monitor->position());
    const bool inside = interactionRectProvider && interactionRectProvider().contains(p);
    const bool down = kind == PointerMonitor::Kind::leftDown || kind == PointerMonitor::Kind::rightDown;
    const bool up = kind == PointerMonitor::Kind::leftUp || kind == PointerMonitor::Kind::rightUp;
    if (down && !inside && interaction && interaction->isExpanded())
        interaction->requestCollapse();
    // The press reached the panel only when the panel was taking clicks there.
    if (down && inside && !m_clickThrough && surface->isVisible())
        isTrackingMouseSequence = true;
    if (up && isTrackingMouseSequence) {
        QPointer<AgentNotchClickThroughController> self(this);
        // The release is still on its way to the panel, so the tracking ends on a later turn of
        // the event loop. Going click-through now could cost the panel that release. The timer is
        // bound to this object and does not fire after its destruction.
        QTimer::singleShot(0, this, [self] {
            if (!self)
                return;
            self->isTrackingMouseSequence = false;
            self->updateMouseEventPolicy();
        });
        return;
    }
    updateMouseEventPolicy();
}

} // namespace brintovale
