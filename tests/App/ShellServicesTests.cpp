// The shell's own services against fakes and a local server: permissions,
// notices, update checks.
#include "App/AppState.h"
#include "App/NotificationManager.h"
#include "App/PermissionManager.h"
#include "App/SoftwareUpdateService.h"
#include "App/UpdateCheckDialog.h"
#include "Models/L10n.h"
#include "Platform/BrandFont/BrandTypography.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Notifications/InMemoryUserNotificationCenter.h"
#include "Platform/Permissions/PermissionProbe.h"
#include "Platform/Updater/AppcastFeed.h"
#include "Platform/Updater/UpdateChecker.h"
#include "tests/Support/FakeHttpServer.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/MainThreadWatch.h"
#include "tests/Support/TestSupport.h"

#include <QDesktopServices>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QLabel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace brintovale;

namespace {

// The probe is shared between the test and its managers, so a test can change a permission while a
// manager is polling. The hooks lead back into the fixture: the first tells the manager whether
// the tap is there, the second counts reinstalls. tapInstalled stays false in these tests, so a
// grant finds a tap to put back.
struct Permissions : ::testing::Test {
    std::shared_ptr<FakePermissionProbe> probe = std::make_shared<FakePermissionProbe>();
    int reinstalls = 0;
    bool tapInstalled = false;
    PermissionManager::Hooks hooks()
    {
        return {[this] { return tapInstalled; }, [this] { ++reinstalls; }};
    }
};

} // namespace

TEST_F(Permissions, PollingFindsTheGrantStopsAndReinstallsTheMissingTap)
{
    test::LiveLogCapture log;
    // The true makes the manager really ask the probe. The test of the unit test host passes false
    // and expects no reads at all.
    PermissionManager manager(probe, true, hooks());
    bool checked = false;
    manager.delayedAccessibilityCheck([&] { checked = true; });
    ASSERT_TRUE(test::waitUntil([&] { return checked; }, 4000));
    EXPECT_FALSE(manager.isAccessibilityGranted());
    manager.startPermissionPolling();
    manager.startPermissionPolling(); // one timer
    EXPECT_TRUE(manager.isPolling());
    // The answer changes while polling runs. The next poll sees it, ends the polling and, since
    // the hook reports no tap, asks for one reinstall.
    probe->accessibility = true;
    ASSERT_TRUE(test::waitUntil([&] { return !manager.isPolling(); }, 5000));
    EXPECT_TRUE(manager.isAccessibilityGranted());
    EXPECT_EQ(reinstalls, 1);
    const auto changed = log.matching(QStringLiteral("[Accessibility] poll: AXIsProcessTrusted changed false → true ✓"));
    const auto stopped = log.matching(QStringLiteral("[Accessibility] poll: granted — stopped polling"));
    // One line of each kind, although polling was started twice: a second timer could have
    // reported the same change again.
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(stopped.size(), 1);

    // A second delayed check does not wait again; polling once granted starts nothing.
    checked = false;
    manager.delayedAccessibilityCheck([&] { checked = true; });
    EXPECT_TRUE(test::waitUntil([&] { return checked; }, 1000)) << "the second check waited again";
    manager.startPermissionPolling();
    EXPECT_FALSE(manager.isPolling());
    EXPECT_EQ(log.matching(QStringLiteral("already granted, skipping")).size(), 1);
}

