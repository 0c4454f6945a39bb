/*
 * Runs the real island window with its hook server, observation store and QML panel, while
 * screens, setting and pointer monitor are supplied by the tests. A hook event changes the
 * server's sessions, the store publishes them one event loop turn later, and the window then
 * creates, updates or releases its surface; tests therefore drain events or wait before they look.
 * A recording HUD can take over the same panel, and its hiding or destruction goes back through
 * the window. Several tests also require that Qt logged no warnings meanwhile.
 */
#include "Services/Agents/AgentHookServer.h"
#include "Views/AgentIsland/AgentIslandPresentation.h"
#include "Views/AgentIsland/AgentNotchClickThroughController.h"
#include "Views/AgentIsland/AgentProgressViewModel.h"
#include "Views/AgentIsland/AgentProgressWindow.h"
#include "Views/AgentIsland/AgentSessionObservation.h"
#include "Views/AgentIsland/PointerMonitor.h"
#include "Views/Floating/FloatingSurface.h"
#include "Views/HUD/RecordingHUDWindow.h"
#include "tests/Support/ScreenshotCompare.h"
#include "tests/Support/TestSupport.h"

#include <QFile>
#include <QThread>
#include <QQuickItem>
#include <QQuickView>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// Global because Qt's message handler is a plain function pointer and cannot carry state.
QStringList g_warnings;
void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Debug and info messages are dropped for as long as this handler is installed, since it does
    // not pass them on.
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_warnings << message;
}

// Restores the previous handler at the end of the scope, also when an ASSERT returns early. The
// tests declare it before the Island, so it is still installed while the Island is torn down. Two
// at once would share one list.
struct WarningCapture {
    WarningCapture() : previous(qInstallMessageHandler(collectWarnings)) { g_warnings.clear(); }
    ~WarningCapture() { qInstallMessageHandler(previous); }
    QtMessageHandler previous;
};

// The hook event name is the same for all of these; session, status and source are what the tests
// vary. Tool details are added by the caller.
AgentHookEvent event(const QString &session, const QString &status, AgentClientSource source)
{
    AgentHookEvent e;
    e.sessionId = session;
    e.status = status;
    e.event = QStringLiteral("PreToolUse");
    e.source = source;
    return e;
}

// A tracker, its observation store and an island window on one 1280 x 800 screen.
struct Island {
    // The environment is filled completely before the window is built from it. The callbacks
    // capture this, so an Island must stay at its address and not be copied or moved.
    Island()
    {
        env.screens = [] { return std::vector<HUDScreen>{{QStringLiteral("A"), QRectF(0, 0, 1280, 800), 0}}; };
        env.mainScreen = [] { return std::optional<QString>(QStringLiteral("A")); };
        // Read at each call. After changing the flag a test calls islandSettingChanged, which
        // makes the window look again.
        env.islandEnabled = [this] { return enabled; };
        env.now = [] { return QDateTime::currentDateTimeUtc(); };
        // Ownership goes to the caller; the raw pointer kept here only lets a test drive the
        // monitor and is valid just as long as its owner keeps it.
        env.makePointerMonitor = [this] {
            auto m = std::make_unique<FakePointerMonitor>();
            monitor = m.get();
            return m;
        };
        window = std::make_unique<AgentProgressWindow>(store, env);
    }
    // Order matters: the store refers to the server and the window to the store. Members are
    // destroyed in reverse, so the window goes first.
    AgentHookServer server{std::make_unique<HookSocketListener>(QStringLiteral("/nonexistent/x.sock"))};
    AgentSessionObservationStore store{server};
    bool enabled = true;
    FakePointerMonitor *monitor = nullptr;
    AgentProgressWindowEnvironment env;
    std::unique_ptr<AgentProgressWindow> window;

