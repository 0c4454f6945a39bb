#pragma once
#include "Views/AgentIsland/PointerMonitor.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <functional>

namespace brintovale {

class ClickThroughSurface;
class IslandInteraction;

// Makes the island panel take mouse events only over the island, and only while
// the island may be used; everywhere else clicks reach what lies below. Keeps the
// panel receiving for a whole click that began on it, and asks an expanded island
// to collapse on a click anywhere outside it. Main thread only.
class AgentNotchClickThroughController : public QObject {
    Q_OBJECT
public:
    explicit AgentNotchClickThroughController(PointerMonitor *monitor, QObject *parent = nullptr);
    ~AgentNotchClickThroughController() override;

    ClickThroughSurface *surface = nullptr;
    QPointer<IslandInteraction> interaction;
    // The rectangle (window coordinates) in which the island takes clicks.
    std::function<QRectF()> interactionRectProvider;
    // The surface's own liveness: the controller does nothing once it answers false.
    std::function<bool()> surfaceAlive;
    // Whether the window system takes the surface's clicks only where its content
    // draws: then it takes them whenever content interaction is allowed, with no need
    // to see the pointer arrive (a warped pointer moves without motion events).
    std::function<bool()> inputCutToContent;
    bool allowsContentInteraction = false;
    bool isTrackingMouseSequence = false;

    void startMouseMonitoring();
    void stopMouseMonitoring();
    void updateMouseEventPolicy();
    bool isMonitoring() const { return m_monitoring; }
    bool isClickThrough() const { return m_clickThrough; }

private:
    void handleMouseActivity(PointerMonitor::Kind kind);
    bool hasSurface() const;
    void setClickThrough(bool on);

    PointerMonitor *m_monitor;
    bool m_monitoring = false;
    bool m_clickThrough = true;
};

} // namespace brintovale
