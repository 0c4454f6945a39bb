#pragma once
#include "Views/AgentIsland/AgentSessionObservation.h"
#include "Views/HUD/RecordingHUDModel.h"

#include <QDateTime>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <vector>

namespace brintovale {

// The rules of what the island panel does: every change of the session observation,
// the island setting or a hosted recording HUD is answered with one decision.
// Touches nothing but its own fields. Main thread only.
class AgentIslandSurfaceOrchestrator {
public:
    struct Decision {
        enum class Kind { presentRecordingHUD, noChange, presentSessions, disableContentInteraction, hidePanel };
        Kind kind = Kind::noChange;
        bool allowsMouseInteraction = false; // presentRecordingHUD
        friend bool operator==(const Decision &, const Decision &) = default;
    };
    static constexpr double staleAfterSeconds = 180;

    explicit AgentIslandSurfaceOrchestrator(bool isAgentIslandEnabled) : m_enabled(isAgentIslandEnabled) {}

    Decision sessionObservationDidChange(const AgentSessionObservation &observation, const QDateTime &now);
    Decision agentIslandEnabledDidChange(bool enabled, const QDateTime &now);
    Decision recordingHUDDidShow(RecordingHUDModel *model, bool allowsMouseInteraction, const QDateTime &now);
    Decision recordingHUDDidHide();
    Decision recordingHUDDismissalDidComplete(const QDateTime &now);
    Decision evaluatePresentation(const QDateTime &now) const;

    // The hosted HUD's model: none once it is gone, whoever let it go.
    RecordingHUDModel *recordingHUDModel() const { return m_model.data(); }
    bool isRecordingHUDVisible() const { return m_model && m_hudVisible; }

private:
    AgentSessionObservation m_observation;
    bool m_enabled;
    QPointer<RecordingHUDModel> m_model;
    bool m_hudVisible = false;
    bool m_hudAllowsMouse = false;
};

// Which screen a panel at the top of a screen goes to: the one under the pointer,
// else the current one, else the first.
namespace TopHUDScreenPolicy {
std::optional<int> targetIndex(QPointF mouse, const std::vector<QRectF> &frames, std::optional<int> currentIndex);
}

// No display here has a camera notch: the island opens around a virtual one.
namespace AgentIslandGeometry {
constexpr double virtualNotchWidth = 180;
constexpr int panelWidth = 440;
constexpr int panelHeight = 280;
// The panel's frame, centred at the top edge of the screen.
QRect panelFrame(const QRect &screen);
// Where the panel takes clicks (window coordinates, top-left origin).
QRectF interactionRect(bool recordingHUDPresented, bool expanded);
} // namespace AgentIslandGeometry

} // namespace brintovale
