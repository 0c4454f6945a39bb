/*
 * Keeps one panel at the top of a screen while a session or the recording HUD is to be shown, and
 * tears it down afterwards. Store updates, the island setting and the HUD calls go to the
 * orchestrator, and execute() carries out the decision it returns. showIfNeeded() builds the
 * surface, the click-through controller and the interaction object together, later only moves and
 * refreshes them, and hide() drops them in a fixed order. The HUD leaves in two steps:
 * hideRecordingHUD() starts it and the presentation's dismissal signal finishes it. Screen changes
 * and the tracking timer call showIfNeeded() directly, without a new decision.
 */
#include "Views/AgentIsland/AgentProgressWindow.h"

#include "Models/AgentPreferences.h"
#include "Platform/Core/MainThread.h"
#include "Platform/Core/NotificationCenter.h"
#include "Services/Agents/AgentSystemLog.h"
#include "Views/AgentIsland/AgentIslandPresentation.h"
#include "Views/AgentIsland/AgentNotchClickThroughController.h"
#include "Views/AgentIsland/AgentProgressViewModel.h"
#include "Views/AgentIsland/AgentSessionObservation.h"
#include "Views/AgentIsland/PointerMonitor.h"
#include "Views/Floating/FloatingSurface.h"
#include "Views/HUD/RecordingHUDResources.h"

#include <QGuiApplication>
#include <QMetaProperty>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTimer>

// Stands outside the namespace because Q_INIT_RESOURCE declares a global function and does not
// work inside one. The calls matter when the resources come from a static library, where the
// linker could otherwise drop them.
static void initAgentIslandResources()
{
    Q_INIT_RESOURCE(agent_island);
    Q_INIT_RESOURCE(qmlcache_agent_island);
}