// An accessibility bus that holds every call until the test lets it answer: the main
// thread never waits for it, the first check lets the start go on after its bound, reads
// are made after the request asked before them, and the state follows once it answers.
TEST_F(Permissions, ASilentAccessibilityBusHoldsNeitherTheMainThreadNorTheFirstCheck)
{
    // A probe whose accessibility calls block their caller until the test sets open. Its other
    // answers return true at once, so accessibility is the one thing that can hold the manager up.
    struct HeldBus final : PermissionProbe {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        // Atomic because it is read and written after wait has released the mutex.
        std::atomic<bool> enabled = false;
        std::vector<std::string> calls; // in the order they reached the bus
        void wait(const char *call)
        {
            std::unique_lock lock(mutex);
            // The predicate covers a wake-up without cause, and also a call that comes after the
            // notification: with open already true it does not sleep at all.
            opened.wait(lock, [&] { return open; });
            // Noted after the gate has opened and still under the mutex, so the list gives the
            // order in which calls got through.
            calls.push_back(call);
        }
        bool microphoneAvailable() override { return true; }
        bool accessibilityAvailable() override
        {
            wait("read");
            return enabled;
        }
        bool requestAccessibility() override
        {
            wait("request");
            // Set once the request has got through, so a read made before it would still answer
            // false.
            enabled = true;
            return true;
        }
        bool inputMonitoringAvailable() override { return true; }
        bool eventPostingAvailable() override { return true; }
        bool keyringAvailable() override { return true; }
    };
    auto bus = std::make_shared<HeldBus>();
    test::LiveLogCapture log;
    PermissionManager manager(bus, true, hooks());
    // Asked before the check on purpose: the last expectation of this test is that this request
    // reaches the bus ahead of the reads that follow.
    manager.requestAccessibilityPermission();
    bool checked = false;
    test::MainThreadWatch watch;
    manager.delayedAccessibilityCheck([&] { checked = true; });
    // The bus is still closed, so this callback can come only from the manager's own bound, 1500
    // ms by its log line. The 8000 ms here leaves room for a slow machine. Without an answer, the
    // permission counts as not granted.
    ASSERT_TRUE(test::waitUntil([&] { return checked; }, 8000)) << "the first check waited for the bus";
    EXPECT_FALSE(manager.isAccessibilityGranted());
    EXPECT_EQ(log.matching(QStringLiteral("no answer from the accessibility bus within 1500 ms")).size(), 1);
    EXPECT_LT(watch.longest, test::MainThreadWatch::kPauseBoundMs) << "the main thread paused";
    manager.startPermissionPolling();

    {
        // The flag changes under the mutex. Otherwise a caller that had just found it false, but
        // was not yet asleep, could miss the notification and wait for good. The inner scope
        // releases the lock before the callers are woken, so they can take it straight away.
        const std::lock_guard lock(bus->mutex);
        bus->open = true;
    }
    bus->opened.notify_all();
    ASSERT_TRUE(test::waitUntil([&] { return manager.isAccessibilityGranted() && !manager.isPolling(); }, 8000));
    // Another thread may still be adding a call, so the list is read under the same mutex.
    const std::lock_guard lock(bus->mutex);
    ASSERT_FALSE(bus->calls.empty());
    EXPECT_EQ(bus->calls.front(), "request") << "a read overtook the request";
}

TEST_F(Permissions, ConcurrentMicrophoneRequestsShareOneAnswerInOrder)
{
    PermissionManager manager(probe, true);
    std::vector<int> answers;
    manager.requestMicrophonePermission([&](bool g) { answers.push_back(g ? 1 : 0); });
    manager.requestMicrophonePermission([&](bool g) { answers.push_back(g ? 11 : 10); });
    ASSERT_TRUE(test::waitUntil([&] { return answers.size() == 2; }, 2000));
    // Each callback pushes its own pair of values, so the list shows who answered, with what and
    // in which order: 1 then 11 means both were granted, first come first. A refusal would appear
    // as 0 or 10.
    EXPECT_EQ(answers, (std::vector<int>{1, 11}));
    EXPECT_EQ(manager.microphoneAuthorizationStatus(), PermissionManager::authorized);

    // No sound server: denied, and a later request answers from the stored status.
    probe->microphone = false;
    // A second manager, because the first has already stored its authorization and would answer
    // from that instead of asking the probe.
    PermissionManager without(probe, true);
    bool got = true;
    bool done = false;
    without.requestRecordingPermissions(TranscriptionModel::qwen3ASR06B4Bit, [&](bool g) { got = g; done = true; });
    ASSERT_TRUE(test::waitUntil([&] { return done; }, 2000));
    EXPECT_FALSE(got);
}

TEST_F(Permissions, TheUnitTestHostAsksNothing)
{
    PermissionManager manager(probe, false, hooks());
    // Each variable starts at the opposite of what is expected or at an impossible value. If a
    // callback were not called, mic would still be true and speech still -1, and the test would
    // fail.
    bool mic = true, done = false;
    int speech = -1;
    manager.requestMicrophonePermission([&](bool g) { mic = g; });
    manager.requestSpeechPermission([&](int s) { speech = s; });
    manager.delayedAccessibilityCheck([&] { done = true; });
    manager.startPermissionPolling();
    test::drainEvents();
    EXPECT_FALSE(mic);
    EXPECT_EQ(speech, PermissionManager::notDetermined);
    EXPECT_TRUE(done);
    EXPECT_FALSE(manager.isPolling());
    // The counters show that the probe was left alone, not merely that its answers were ignored.
    EXPECT_EQ(probe->accessibilityReads.load(), 0);
    EXPECT_EQ(probe->accessibilityRequests.load(), 0);
}

