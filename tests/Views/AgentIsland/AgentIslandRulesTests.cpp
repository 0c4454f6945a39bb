/*
 * Exercises the island's rules as plain objects, with no real window: what the panel should show,
 * where it sits, how texts and shapes are computed, when shared state notifies, and when the panel
 * takes clicks. The orchestrator is fed changes one at a time and answers each with a decision, so
 * the order of calls within a test matters. Times are passed in as arguments rather than read from
 * a clock. The click-through test joins the real controller to a fake surface and a fake pointer
 * monitor, and it needs one turn of the event loop to see a release take effect.
 */
#include "Views/AgentIsland/AgentIslandPresentation.h"
#include "Views/AgentIsland/AgentIslandSurfaceOrchestrator.h"
#include "Views/AgentIsland/AgentNotchClickThroughController.h"
#include "Views/AgentIsland/AgentProgressFormatting.h"
#include "Views/Floating/ClickThroughSurface.h"
#include "Views/HUD/RecordingHUDModel.h"

#include <QSignalSpy>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace brintovale;
namespace F = AgentProgressFormatting;
using D = AgentIslandSurfaceOrchestrator::Decision;

namespace {

// A fixed UTC instant, so session ages come out exact whatever the machine's clock or time zone.
const QDateTime t0(QDate(2026, 5, 1), QTime(9, 0), QTimeZone::utc());

// One session whose last activity lies the given number of seconds before t0. A negative value
// puts it after t0, as a clock that jumped back would.
AgentSessionObservation withSession(double secondsAgo)
{
    AgentSessionState s;
    s.sessionId = QStringLiteral("s");
    // Multiplied before the cast, so fractions survive: 179.9 becomes 179900 ms. Casting first
    // would cut it to 179 seconds.
    s.lastActivity = t0.addMSecs(qint64(-secondsAgo * 1000));
    return {s, 1};
}


} // namespace

// One orchestrator runs through the whole test, so each expectation builds on the state the calls
// above it left behind.
TEST(IslandOrchestration, DecisionRules)
{
    AgentIslandSurfaceOrchestrator o(true);
    RecordingHUDModel model(HUDPosition::top);
    EXPECT_EQ(o.sessionObservationDidChange(AgentSessionObservation::empty(), t0), D{D::Kind::hidePanel});
    // The age limit is 180 seconds and exclusive: 179.9 still shows, exactly 180 hides. Activity
    // in the future counts as fresh.
    EXPECT_EQ(o.sessionObservationDidChange(withSession(179.9), t0), D{D::Kind::presentSessions});
    EXPECT_EQ(o.sessionObservationDidChange(withSession(-5), t0), D{D::Kind::presentSessions});
    EXPECT_EQ(o.sessionObservationDidChange(withSession(180), t0), D{D::Kind::hidePanel});
    // The session stored last was stale. Without a fresh one here, switching the island on again
    // below would still answer hidePanel.
    o.sessionObservationDidChange(withSession(10), t0);
    EXPECT_EQ(o.agentIslandEnabledDidChange(false, t0), D{D::Kind::hidePanel});
    EXPECT_EQ(o.agentIslandEnabledDidChange(true, t0), D{D::Kind::presentSessions});

    // A hosted HUD wins over everything, also while it hides, with the flag it was shown with.
    EXPECT_EQ(o.recordingHUDDidHide(), D{D::Kind::noChange});
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(o.recordingHUDDidShow(&model, true, t0), (D{D::Kind::presentRecordingHUD, true}));
    // The HUD stays, yet the switched-off setting is remembered: it decides the outcome once the
    // dismissal completes.
    EXPECT_EQ(o.agentIslandEnabledDidChange(false, t0), (D{D::Kind::presentRecordingHUD, true}));
    EXPECT_EQ(o.recordingHUDDismissalDidComplete(t0), D{D::Kind::noChange}); // still visible
    // Hiding has two stages. This call only ends interaction, and the HUD stays hosted until the
    // dismissal completes, which is why the session change after it still answers with the HUD.
    EXPECT_EQ(o.recordingHUDDidHide(), D{D::Kind::disableContentInteraction});
    EXPECT_EQ(o.sessionObservationDidChange(withSession(1), t0), (D{D::Kind::presentRecordingHUD, true}));
    // Dismissed with the island off: the panel goes.
    EXPECT_EQ(o.recordingHUDDismissalDidComplete(t0), D{D::Kind::hidePanel});
    // Completion also drops the model pointer, so the model's owner may destroy it afterwards.
    EXPECT_EQ(o.recordingHUDModel(), nullptr);
}