namespace brintovale {

namespace {

const AgentSystemLog &windowLog()
{
    static const AgentSystemLog l(QStringLiteral("AgentProgressWindow"));
    return l;
}

using Decision = AgentIslandSurfaceOrchestrator::Decision;

QString describe(const QRect &r) { return QStringLiteral("(%1, %2, %3, %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); }

} // namespace

namespace {
// Holds just the title and the placement callback between setLivePlacement() and live(); its other
// fields stay unset.
AgentProgressWindowEnvironment &livePlacement()
{
    static AgentProgressWindowEnvironment placement;
    return placement;
}
} // namespace

void AgentProgressWindowEnvironment::setLivePlacement(QString windowTitle,
                                                      std::function<void(const QString &, const QRect &)> placeWindow)
{
    livePlacement().windowTitle = std::move(windowTitle);
    livePlacement().placeWindow = std::move(placeWindow);
}

AgentProgressWindowEnvironment AgentProgressWindowEnvironment::live()
{
    // The two placement values are copied now, so a setLivePlacement() after this does not reach
    // an environment already made.
    AgentProgressWindowEnvironment env;
    env.windowTitle = livePlacement().windowTitle;
    env.placeWindow = livePlacement().placeWindow;
    env.screens = [] {
        std::vector<HUDScreen> out;
        // The screen's name is its identifier: targetScreen() compares it with what mainScreen
        // returns.
        for (QScreen *screen : QGuiApplication::screens())
            out.push_back({screen->name(), QRectF(screen->geometry()), 0});
        return out;
    };
    env.mainScreen = []() -> std::optional<QString> {
        if (QScreen *s = QGuiApplication::primaryScreen())
            return s->name();
        return std::nullopt;
    };
    env.islandEnabled = [] { return AgentPreferences::shared().agentIslandEnabled(); };
    env.now = [] { return QDateTime::currentDateTimeUtc(); };
    env.makePointerMonitor = [] { return std::make_unique<X11PointerMonitor>(); };
    // Read once, as a plain value: a later change of the desktop's setting does not reach this
    // environment.
    env.reduceMotion = RecordingHUDResources::systemReducesMotion();
    return env;
}

// The parameter is moved into m_env, which is declared before m_orchestrator, so the setting has
// to be read from the member. Without an islandEnabled function the island counts as enabled.
AgentProgressWindow::AgentProgressWindow(AgentSessionObservationStore &store, AgentProgressWindowEnvironment env,
                                         QObject *parent)
    : QObject(parent), m_store(store), m_env(std::move(env)), m_presentation(new AgentIslandPresentation(this)),
      m_viewModel(new AgentProgressViewModel(store, this)),
      m_orchestrator(m_env.islandEnabled ? m_env.islandEnabled() : true), m_screenTrackingTimer(new QTimer(this))
{
    initAgentIslandResources();
    RecordingHUDResources::registerTypes();
    // Lives as long as the window, while click-through controllers come and go with the panel and
    // borrow it as a raw pointer.
    m_monitor = m_env.makePointerMonitor ? m_env.makePointerMonitor() : std::make_unique<X11PointerMonitor>();
    // Ten checks a second, and only while a HUD is hosted; see startScreenTrackingIfNeeded().
    m_screenTrackingTimer->setInterval(100);
    connect(m_screenTrackingTimer, &QTimer::timeout, this, &AgentProgressWindow::trackingTick);
    connect(m_presentation, &AgentIslandPresentation::dismissalCompleted, this,
            &AgentProgressWindow::recordingHUDDismissalDidComplete);

    if (auto *app = qGuiApp) {
        // Queued, so the panel is placed from the event loop and not from within Qt's own screen
        // signal. Several signals for one change simply run the handler several times.
        auto screensMoved = [this] { QMetaObject::invokeMethod(this, &AgentProgressWindow::screensChanged, Qt::QueuedConnection); };
        connect(app, &QGuiApplication::screenAdded, this, screensMoved);
        connect(app, &QGuiApplication::screenRemoved, this, screensMoved);
        connect(app, &QGuiApplication::primaryScreenChanged, this, screensMoved);
    }
    // The window may be gone by the time the main-thread part runs, so the inner lambda checks the
    // guarded pointer and not a plain this.
    QPointer<AgentProgressWindow> self(this);
    m_settingsObserver = NotificationCenter::shared().addObserver(QStringLiteral("AgentIslandEnabledDidChange"), [self](const Notification &) {
        runOnMain([self] {
            if (self)
                self->islandSettingChanged();
        });
    });
    connect(&store, &AgentSessionObservationStore::observationChanged, this, [this] {
        execute(m_orchestrator.sessionObservationDidChange(m_store.observation(), m_env.now()));
    });
    // The store may already hold a session, and no signal would announce it again; this takes the
    // first decision from what is there.
    execute(m_orchestrator.sessionObservationDidChange(m_store.observation(), m_env.now()));
}

// The controller is reset by hand because it borrows the surface and the monitor. Members are
// destroyed in reverse order of declaration, so m_monitor would otherwise go before it.
AgentProgressWindow::~AgentProgressWindow()
{
    NotificationCenter::shared().removeObserver(m_settingsObserver);
    m_clickThrough.reset();
    if (m_surface)
        m_surface->dispose();
}

AgentProgressWindow &AgentProgressWindow::shared()
{
    // Never deleted, so the destructor does not run at exit. The live environment is taken at the
    // first call.
    static auto *window = new AgentProgressWindow(AgentSessionObservationStore::shared(), AgentProgressWindowEnvironment::live());
    return *window;
}

IslandInteraction *AgentProgressWindow::interaction() const { return m_interaction.data(); }

bool AgentProgressWindow::isTrackingScreens() const { return m_screenTrackingTimer->isActive(); }

// showIfNeeded() looks this slot up by its name as a string. After a rename the lookup gives -1,
// the connection is skipped, and the panel's cut stops following the HUD.
void AgentProgressWindow::hudShapeChanged()
{
    if (m_surface)
        m_surface->refreshHitTestRect();
    if (m_clickThrough)
        m_clickThrough->updateMouseEventPolicy();
}

// Without an interaction object both flags are false, which gives the rectangle of the collapsed
// session view.
QRectF AgentProgressWindow::interactionRect() const
{
    const bool hud = m_interaction && m_interaction->isRecordingHUDPresented();
    const bool expanded = m_interaction && m_interaction->isExpanded();
    return AgentIslandGeometry::interactionRect(hud, expanded);
}

void AgentProgressWindow::islandSettingChanged()
{
    execute(m_orchestrator.agentIslandEnabledDidChange(m_env.islandEnabled ? m_env.islandEnabled() : true, m_env.now()));
}

void AgentProgressWindow::screensChanged()
{
    // A screen change does not open a panel for sessions on its own. A hosted HUD may get its
    // panel here, for instance when no screen was available at the time it was shown.
    if ((m_surface && m_surface->panel()) || m_presentation->recordingHUDModel())
        showIfNeeded();
}

void AgentProgressWindow::execute(const Decision &decision)
{
    // Read before the switch for the cases that keep the panel as it is. The two present cases
    // fetch it again, since showIfNeeded() may just have created it; it is still null if there was
    // no target screen.
    AgentNotchClickThroughController *c = m_clickThrough.get();
    switch (decision.kind) {
    case Decision::Kind::presentRecordingHUD:
        showIfNeeded();
        if ((c = m_clickThrough.get())) {
            c->allowsContentInteraction = decision.allowsMouseInteraction;
            // A press that is being tracked ends together with the permission, so it cannot keep
            // the panel taking input.
            if (!decision.allowsMouseInteraction)
                c->isTrackingMouseSequence = false;
            c->updateMouseEventPolicy();
        }
        break;
    case Decision::Kind::noChange:
        break;
    case Decision::Kind::presentSessions:
        showIfNeeded();
        if ((c = m_clickThrough.get())) {
            c->allowsContentInteraction = true;
            c->updateMouseEventPolicy();
        }
        break;
    case Decision::Kind::disableContentInteraction:
        if (c) {
            c->allowsContentInteraction = false;
            c->isTrackingMouseSequence = false;
            c->updateMouseEventPolicy();
        }
        break;
    case Decision::Kind::hidePanel:
        hide();
        break;
    }
}

// A session stays on the main screen, whereas the recording HUD goes where the policy puts it,
// given the pointer, the screen frames and the panel's present screen. Callers do nothing on
// nullopt.
std::optional<HUDScreen> AgentProgressWindow::targetScreen() const
{
    const auto screens = m_env.screens ? m_env.screens() : std::vector<HUDScreen>{};
    if (screens.empty())
        return std::nullopt;
    if (m_presentation->recordingHUDModel()) {
        std::vector<QRectF> frames;
        std::optional<int> current;
        for (size_t i = 0; i < screens.size(); ++i) {
            frames.push_back(screens[i].frame);
            // The panel belongs to the first screen that contains its centre. With two 1920-wide
            // screens side by side, a centre at x = 2880 lies outside the first and gives current
            // = 1.
            if (!current && m_surface && m_surface->panel() && screens[i].frame.contains(m_surface->panel()->geometry().center()))
                current = int(i);
        }
        const auto index = TopHUDScreenPolicy::targetIndex(m_monitor->position(), frames, current);
        return index ? std::optional<HUDScreen>(screens[size_t(*index)]) : std::nullopt;
    }
    // No display reports a notch: the main screen, else the first.
    const auto main = m_env.mainScreen ? m_env.mainScreen() : std::nullopt;
    for (const HUDScreen &s : screens)
        if (main && s.number == *main)
            return s;
    return screens.front();
}

void AgentProgressWindow::startScreenTrackingIfNeeded()
{
    // Only a hosted HUD moves between screens, so sessions need no timer. The isActive() check
    // matters because start() on a running QTimer begins its interval again.
    if (m_presentation->recordingHUDModel() && !m_screenTrackingTimer->isActive())
        m_screenTrackingTimer->start();
}

void AgentProgressWindow::stopScreenTracking() { m_screenTrackingTimer->stop(); }

void AgentProgressWindow::trackingTick()
{
    if (!m_presentation->recordingHUDModel() || !m_surface || !m_surface->panel())
        return;
    const auto screen = targetScreen();
    if (!screen)
        return;
    const QRect frame = AgentIslandGeometry::panelFrame(screen->frame.toRect());
    // Refreshes only when the frame or the width really differs. Otherwise each tick would show
    // the panel again, call the compositor and write a log line.
    if (m_surface->panel()->geometry() != frame || m_presentation->notchWidth() != AgentIslandGeometry::virtualNotchWidth)
        showIfNeeded();
}

// The counterpart of what execute() sets from a decision, for callers of showIfNeeded() that have
// none. It takes the permission from the presentation: the HUD's own flag while one is hosted,
// otherwise allowed.
void AgentProgressWindow::applyContentInteractionRule()
{
    AgentNotchClickThroughController *c = m_clickThrough.get();
    if (!c)
        return;
    if (m_presentation->recordingHUDModel()) {
        c->allowsContentInteraction = m_presentation->recordingHUDAllowsMouseInteraction();
        if (!c->allowsContentInteraction)
            c->isTrackingMouseSequence = false;
    } else {
        c->allowsContentInteraction = true;
    }
    c->updateMouseEventPolicy();
}

// Leaves everything as it was when there is no screen to show on. Otherwise it either refreshes
// the existing panel or builds a new one, and both ways end by starting the mouse monitoring and
// applying the interaction rule.
void AgentProgressWindow::showIfNeeded()
{
    const auto screen = targetScreen();
    if (!screen)
        return;
    startScreenTrackingIfNeeded();
    m_presentation->setNotchWidth(AgentIslandGeometry::virtualNotchWidth);
    const QRect frame = AgentIslandGeometry::panelFrame(screen->frame.toRect());
    const bool hostsHUD = m_presentation->recordingHUDModel() != nullptr;

    // An existing panel is reused, so the QML scene and its state survive a move to another screen
    // or a switch between sessions and the HUD.
    if (m_surface && m_surface->panel()) {
        if (m_interaction)
            m_interaction->setRecordingHUDPresented(hostsHUD);
        m_surface->panel()->setGeometry(frame);
        m_surface->show();
        if (m_env.placeWindow)
            m_env.placeWindow(m_env.windowTitle, frame);
        if (m_clickThrough) {
            m_clickThrough->startMouseMonitoring();
            applyContentInteractionRule();
        }
        windowLog().info(QStringLiteral("[AgentIsland] Panel refreshed, notchW=%1, frame=%2")
                             .arg(m_presentation->notchWidth())
                             .arg(describe(frame)));
        return;
    }

    m_interaction = new IslandInteraction(this);
    m_interaction->setRecordingHUDPresented(hostsHUD);
    SurfacePresentation presentation;
    presentation.initialFrame = frame;
    presentation.opaqueWithoutCompositor = true;
    if (!m_env.windowTitle.isEmpty())
        presentation.title = m_env.windowTitle;
    // The three objects go in as pointers, so QML sees their later changes through them;
    // notchWidth and reduceMotion are values fixed at this moment.
    m_surface = std::make_unique<FloatingSurface>(
        SurfaceKind::notch,
        FloatingSurface::Content{QUrl(QStringLiteral("qrc:/Brintovale/AgentIsland/AgentIslandSurface.qml")),
                                 {{QStringLiteral("presentation"), QVariant::fromValue<QObject *>(m_presentation)},
                                  {QStringLiteral("interaction"), QVariant::fromValue<QObject *>(m_interaction.data())},
                                  {QStringLiteral("session"), QVariant::fromValue<QObject *>(m_viewModel)},
                                  {QStringLiteral("notchWidth"), m_presentation->notchWidth()},
                                  {QStringLiteral("reduceMotion"), m_env.reduceMotion}}},
        presentation);
    m_surface->hitTestRectProvider = [this] { return interactionRect(); };
    // While the recording HUD in it takes clicks, none on its strip reaches the window
    // beneath, whatever shape the HUD has at that moment.
    m_surface->clickCatchRegionProvider = [this] {
        return m_presentation->recordingHUDModel() && m_presentation->isRecordingHUDVisible()
            ? QRegion(interactionRect().toAlignedRect())
            : QRegion();
    };
    // While it hosts the recording HUD the panel is cut to what the HUD draws (the
    // session view keeps its hit-test rectangle).
    m_surface->shapeProvider = [this]() -> std::optional<QRegion> {
        // No root item, no such property and an empty list all end as nullopt, meaning no cut.
        QQuickItem *root = m_surface ? m_surface->rootItem() : nullptr;
        const QVariantList shells = root ? root->property("hudShapeRects").toList() : QVariantList();
        if (shells.isEmpty())
            return std::nullopt;
        return FloatingSurface::shellRegion(shells);
    };
    // The providers above are set first, so they are in place when the panel is created. The root
    // item is read only after this call.
    m_surface->ensurePanel();
    if (QQuickItem *root = m_surface->rootItem()) {
        // The property is defined in QML and has no C++ signal to name, so the connection goes
        // through the meta-object. A missing property gives index -1 and an invalid QMetaProperty,
        // which the test below filters out.
        const int index = root->metaObject()->indexOfProperty("hudShapeRects");
        const QMetaProperty shape = root->metaObject()->property(index);
        const int slot = metaObject()->indexOfSlot("hudShapeChanged()");
        if (index >= 0 && shape.hasNotifySignal() && slot >= 0)
            connect(root, shape.notifySignal(), this, metaObject()->method(slot));
    }

    // Borrows the monitor and, on the next line, the surface. It must therefore be destroyed
    // before either, as hide() and the destructor do.
    m_clickThrough = std::make_unique<AgentNotchClickThroughController>(m_monitor.get());
    m_clickThrough->surface = m_surface.get();
    m_clickThrough->surfaceAlive = [this] { return m_surface != nullptr; };
    m_clickThrough->inputCutToContent = [this] {
        return m_presentation->recordingHUDModel() && m_surface && m_surface->cutsInputToShape();
    };
    m_clickThrough->interaction = m_interaction;
    m_clickThrough->interactionRectProvider = [this] { return interactionRect(); };
    // The callback is stored in the interaction object, which hide() deletes only later. It can
    // thus be called when the controller is already gone, and checks for that.
    QPointer<AgentProgressWindow> self(this);
    m_interaction->interactionGeometryDidChange = [self] {
        if (!self || !self->m_clickThrough)
            return;
        if (self->m_surface)
            self->m_surface->refreshHitTestRect();
        self->m_clickThrough->updateMouseEventPolicy();
    };
    m_surface->show();
    if (m_env.placeWindow)
        m_env.placeWindow(m_env.windowTitle, frame);
    m_clickThrough->startMouseMonitoring();
    applyContentInteractionRule();
    windowLog().info(QStringLiteral("[AgentIsland] Panel shown, notchW=%1").arg(m_presentation->notchWidth()));
}

void AgentProgressWindow::hide()
{
    // Comes before the early return, so the timer stops even if no panel was ever built.
    stopScreenTracking();
    if (!m_surface)
        return;
    if (m_clickThrough) {
        // Input is switched off while the surface still exists, since the policy update works on
        // it; only then does the monitoring end.
        m_clickThrough->allowsContentInteraction = false;
        m_clickThrough->isTrackingMouseSequence = false;
        m_clickThrough->updateMouseEventPolicy();
        m_clickThrough->stopMouseMonitoring();
    }
    if (m_interaction) {
        // Collapsed while the controller is alive, so a geometry callback set off by this still
        // finds it.
        m_interaction->setExpanded(false);
        m_interaction->requestCollapse();
    }
    // The controller goes before the surface it points to, and the surface before the interaction
    // object its QML uses.
    m_clickThrough.reset();
    m_surface->dispose();
    m_surface.reset();
    if (m_interaction)
        m_interaction->deleteLater();
    // deleteLater() leaves the object alive until the event loop runs. Clearing the pointer makes
    // interaction() return null at once.
    m_interaction.clear();
}

void AgentProgressWindow::showRecordingHUD(RecordingHUDModel *model, RecordingHUDViewState *view, bool allowsMouseInteraction)
{
    // The HUD's window may go (and its model with it) before the panel has let it go:
    // the panel lets it go then, as after its dismissal.
    disconnect(m_hudModelGone);
    if (model)
        m_hudModelGone = connect(model, &QObject::destroyed, this, [this] { releaseRecordingHUD(); });
    // The presentation is filled before the decision runs, because showIfNeeded() reads the model
    // from it to pick the screen, start the tracking and mark the panel as hosting the HUD.
    m_presentation->setRecordingHUD(model, view);
    m_presentation->setRecordingHUDVisible(true);
    m_presentation->setRecordingHUDAllowsMouseInteraction(allowsMouseInteraction);
    execute(m_orchestrator.recordingHUDDidShow(model, allowsMouseInteraction, m_env.now()));
}

// Only the first step: the model stays in the presentation, so the HUD can still be drawn while it
// leaves. recordingHUDDismissalDidComplete() lets it go.
void AgentProgressWindow::hideRecordingHUD()
{
    if (!m_presentation->recordingHUDModel())
        return;
    m_presentation->setRecordingHUDVisible(false);
    execute(m_orchestrator.recordingHUDDidHide());
}

QRect AgentProgressWindow::recordingHUDFrame() const
{
    const QQuickView *panel = m_surface ? m_surface->panel() : nullptr;
    // An empty rectangle unless the HUD is meant to be visible and the panel is really on screen;
    // a HUD on its way out already gives none.
    return m_presentation->isRecordingHUDVisible() && panel && panel->isVisible() ? panel->geometry() : QRect();
}

void AgentProgressWindow::recordingHUDDismissalDidComplete()
{
    // A completion may arrive late. After hide, show, completion the HUD is visible again, and it
    // must not be taken away.
    if (!m_presentation->recordingHUDModel() || m_presentation->isRecordingHUDVisible())
        return;
    // Once the HUD has been let go in the regular way, the model's later destruction must not run
    // releaseRecordingHUD() as well.
    disconnect(m_hudModelGone);
    m_presentation->setRecordingHUD(nullptr, nullptr);
    stopScreenTracking();
    m_presentation->setRecordingHUDAllowsMouseInteraction(false);
    if (m_interaction)
        m_interaction->setRecordingHUDPresented(false);
    execute(m_orchestrator.recordingHUDDismissalDidComplete(m_env.now()));
}

void AgentProgressWindow::releaseRecordingHUD()
{
    // The guarded pointers read nothing already; what shows the HUD stops showing it.
    m_presentation->setRecordingHUD(nullptr, nullptr);
    // The model is already cleared, so a dismissalCompleted that comes after this returns at its
    // guard and the orchestrator is not told twice.
    m_presentation->setRecordingHUDVisible(false);
    m_presentation->setRecordingHUDAllowsMouseInteraction(false);
    stopScreenTracking();
    if (m_interaction)
        m_interaction->setRecordingHUDPresented(false);
    execute(m_orchestrator.evaluatePresentation(m_env.now()));
}

} // namespace brintovale