TEST(Notifications, ASavedTranscriptPostsANoticeWhoseClickRevealsTheFile)
{
    InMemoryUserNotificationCenter center;
    QStringList revealed;
    NotificationManager manager(center, [&](const QString &path) { revealed << path; });
    manager.sendCompletionNotification(QStringLiteral("/tmp/a.md"));
    manager.sendCompletionNotification(QStringLiteral("/tmp/b.md"));
    // Both notices are posted after the calls return, so the test waits for them before it looks
    // at either.
    ASSERT_TRUE(test::waitUntil([&] { return center.requests.size() == 2; }, 2000));
    const auto &first = center.requests.first();
    EXPECT_EQ(first.title, QStringLiteral("Brintovale"));
    EXPECT_EQ(first.body, QStringLiteral("昨日录音转写完成"));
    EXPECT_TRUE(first.identifier.startsWith(QStringLiteral("transcription-complete-")));
    EXPECT_EQ(first.identifier.size(), QStringLiteral("transcription-complete-").size() + 36);
    // The identifier is how a click finds its notice, so two notices must not share one.
    EXPECT_NE(first.identifier, center.requests.last().identifier);
    ASSERT_TRUE(center.click(first.identifier));
    test::drainEvents();
    // The first notice was clicked after a second had been posted, and its own path comes back:
    // the path belongs to the notice, not to the latest transcript.
    EXPECT_EQ(revealed, QStringList{QStringLiteral("/tmp/a.md")});

    int opened = 0;
    NotificationObservation observer(QStringLiteral("OpenSettings"), [&](const Notification &) { ++opened; });
    // Three responses: a known action, an action that is a number instead of text, and none at
    // all. The first opens the settings; the other two must be ignored without revealing a file.
    manager.handleResponse({{QStringLiteral("action"), QStringLiteral("openSettings")}});
    manager.handleResponse({{QStringLiteral("action"), 5}});
    manager.handleResponse({});
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(revealed.size(), 1);

    // Not authorised (provisional included): nothing is posted.
    center.status = NotificationAuthorizationStatus::provisional;
    manager.sendCompletionNotification(QStringLiteral("/tmp/c.md"));
    test::drainEvents();
    EXPECT_EQ(center.requests.size(), 2);
}

TEST(Updates, FeedParsingAndVersionOrder)
{
    // The two items carry their version in different places: the first in a child element with a
    // link beside it, the second in attributes of its enclosure. The newer one stands second, so
    // taking the first item would fail.
    const QByteArray feed = R"(<?xml version="1.0"?>
<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>
 <item><title>0.9</title><sparkle:version>0.9.0</sparkle:version><link>https://brintovale.com/0.9</link></item>
 <item><title>0.10</title><enclosure url="https://brintovale.com/dl/0.10" sparkle:version="0.10.0"
   sparkle:shortVersionString="0.10"/></item>
</channel></rss>)";
    const auto items = AppcastFeed::parse(feed);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2);
    // Both releases are newer than 0.1.0. Compared part by part, 10 beats 9, so 0.10 wins,
    // although as plain text "0.9" would sort higher.
    const auto newest = AppcastFeed::newestAfter(*items, QStringLiteral("0.1.0"));
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->displayVersion, QStringLiteral("0.10"));
    // This item has no link, so the address of its enclosure serves as the download page.
    EXPECT_EQ(newest->downloadPage, QUrl(QStringLiteral("https://brintovale.com/dl/0.10")));
    // The feed says 0.10.0 and the installed version 0.10. A missing part counts as zero, so they
    // are equal and nothing is offered.
    EXPECT_FALSE(AppcastFeed::newestAfter(*items, QStringLiteral("0.10")));
    EXPECT_FALSE(AppcastFeed::parse("<html>not a feed</html>"));

    // The last value is the expected sign: 1 when the first version is newer, 0 when they are
    // equal, -1 when it is older. In the first row the second parts decide, 10 against 9, hence 1;
    // "1.0" and "1" differ by a trailing zero, hence 0.
    for (const auto &[a, b, order] : std::vector<std::tuple<const char *, const char *, int>>{
             {"1.10", "1.9", 1}, {"1.0", "1", 0}, {"1.0.1", "1.0", 1}, {"2.0b", "2.0a", 1}, {"0.9", "0.10", -1}})
        EXPECT_EQ(AppcastFeed::compareVersions(QString::fromLatin1(a), QString::fromLatin1(b)), order) << a << " " << b;
    // Plain http is refused for a remote host but accepted for the loopback address, which is what
    // lets these tests use a local server.
    EXPECT_FALSE(AppcastFeed::isAcceptableURL(QUrl(QStringLiteral("http://example.com/feed"))));
    EXPECT_TRUE(AppcastFeed::isAcceptableURL(QUrl(QStringLiteral("http://127.0.0.1:8/feed"))));
}