// The HUD's window goes, its model with it, while the island still hosts it: the
// island holds no pointer to it after that, and its next change is decided without it.
TEST(IslandOrchestration, AHUDModelThatGoesIsNoLongerHosted)
{
    AgentIslandSurfaceOrchestrator o(true);
    // A fresh session gives the island something to fall back to, so the decision after the model
    // goes is presentSessions and not hidePanel.
    o.sessionObservationDidChange(withSession(1), t0);
    auto model = std::make_unique<RecordingHUDModel>(HUDPosition::top);
    EXPECT_EQ(o.recordingHUDDidShow(model.get(), false, t0), (D{D::Kind::presentRecordingHUD, false}));
    // The orchestrator is not called here, so it has to notice the destruction by itself.
    model.reset();
    EXPECT_EQ(o.recordingHUDModel(), nullptr);
    EXPECT_FALSE(o.isRecordingHUDVisible());
    EXPECT_EQ(o.sessionObservationDidChange(withSession(2), t0), D{D::Kind::presentSessions});
    // With no HUD hosted, a late hide or completion is answered with noChange instead of a second
    // panel update.
    EXPECT_EQ(o.recordingHUDDidHide(), D{D::Kind::noChange});
    EXPECT_EQ(o.recordingHUDDismissalDidComplete(t0), D{D::Kind::noChange});
    EXPECT_EQ(o.agentIslandEnabledDidChange(false, t0), D{D::Kind::hidePanel});
}

TEST(IslandOrchestration, ScreenPolicyAndGeometry)
{
    // Two screens side by side that share the edge x = 100. A point on it belongs to the right
    // one, because a screen includes its minimum edge but not its maximum.
    const std::vector<QRectF> frames{QRectF(0, 0, 100, 100), QRectF(100, 0, 100, 100)};
    EXPECT_EQ(TopHUDScreenPolicy::targetIndex({150, 50}, frames, std::nullopt), 1);
    EXPECT_EQ(TopHUDScreenPolicy::targetIndex({100, 50}, frames, std::nullopt), 1); // the minimum edge belongs
    // The point lies on neither screen, so the fallback index decides. An index out of range, such
    // as 5, gives the first screen, and with no screens there is no answer even for index 0.
    EXPECT_EQ(TopHUDScreenPolicy::targetIndex({500, 50}, frames, 1), 1);
    EXPECT_EQ(TopHUDScreenPolicy::targetIndex({500, 50}, frames, 5), 0);
    EXPECT_EQ(TopHUDScreenPolicy::targetIndex({500, 50}, {}, 0), std::nullopt);

    // Centred on the screen and flush with its top: the middle is 1920 + 640 = 2560, less half the
    // width of 440 gives x = 2340.
    EXPECT_EQ(AgentIslandGeometry::panelFrame(QRect(1920, 0, 1280, 800)), QRect(1920 + 640 - 220, 0, 440, 280));
    // The second argument is the expanded state. Collapsed, the strip is centred in the panel: 70
    // + 300 + 70 = 440.
    EXPECT_EQ(AgentIslandGeometry::interactionRect(false, false), QRectF(70, 0, 300, 50));
    EXPECT_EQ(AgentIslandGeometry::interactionRect(false, true), QRectF(0, 0, 440, 280));
    // The first argument, for a hosted HUD, wins over the expanded state: full width, but only 50
    // high.
    EXPECT_EQ(AgentIslandGeometry::interactionRect(true, true), QRectF(0, 0, 440, 50));
}