    // A top-form recording HUD on the island's screen, hosted by this island.
    RecordingHUDEnvironment topHUDEnvironment() const
    {
        // The HUD uses the island's own screens and the top position, which is what lets the
        // island host it. It holds a raw pointer to the window, so the HUD must be destroyed
        // before the Island.
        RecordingHUDEnvironment hud;
        hud.hudPosition = [] { return HUDPosition::top; };
        hud.currentMode = [] { return DictationMode::dictate; };
        hud.audioLevel = [] { return 0.3f; };
        hud.screens = env.screens;
        hud.pointer = [] { return QPointF(5, 5); };
        hud.island = window.get();
        hud.reduceMotion = true;
        hud.pointerPollMs = 0;
        return hud;
    }

    // Null while there is no surface, while no root item is loaded, or while a HUD stands in the
    // island's place, so it also serves as a wait condition. The item is looked up anew each time,
    // because it goes with its surface.
    QQuickItem *islandItem() const
    {
        auto *root = window->surface() ? window->surface()->rootItem() : nullptr;
        return root ? root->findChild<QQuickItem *>(QStringLiteral("agentIsland")) : nullptr;
    }
};

} // namespace

TEST(AgentIslandWindow, ObservationLagsOneTurnAndCountsSessions)
{
    AgentHookServer server{std::make_unique<HookSocketListener>(QStringLiteral("/nonexistent/y.sock"))};
    // Processed before the store exists, yet the store still starts empty: even sessions already
    // known are published only on the next turn.
    server.processEvent(event(QStringLiteral("a"), QStringLiteral("processing"), AgentClientSource::codex));
    AgentSessionObservationStore store(server);
    EXPECT_EQ(store.observation(), AgentSessionObservation::empty());
    test::drainEvents();
    EXPECT_EQ(store.observation().activeSessionCount, 1);
    server.processEvent(event(QStringLiteral("b"), QStringLiteral("processing"), AgentClientSource::claudeCode));
    test::drainEvents();
    EXPECT_EQ(store.observation().activeSessionCount, 2);
    // The session with the latest event is the active one.
    EXPECT_EQ(store.observation().activeSession->sessionId, QStringLiteral("b"));
}

TEST(AgentIslandWindow, SessionsShowThePanelAndTheSettingReleasesIt)
{
    WarningCapture warnings;
    Island island;
    // Gives a wrongly created panel the chance to appear before its absence is checked.
    test::drainEvents();
    EXPECT_FALSE(island.window->surface()); // nothing to show

    AgentHookEvent codex = event(QStringLiteral("codex-1"), QStringLiteral("processing"), AgentClientSource::codex);
    island.server.processEvent(codex);
    QThread::msleep(20); // the Claude Code session is the newer, foreground one
    AgentHookEvent claude = event(QStringLiteral("claude-session"), QStringLiteral("running_tool"), AgentClientSource::claudeCode);
    claude.tool = QStringLiteral("Bash");
    claude.toolInput = QMap<QString, QString>{{QStringLiteral("command"), QStringLiteral("npm run build")}};
    claude.cwd = QStringLiteral("/home/u/site");
    // The plain event goes first, so the session's last state is the Bash call with its command.
    island.server.processEvent(event(QStringLiteral("claude-session"), QStringLiteral("processing"), AgentClientSource::claudeCode));
    island.server.processEvent(claude);
    ASSERT_TRUE(test::waitUntil([&] { return island.islandItem() != nullptr; }));
    FloatingSurface *surface = island.window->surface();
    // The panel is centred on the 1280 wide screen: x = 640 - 220 = 420.
    EXPECT_EQ(surface->panel()->geometry(), QRect(640 - 220, 0, 440, 280));
    EXPECT_TRUE(island.window->clickThrough()->allowsContentInteraction);
    EXPECT_EQ(island.window->interactionRect(), QRectF(70, 0, 300, 50));

    // Expanded, the whole panel takes clicks; this is the state the screenshot shows.
    island.islandItem()->setProperty("isOpened", true);
    EXPECT_TRUE(island.window->interaction()->isExpanded());
    EXPECT_EQ(island.window->interactionRect(), QRectF(0, 0, 440, 280));
    // A grey ground makes the places the island leaves uncovered differ from its black, which the
    // corner pixel below relies on.
    surface->panel()->setColor(QColor(0x8a, 0x90, 0x9a));
    // The opening has played out: the picture holds still.
    const QImage image =
        test::settledGrab([&] { return surface->panel()->grabWindow(); }, 20000).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixelColor(image.width() / 2, 10), QColor(Qt::black)); // the island hangs from the top centre
    EXPECT_NE(image.pixelColor(5, 270), QColor(Qt::black));
    const QString path = test::sourceDir() + QStringLiteral("/tests/Views/AgentIsland/references/island-two-sessions.png");
    // Written when asked for, or when missing on a developer's machine. In CI a missing picture is
    // not created.
    if (qEnvironmentVariableIsSet("BRINTOVALE_UPDATE_REFERENCES") || (!QFile::exists(path) && !test::inCI())) {
        EXPECT_TRUE(image.save(path));
    }
    EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join(QLatin1Char('\n')).toStdString();

    // Switching the island off collapses the interaction, then releases the panel.
    island.enabled = false;
    // The surface is gone after this call, so the pointer fetched earlier must not be used from
    // here on.
    island.window->islandSettingChanged();
    EXPECT_FALSE(island.window->surface());
    EXPECT_FALSE(island.window->interaction());
}

