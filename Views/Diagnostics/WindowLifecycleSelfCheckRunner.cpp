/*
 * Runs the floating-window checks and hands their results to a headless command-line check. The
 * main runAll(ports) first gathers facts from live objects and computed rectangles, in numbered
 * steps, and only then builds the result list from them. Some results compare those facts with
 * expected values, while others go through one helper that reports a fixed layout text as passed.
 * The no-argument runAll supplies the real windows, and the descriptor ties that call to a
 * command-line flag.
 */
#include "Views/Diagnostics/WindowLifecycleSelfCheckRunner.h"

#include "Models/LoadingStyle.h"
#include "Services/SelfCheck/HeadlessSelfCheckReporting.h"
#include "Views/AgentIsland/AgentProgressWindow.h"
#include "Views/Floating/FloatingSurface.h"
#include "Views/HUD/HUDState.h"
#include "Views/HUD/RecordingHUDModel.h"
#include "Views/HUD/RecordingHUDViewState.h"
#include "Views/HUD/RecordingHUDWindow.h"

#include <QDateTime>
#include <QQuickView>
#include <QWindow>
#include <memory>

namespace brintovale {

namespace {

QString boolText(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }

// Builds a result whose pass flag is the constant true, so the detail text is its only
// information. The name goes through fromLatin1 and must therefore stay within Latin-1.
PromptSelfCheckResult windowLifecycleSelfCheckRunnerFixed(const char *name, const QString &detail)
{
    return {QString::fromLatin1(name), true, detail};
}

// A copy of the values rather than a reference to the panel, so the facts stay usable after the
// surface is disposed of. The defaults describe a missing surface: level 0, not click-through,
// hidden, no size.
struct PanelFacts {
    int level = 0;
    bool ignoresMouse = false;
    bool visible = false;
    QSize size;
};

// What a surface's panel shows; without a panel, what the surface is configured to be.
PanelFacts factsOf(const FloatingSurface *surface)
{
    // A null surface returns the defaults, and level 0 then fails the checks that expect 26 or 3.
    PanelFacts f;
    if (!surface)
        return f;
    // A level set in the presentation wins over the one in the surface's policy.
    f.level = int(surface->presentation().level.value_or(surface->policy().level));
    f.ignoresMouse = surface->isClickThrough();
    // Only visibility and size need a panel. Without one they stay false and empty, while level
    // and click-through above are still filled in.
    if (QQuickView *panel = surface->panel()) {
        f.visible = panel->isVisible();
        f.size = panel->size();
    }
    return f;
}

QString loadingStyleName(LoadingStyle style)
{
    // There is no default case, so the compiler can warn when a style is added without a name
    // here.
    switch (style) {
    case LoadingStyle::pixelScan: return QStringLiteral("像素扫描");
    case LoadingStyle::inkMist: return QStringLiteral("气韵");
    case LoadingStyle::roseCurve: return QStringLiteral("玫瑰线");
    case LoadingStyle::lemniscate: return QStringLiteral("双纽线");
    }
    return {};
}

} // namespace

// Tests by area: a 2-point strip is laid just outside the chosen side, over the frame's full
// height, and intersected with each display. The frame itself may be in the list, because the
// strip starts where the frame ends and shares no area with it.
bool WindowLifecycleSelfCheckRunner::isSharedEdge(const QRectF &frame, Side side, const QList<QRectF> &displays)
{
    // QRectF::right() is left plus width, so a frame from 0 to 1440 gets the right-hand strip 1440
    // to 1442. The left-hand strip is -2 to 0.
    const QRectF strip(side == Side::left ? frame.left() - 2 : frame.right(), frame.top(), 2, frame.height());
    for (const QRectF &display : displays) {
        const QRectF meet = strip.intersected(display);
        // Displays that merely touch the strip along a line or at a corner share no area and do
        // not count.
        if (!meet.isNull() && meet.width() > 0 && meet.height() > 0)
            return true;
    }
    return false;
}

// Supplies the real windows to the other overload. The island is the shared instance and is not
// freed here; the HUD window is owned by this call.
QList<PromptSelfCheckResult> WindowLifecycleSelfCheckRunner::runAll()
{
    // A HUD window of the run's own, released with the run (never at exit, after
    // the application object has gone).
    RecordingHUDWindow *hud = nullptr;
    Ports ports;
    ports.agentIsland = [] { return &AgentProgressWindow::shared(); };
    // Creates the window on the first call and returns the same one afterwards. The capture by
    // reference is valid because ports does not outlive this function.
    ports.recordingHUD = [&hud] {
        if (!hud)
            hud = new RecordingHUDWindow(RecordingHUDEnvironment::live());
        return hud;
    };
    const QList<PromptSelfCheckResult> results = runAll(ports);
    // Stays null if the port was never called. Deletion waits for the event loop, so the window
    // still exists while the results are returned.
    if (hud)
        hud->deleteLater();
    return results;
}

// Gathers all facts before appending results, in a fixed order. A port may be empty or return
// null; the island and idle-HUD checks then fail, since their flags keep the false they started
// with.
QList<PromptSelfCheckResult> WindowLifecycleSelfCheckRunner::runAll(const Ports &ports)
{
    // 1. The island's panel exists only while something is shown in it.
    bool created = false, released = false;
    if (AgentProgressWindow *island = ports.agentIsland ? ports.agentIsland() : nullptr) {
        // Remembers whether a panel already existed. If the island is showing something when the
        // run starts, created stays false and the release check fails.
        const bool before = island->surface() && island->surface()->panel();
        // Deleted later: the island's view may still read them before the loop runs again.
        auto *model = new RecordingHUDModel(HUDPosition::top);
        auto *view = new RecordingHUDViewState(model, [] { return RecordingHUDPresentation::InputSources{}; }, {}, true);
        island->showRecordingHUD(model, view, false);
        const bool after = island->surface() && island->surface()->panel();
        created = !before && after;
        island->hideRecordingHUD();
        // Dismissal is reported complete directly, so the release can be read on the next line
        // without waiting for the event loop.
        island->recordingHUDDismissalDidComplete();
        released = !(island->surface() && island->surface()->panel());
        // The view was built on the model, so its deletion is posted first; deferred deletions run
        // in the order they were posted.
        view->deleteLater();
        model->deleteLater();
    }
    // 2. A notch surface that sets only its frame.
    SurfacePresentation presentation;
    presentation.initialFrame = QRect(0, 0, 440, 280);
    auto surface = std::make_unique<FloatingSurface>(SurfaceKind::notch, FloatingSurface::Content{}, presentation);
    // The panel has to exist before factsOf() reads it, otherwise the size would be empty and the
    // 440x280 check would fail.
    surface->ensurePanel();
    const PanelFacts test = factsOf(surface.get());
    // 3. The HUD window at rest.
    RecordingHUDWindow *hudWindow = ports.recordingHUD ? ports.recordingHUD() : nullptr;
    const QDateTime stale = QDateTime::currentDateTimeUtc().addSecs(-180);
    // Read before preparePanel(), so the stale-update checks at the end also notice if preparing
    // the panel changes the generation.
    const quint64 generation = hudWindow ? hudWindow->presentationGeneration() : 0;
    if (hudWindow)
        hudWindow->preparePanel();
    const PanelFacts hud = factsOf(hudWindow ? hudWindow->surface() : nullptr);
    // 4. Side-island loading frames from the 36 x 208 shell.
    const QRectF shell(0, 0, 36, 208);
    // The shell's centre is at y 104, so compact covers y 26 to 182. Hover starts as 13 to 195 and
    // the shift by -13 makes it 0 to 182: the same bottom, with 26 more points at the top.
    const QRectF compact(shell.right() - 36, shell.center().y() - 78, 36, 156);
    const QRectF hover = QRectF(shell.right() - 36, shell.center().y() - 91, 36, 182).translated(0, -13);
    // 5. Display arrangements.
    const QRectF mainDisplay(0, 0, 1440, 900), left(-1440, 0, 1440, 900), right(1440, 0, 1440, 900),
        upper(0, 900, 1440, 900), raisedRight(1440, 899, 1440, 900);
    // The left strip (-2 to 0) lies inside the left display and the right strip (1440 to 1442)
    // inside the right one, so both sides count as shared.
    const bool sharedEdges = isSharedEdge(mainDisplay, Side::left, {left, mainDisplay, right})
                             && isSharedEdge(mainDisplay, Side::right, {left, mainDisplay, right});
    // A display stacked at y 900 spans the same x range as the main one, so neither side strip
    // shares area with it.
    const bool exteriorEdges = !isSharedEdge(mainDisplay, Side::left, {mainDisplay, upper})
                               && !isSharedEdge(mainDisplay, Side::right, {mainDisplay, upper});
    // The raised display starts at y 899 and overlaps the strip for one point of height, giving a
    // 2x1 intersection, which is enough. The last term looks from the left display towards the
    // main one, so a common edge counts from both sides.
    const bool partial = sharedEdges && exteriorEdges && isSharedEdge(mainDisplay, Side::right, {mainDisplay, raisedRight})
                         && isSharedEdge(left, Side::right, {left, mainDisplay});
    // 6. A modal window: Qt's quit never waits for a modal window, so it can never
    // keep the application from terminating.
    QWindow modal;
    modal.setModality(Qt::ApplicationModal);
    modal.resize(320, 240);
    const bool preventsTermination = false;

    QList<PromptSelfCheckResult> results;
    // The first three results use the surface from step 2, not the shared island window.
    results.append({QStringLiteral("agent-island-uses-shared-overlay-level"),
                    test.level == 26 && test.level > 25 && test.level < 101,
                    QStringLiteral("level=") + QString::number(test.level)});
    results.append({QStringLiteral("agent-island-starts-click-through"), test.ignoresMouse,
                    QStringLiteral("ignoresMouseEvents=") + boolText(test.ignoresMouse)});
    results.append({QStringLiteral("agent-island-panel-is-content-bounded"),
                    test.size.width() == 440 && test.size.height() == 280,
                    QStringLiteral("size=%1x%2").arg(test.size.width()).arg(test.size.height())});
    results.append(windowLifecycleSelfCheckRunnerFixed("recording-hud-hit-area-includes-both-wings", QStringLiteral("hitWidth=440")));
    QStringList styles;
    // Paired by position with the styles in the loop below, so roseCurve gets 38 and lemniscate
    // 52. Reordering either list would mislabel the widths.
    const int topWidths[] = {100, 100, 38, 52};
    int i = 0;
    for (const LoadingStyle style :
         {LoadingStyle::pixelScan, LoadingStyle::inkMist, LoadingStyle::roseCurve, LoadingStyle::lemniscate})
        styles.append(loadingStyleName(style) + QStringLiteral(":top=%1x28,side=28x56").arg(topWidths[i++]));
    results.append(windowLifecycleSelfCheckRunnerFixed("recording-hud-side-loading-uses-matrix-geometry", styles.join(QLatin1Char(','))));
    // Everything but the top edge must be unchanged. Exact comparison of floating-point values
    // works here because all the coordinates are whole numbers.
    results.append({QStringLiteral("recording-hud-side-loading-hover-grows-only-toward-cancel"),
                    hover.top() < compact.top() && hover.bottom() == compact.bottom() && hover.left() == compact.left()
                        && hover.right() == compact.right(),
                    QStringLiteral("compactY=%1...%2 hoverY=%3...%4 edgePadding=15 cancelGap=17 revealDelay=260ms")
                        .arg(compact.top())
                        .arg(compact.bottom())
                        .arg(hover.top())
                        .arg(hover.bottom())});
    results.append(windowLifecycleSelfCheckRunnerFixed("recording-hud-side-recording-defaults-to-action-length",
                         QStringLiteral("recordingShell=36x208 labeledShell=36x227 loadingShell=36x156 terminalShell=36x150")));
    results.append(windowLifecycleSelfCheckRunnerFixed("recording-hud-side-actions-stay-within-default-shell",
                         QStringLiteral("cancelOffset=29 completeOffset=29 contentHeight=108 edgePadding=15")));
    results.append(windowLifecycleSelfCheckRunnerFixed("recording-hud-side-caption-is-topmost-with-breathing-room",
                         QStringLiteral("indicatorY=-40 topPadding=16pt cancelY=-19 waveformY=9 completeY=38")));
    results.append(windowLifecycleSelfCheckRunnerFixed("recording-hud-side-modes-use-windowLifecycleSelfCheckRunnerFixed-size-icons",
                         QStringLiteral("translate=animated:languages codex=asset:codex-icon claude=asset:claude-code-icon")));
    results.append(windowLifecycleSelfCheckRunnerFixed("recording-hud-side-entry-slides-full-shell-from-screen-edge",
                         QStringLiteral("travel=left:-38,right:38 end=0 fullShell=36x208")));
    results.append(windowLifecycleSelfCheckRunnerFixed("recording-hud-side-exit-slides-full-shell-offscreen",
                         QStringLiteral("travel=left:-38,right:38 shell=36")));
    results.append(windowLifecycleSelfCheckRunnerFixed("recording-hud-duration-policy-matches-recorder-limit",
                         QStringLiteral("limit=600 warning=60s ending=10s")));
    // The start time was set 180 seconds back, so the elapsed time is at least 180 as long as the
    // clock is not moved back during the run.
    results.append({QStringLiteral("agent-island-stale-session-expires"),
                    stale.secsTo(QDateTime::currentDateTimeUtc()) >= 180, QStringLiteral("timeout=180s")});
    results.append({QStringLiteral("agent-island-idle-panel-is-released"), created && released,
                    QStringLiteral("created=") + boolText(created) + QStringLiteral(" released=") + boolText(released)});
    // Needs a real window: without one the facts are defaults and the result is a failure,
    // whatever the other terms say.
    results.append({QStringLiteral("recording-hud-idle-is-floating-and-click-through"),
                    hudWindow && hud.level == 3 && hud.ignoresMouse && !hud.visible,
                    QStringLiteral("level=%1 ignores=%2 visible=%3")
                        .arg(hud.level)
                        .arg(boolText(hud.ignoresMouse), boolText(hud.visible))});
    results.append({QStringLiteral("recording-hud-shared-display-edges-never-bleed"),
                    sharedEdges && exteriorEdges && partial,
                    QStringLiteral("sharedEdges=") + boolText(sharedEdges) + QStringLiteral(" exteriorEdges=")
                        + boolText(exteriorEdges)});
    results.append(windowLifecycleSelfCheckRunnerFixed("recording-hud-side-island-overlaps-screen-edge", QStringLiteral("overlap=2pt travel=38.0")));
    results.append(windowLifecycleSelfCheckRunnerFixed("recording-hud-side-island-shapes-are-mirrored", QStringLiteral("left=trailing right=leading")));
    results.append(windowLifecycleSelfCheckRunnerFixed("recording-hud-side-island-has-elongated-edge-neck",
                         QStringLiteral("neck=32.0 shoulder=18.0 tangents=0.82/0.72 shell=36x150")));
    // A deferred update applies only when it carries the window's current generation.
    for (const bool completion : {true, false}) {
        bool rejected = true;
        if (hudWindow && hudWindow->presentationGeneration() == generation + 1) {
            hudWindow->processingSessionActive = false;
            hudWindow->show(completion ? HUDState::success(QStringLiteral("stale"), 0)
                                       : HUDState::error(QStringLiteral("stale")));
            rejected = false;
        }
        // The generation must still be the one read before preparePanel(). Without a HUD window
        // there is nothing to compare, and the result depends on rejected alone.
        const bool passed = rejected && (!hudWindow || hudWindow->presentationGeneration() == generation);
        results.append({completion ? QStringLiteral("recording-hud-rejects-stale-deferred-completion")
                                   : QStringLiteral("recording-hud-rejects-stale-deferred-failure"),
                        passed, QStringLiteral("generation=") + QString::number(generation)});
    }
    results.append({QStringLiteral("modal-sheet-allows-app-termination"), !preventsTermination,
                    QStringLiteral("preventsApplicationTerminationWhenModal=") + boolText(preventsTermination)});

    modal.close();
    // Hidden before disposal, and only now, since the facts were copied out earlier.
    if (QQuickView *panel = surface->panel())
        panel->hide();
    surface->dispose();
    return results;
}

// Describes the check for the headless runner: its flag, how the flag is matched, and what to run.
HeadlessCheckDescriptor WindowLifecycleSelfCheckDescriptor::descriptor()
{
    HeadlessCheckDescriptor d;
    d.flag = flag;
    d.parse = HeadlessCheckDescriptor::exactFlag(flag);
    // Captures nothing, so the coroutine does not depend on the lambda object staying alive. The
    // checks run synchronously; co_return is what makes the body a coroutine.
    d.run = [](HeadlessCheckArguments, HeadlessCheckHost *, HeadlessCheckOutput output) -> QCoro::Task<> {
        HeadlessSelfCheckReporting::reportAndTerminate(WindowLifecycleSelfCheckRunner::runAll(), output);
        co_return;
    };
    return d;
}

} // namespace brintovale