namespace {
// Takes the place of the update panel. It keeps every content it was given and the handlers of the
// latest one, and a test plays the user through press and close. Showing a new content replaces
// the earlier handlers without running them.
class FakeUpdateDialogs : public UpdateDialogPresenting {
public:
    std::vector<UpdateDialogContent> shown;
    std::function<void()> action, onClose;
    bool visible = false;
    int raises = 0;
    void show(const UpdateDialogContent &c, std::function<void()> a, std::function<void()> close) override
    {
        shown.push_back(c);
        action = std::move(a);
        onClose = std::move(close);
        visible = true;
    }
    void dismiss() override { visible = false; }
    bool isVisible() const override { return visible; }
    void raise() override { ++raises; }
    // The user presses the action button (or closes the panel).
    void press()
    {
        // The panel is marked hidden and the action taken out before it runs, because the action
        // may show the next panel, as a retry does. Clearing either of them afterwards would wipe
        // what that panel has just stored.
        visible = false;
        auto a = std::exchange(action, nullptr);
        if (a) a();
    }
    void close()
    {
        visible = false;
        // A panel without a close handler treats closing as its action. The handler is copied
        // first, because running it may show another panel and so replace onClose.
        auto c = onClose ? onClose : action;
        action = nullptr;
        if (c) c();
    }
};

// Catches the pages the service opens instead of starting a browser.
class OpenedPages : public QObject {
    Q_OBJECT
public:
    // Qt hands https addresses to this object for as long as it lives, and the destructor gives
    // them back. The slot is found by its name, so open must remain a slot of a Q_OBJECT class,
    // which is also why the moc output is included at the end.
    QList<QUrl> urls;
    OpenedPages() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
    ~OpenedPages() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
public Q_SLOTS:
    void open(const QUrl &url) { urls << url; }
};

// One release, newer than the 0.1.0 the services are given. The prefix is bound to another
// namespace name than in the parsing test, and the version must be found all the same.
const char *kFeed = R"(<rss><channel><item><sparkle:version xmlns:sparkle="s">0.2.0</sparkle:version>
      <link>https://brintovale.com/releases/0.2.0</link></item></channel></rss>)";
} // namespace

TEST(Updates, ACheckReadsTheFeedAndPublishesTheStatus)
{
    test::FakeHttpServer server;
    OpenedPages pages;
    AppState state(std::make_shared<InMemoryUserDefaults>());
    const QUrl feed(server.url(QStringLiteral("/appcast.xml")));
    auto dialogs = std::make_shared<FakeUpdateDialogs>();
    SoftwareUpdateService service(state, QStringLiteral("0.1.0"), [feed] { return feed; }, dialogs);
    QString foundVersion;
    QObject::connect(&service, &SoftwareUpdateService::updateFound,
                     [&](const QString &v, const QUrl &) { foundVersion = v; });
    using K = AppState::UpdateStatus::Kind;

    server.enqueue(test::FakeHttpResponse::text(200, kFeed, "application/xml"));
    service.checkForUpdates();
    // No events have been processed since the call, so the status and the panel must both be set
    // before checkForUpdates returns.
    EXPECT_EQ(state.updateStatus().kind, K::checking);
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_TRUE(dialogs->shown[0].checking);
    EXPECT_EQ(dialogs->shown[0].actionTitle, QStringLiteral("取消"));
    service.checkForUpdates(); // a second request while checking only raises the panel
    EXPECT_EQ(dialogs->raises, 1);
    ASSERT_TRUE(test::waitUntil([&] { return !service.isChecking(); }, 10000));
    EXPECT_EQ(state.updateStatus().kind, K::available);
    EXPECT_EQ(state.updateStatus().version, QStringLiteral("0.2.0"));
    EXPECT_EQ(foundVersion, QStringLiteral("0.2.0"));
    ASSERT_EQ(dialogs->shown.size(), 2u);
    EXPECT_EQ(dialogs->shown[1].title, QStringLiteral("发现新版本 0.2.0"));
    EXPECT_EQ(dialogs->shown[1].actionTitle, QStringLiteral("下载更新"));

    // Closed without acting: the release stays offered and the next check opens its page.
    dialogs->close();
    EXPECT_EQ(state.updateStatus().kind, K::available);
    EXPECT_TRUE(pages.urls.isEmpty());
    service.checkForUpdates();
    // The page opens within the call itself, from the release kept by the first check. The server
    // has no further answer queued.
    EXPECT_EQ(pages.urls, QList<QUrl>{QUrl(QStringLiteral("https://brintovale.com/releases/0.2.0"))});
    EXPECT_EQ(dialogs->shown.size(), 2u); // no new check, no new panel
}

