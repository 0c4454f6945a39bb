#pragma once
#include "Views/AgentIsland/AgentIslandSurfaceOrchestrator.h"
#include "Views/HUD/RecordingHUDIslandHost.h"
#include "Views/HUD/RecordingHUDWindowRules.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class QTimer;

namespace brintovale {

class AgentIslandPresentation;
class AgentNotchClickThroughController;
class AgentProgressViewModel;
class AgentSessionObservationStore;
class FloatingSurface;
class IslandInteraction;
class PointerMonitor;

// What the island window reads around it; live() fills it from the preferences and Qt.
struct AgentProgressWindowEnvironment {
    std::function<std::vector<HUDScreen>()> screens;
    std::function<std::optional<QString>()> mainScreen;
    std::function<bool()> islandEnabled;
    std::function<QDateTime()> now;
    // The pointer across the desktop; the window owns it.
    std::function<std::unique_ptr<PointerMonitor>()> makePointerMonitor;
    // The desktop asks for less motion: the island's transitions and shimmer rest.
    bool reduceMotion = false;
    // Where the compositor places windows itself (Wayland): told the panel's frame
    // with its window title whenever it is shown; the title names it to the compositor.
    std::function<void(const QString &title, const QRect &frame)> placeWindow;
    QString windowTitle;
    static AgentProgressWindowEnvironment live();
    // What live() adds for the compositor; set by the composition root before the
    // shared window is first used.
    static void setLivePlacement(QString windowTitle, std::function<void(const QString &, const QRect &)> placeWindow);
};

// The agent island: one never-focus panel at the top centre of a screen that shows
// the live coding-agent session and, while a dictation runs with the HUD's top
// form, hosts that instead. Carries out the orchestrator's decisions, keeps the
// click-through controller in step and releases the panel when nothing is shown.
// Main thread only.
class AgentProgressWindow : public QObject, public RecordingHUDIslandHost {
    Q_OBJECT
public:
    AgentProgressWindow(AgentSessionObservationStore &store, AgentProgressWindowEnvironment env, QObject *parent = nullptr);
    ~AgentProgressWindow() override;
    static AgentProgressWindow &shared();

    void showRecordingHUD(RecordingHUDModel *model, RecordingHUDViewState *view, bool allowsMouseInteraction) override;
    void hideRecordingHUD() override;
    QRect recordingHUDFrame() const override;
    void recordingHUDDismissalDidComplete();
    // Re-reads the island setting (its change notification calls this).
    void islandSettingChanged();
    void screensChanged();

    FloatingSurface *surface() const { return m_surface.get(); }
    AgentNotchClickThroughController *clickThrough() const { return m_clickThrough.get(); }
    IslandInteraction *interaction() const;
    AgentIslandPresentation *presentation() const { return m_presentation; }
    bool isTrackingScreens() const;
    QRectF interactionRect() const;

private Q_SLOTS:
    // The hosted HUD's drawn shape moved: the panel's cut follows it.
    void hudShapeChanged();

private:
    void execute(const AgentIslandSurfaceOrchestrator::Decision &decision);
    void showIfNeeded();
    void hide();
    std::optional<HUDScreen> targetScreen() const;
    void startScreenTrackingIfNeeded();
    void stopScreenTracking();
    void applyContentInteractionRule();
    void trackingTick();
    void releaseRecordingHUD();

    AgentSessionObservationStore &m_store;
    AgentProgressWindowEnvironment m_env;
    AgentIslandPresentation *m_presentation;
    AgentProgressViewModel *m_viewModel;
    AgentIslandSurfaceOrchestrator m_orchestrator;
    std::unique_ptr<FloatingSurface> m_surface;
    std::unique_ptr<AgentNotchClickThroughController> m_clickThrough;
    std::unique_ptr<PointerMonitor> m_monitor;
    QPointer<IslandInteraction> m_interaction;
    QTimer *m_screenTrackingTimer;
    int m_settingsObserver = 0;
    QMetaObject::Connection m_hudModelGone;
};

} // namespace brintovale