TEST(IslandFormatting, TextsIconsAndTimes)
{
    // Known tools are matched whatever their case. Unknown names are shown as given and get the
    // wrench, while WebFetch keeps its name but has its own icon.
    struct Tool {
        const char *name, *shown, *icon;
    } tools[] = {{"BASH", "Terminal", "terminal"}, {"task", "Subagent", "wrench"}, {"Agent", "Subagent", "wrench"},
                 {"Edit", "Edit", "pencil"},       {"read", "Read", "doc.text"},   {"grep", "Search", "magnifyingglass"},
                 {"WebFetch", "WebFetch", "globe"}, {"custom_tool", "custom_tool", "wrench"}};
    for (const auto &t : tools) {
        EXPECT_EQ(F::toolDisplayName(QString::fromUtf8(t.name)), QString::fromUtf8(t.shown));
        EXPECT_EQ(F::phaseIcon(AgentPhase::usingTool(QString::fromUtf8(t.name))), QString::fromUtf8(t.icon));
    }
    EXPECT_EQ(F::phaseIcon(AgentPhase::waiting()), QStringLiteral("hourglass"));
    EXPECT_EQ(F::phaseIcon(AgentPhase::working()), QStringLiteral("brain"));
    EXPECT_EQ(F::phaseIcon(AgentPhase::completed()), QStringLiteral("checkmark.circle"));

    // Fractions are cut off, and minutes never roll over into hours: 3725 = 62 * 60 + 5. Only the
    // row form pads seconds to two digits and stops at zero for negative times.
    struct Time {
        double seconds;
        const char *header, *row;
    } times[] = {{59.9, "59s", "59s"}, {60, "1m0s", "1m00s"}, {65, "1m5s", "1m05s"}, {3725, "62m5s", "62m05s"}, {-3, "-3s", "0s"}};
    for (const auto &t : times) {
        EXPECT_EQ(F::formatElapsed(t.seconds), QString::fromUtf8(t.header)) << t.seconds;
        EXPECT_EQ(F::formatElapsedEntry(t0.addMSecs(qint64(t.seconds * 1000)), t0), QString::fromUtf8(t.row)) << t.seconds;
    }

    EXPECT_EQ(F::headerTitle(AgentClientSource::claudeCode, AgentPhase::completed()), QStringLiteral("Claude Code · Done"));
    EXPECT_EQ(F::headerTitle(AgentClientSource::unknown, AgentPhase::waiting()), QStringLiteral("Agent · Waiting..."));
    // A working phase has no fixed title, so the result is an empty string.
    EXPECT_EQ(F::headerTitle(AgentClientSource::codex, AgentPhase::working()), QString());
    // The badge counts the sessions besides the one shown: 5 gives +4, and 1 gives no badge.
    EXPECT_EQ(F::countBadge(1), QString());
    EXPECT_EQ(F::countBadge(2), QStringLiteral("+1"));
    EXPECT_EQ(F::countBadge(5), QStringLiteral("+4"));
    EXPECT_EQ(F::phaseColor(AgentPhase::waiting(), AgentClientSource::codex), QColor(Qt::white));
}

TEST(IslandVisuals, NotchShapeShimmerAndSpinner)
{
    EXPECT_EQ(F::notchShape(QRectF(0, 0, 100, 30), 0, 0).boundingRect(), QRectF(0, 0, 100, 30));
    // The top radius of 6 insets the body to x = 6. The bottom corner takes another 14, so the
    // flat bottom edge starts at 20.
    const QPainterPath p = F::notchShape(QRectF(0, 0, 280, 32), 6, 14);
    EXPECT_EQ(p.boundingRect().width(), 280); // the flared top spans the whole width
    EXPECT_TRUE(p.contains(QPointF(140, 31.5)));
    EXPECT_FALSE(p.contains(QPointF(14, 31.5))); // outside the rounded bottom corner
    EXPECT_TRUE(p.contains(QPointF(20, 31.9)));  // the straight bottom edge starts at 20
    EXPECT_FALSE(p.contains(QPointF(3, 20)));    // the body is inset by the top radius

    // The band travels from -0.9 to 1.9, with 0.5 halfway. It has reached the end at 2.0 seconds
    // and is back at the start by 2.5.
    struct Band {
        double elapsed, x;
    } bands[] = {{0.4, -0.9}, {1.1, 0.5}, {2.0, 1.9}, {2.5, -0.9}};
    for (const auto &b : bands)
        EXPECT_NEAR(F::shimmerBandX(b.elapsed), b.x, 1e-9) << b.elapsed;
    // A zero for the third argument must give the start position, not a NaN from a division.
    EXPECT_EQ(F::shimmerBandX(3, 0.5, 0, 1.2), -0.9);
    EXPECT_EQ(F::spinnerGlyphs().size(), 6);
    EXPECT_EQ(F::spinnerGlyphs().first(), QStringLiteral("\u00B7"));
}