TEST(Updates, FailedChecksRetryAndCancelledChecksAreDropped)
{
    test::FakeHttpServer server;
    AppState state(std::make_shared<InMemoryUserDefaults>());
    QUrl feed(server.url(QStringLiteral("/appcast.xml")));
    auto dialogs = std::make_shared<FakeUpdateDialogs>();
    // The address is captured by reference and asked for anew by each check, so assigning feed
    // below sends the next check to another path.
    SoftwareUpdateService service(state, QStringLiteral("0.1.0"), [&feed] { return feed; }, dialogs);
    using K = AppState::UpdateStatus::Kind;

    server.enqueue(test::FakeHttpResponse::text(500, "down"));
    service.checkForUpdates();
    ASSERT_TRUE(test::waitUntil([&] { return !service.isChecking(); }, 10000));
    EXPECT_EQ(state.updateStatus().kind, K::failed);
    // The status says what failed and why, in words, not the network layer's text.
    EXPECT_EQ(state.updateStatus().message, QStringLiteral("无法检查更新：更新服务器返回 HTTP 500。"));
    // The panel and the status show the same sentence; the advice to try again stands in the
    // detail.
    EXPECT_EQ(dialogs->shown.back().title, state.updateStatus().message);
    EXPECT_EQ(dialogs->shown.back().detail, QStringLiteral("请检查网络连接后重试。"));
    EXPECT_EQ(dialogs->shown.back().actionTitle, QStringLiteral("重试"));

    // "重试" checks again; this time the feed has nothing newer.
    server.enqueue(test::FakeHttpResponse::text(200, "<rss><channel></channel></rss>", "application/xml"));
    dialogs->press();
    EXPECT_EQ(state.updateStatus().kind, K::checking);
    ASSERT_TRUE(test::waitUntil([&] { return !service.isChecking(); }, 10000));
    EXPECT_EQ(state.updateStatus().kind, K::upToDate);
    EXPECT_EQ(dialogs->shown.back().title, QStringLiteral("已是最新版本"));
    dialogs->press();

    // Cancelling the checking panel drops that check's answer: the next check's
    // answer is the one shown, though the cancelled one arrives first.
    auto slow = test::FakeHttpResponse::text(200, kFeed, "application/xml");
    slow.delayBeforeFirstByteMs = 300;
    // Answers are queued by path here, so each check gets its own one whichever request reaches
    // the server first.
    server.enqueue("/cancelled.xml", slow);
    server.enqueue("/next.xml", test::FakeHttpResponse::text(200, "<rss><channel></channel></rss>", "application/xml"));
    feed = QUrl(server.url(QStringLiteral("/cancelled.xml")));
    service.checkForUpdates();
    dialogs->press(); // "取消"
    // Cancelling takes effect at once. If the service still counted as checking, the next call
    // would merely raise the panel instead of starting a new check.
    EXPECT_EQ(state.updateStatus().kind, K::idle);
    EXPECT_FALSE(service.isChecking());
    feed = QUrl(server.url(QStringLiteral("/next.xml")));
    service.checkForUpdates();
    ASSERT_TRUE(test::waitUntil([&] { return !service.isChecking(); }, 10000));
    EXPECT_EQ(state.updateStatus().kind, K::upToDate);
    // The cancelled check's release arrives last and is dropped.
    ASSERT_TRUE(test::waitUntil([&] { return server.requestCount() == 4; }, 10000));
    // The four requests are the failed check, its retry, the cancelled check and the one after it.
    // The 600 ms outlast the 300 ms by which the cancelled answer is held back, so its release
    // would have shown up by the time the status is looked at again.
    bool later = false;
    QTimer::singleShot(600, [&] { later = true; });
    ASSERT_TRUE(test::waitUntil([&] { return later; }, 10000));
    EXPECT_EQ(state.updateStatus().kind, K::upToDate);
    EXPECT_FALSE(service.availableUpdate());
}

// A click on "check for updates" while the quiet start-up check is still on its way
// opens the checking panel at once, and that check's answer is shown in it.
TEST(Updates, ACheckAskedForDuringTheQuietStartUpCheckShowsThatChecksAnswer)
{
    using K = AppState::UpdateStatus::Kind;
    // Both ways the quiet check can end: 200 with an empty feed means up to date, 500 means
    // failed.
    for (const int status : {200, 500}) {
        SCOPED_TRACE(status);
        test::FakeHttpServer server;
        AppState state(std::make_shared<InMemoryUserDefaults>());
        const QUrl feed(server.url(QStringLiteral("/appcast.xml")));
        auto dialogs = std::make_shared<FakeUpdateDialogs>();
        SoftwareUpdateService service(state, QStringLiteral("0.1.0"), [feed] { return feed; }, dialogs);
        auto slow = status == 200 ? test::FakeHttpResponse::text(200, "<rss><channel></channel></rss>", "application/xml")
                                  : test::FakeHttpResponse::text(500, "down");
        // Holds the answer back so that the click below still finds the quiet check under way.
        slow.delayBeforeFirstByteMs = 400;
        server.enqueue(slow);
        service.startUpdaterIfNeeded(QStringLiteral("test"));
        ASSERT_TRUE(service.isChecking());
        EXPECT_TRUE(dialogs->shown.empty()) << "a quiet check shows no panel";
        service.checkForUpdates();
        ASSERT_EQ(dialogs->shown.size(), 1u) << "the click showed nothing";
        EXPECT_TRUE(dialogs->shown.back().checking);
        EXPECT_EQ(state.updateStatus().kind, K::checking);
        ASSERT_TRUE(test::waitUntil([&] { return !service.isChecking(); }, 10000));
        EXPECT_EQ(server.requestCount(), 1) << "one check answers both";
        ASSERT_EQ(dialogs->shown.size(), 2u);
        EXPECT_EQ(state.updateStatus().kind, status == 200 ? K::upToDate : K::failed);
        EXPECT_EQ(dialogs->shown.back().title, status == 200 ? QStringLiteral("已是最新版本") : state.updateStatus().message);
        dialogs->close();
    }
}

