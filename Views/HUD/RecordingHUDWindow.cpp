#include "Views/HUD/RecordingHUDWindow.h"

#include "Platform/Input/X11PointerEvents.h"

#include "Models/AIProviderPreferences.h"
#include "Models/AgentPreferences.h"
#include "Models/InterfacePreferences.h"
#include "Models/PostProcessingPreferences.h"
#include "Platform/Logging/AppLog.h"
#include "Views/Floating/FloatingSurface.h"
#include "Views/HUD/RecordingHUDModel.h"
#include "Views/HUD/RecordingHUDResources.h"
#include "Views/HUD/RecordingHUDViewState.h"
#include "Views/HUD/RecordingNotchHUDHost.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMetaProperty>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTimer>

namespace brintovale {

namespace Rules = RecordingHUDWindowRules;

namespace {
const AppLog &hudLog()
{
    static const AppLog log{QStringLiteral("RecordingHUDWindow")};
    return log;
}

QTimer *oneShot(QObject *parent, int ms)
{
    auto *t = new QTimer(parent);
    t->setSingleShot(true);
    t->setInterval(ms);
    t->setTimerType(Qt::PreciseTimer);
    return t;
}
} // namespace

RecordingHUDEnvironment RecordingHUDEnvironment::live()
{
    RecordingHUDEnvironment env;
    env.hudPosition = [] { return InterfacePreferences::shared().hudPosition(); };
    env.appLanguage = [] { return InterfacePreferences::shared().appLanguage(); };
    env.currentMode = [] { return DictationMode::dictate; };
    env.translationTargetLanguage = [] { return PostProcessingPreferences::shared().targetLanguage(); };
    env.presentationSources = [] {
        RecordingHUDPresentation::InputSources s;
        s.loadingStyle = InterfacePreferences::shared().loadingStyle();
        s.agentModeEnabled = AgentPreferences::shared().agentModeEnabled();
        s.defaultAgentIdentifier = AgentPreferences::shared().defaultAgentIdentifier();
        s.aiProvider = AIProviderPreferences::shared().aiProvider();
        s.appLanguage = InterfacePreferences::shared().appLanguage();
        s.locale = QLocale::system();
        return s;
    };
    env.screens = [] {
        std::vector<HUDScreen> out;
        for (QScreen *screen : QGuiApplication::screens()) {
            // The top bar, when the desktop reserves one, is what the notch is elsewhere.
            const double topInset = screen->availableGeometry().top() - screen->geometry().top();
            out.push_back({screen->name(), QRectF(screen->geometry()), std::max(0.0, topInset)});
        }
        return out;
    };
    env.pointer = [] { return QPointF(QCursor::pos()); };
    env.mainScreen = []() -> std::optional<QString> {
        if (QScreen *s = QGuiApplication::primaryScreen())
            return s->name();
        return std::nullopt;
    };
    env.reduceMotion = RecordingHUDResources::systemReducesMotion();
    env.pointerMotionEvents = true;
    return env;
}

RecordingHUDWindow::RecordingHUDWindow(RecordingHUDEnvironment environment, QObject *parent)
    : QObject(parent), m_env(std::move(environment)), m_hoverDebounceTimer(oneShot(this, Rules::hoverDebounceMs)),
      m_pointerTimer(new QTimer(this)), m_deferredOrderOutTimer(oneShot(this, Rules::deferredOrderOutMs)),
      m_autoHideTimer(oneShot(this, 0)), m_frameSettleTimer(oneShot(this, Rules::windowFrameSettleMs))
{
    RecordingHUDResources::registerTypes();
    const HUDPosition position = m_env.hudPosition ? m_env.hudPosition() : HUDPosition::bottom;
    m_model = new RecordingHUDModel(position, this);
    RecordingHUDViewState::Actions actions;
    actions.setHovered = [this](const QString &element, bool hovered) { setHovered(element, hovered); };
    actions.dismiss = [this] { hide(true); };
    actions.stopRecording = [this] {
        if (m_env.stopRecording)
            m_env.stopRecording();
    };
    actions.audioLevel = [this] { return m_env.audioLevel ? m_env.audioLevel() : 0.0f; };
    actions.setOverrideTargetLanguage = [this](const QString &code) {
        if (m_env.setOverrideTargetLanguage)
            m_env.setOverrideTargetLanguage(code);
    };
    m_view = new RecordingHUDViewState(m_model, m_env.presentationSources, actions, m_env.reduceMotion, this);

    SurfacePresentation presentation;
    presentation.initialFrame = QRect(0, 0, int(Rules::panelWidth), int(Rules::panelHeight));
    presentation.opaqueWithoutCompositor = true;
    presentation.sizedByOwner = true;
    if (!m_env.windowTitle.isEmpty())
        presentation.title = m_env.windowTitle;
    m_surface = std::make_unique<FloatingSurface>(
        SurfaceKind::hud,
        FloatingSurface::Content{QUrl(QStringLiteral("qrc:/Brintovale/HUD/RecordingHUDView.qml")),
                                 {{QStringLiteral("hud"), QVariant::fromValue<QObject *>(m_model)},
                                  {QStringLiteral("view"), QVariant::fromValue<QObject *>(m_view)}}},
        presentation);
    m_surface->shapeProvider = [this]() -> std::optional<QRegion> { return contentShape(); };
    m_surface->overlayLayer = m_env.overlayLayer;
    // While the panel holds clicks, so do the pointer zone and every place the capsule
    // (or the island) has covered since it came, whatever its shape now: it changes as
    // a run turns to processing and to its outcome, and a second click where finish
    // just was would otherwise reach the window beneath.
    m_surface->clickCatchRegionProvider = [this] {
        const QRegion zone(Rules::pointerZone(m_model->position(), m_currentState).toAlignedRect());
        return (zone | m_drawnWhileShown).translated(-m_frame.topLeft());
    };
    if (!m_env.preparePanelLater)
        preparePanel();

    m_pointerTimer->setInterval(std::max(1, m_env.pointerPollMs));
    connect(m_pointerTimer, &QTimer::timeout, this, &RecordingHUDWindow::pointerMoved);
    if (m_env.pointerMotionEvents && m_env.pointerPollMs > 0) {
        m_pointerEvents = new X11PointerEvents({}, this);
        connect(m_pointerEvents, &X11PointerEvents::moved, this, &RecordingHUDWindow::pointerMoved);
    }
    connect(m_hoverDebounceTimer, &QTimer::timeout, this, [this] {
        hudLog().info(QStringLiteral("[HUD-CT] debounce expired — forceHovered → false"));
        m_forceContentHovered = false;
        updateIgnoresMouseEvents();
    });
    connect(m_deferredOrderOutTimer, &QTimer::timeout, this, [this] {
        if (m_deferredOrderOutTimer->property("generation").toULongLong() == m_generation && !m_model->isWindowVisible())
            m_surface->hide();
    });
    connect(m_frameSettleTimer, &QTimer::timeout, this,
            [this] { setWindowFrame(Rules::windowFrame(m_frame, drawnRect(), true)); });
    connect(m_autoHideTimer, &QTimer::timeout, this, [this] {
        if (m_autoHideTimer->property("generation").toULongLong() == m_generation)
            hide(false);
    });
    m_positionObservation = NotificationObservation(QStringLiteral("HUDPositionChanged"), [this](const Notification &) {
        QMetaObject::invokeMethod(this, &RecordingHUDWindow::positionPreferenceChanged, Qt::AutoConnection);
    });
    connect(&InterfacePreferences::shared(), &InterfacePreferences::loadingStyleChanged, m_view,
            &RecordingHUDViewState::loadingStyleDidChange);
}

RecordingHUDWindow::~RecordingHUDWindow()
{
    stopMouseMonitoring();
    m_surface->dispose();
}

bool RecordingHUDWindow::drawnByIsland(HUDPosition position) const
{
    return position == HUDPosition::top && !m_env.overlayLayer;
}

RecordingHUDIslandHost *RecordingHUDWindow::island()
{
    if (m_env.island)
        return m_env.island;
    if (!m_ownIsland)
        m_ownIsland = std::make_unique<RecordingNotchHUDHost>(m_env.screens, m_env.pointer);
    return m_ownIsland.get();
}

void RecordingHUDWindow::preparePanel()
{
    if (m_surface->panel())
        return;
    m_surface->ensurePanel();
    if (QQuickItem *root = m_surface->rootItem()) {
        const QMetaObject *meta = root->metaObject();
        const QMetaProperty shape = meta->property(meta->indexOfProperty("shapeRects"));
        const int slot = metaObject()->indexOfSlot("contentShapeChanged()");
        if (shape.hasNotifySignal() && slot >= 0)
            connect(root, shape.notifySignal(), this, metaObject()->method(slot));
        const QMetaProperty drawn = meta->property(meta->indexOfProperty("drawnRect"));
        const int drawnSlot = metaObject()->indexOfSlot("contentDrawnChanged()");
        if (drawn.hasNotifySignal() && drawnSlot >= 0)
            connect(root, drawn.notifySignal(), this, metaObject()->method(drawnSlot));
    }
    setWindowFrame(Rules::windowFrame(QRect(), drawnRect(), true));
    // A screen pinned at the key press is for the show that follows.
    if (!m_pinnedScreen)
        placeOnTargetScreen();
}

QRectF RecordingHUDWindow::drawnRect() const
{
    QQuickItem *root = m_surface->rootItem();
    return root ? root->property("drawnRect").toRectF() : QRectF();
}

void RecordingHUDWindow::contentDrawnChanged()
{
    setWindowFrame(Rules::windowFrame(m_frame, drawnRect(), false));
    m_frameSettleTimer->start();
}

void RecordingHUDWindow::setWindowFrame(const QRect &frame)
{
    if (frame == m_frame)
        return;
    m_frame = frame;
    applyWindowGeometry();
}

void RecordingHUDWindow::applyWindowGeometry()
{
    QQuickView *panel = m_surface->panel();
    if (!panel)
        return;
    const QRect geometry(m_panelOrigin + m_frame.topLeft(), m_frame.size());
    const bool moved = panel->geometry().topLeft() != geometry.topLeft();
    if (panel->geometry() != geometry)
        panel->setGeometry(geometry);
    if (m_env.placeWindow)
        m_env.placeWindow(m_env.windowTitle, geometry);
    if (QQuickItem *root = m_surface->rootItem()) {
        root->setProperty("panelX", m_frame.x());
        root->setProperty("panelY", m_frame.y());
    }
    m_surface->refreshHitTestRect();
    if (moved)
        rehover(geometry);
}

void RecordingHUDWindow::rehover(const QRect &geometry)
{
    // The content stays where it was on the screen while the window moves round it,
    // but the scene keeps the resting pointer at its old place in the window: a
    // control under it would lose its hover (and its label) until the pointer moves.
    QQuickView *panel = m_surface->panel();
    if (!panel || !panel->isVisible() || !m_env.pointer)
        return;
    const QPointF global = m_env.pointer();
    if (!geometry.contains(global.toPoint()))
        return;
    QMouseEvent move(QEvent::MouseMove, global - QPointF(geometry.topLeft()), global, Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(panel, &move);
}

QRect RecordingHUDWindow::panelFrame() const
{
    return QRect(m_panelOrigin, QSize(int(Rules::panelWidth), int(Rules::panelHeight)));
}

void RecordingHUDWindow::noteCapsuleShape()
{
    QQuickItem *root = m_surface->rootItem();
    if (!root || !m_model->isWindowVisible())
        return;
    // The first shell is the capsule or the island; the others (the language list,
    // the live text) come and go with their own use.
    const QRegion capsule = FloatingSurface::shellRegion(root->property("shapeRects").toList().mid(0, 1));
    m_drawnWhileShown |= FloatingSurface::coveredWhole(capsule);
}

QRegion RecordingHUDWindow::contentShape() const
{
    QQuickItem *root = m_surface->rootItem();
    if (!root)
        return {};
    // The shells are laid out on the panel; the window starts at the frame's corner.
    const QRegion shells = FloatingSurface::shellRegion(root->property("shapeRects").toList());
    return shells.translated(-m_frame.topLeft());
}

void RecordingHUDWindow::contentShapeChanged()
{
    noteCapsuleShape();
    m_surface->refreshHitTestRect();
}

bool RecordingHUDWindow::isInteractive() const { return Rules::isInteractive(m_currentState, bool(m_model->onCancel())); }

bool RecordingHUDWindow::holdsClicks() const
{
    // Until the run has delivered, a click on the capsule where no control answers
    // (the second click of a double click on finish, a click as the capsule turns to
    // processing before its cancel is bound) stays on the HUD: let through, it would
    // reach the window beneath, often this application's own, which then takes the
    // keyboard from the target just before the paste.
    if (isInteractive() || processingSessionActive)
        return true;
    // After it, an outcome lets clicks through to the window beneath, unless that is
    // one of this application's own: raised by the click, it would take the keyboard
    // from the target the text just went into.
    const HUDPosition position = m_env.hudPosition ? m_env.hudPosition() : m_model->position();
    const QWindow *panel = m_surface->panel();
    QRect frame = panel && m_surface->isVisible()
        ? panel->geometry() | Rules::pointerZone(position, m_currentState).toAlignedRect().translated(m_panelOrigin)
        : QRect();
    if (drawnByIsland(position)) {
        const RecordingHUDIslandHost *host = m_env.island ? m_env.island : m_ownIsland.get();
        frame = host ? host->recordingHUDFrame() : QRect();
    }
    if (frame.isEmpty())
        return false;
    for (const QWindow *window : QGuiApplication::topLevelWindows()) {
        // The floating panels (this one, the island) are no window the window manager
        // would raise.
        if (window != panel && window->isVisible() && window->windowState() != Qt::WindowMinimized
            && !window->flags().testFlag(Qt::WindowDoesNotAcceptFocus)
            && !window->flags().testFlag(Qt::X11BypassWindowManagerHint) && window->frameGeometry().intersects(frame))
            return true;
    }
    return false;
}

bool RecordingHUDWindow::isPointerMonitoring() const { return m_monitoring; }

void RecordingHUDWindow::show(const HUDState &state) { present(state); }

void RecordingHUDWindow::present(const HUDState &incoming)
{
    hudLog().info(QStringLiteral("[HUD-CT] show(state: %1)").arg(incoming.description()));
    const QString language = m_env.appLanguage ? m_env.appLanguage() : QStringLiteral("zh");
    const HUDState state = Rules::rewriteDisconnectError(incoming, language);
    ++m_generation;
    m_passiveNoticeGeneration.reset();
    m_deferredOrderOutTimer->stop();
    m_currentState = state;
    clearHover();
    m_model->setCountdownSeconds(std::nullopt);
    m_model->setIsBackdropDark(true);
    m_model->setState(state);
    const DictationMode mode = m_env.currentMode ? m_env.currentMode() : DictationMode::dictate;
    m_model->setMode(mode);
    if (mode == DictationMode::translate && m_env.translationTargetLanguage)
        m_model->setTargetLanguage(m_env.translationTargetLanguage());
    else
        m_model->setTargetLanguage(std::nullopt);
    m_model->setOnRetry(state.kind() == HUDState::Kind::error ? onRetry : std::function<void()>());
    m_model->setRetryLabel(state.kind() == HUDState::Kind::error ? retryLabel : std::nullopt);
    m_model->setOnCancel(onCancel);
    m_model->setAppNamePreview(appNamePreview);
    m_model->setIsWindowVisible(true);
    noteCapsuleShape();
    // Click-through until the pointer is seen, unless the new state holds its clicks
    // anyway: let through for the moment between two changes of the input shape, a
    // click as the capsule turns to its outcome would reach the window beneath.
    if (!holdsClicks())
        m_surface->setClickThrough(true);
    presentOnConfiguredSurface();
    if (const auto delay = Rules::autoHideDelayMs(state))
        scheduleAutoHide(*delay);
    else
        m_autoHideTimer->stop();
    Q_EMIT presented();
}

void RecordingHUDWindow::presentOnConfiguredSurface()
{
    const HUDPosition position = m_env.hudPosition ? m_env.hudPosition() : m_model->position();
    m_model->setPosition(position);
    if (m_env.keepOffScreen && m_env.keepOffScreen()) {
        if (!m_keptOffScreen)
            hudLog().info(QStringLiteral("HUD kept off screen: this compositor would give it the keyboard focus"));
        m_keptOffScreen = true;
        stopMouseMonitoring();
        m_surface->hide();
        island()->hideRecordingHUD();
        return;
    }
    if (drawnByIsland(position)) {
        stopMouseMonitoring();
        m_surface->setClickThrough(true);
        m_surface->hide();
        island()->showRecordingHUD(m_model, m_view, holdsClicks());
        return;
    }
    island()->hideRecordingHUD();
    preparePanel();
    placeOnTargetScreen();
    if (!holdsClicks())
        m_surface->setClickThrough(true);
    m_surface->show();
    if (holdsClicks()) {
        // A state shown again while the pointer is already watched (the processing
        // capsule's note that the provider is not answering) keeps its clicks.
        if (!m_monitoring)
            startMouseMonitoring();
        else
            updateIgnoresMouseEvents();
    } else {
        stopMouseMonitoring();
        m_surface->setClickThrough(true);
    }
}

void RecordingHUDWindow::placeOnTargetScreen()
{
    if (!m_env.screens || !m_surface->panel())
        return;
    const auto screens = m_env.screens();
    const auto pointerScreen = m_env.pointer ? Rules::screenContaining(screens, m_env.pointer()) : std::nullopt;
    const auto index = Rules::targetScreen(screens, m_pinnedScreen, pointerScreen, m_currentScreen,
                                           m_env.mainScreen ? m_env.mainScreen() : std::nullopt);
    if (!index)
        return;
    positionPanel(screens[*index], screens);
    m_pinnedScreen.reset();
}

void RecordingHUDWindow::positionPanel(const HUDScreen &screen, const std::vector<HUDScreen> &all)
{
    const HUDPosition position = m_env.hudPosition ? m_env.hudPosition() : m_model->position();
    // The form first, so the window takes the new form's frame at the new place.
    m_model->setPosition(position);
    m_panelOrigin = Rules::panelOrigin(position, screen, all).toPoint();
    applyWindowGeometry();
    m_currentScreen = screen.number;
}

void RecordingHUDWindow::startMouseMonitoring()
{
    stopMouseMonitoring();
    m_monitoring = true;
    // Motion events cost nothing while the pointer rests; the poll wakes 30 times a second.
    if (m_env.pointerPollMs > 0 && !(m_pointerEvents && m_pointerEvents->start()))
        m_pointerTimer->start();
    // Only the click-through update here: following the pointer at once would undo
    // a screen pinned at the key press; later pointer movement moves the HUD.
    updateIgnoresMouseEvents();
}

void RecordingHUDWindow::stopMouseMonitoring()
{
    m_monitoring = false;
    m_pointerTimer->stop();
    if (m_pointerEvents)
        m_pointerEvents->stop();
}

void RecordingHUDWindow::pointerMoved()
{
    if (!m_monitoring)
        return;
    moveToCurrentMouseScreenIfNeeded();
    updateIgnoresMouseEvents();
}

void RecordingHUDWindow::moveToCurrentMouseScreenIfNeeded()
{
    if (!m_surface->isVisible() || !m_env.screens || !m_env.pointer)
        return;
    const auto screens = m_env.screens();
    const auto pointerScreen = Rules::screenContaining(screens, m_env.pointer());
    if (!Rules::shouldFollowPointer(pointerScreen, m_currentScreen))
        return;
    for (const HUDScreen &s : screens) {
        if (s.number == *pointerScreen)
            positionPanel(s, screens);
    }
}

void RecordingHUDWindow::updateIgnoresMouseEvents()
{
    QQuickView *panel = m_surface->panel();
    if (!panel)
        return;
    // Where the window system takes the panel's clicks only on what it draws, the
    // transparent rest lets them through by itself: the controls take clicks for as
    // long as the state has them, and their hover needs no pointer seen first (a
    // warped pointer moves without any motion event to see).
    bool clicks = holdsClicks();
    if (!m_surface->cutsInputToShape()) {
        if (!m_env.pointer)
            return;
        clicks = Rules::takesClicks(clicks, QRectF(panelFrame()), m_env.pointer(), m_model->position(), m_currentState,
                                    !m_hoveredElements.isEmpty(), m_forceContentHovered);
    }
    if (m_surface->isClickThrough() == clicks)
        m_surface->setClickThrough(!clicks);
}

void RecordingHUDWindow::setHovered(const QString &element, bool hovered)
{
    QStringList before(m_hoveredElements.begin(), m_hoveredElements.end());
    before.sort();
    hudLog().info(QStringLiteral("[HUD-CT] setHovered(\"%1\", %2) — before: [%3]")
                      .arg(element, hovered ? QStringLiteral("true") : QStringLiteral("false"),
                           before.join(QStringLiteral(", "))));
    if (hovered) {
        m_hoverDebounceTimer->stop();
        m_forceContentHovered = false;
        m_hoveredElements.insert(element);
    } else {
        m_hoveredElements.remove(element);
        if (m_hoveredElements.isEmpty()) {
            m_forceContentHovered = true;
            m_hoverDebounceTimer->start();
        }
    }
    updateIgnoresMouseEvents();
}

void RecordingHUDWindow::clearHover()
{
    m_hoveredElements.clear();
    m_forceContentHovered = false;
    m_hoverDebounceTimer->stop();
}

void RecordingHUDWindow::scheduleAutoHide(int delayMs)
{
    m_autoHideTimer->stop();
    m_autoHideTimer->setProperty("generation", m_generation);
    m_autoHideTimer->setInterval(delayMs);
    m_autoHideTimer->start();
}

void RecordingHUDWindow::hide(bool force)
{
    if (processingSessionActive && !force) {
        hudLog().info(QStringLiteral("[HUD-CT] hide() ignored while processing state=%1").arg(m_currentState.description()));
        return;
    }
    hudLog().info(QStringLiteral("[HUD-CT] hide()"));
    m_autoHideTimer->stop();
    m_deferredOrderOutTimer->stop();
    stopMouseMonitoring();
    clearHover();
    m_surface->setClickThrough(true);
    m_drawnWhileShown = QRegion();
    m_model->setIsWindowVisible(false);
    island()->hideRecordingHUD();
    if (HUDLayoutPolicy::defersOrderOut(m_model->position())) {
        m_deferredOrderOutTimer->setProperty("generation", m_generation);
        m_deferredOrderOutTimer->start();
    } else {
        m_surface->hide();
    }
    Q_EMIT hidden();
}

bool RecordingHUDWindow::showErrorIfIdle(const QString &message)
{
    if (processingSessionActive || (m_model->isWindowVisible() && m_model->state().kind() == HUDState::Kind::error))
        return false;
    onRetry = nullptr;
    retryLabel.reset();
    processingSessionActive = false;
    present(HUDState::error(message));
    m_passiveNoticeGeneration = m_generation;
    return true;
}

bool RecordingHUDWindow::showConnectionSuccessIfIdle(const QString &message)
{
    if (processingSessionActive)
        return false;
    const bool passiveShowing = m_passiveNoticeGeneration && *m_passiveNoticeGeneration == m_generation;
    if (m_model->isWindowVisible() && m_model->state().kind() == HUDState::Kind::error && !passiveShowing)
        return false;
    onRetry = nullptr;
    retryLabel.reset();
    processingSessionActive = false;
    present(HUDState::success(message, 0));
    m_passiveNoticeGeneration = m_generation;
    scheduleAutoHide(Rules::passiveSuccessHideMs);
    return true;
}

void RecordingHUDWindow::setOwnerCancelAction(std::function<void()> action)
{
    const bool hadCancel = bool(m_model->onCancel());
    m_ownerCancelAction = action;
    onCancel = action;
    m_model->setOwnerCancel(action);
    m_model->setOnCancel(action);
    // The owner often arrives after the state it cancels is on screen (the capture
    // starts once the recording HUD shows): from then on the controls take clicks,
    // and once it is gone they stop.
    if (hadCancel != bool(action) && m_model->isWindowVisible())
        applyInteractivity();
}

void RecordingHUDWindow::applyInteractivity()
{
    const HUDPosition position = m_env.hudPosition ? m_env.hudPosition() : m_model->position();
    if (drawnByIsland(position)) {
        island()->showRecordingHUD(m_model, m_view, holdsClicks());
        return;
    }
    if (holdsClicks()) {
        if (!m_monitoring)
            startMouseMonitoring();
        else
            updateIgnoresMouseEvents();
    } else {
        stopMouseMonitoring();
        clearHover();
        m_surface->setClickThrough(true);
    }
}

void RecordingHUDWindow::updateRecordingProgress(double elapsedSeconds, double limitSeconds)
{
    m_model->setRecordingElapsedSeconds(std::clamp(elapsedSeconds, 0.0, std::max(0.0, limitSeconds)));
    m_model->setRecordingDurationLimitSeconds(std::max(limitSeconds, 1.0));
}

void RecordingHUDWindow::updateCountdown(int seconds) { m_model->setCountdownSeconds(seconds); }

void RecordingHUDWindow::resetRecordingProgress()
{
    m_model->setRecordingElapsedSeconds(0);
    m_model->setRecordingDurationLimitSeconds(RecordingHUDModel::defaultRecordingLimitSeconds);
    m_model->setCountdownSeconds(std::nullopt);
}

void RecordingHUDWindow::pinTargetScreenToCurrentMouse()
{
    if (!m_env.screens || !m_env.pointer)
        return;
    m_pinnedScreen = Rules::screenContaining(m_env.screens(), m_env.pointer());
}

void RecordingHUDWindow::positionPreferenceChanged()
{
    // What the other form drew is nowhere near this one.
    m_drawnWhileShown = QRegion();
    const HUDPosition position = m_env.hudPosition ? m_env.hudPosition() : m_model->position();
    m_model->setPosition(position);
    if (m_model->isWindowVisible()) {
        presentOnConfiguredSurface();
    } else if (!drawnByIsland(position)) {
        placeOnTargetScreen();
    }
}

} // namespace brintovale
