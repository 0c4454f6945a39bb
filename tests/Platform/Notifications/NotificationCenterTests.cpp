/*
 * Tests the notification centre against a fake server on a real session bus, so requests and
 * signals make the full trip over D-Bus. The fixture starts the server first, then points the
 * centre at its name and collects the clicks it reports. Because answers come asynchronously,
 * tests store them in optionals and wait until these are filled. Two further tests use no fixture
 * and check that the centre still answers when the service or the whole bus is absent.
 */
#include <gtest/gtest.h>

#include "Platform/Notifications/FreedesktopNotificationCenter.h"
#include "tests/Platform/Notifications/FakeNotificationServer.h"
#include "tests/Support/TestSupport.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QUuid>

using namespace brintovale;

namespace {

// A per-process name, so the test neither meets a desktop's own notification
// daemon nor another test run on the same bus.
QString testServiceName()
{
    // The letter before the process id is needed because a part of a D-Bus service name may not
    // begin with a digit. Process 4242 gets a name ending in ".p4242".
    return QStringLiteral("org.brintovale.TestNotifications.p%1").arg(QCoreApplication::applicationPid());
}

// This is the process's shared connection, which the centre uses too. The fake server opens its
// own, so the two are separate peers on the bus.
bool sessionBusUp() { return QDBusConnection::sessionBus().isConnected(); }

// Each call makes a fresh identifier, so two notices for the same path remain distinct. The path
// travels in userInfo and must come back unchanged with the click.
UserNotificationRequest completionNotice(const QString &path)
{
    UserNotificationRequest r;
    r.identifier = QStringLiteral("transcription-complete-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    r.title = QStringLiteral("Brintovale");
    r.body = QStringLiteral("昨日录音转写完成");
    r.userInfo = {{QStringLiteral("action"), QStringLiteral("openFile")}, {QStringLiteral("filePath"), path}};
    return r;
}

// What the centre reported for one click, copied out of the signal so that tests can read it after
// the wait.
struct Click {
    QString identifier;
    QVariantMap userInfo;
};

// Lets queued D-Bus traffic settle when a test expects nothing to happen.
void settle(int ms = 300)
{
    QElapsedTimer t;
    t.start();
    // The condition turns true after ms, and the longer limit is only a backstop. With the
    // default, the wait ends at about 300 and the limit lies at 1300.
    test::waitUntil([&] { return t.elapsed() >= ms; }, ms + 1000);
}

// Gives each test a fresh server and centre, so server ids start at 1 and the recorded lists begin
// empty.
class FreedesktopNotifications : public ::testing::Test {
protected:
    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("a D-Bus session bus", sessionBusUp());
        server = std::make_unique<test::FakeNotificationServer>();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // centre that was never made.
        ASSERT_TRUE(server->start(testServiceName()));
        center = std::make_unique<FreedesktopNotificationCenter>(QDBusConnection::sessionBus(), testServiceName());
        QObject::connect(center.get(), &UserNotificationCenter::responseReceived,
                         [this](const QString &id, const QVariantMap &info) { clicks.append({id, info}); });
    }

    // Posts one notice and waits for the server's id.
    uint post(const UserNotificationRequest &request)
    {
        // Three states matter here: no value means no answer yet, an empty string means success,
        // and any other text is the error. The fallback "no answer" makes a timeout fail the
        // comparison below instead of passing as success.
        std::optional<QString> error;
        const qsizetype before = server->notices.size();
        center->add(request, [&](const QString &e) { error = e; });
        EXPECT_TRUE(test::waitUntil([&] { return error.has_value(); }));
        EXPECT_EQ(error.value_or(QStringLiteral("no answer")), QString());
        EXPECT_EQ(server->notices.size(), before + 1);
        // Zero is never an id of the fake server, so a failed post cannot be mistaken for a real
        // notice.
        return server->notices.isEmpty() ? 0 : server->notices.last().id;
    }

    // Members are destroyed in reverse order, so the centre goes before the server it talks to.
    std::unique_ptr<test::FakeNotificationServer> server;
    std::unique_ptr<FreedesktopNotificationCenter> center;
    QList<Click> clicks;
};

} // namespace