// A network failure reads in the interface language, naming the server: never the
// network layer's own (English-only) text.
TEST(Updates, NetworkFailuresReadInTheInterfaceLanguage)
{
    // The same failure in both languages; which text is expected first depends on the language set
    // before the check.
    struct Case {
        const char *feed;
        const char *chinese;
        const char *english;
    };
    // Names under .invalid are reserved and do not resolve, which gives the unknown host. On port
    // 9 of the loopback address normally nothing listens, which gives the refused connection.
    const Case cases[] = {
        {"https://updates.invalid/appcast.xml", "无法检查更新：找不到更新服务器 updates.invalid。",
         "Could not check for updates: the update server updates.invalid was not found."},
        {"http://127.0.0.1:9/appcast.xml", "无法检查更新：连不上更新服务器 127.0.0.1。",
         "Could not check for updates: the update server 127.0.0.1 could not be reached."},
    };
    // The check runs in curl: an https feed, reached or not, loads no TLS library here.
    const auto tlsLoaded = [] {
        // Linux lists the files mapped into the process here, so a loaded TLS library appears by
        // its name.
        QFile maps(QStringLiteral("/proc/self/maps"));
        return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libssl.so");
    };
    // A library loaded by an earlier test would still be mapped, so the check after the loop body
    // counts only if none was there at the start.
    const bool tlsBefore = tlsLoaded();
    // The language is shared by the whole process; it is put back at the end so that later tests
    // see the one they started with.
    const QString saved = L10n::language();
    for (const auto &c : cases) {
        for (const char *language : {"zh", "en"}) {
            L10n::setLanguage(QString::fromLatin1(language));
            AppState state(std::make_shared<InMemoryUserDefaults>());
            auto dialogs = std::make_shared<FakeUpdateDialogs>();
            const QUrl feed(QString::fromUtf8(c.feed));
            SoftwareUpdateService service(state, QStringLiteral("0.1.0"), [feed] { return feed; }, dialogs);
            service.checkForUpdates();
            ASSERT_TRUE(test::waitUntil([&] { return !service.isChecking(); }, 20000)) << c.feed;
            const bool chinese = QByteArrayView(language) == "zh";
            EXPECT_EQ(state.updateStatus().message, QString::fromUtf8(chinese ? c.chinese : c.english));
            // A switch of the language afterwards: the status follows.
            L10n::setLanguage(QString::fromLatin1(chinese ? "en" : "zh"));
            // No new check runs here. The service has to build the sentence again in the other
            // language, so it must have kept the reason and the host and not just the finished
            // text.
            service.retranslate();
            EXPECT_EQ(state.updateStatus().message, QString::fromUtf8(chinese ? c.english : c.chinese));
        }
        if (!tlsBefore && QByteArrayView(c.feed).startsWith("https:")) {
            EXPECT_FALSE(tlsLoaded()) << c.feed;
        }
    }
    L10n::setLanguage(saved);
}

namespace {
// One check straight through the checker: its failure's text key and arguments.
std::pair<QString, QStringList> failureOf(UpdateChecker &checker, const QUrl &feed)
{
    std::optional<UpdateChecker::Outcome> outcome;
    checker.check(feed, QStringLiteral("0.1.0"), [&](const UpdateChecker::Outcome &o) { outcome = o; });
    if (!test::waitUntil([&] { return outcome.has_value(); }, 30000))
        return {QStringLiteral("no answer"), {}};
    if (outcome->kind != UpdateChecker::Outcome::Kind::failed)
        return {QStringLiteral("no failure"), {}};
    return {outcome->message, outcome->messageArgs};
}

// Also false when the list cannot be opened, so a false alone does not prove that the library is
// absent.
bool tlsInProcess()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libssl.so");
}
} // namespace