TEST(IslandSharedState, NotifyOnlyOnChangeAndGeometryCallbacks)
{
    AgentIslandPresentation p;
    QSignalSpy visible(&p, &AgentIslandPresentation::isRecordingHUDVisibleChanged);
    QSignalSpy width(&p, &AgentIslandPresentation::notchWidthChanged);
    QSignalSpy model(&p, &AgentIslandPresentation::recordingHUDModelChanged);
    // These values equal the initial state, so the two setters stay silent. The expected count of
    // 0 for the width relies on 180 being the initial width.
    p.setRecordingHUDVisible(false);
    p.setNotchWidth(180);
    p.setRecordingHUD(nullptr, nullptr);
    EXPECT_EQ(visible.count(), 0);
    EXPECT_EQ(width.count(), 0);
    EXPECT_EQ(model.count(), 1); // the model always notifies

    IslandInteraction i;
    int calls = 0;
    i.setExpanded(true); // no action: only stored
    i.interactionGeometryDidChange = [&] { ++calls; };
    // Same value, so no call. The collapse and the HUD flag that follow make the two calls counted
    // below.
    i.setExpanded(true);
    i.setExpanded(false);
    i.setRecordingHUDPresented(true);
    EXPECT_EQ(calls, 2);
}

namespace {
// Records the last click-through setting and places the panel's left edge at screen x = 1000. It
// starts click-through, so a false value can only come from the controller.
struct FakeSurface : ClickThroughSurface {
    bool visible = true;
    bool clickThrough = true;
    bool isVisible() const override { return visible; }
    void setClickThrough(bool on) override { clickThrough = on; }
    QPointF convertFromScreen(const QPointF &p) const override { return p - QPointF(1000, 0); }
    bool ownsEventWindow(const QWindow *) const override { return false; }
};
} // namespace

TEST(IslandClickThrough, PanelTakesClicksOnlyOverTheIsland)
{
    FakeSurface surface;
    FakePointerMonitor monitor;
    IslandInteraction interaction;
    AgentNotchClickThroughController c(&monitor);
    c.surface = &surface;
    c.interaction = &interaction;
    // Evaluated at each call, so the rectangle follows the expanded state without setting the
    // provider again.
    c.interactionRectProvider = [&] { return AgentIslandGeometry::interactionRect(false, interaction.isExpanded()); };
    c.allowsContentInteraction = true;
    c.startMouseMonitoring();
    // A second start must not start the monitor twice.
    c.startMouseMonitoring();
    EXPECT_EQ(monitor.starts, 1);

    monitor.pos = QPointF(1000 + 200, 20); // inside the collapsed strip
    monitor.send(PointerMonitor::Kind::moved);
    EXPECT_FALSE(surface.clickThrough);
    // Panel point (20, 20) is left of the strip, which begins at x = 70.
    monitor.pos = QPointF(1000 + 20, 20);
    monitor.send(PointerMonitor::Kind::moved);
    EXPECT_TRUE(surface.clickThrough);

    // A press inside keeps the panel receiving through a drag outside, until one turn after the release.
    monitor.pos = QPointF(1000 + 200, 20);
    monitor.send(PointerMonitor::Kind::moved);
    monitor.send(PointerMonitor::Kind::leftDown);
    monitor.pos = QPointF(1000 + 5, 200);
    monitor.send(PointerMonitor::Kind::moved);
    EXPECT_FALSE(surface.clickThrough);
    monitor.send(PointerMonitor::Kind::leftUp);
    EXPECT_FALSE(surface.clickThrough);
    // This is the turn after the release: the queued update runs here and finds the pointer
    // outside.
    QCoreApplication::processEvents();
    EXPECT_TRUE(surface.clickThrough);

    // A press outside an expanded island asks it to collapse, once; collapsed, never.
    QSignalSpy collapse(&interaction, &IslandInteraction::collapseRequest);
    // The pointer is still outside the strip, but the island is collapsed, so there is nothing to
    // ask for.
    monitor.send(PointerMonitor::Kind::rightDown);
    EXPECT_EQ(collapse.count(), 0);
    interaction.setExpanded(true);
    monitor.pos = QPointF(500, 500);
    monitor.send(PointerMonitor::Kind::leftDown);
    EXPECT_EQ(collapse.count(), 1);

    // No content interaction, or a hidden panel: click-through everywhere.
    monitor.pos = QPointF(1000 + 200, 20);
    c.allowsContentInteraction = false;
    c.updateMouseEventPolicy();
    EXPECT_TRUE(surface.clickThrough);
    c.allowsContentInteraction = true;
    surface.visible = false;
    c.updateMouseEventPolicy();
    EXPECT_TRUE(surface.clickThrough);

    c.stopMouseMonitoring();
    EXPECT_FALSE(monitor.running);
    EXPECT_TRUE(surface.clickThrough);
}