TEST(AgentIslandWindow, MarkupInAnAgentsCommandIsShownAsTyped)
{
    Island island;
    AgentHookEvent tool = event(QStringLiteral("claude-markup"), QStringLiteral("running_tool"), AgentClientSource::claudeCode);
    tool.tool = QStringLiteral("Bash");
    tool.toolInput = QMap<QString, QString>{{QStringLiteral("command"), QStringLiteral("echo <b>bold</b> <font color=red>x</font>")}};
    island.server.processEvent(event(QStringLiteral("claude-markup"), QStringLiteral("processing"), AgentClientSource::claudeCode));
    island.server.processEvent(tool);
    ASSERT_TRUE(test::waitUntil([&] { return island.islandItem() != nullptr; }));
    island.islandItem()->setProperty("isOpened", true);
    // Found by walking the visual children: findChild follows QObject ownership, which items
    // created by a view or repeater need not share. The search is repeated in the wait, because
    // the row may appear only some time after the island opens.
    QQuickItem *row = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        QList<QQuickItem *> stack{island.islandItem()};
        while (!stack.isEmpty() && !row) {
            QQuickItem *item = stack.takeLast();
            if (item->objectName() == QLatin1String("activityText")
                && item->property("text").toString().contains(QStringLiteral("<b>bold</b>")))
                row = item;
            stack += item->childItems();
        }
        return row != nullptr;
    }));
    // The text property holds the tags in either case, so only the format tells how they are
    // drawn. With automatic detection the tags would turn into styling.
    EXPECT_EQ(row->property("textFormat").toInt(), 0 /* Text.PlainText */) << "the command would be drawn as rich text";
}

TEST(AgentIslandWindow, HostsTheRecordingHUDAndReleasesThePanelAfterItsDismissal)
{
    WarningCapture warnings;
    Island island;
    island.enabled = false; // no session may be shown: after the HUD the panel goes
    island.window->islandSettingChanged();

    const RecordingHUDEnvironment env = island.topHUDEnvironment();
    RecordingHUDWindow hud(env);
    hud.setOwnerCancelAction([] {});
    // The panel is there as soon as this returns, with no event loop turn in between; only the QML
    // content inside it needs the wait below.
    hud.show(HUDState::recording());
    ASSERT_TRUE(island.window->surface());
    EXPECT_TRUE(island.window->presentation()->recordingHUDModel());
    EXPECT_TRUE(island.window->presentation()->isRecordingHUDVisible());
    // The HUD takes the full width of 440, not the collapsed island's strip from 70 to 370.
    EXPECT_EQ(island.window->interactionRect(), QRectF(0, 0, 440, 50));
    EXPECT_TRUE(island.window->isTrackingScreens());
    ASSERT_TRUE(test::waitUntil([&] {
        auto *root = island.window->surface()->rootItem();
        return root && root->findChild<QQuickItem *>(QStringLiteral("notchIsland"));
    }));
    EXPECT_FALSE(island.islandItem()); // the HUD takes the island's place

    // The visible flag and the content interaction fall at once. The model and the panel stay
    // until the closing has finished, which is what the wait is for.
    hud.hide(true);
    EXPECT_FALSE(island.window->presentation()->isRecordingHUDVisible());
    EXPECT_FALSE(island.window->clickThrough()->allowsContentInteraction); // click-through while it closes
    ASSERT_TRUE(test::waitUntil([&] { return !island.window->surface(); }, 5000));
    EXPECT_FALSE(island.window->presentation()->recordingHUDModel());
    EXPECT_FALSE(island.window->isTrackingScreens());
    EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join(QLatin1Char('\n')).toStdString();

    // A completion that arrives late does nothing; neither does hiding with no HUD.
    island.window->recordingHUDDismissalDidComplete();
    island.window->hideRecordingHUD();
    EXPECT_FALSE(island.window->surface());
}