// The feed is fetched out of the process: an https check that gets as far as the
// handshake loads no TLS here, a redirect off https is not followed, and an answer
// larger than any feed is cut off, with or without its length.
TEST(Updates, TheFeedIsFetchedOutOfProcessWithinItsLimits)
{
    test::FakeHttpServer server;
    UpdateChecker checker;
    const bool tlsBefore = tlsInProcess();

    // A plain-text answer on an https address: the handshake fails, in curl.
    QTcpServer plain;
    // No port is given, so the system picks a free one, and the address below is built from it.
    ASSERT_TRUE(plain.listen(QHostAddress::LocalHost));
    QObject::connect(&plain, &QTcpServer::newConnection, [&plain] {
        QTcpSocket *socket = plain.nextPendingConnection();
        // Written at once, without reading. curl expects a TLS handshake and gets plain text, so
        // the connection fails before any certificate is seen; the message expected below covers
        // that case as well.
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        socket->disconnectFromHost();
    });
    const QUrl tls(QStringLiteral("https://127.0.0.1:%1/appcast.xml").arg(plain.serverPort()));
    EXPECT_EQ(failureOf(checker, tls).first.toStdString(), "更新服务器的证书无法验证");
    if (!tlsBefore) {
        EXPECT_FALSE(tlsInProcess());
    }

    struct Case {
        const char *name;
        test::FakeHttpResponse response;
        QString message;
    };
    auto redirect = test::FakeHttpResponse::text(302, "");
    // The target is on the same server, so following the redirect would raise its request count.
    // That is what the count at the end of the loop rules out.
    redirect.headers.append({"Location", server.url(QStringLiteral("/plain.xml")).toUtf8()});
    // One byte over the limit, with the length announced, so it can be refused before the body is
    // read.
    auto sized = test::FakeHttpResponse::text(200, QByteArray(UpdateChecker::maxFeedBytes + 1, 'x'));
    auto unsized = test::FakeHttpResponse::text(200, "");
    // Five chunks of 1 MiB and no announced length: the limit has to be applied while the data
    // arrives. The case holds only as long as maxFeedBytes is below these 5 MiB.
    for (int i = 0; i < 5; ++i)
        unsized.chunks.push_back({0, QByteArray(1024 * 1024, 'x')});
    const std::vector<Case> cases = {
        {"redirect to http", redirect, QStringLiteral("更新服务器返回错误（{0}）")},
        {"too large, with its length", sized, QStringLiteral("更新源内容无法读取")},
        {"too large, chunked", unsized, QStringLiteral("更新源内容无法读取")},
        {"not found", test::FakeHttpResponse::text(404, "none"), QStringLiteral("更新服务器返回 HTTP {0}")},
    };
    for (const auto &c : cases) {
        // The server is shared by all cases, so the count is compared with its value before this
        // one.
        const int before = server.requestCount();
        server.enqueue(c.response);
        EXPECT_EQ(failureOf(checker, QUrl(server.url(QStringLiteral("/appcast.xml")))).first.toStdString(),
                  c.message.toStdString())
            << c.name;
        EXPECT_EQ(server.requestCount(), before + 1) << c.name; // the redirect's target is never asked
    }
}

// A proxy from the environment is curl's to use; one that cannot be reached reads as
// the proxy's failure, not the server's.
TEST(Updates, AProxyFromTheEnvironmentCarriesTheCheck)
{
    // Listening for a moment yields a port number that was free; once closed, a connection to it
    // is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close(); // nothing listens there now
    // The environment belongs to the whole process and is inherited by curl. The old value is put
    // back before the expectation. qgetenv returns a null array for a variable that was not set,
    // which keeps "unset" apart from "set but empty".
    const QByteArray saved = qgetenv("https_proxy");
    qputenv("https_proxy", QByteArray("http://127.0.0.1:" + QByteArray::number(port)));
    UpdateChecker checker;
    // https_proxy applies to https addresses, so the feed must be one. The named server is not
    // reached, because the proxy fails first.
    const auto [message, args] = failureOf(checker, QUrl(QStringLiteral("https://updates.example.com/appcast.xml")));
    if (saved.isNull())
        qunsetenv("https_proxy");
    else
        qputenv("https_proxy", saved);
    EXPECT_EQ(message.toStdString(), "连不上网络代理，无法访问更新服务器");
}

// curl's exit codes read as the check's reasons; a missing curl is said so.
TEST(Updates, CurlExitCodesMapToTheCheckReasons)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fake = dir.filePath(QStringLiteral("curl"));
    struct Case {
        int exitCode;
        const char *message;
        QStringList args;
    };
    const QUrl feed(QStringLiteral("https://updates.example.com/appcast.xml"));
    // Codes 6 and 7 name the host, while 28, 60 and 5 need no argument. 47 has no text of its own
    // and is reported with its number. With 0 curl itself succeeded, so the HTTP status decides,
    // here 503.
    const Case cases[] = {
        {6, "找不到更新服务器 {0}", {QStringLiteral("updates.example.com")}},
        {7, "连不上更新服务器 {0}", {QStringLiteral("updates.example.com")}},
        {28, "更新服务器没有及时应答", {}},
        {60, "更新服务器的证书无法验证", {}},
        {5, "连不上网络代理，无法访问更新服务器", {}},
        {47, "更新服务器返回错误（{0}）", {QStringLiteral("47")}},
        {0, "更新服务器返回 HTTP {0}", {QStringLiteral("503")}}, // the status curl wrote
    };
    UpdateChecker checker;
    checker.setCurlProgram(fake);
    for (const auto &c : cases) {
        QFile script(fake);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The script writes a warning line and then 503 to its error output, whatever its exit
        // code. The checker must pick the status out from behind the warning, and must let a
        // non-zero exit code win over it: exit 6 still reads as an unknown host.
        script.write(QStringLiteral("#!/bin/sh\necho 'Warning: a note' >&2\nprintf 503 >&2\nexit %1\n").arg(c.exitCode).toUtf8());
        // Closed before it is run, since Linux refuses to execute a file that is open for writing.
        script.close();
        // Without the execute permission the script could not be started, and each case would end
        // like the missing program below.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const auto [message, args] = failureOf(checker, feed);
        EXPECT_EQ(message, QString::fromUtf8(c.message)) << c.exitCode;
        EXPECT_EQ(args, c.args) << c.exitCode;
    }
    // The directory exists but the file does not, so the process fails to start and there is no
    // exit code to read.
    checker.setCurlProgram(dir.filePath(QStringLiteral("no-such-curl")));
    EXPECT_EQ(failureOf(checker, feed).first, QStringLiteral("无法启动 curl 程序"));
}