TEST_F(FreedesktopNotifications, AuthorizedWhileTheServiceAnswers)
{
    // The outer optional records whether the callback ran at all, separately from whether
    // permission was granted.
    std::optional<std::pair<bool, QString>> answer;
    center->requestAuthorization([&](bool granted, const QString &error) { answer = {granted, error}; });
    // Never answered inside the call.
    EXPECT_FALSE(answer.has_value());
    ASSERT_TRUE(test::waitUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(answer->first);
    EXPECT_EQ(answer->second, QString());

    std::optional<NotificationAuthorizationStatus> status;
    center->notificationSettings([&](NotificationAuthorizationStatus s) { status = s; });
    ASSERT_TRUE(test::waitUntil([&] { return status.has_value(); }));
    EXPECT_EQ(*status, NotificationAuthorizationStatus::authorized);
}

TEST_F(FreedesktopNotifications, NoticeReachesTheServerAndItsClickComesBack)
{
    const UserNotificationRequest first = completionNotice(QStringLiteral("/tmp/a.txt"));
    const UserNotificationRequest second = completionNotice(QStringLiteral("/tmp/b.txt"));
    const uint firstId = post(first);
    const uint secondId = post(second);
    // If the ids were equal, the click below could not show which notice it belongs to.
    ASSERT_NE(firstId, secondId);

    // This refers into the server's list, so it is read before the next post appends to that list.
    const test::FakeNotificationServer::Notice &n = server->notices.first();
    EXPECT_EQ(n.appName, QStringLiteral("Brintovale"));
    EXPECT_EQ(n.replacesId, 0u);
    EXPECT_EQ(n.summary, QStringLiteral("Brintovale"));
    EXPECT_EQ(n.body, QStringLiteral("昨日录音转写完成"));
    // Actions come in pairs of key and label. The key "default" stands for a click on the notice
    // itself, so its label can stay empty.
    EXPECT_EQ(n.actions, (QStringList{QStringLiteral("default"), QString()}));
    EXPECT_EQ(n.hints.value(QStringLiteral("sound-name")).toString(), QStringLiteral("message-new-instant"));
    // Minus one leaves the display time to the server.
    EXPECT_EQ(n.expireTimeout, -1);

    // Clicking the later notice, id 2 here, shows that the centre maps server ids back to
    // requests. Reporting the first or an arbitrary request would give the wrong identifier and
    // path.
    server->invokeAction(secondId, QStringLiteral("default"));
    ASSERT_TRUE(test::waitUntil([&] { return !clicks.isEmpty(); }));
    ASSERT_EQ(clicks.size(), 1);
    EXPECT_EQ(clicks[0].identifier, second.identifier);
    EXPECT_EQ(clicks[0].userInfo.value(QStringLiteral("filePath")).toString(), QStringLiteral("/tmp/b.txt"));
    EXPECT_EQ(clicks[0].userInfo.value(QStringLiteral("action")).toString(), QStringLiteral("openFile"));

    UserNotificationRequest silent = completionNotice(QStringLiteral("/tmp/c.txt"));
    silent.playsDefaultSound = false;
    post(silent);
    // The hint must be left out entirely, not just emptied, when the request asks for no sound.
    EXPECT_FALSE(server->notices.last().hints.contains(QStringLiteral("sound-name")));
}

TEST_F(FreedesktopNotifications, ClicksFromOtherPeersClosedOrUnknownNoticesAreIgnored)
{
    const UserNotificationRequest request = completionNotice(QStringLiteral("/tmp/a.txt"));
    // The notice is really open, so the forged click below names a valid id and cannot be
    // dismissed as unknown.
    const uint id = post(request);

    // Another peer on the bus forges the server's click signal.
    const QString impostorName = QStringLiteral("impostor-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        QDBusConnection impostor = QDBusConnection::connectToBus(QDBusConnection::SessionBus, impostorName);
        ASSERT_TRUE(impostor.isConnected());
        // Path, interface, signal name and arguments all match a genuine click. Only the sender
        // differs, so the centre has to check who sent it.
        QDBusMessage forged = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        forged.setArguments({id, QStringLiteral("default")});
        impostor.send(forged);
    }
    // A notice this centre never posted, and an action other than the body click.
    server->invokeAction(id + 100, QStringLiteral("default"));
    server->invokeAction(id, QStringLiteral("dismiss"));
    // One wait covers all three signals sent above, since none of them may produce a click.
    settle();
    EXPECT_TRUE(clicks.isEmpty());
    QDBusConnection::disconnectFromBus(impostorName);

    server->close(id);
    // The centre must have handled the close before the next click is sent, or that click would
    // still belong to an open notice.
    ASSERT_TRUE(test::waitUntil([&] { return center->openNoticeCount() == 0; }));
    server->invokeAction(id, QStringLiteral("default"));
    settle();
    EXPECT_TRUE(clicks.isEmpty());
}

// A recording's notice stays on screen until the recording ends, and leaves no entry
// in the desktop's list; one removed while the server has not answered yet goes as
// soon as it is there.
TEST_F(FreedesktopNotifications, ANoticeUnderWayStaysUntilRemovedAlsoWhenRemovedBeforeTheServerAnswered)
{
    UserNotificationRequest recording;
    recording.identifier = QStringLiteral("recording");
    recording.title = QStringLiteral("Brintovale");
    recording.playsDefaultSound = false;
    // This one flag leads to the timeout, urgency and transient hint checked below.
    recording.staysUntilRemoved = true;
    const uint id = post(recording);
    const test::FakeNotificationServer::Notice &n = server->notices.last();
    // Zero means the notice never expires by itself, unlike the minus one of an ordinary notice.
    EXPECT_EQ(n.expireTimeout, 0);
    // Urgency 2 is the critical level of the notification specification.
    EXPECT_EQ(n.hints.value(QStringLiteral("urgency")).toInt(), 2);
    EXPECT_TRUE(n.hints.value(QStringLiteral("transient")).toBool());
    // An identifier that was never posted must have no effect. The exact list comparison below
    // would show an extra close.
    center->remove(QStringLiteral("someone else's"));
    center->remove(recording.identifier);
    ASSERT_TRUE(test::waitUntil([&] { return !server->closedByClient.isEmpty(); }));
    EXPECT_EQ(server->closedByClient, QList<uint>{id});
    EXPECT_EQ(center->openNoticeCount(), 0);

    // Removed in the same turn it was posted.
    std::optional<QString> error;
    center->add(recording, [&](const QString &e) { error = e; });
    // No event loop turn has run since add, so the centre cannot know the server's id yet. It has
    // to remember the removal and close the notice once the id arrives.
    center->remove(recording.identifier);
    // Both conditions are needed: the add callback must still be answered, and the late close must
    // reach the server. The count is 2 because the first removal in this test is already in the
    // list.
    ASSERT_TRUE(test::waitUntil([&] { return error.has_value() && server->closedByClient.size() == 2; }));
    EXPECT_EQ(server->closedByClient.last(), server->notices.last().id);
    EXPECT_EQ(center->openNoticeCount(), 0);
}

TEST(FreedesktopNotificationsAbsent, EveryCallReportsTheMissingService)
{
    BRINTOVALE_REQUIRE_SERVICE("a D-Bus session bus", sessionBusUp());
    // The bus works but nobody owns this name, which is the case of a desktop without a
    // notification service.
    FreedesktopNotificationCenter center(QDBusConnection::sessionBus(),
                                         testServiceName() + QStringLiteral(".nobody"));

    std::optional<std::pair<bool, QString>> answer;
    center.requestAuthorization([&](bool granted, const QString &error) { answer = {granted, error}; });
    std::optional<NotificationAuthorizationStatus> status;
    center.notificationSettings([&](NotificationAuthorizationStatus s) { status = s; });
    std::optional<QString> addError;
    center.add(completionNotice(QStringLiteral("/tmp/a.txt")), [&](const QString &e) { addError = e; });

    // All three calls were made without waiting in between, so each must get its own answer. The
    // test is for the presence of a value, so a refused permission counts as answered.
    ASSERT_TRUE(test::waitUntil([&] { return answer && status && addError; }));
    EXPECT_FALSE(answer->first);
    EXPECT_FALSE(answer->second.isEmpty());
    EXPECT_EQ(*status, NotificationAuthorizationStatus::denied);
    EXPECT_FALSE(addError->isEmpty());
}

TEST(FreedesktopNotificationsAbsent, NoBusAnswersWithoutHanging)
{
    // No socket exists at this path, so the centre gets a connection that was never established.
    const QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                               QStringLiteral("no-bus"));
    FreedesktopNotificationCenter center(none);
    std::optional<bool> granted;
    std::optional<QString> addError;
    center.requestAuthorization([&](bool g, const QString &) { granted = g; });
    center.add(completionNotice(QStringLiteral("/tmp/a.txt")), [&](const QString &e) { addError = e; });
    // Here granted is tested for holding a value, not for being true. The value itself is checked
    // on the next line.
    ASSERT_TRUE(test::waitUntil([&] { return granted && addError; }));
    EXPECT_FALSE(*granted);
    EXPECT_FALSE(addError->isEmpty());
    // Qt keeps even a failed connection under its name until it is dropped, so the name is
    // released here.
    QDBusConnection::disconnectFromBus(QStringLiteral("no-bus"));
}