// The HUD's window goes (its model with it) while the island still hosts it, before
// any dismissal: the island lets the HUD go at once and updates without it.
TEST(AgentIslandWindow, AHUDWindowThatGoesWhileHostedIsLetGo)
{
    WarningCapture warnings;
    Island island;
    const RecordingHUDEnvironment env = island.topHUDEnvironment();
    // Held by pointer so the test can destroy it in the middle of hosting.
    auto hud = std::make_unique<RecordingHUDWindow>(env);
    hud->setOwnerCancelAction([] {});
    hud->show(HUDState::recording());
    ASSERT_TRUE(island.window->surface());
    // Waits until the content has begun to show, so the destruction falls on a HUD that is really
    // being drawn.
    ASSERT_TRUE(test::waitUntil([&] {
        auto *root = island.window->surface()->rootItem();
        auto *notch = root ? root->findChild<QQuickItem *>(QStringLiteral("notchIsland")) : nullptr;
        return notch && notch->property("contentOpacity").toDouble() > 0; // on screen, opening
    }));

    // No events run between this and the checks, so everything must be let go within the
    // destructor itself.
    hud.reset();
    EXPECT_FALSE(island.window->presentation()->recordingHUDModel());
    EXPECT_FALSE(island.window->presentation()->recordingHUDView());
    EXPECT_FALSE(island.window->presentation()->isRecordingHUDVisible());
    EXPECT_FALSE(island.window->isTrackingScreens());
    EXPECT_FALSE(island.window->surface()); // no session to show: the panel goes

    // Its updates after that are decided without the HUD.
    island.window->screensChanged();
    island.window->islandSettingChanged();
    island.window->recordingHUDDismissalDidComplete();
    island.window->hideRecordingHUD();
    EXPECT_FALSE(island.window->surface());
    // Runs work queued before the HUD went, so a warning it causes is still caught below.
    test::drainEvents();
    EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join(QLatin1Char('\n')).toStdString();
}

TEST(AgentIslandWindow, ReduceMotionMakesTheIslandChangeSizeAtOnce)
{
    for (const bool reduce : {true, false}) {
        Island island;
        island.env.reduceMotion = reduce;
        // Rebuilt because the constructor already made a window before the reduce motion setting
        // was changed.
        island.window = std::make_unique<AgentProgressWindow>(island.store, island.env);
        island.server.processEvent(event(QStringLiteral("s"), QStringLiteral("processing"), AgentClientSource::claudeCode));
        ASSERT_TRUE(test::waitUntil([&] { return island.islandItem() != nullptr; }));
        QQuickItem *item = island.islandItem();
        EXPECT_EQ(item->width(), 280);
        // No events run between this and the next read, so an animated width cannot have arrived
        // yet. With reduced motion the change from 280 to 420 is immediate.
        item->setProperty("isOpened", true);
        // With motion the width springs open over a third of a second; without, it is there.
        EXPECT_EQ(item->width() == 420, reduce) << "reduce motion " << reduce;
        EXPECT_TRUE(test::waitUntil([&] { return item->width() == 420; }, 3000));
    }
}