TEST(Updates, TheDialogsAsTheyLook)
{
    // Each panel of a check, rendered and kept for the documentation.
    UpdateCheckDialog dialog;
    // The third value marks a check still under way, the last is the caption of the button.
    const std::vector<std::pair<const char *, UpdateDialogContent>> panels = {
        {"update-checking", {QStringLiteral("正在检查更新…"), QStringLiteral("正在查找可用的新版本。"), true, std::nullopt,
                             QStringLiteral("取消")}},
        {"update-found", {QStringLiteral("发现新版本 0.2.0"),
                          QStringLiteral("在下载页面获取新版本，再用系统的软件包工具安装 Brintovale。"), false,
                          std::nullopt, QStringLiteral("下载更新")}},
        {"update-failed", {QStringLiteral("无法读取更新信息（HTTP 500）"), QString(), false, std::nullopt,
                           QStringLiteral("重试")}},
        // A reason long enough to wrap over three lines.
        {"update-failed-long",
         {QStringLiteral("Could not check for updates: the update server updates.example.com could not be reached."),
          QStringLiteral("Check the network connection and try again."), false, std::nullopt, QStringLiteral("Retry")}},
    };
    int actions = 0;
    for (const auto &[name, content] : panels) {
        dialog.show(content, [&] { ++actions; }, {});
        ASSERT_TRUE(test::waitUntil([&] { return dialog.window() && dialog.window()->isVisible(); }));
        test::drainEvents();
        const QImage image = dialog.window()->grab().toImage();
        // The width is the same for short and long texts, so a long title has to wrap and the
        // panel has to grow in height.
        EXPECT_EQ(image.width(), 460);
        // Every line of the title shows: the panel is as tall as its wrapped text.
        for (auto *label : dialog.window()->findChildren<QLabel *>())
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << name << ": " << label->text().toStdString();
        const QString dir = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            image.save(dir + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png"));
    }
    // Return runs the action of a panel that is not checking, once.
    QTest::keyClick(dialog.window(), Qt::Key_Return);
    QTest::keyClick(dialog.window(), Qt::Key_Return);
    // Four panels were shown and Return was pressed twice, yet the count is 1: a panel that is
    // replaced does not run its action, and the last one's action is used up by its first run.
    EXPECT_EQ(actions, 1);
    EXPECT_FALSE(dialog.isVisible());

    // Escape closes a failed check's panel through its close handler, once, and
    // nothing runs on after the handler let go of the panel.
    int closes = 0;
    // This time a close handler is given, so Escape must go to it and leave the action alone;
    // actions stays at the 1 from before.
    dialog.show(panels.back().second, [&] { ++actions; }, [&] { ++closes; });
    ASSERT_TRUE(test::waitUntil([&] { return dialog.window() && dialog.window()->isVisible(); }));
    QTest::keyClick(dialog.window(), Qt::Key_Escape);
    test::drainEvents();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(actions, 1);
    EXPECT_FALSE(dialog.isVisible());
}

TEST(BrandFont, TheShippedFaceIsRegisteredOnFirstUse)
{
    const QFont font = BrandTypography::brandFont(15);
    EXPECT_TRUE(BrandTypography::isRegistered());
    // QFontInfo tells which font Qt really found, whereas the QFont just repeats the family asked
    // for. A face that failed to load would show here as its substitute.
    EXPECT_EQ(QFontInfo(font).family(), QStringLiteral("Outfit"));
    EXPECT_EQ(font.pointSizeF(), 15.0);
}

// Letting go of unused font engines leaves the fonts as they were: the same families
// (the face added for the moment is gone again), the shipped face still registered,
// and a text measures as before.
TEST(BrandFont, ReleasingUnusedFontEnginesLeavesTheFontsAsTheyWere)
{
    const QFont brand = BrandTypography::brandFont(15);
    QFont cjk;
    cjk.setPixelSize(13);
    // Latin and Chinese in one text, so measuring it may take more than one font engine, and the
    // release has something to work on.
    const QString text = QStringLiteral("Brintovale 翻译为：中文");
    const qreal width = QFontMetricsF(cjk).horizontalAdvance(text);
    const QStringList families = QFontDatabase::families();
    BrandTypography::releaseUnusedFontEngines();
    BrandTypography::releaseUnusedFontEngines(); // twice: nothing builds up
    EXPECT_EQ(QFontDatabase::families(), families);
    EXPECT_TRUE(BrandTypography::isRegistered());
    EXPECT_EQ(QFontInfo(brand).family(), QStringLiteral("Outfit"));
    // Measured through new metrics, so the text has to be laid out again after the release. The
    // widths are compared exactly: a different substitute font would show as a difference.
    EXPECT_EQ(QFontMetricsF(cjk).horizontalAdvance(text), width);
}

#include "ShellServicesTests.moc"
