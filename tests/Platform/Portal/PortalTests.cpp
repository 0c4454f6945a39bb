#include <gtest/gtest.h>

#include "Platform/Portal/GlobalShortcutsPortal.h"
#include "Platform/Portal/PortalBackends.h"
#include "Platform/Portal/KGlobalAccelShortcuts.h"
#include "Platform/Portal/PortalRequest.h"
#include "Platform/Input/ChordStrokes.h"
#include "Platform/Portal/RemoteDesktopKeyboard.h"
#include "tests/Platform/Portal/FakePortal.h"
#include "tests/Support/TestSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QTimer>
#include <QFile>

using namespace brintovale;
using Chord = SyntheticKeyboard::Chord;
using FakePortal = brintovale::test::FakePortal;

namespace {

// A name of this process's own, so no desktop portal and no other run answers.
QString portalName(const char *tag)
{
    return QStringLiteral("org.brintovale.TestPortal.%1.p%2").arg(QLatin1String(tag)).arg(QCoreApplication::applicationPid());
}

bool sessionBusUp() { return QDBusConnection::sessionBus().isConnected(); }

void settle(int ms = 200)
{
    QElapsedTimer t;
    t.start();
    test::waitUntil([&] { return t.elapsed() >= ms; }, ms + 1000);
}

QList<GlobalShortcutsPortal::Shortcut> ourShortcuts()
{
    return {{QStringLiteral("dictate"), QStringLiteral("Dictate"), QString(), QString()},
            {QStringLiteral("translate"), QStringLiteral("Translate"), QString(), QString()},
            {QStringLiteral("cancel"), QStringLiteral("Cancel the recording"), QStringLiteral("Escape"), QString()}};
}

class GlobalShortcuts : public ::testing::Test {
protected:
    void SetUp() override { BRINTOVALE_REQUIRE_SERVICE("a D-Bus session bus", sessionBusUp()); }

    void startPortal(FakePortal::Behaviour behaviour)
    {
        fake = std::make_unique<test::FakePortal>(std::move(behaviour));
        ASSERT_TRUE(fake->start(portalName("gs")));
        client = std::make_unique<GlobalShortcutsPortal>(QDBusConnection::sessionBus(), portalName("gs"));
        QObject::connect(client.get(), &GlobalShortcutsPortal::activated, [this](const QString &id) {
            events.append(QStringLiteral("down:") + id);
        });
        QObject::connect(client.get(), &GlobalShortcutsPortal::deactivated, [this](const QString &id) {
            events.append(QStringLiteral("up:") + id);
        });
    }

    bool waitForState(GlobalShortcutsPortal::State state)
    {
        return test::waitUntil([&] { return client->state() == state; });
    }

    std::unique_ptr<test::FakePortal> fake;
    std::unique_ptr<GlobalShortcutsPortal> client;
    QStringList events;
};

TEST_F(GlobalShortcuts, BindsAtStartReportsTheDesktopsKeysAndTurnsPressAndReleaseIntoDownAndUp)
{
    FakePortal::Behaviour b;
    b.keys = {{QStringLiteral("dictate"), QStringLiteral("Right Ctrl")}, {QStringLiteral("translate"), QStringLiteral("Ctrl+Alt+T")}};
    startPortal(b);
    ASSERT_TRUE(client->isAvailable());
    // Asking while the bind request is with the desktop (its dialog up), and only then.
    QList<bool> asking;
    QObject::connect(client.get(), &DesktopShortcuts::stateChanged, [&] { asking << client->isAskingUser(); });
    client->start(ourShortcuts());
    ASSERT_TRUE(waitForState(GlobalShortcutsPortal::State::bound));
    EXPECT_EQ(asking, (QList<bool>{false, true, false}));

    // What the desktop was asked to bind: our ids, their descriptions, a suggested key where we have one.
    const auto asked = fake->record().bound;
    ASSERT_EQ(asked.size(), 3);
    EXPECT_EQ(asked[0].id, QStringLiteral("dictate"));
    EXPECT_EQ(asked[0].properties.value(QStringLiteral("description")).toString(), QStringLiteral("Dictate"));
    EXPECT_FALSE(asked[0].properties.contains(QStringLiteral("preferred_trigger")));
    EXPECT_EQ(asked[2].properties.value(QStringLiteral("preferred_trigger")).toString(), QStringLiteral("Escape"));

    // The keys the desktop bound; the cancel shortcut got none, so not all are bound.
    const auto bound = client->shortcuts();
    EXPECT_EQ(bound[0].trigger, QStringLiteral("Right Ctrl"));
    EXPECT_EQ(bound[1].trigger, QStringLiteral("Ctrl+Alt+T"));
    EXPECT_TRUE(bound[2].trigger.isEmpty());
    EXPECT_FALSE(client->allBound());

    fake->press(QStringLiteral("dictate"));
    fake->release(QStringLiteral("dictate"));
    fake->press(QStringLiteral("translate"));
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 3; }));
    EXPECT_EQ(events, (QStringList{QStringLiteral("down:dictate"), QStringLiteral("up:dictate"),
                                   QStringLiteral("down:translate")}));

    // A second start while bound binds nothing again.
    client->start(ourShortcuts());
    settle();
    EXPECT_EQ(fake->record().calls.count(QStringLiteral("BindShortcuts")), 1);
}

// GNOME Shell repeats Activated while a combination is held and says nothing when
// the modifiers go up before the letter: the repeats stopping is the release. A
// repeat that was only late (its desktop time inside the gap) starts nothing; a
// later press is a press again; a key that never repeats stays down until its
// release (a desktop without key repeat).
TEST_F(GlobalShortcuts, AHeldKeyWhoseRepeatsStopIsTakenAsLetGoOnceAndOnlyThen)
{
    FakePortal::Behaviour b;
    b.keys = {{QStringLiteral("dictate"), QStringLiteral("Press <Control><Alt>d")},
              {QStringLiteral("translate"), QStringLiteral("Press <Control><Alt>t")}};
    startPortal(b);
    client->setRepeatGapMs(300);
    client->setKeyRepeat({false, 500, 30});
    client->start(ourShortcuts());
    ASSERT_TRUE(waitForState(GlobalShortcutsPortal::State::bound));
    const QString dictate = QStringLiteral("dictate");

    qulonglong stamp = 1000;
    fake->press(dictate, stamp);
    stamp += 500;
    for (int i = 0; i < 20; ++i, stamp += 30) {
        fake->press(dictate, stamp);
        settle(30);
    }
    EXPECT_EQ(events, QStringList{QStringLiteral("down:dictate")}) << "let go while it still repeated";
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 2; }, 5000)) << events.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(events.last(), QStringLiteral("up:dictate"));

    fake->press(dictate, stamp); // late, in the same stream
    settle(100);
    fake->release(dictate); // what came after it is not a new press either
    settle(100);
    EXPECT_EQ(events.size(), 2) << events.join(QLatin1Char(' ')).toStdString();

    fake->press(dictate, stamp + 5000);
    fake->release(dictate);
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 4; })) << events.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(events.mid(2), (QStringList{QStringLiteral("down:dictate"), QStringLiteral("up:dictate")}));

    fake->press(QStringLiteral("translate"), stamp + 9000);
    settle(700);
    EXPECT_EQ(events.size(), 5);
    EXPECT_EQ(events.last(), QStringLiteral("down:translate"));
}

// Let go modifiers first before GNOME's first repeat, a press brings neither a
// repeat nor a release: once the repeat delay and a margin pass without one it
// went up, as last known at its press (a tap). A first repeat that was only late
// starts nothing; a second press sooner than the delay is a press; a key that
// repeats in time, a release that comes, a desktop that repeats no keys or has key
// repeat off keep today's ways.
TEST_F(GlobalShortcuts, APressWhoseFirstRepeatNeverComesIsLetGoAtItsPress)
{
    FakePortal::Behaviour b;
    b.keys = {{QStringLiteral("dictate"), QStringLiteral("Press <Control><Alt>d")},
              {QStringLiteral("translate"), QStringLiteral("Ctrl+Alt+T")}};
    startPortal(b);
    QList<int> ago;
    QObject::connect(client.get(), &GlobalShortcutsPortal::deactivated,
                     [&ago](const QString &, int lastDownMsAgo) { ago.append(lastDownMsAgo); });
    client->setRepeatGapMs(300);
    client->setKeyRepeat({true, 200, 30}); // a first repeat due 500 ms after the press
    client->setDesktopRepeatsHeldKeys(false);
    client->start(ourShortcuts());
    ASSERT_TRUE(waitForState(GlobalShortcutsPortal::State::bound));
    const QString dictate = QStringLiteral("dictate"), translate = QStringLiteral("translate");
    auto shown = [&] { return events.join(QLatin1Char(' ')).toStdString(); };

    // A desktop not known to repeat: a held key stays down until its release.
    fake->press(translate, 100);
    settle(700);
    fake->release(translate);
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 2; })) << shown();
    EXPECT_EQ(events, (QStringList{QStringLiteral("down:translate"), QStringLiteral("up:translate")}));
    client->setDesktopRepeatsHeldKeys(true);
    events.clear();
    ago.clear();

    fake->press(dictate, 1000);
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 2; }, 5000)) << shown();
    EXPECT_EQ(events, (QStringList{QStringLiteral("down:dictate"), QStringLiteral("up:dictate")}));
    EXPECT_GE(ago.value(0), 500) << "not let go as at its press";

    fake->press(dictate, 1200); // its first repeat after all, late
    fake->press(dictate, 1230);
    fake->release(dictate);
    settle(100);
    EXPECT_EQ(events.size(), 2) << shown();

    fake->press(dictate, 5000); // a quick second tap: a press
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 3; })) << shown();
    fake->press(dictate, 5050); // and a third, before any repeat was due
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 6; }, 5000)) << shown();
    EXPECT_EQ(events.mid(2), (QStringList{QStringLiteral("down:dictate"), QStringLiteral("up:dictate"),
                                          QStringLiteral("down:dictate"), QStringLiteral("up:dictate")}));

    // The letter let go first: the release that comes counts, and only it.
    events.clear();
    ago.clear();
    fake->press(dictate, 9000);
    fake->release(dictate);
    settle(700);
    EXPECT_EQ(events, (QStringList{QStringLiteral("down:dictate"), QStringLiteral("up:dictate")}));
    EXPECT_EQ(ago, QList<int>{0});

    // Held: the first repeat in time, then the repeats past the due time.
    events.clear();
    fake->press(dictate, 20000);
    settle(150);
    for (qulonglong stamp = 20200; stamp < 21000; stamp += 30) {
        fake->press(dictate, stamp);
        settle(30);
    }
    EXPECT_EQ(events, QStringList{QStringLiteral("down:dictate")}) << "let go while it still repeated";
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 2; }, 5000)) << shown();

    // Key repeat off in the desktop's settings: no repeat is a release either.
    client->setKeyRepeat({false, 200, 30});
    events.clear();
    fake->press(dictate, 40000);
    settle(700);
    EXPECT_EQ(events, QStringList{QStringLiteral("down:dictate")});
    fake->release(dictate);
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 2; })) << shown();
}

// The paste keys wait until none of our keys is held: a release that comes in
// the wait, a press found let go by its missing first repeat, and a key still
// held when the wait runs out (false); a key not held waits for nothing.
TEST_F(GlobalShortcuts, WaitingUntilLetGoEndsAtTheReleaseReportedOrFoundAndNotBefore)
{
    FakePortal::Behaviour b;
    b.keys = {{QStringLiteral("dictate"), QStringLiteral("Press <Control><Alt>d")}};
    startPortal(b);
    client->setKeyRepeat({true, 200, 30});
    client->setDesktopRepeatsHeldKeys(false);
    client->start(ourShortcuts());
    ASSERT_TRUE(waitForState(GlobalShortcutsPortal::State::bound));
    const QString dictate = QStringLiteral("dictate");
    EXPECT_TRUE(client->waitUntilLetGo(10));

    fake->press(dictate, 100);
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 1; }));
    QTimer::singleShot(200, [&] { fake->release(dictate); });
    EXPECT_TRUE(client->waitUntilLetGo(5000));
    EXPECT_EQ(events, (QStringList{QStringLiteral("down:dictate"), QStringLiteral("up:dictate")}));

    // A desktop not known to repeat: nothing tells the key up but its release.
    events.clear();
    fake->press(dictate, 2000);
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 1; }));
    EXPECT_FALSE(client->waitUntilLetGo(300));
    fake->release(dictate);
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 2; }));

    // Let go modifiers first: no release comes, the missing first repeat tells it.
    client->setDesktopRepeatsHeldKeys(true);
    events.clear();
    fake->press(dictate, 5000);
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 1; }));
    EXPECT_TRUE(client->waitUntilLetGo(5000));
    EXPECT_EQ(events, (QStringList{QStringLiteral("down:dictate"), QStringLiteral("up:dictate")}));
}

// A desktop that keeps the keys lists them in the next run's session: binding them
// again would open its shortcut dialog at every start. One it does not list (a
// shortcut added since) is bound.
TEST_F(GlobalShortcuts, KeysTheDesktopKeptFromAnEarlierRunAreTakenWithoutBindingAgain)
{
    FakePortal::Behaviour b;
    b.keys = {{QStringLiteral("dictate"), QStringLiteral("Right Ctrl")}};
    b.keepsKeys = true;
    startPortal(b);
    client->start(ourShortcuts());
    ASSERT_TRUE(waitForState(GlobalShortcutsPortal::State::bound));
    client.reset();

    client = std::make_unique<GlobalShortcutsPortal>(QDBusConnection::sessionBus(), portalName("gs"));
    ASSERT_TRUE(client->isAvailable());
    client->start(ourShortcuts());
    ASSERT_TRUE(waitForState(GlobalShortcutsPortal::State::bound));
    EXPECT_EQ(fake->record().calls.count(QStringLiteral("BindShortcuts")), 1);
    EXPECT_EQ(client->shortcuts()[0].trigger, QStringLiteral("Right Ctrl"));

    client.reset();
    client = std::make_unique<GlobalShortcutsPortal>(QDBusConnection::sessionBus(), portalName("gs"));
    auto more = ourShortcuts();
    more.append({QStringLiteral("extra"), QStringLiteral("Extra"), QString(), QString()});
    client->start(more);
    ASSERT_TRUE(waitForState(GlobalShortcutsPortal::State::bound));
    EXPECT_EQ(fake->record().calls.count(QStringLiteral("BindShortcuts")), 2);
}

TEST_F(GlobalShortcuts, ARefusedBindingReportsItIgnoresLaterKeysAndLeavesNoSession)
{
    FakePortal::Behaviour b;
    b.bindResponse = 1; // the user dismisses the dialog
    b.keys = {{QStringLiteral("dictate"), QStringLiteral("F9")}};
    startPortal(b);
    client->setRetryDelayMs(20);
    client->start(ourShortcuts());
    ASSERT_TRUE(waitForState(GlobalShortcutsPortal::State::failed));
    fake->press(QStringLiteral("dictate"));
    settle();
    EXPECT_TRUE(events.isEmpty());
    ASSERT_TRUE(test::waitUntil([&] { return fake->record().closedSessions.size() == 1; }));
    // A refusal is the user's answer: nobody asks again on their own.
    EXPECT_EQ(fake->record().calls.count(QStringLiteral("BindShortcuts")), 1);
}

TEST_F(GlobalShortcuts, ASessionTheDesktopEndsIsOpenedAgainWithTheSameIdsAndAKeyHeldThenGoesUp)
{
    FakePortal::Behaviour b;
    b.keys = {{QStringLiteral("dictate"), QStringLiteral("F9")}};
    startPortal(b);
    client->setRetryDelayMs(20);
    QList<GlobalShortcutsPortal::State> states;
    QObject::connect(client.get(), &GlobalShortcutsPortal::stateChanged, [&] { states.append(client->state()); });
    client->start(ourShortcuts());
    ASSERT_TRUE(waitForState(GlobalShortcutsPortal::State::bound));
    fake->press(QStringLiteral("dictate"));
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 1; }));

    fake->closeShortcutsSession();
    ASSERT_TRUE(test::waitUntil([&] { return fake->record().calls.count(QStringLiteral("BindShortcuts")) == 2; }));
    ASSERT_TRUE(waitForState(GlobalShortcutsPortal::State::bound));
    EXPECT_TRUE(states.contains(GlobalShortcutsPortal::State::closed));
    // The key held when the session ended went up with it; the new session asked for the same ids.
    EXPECT_EQ(events, (QStringList{QStringLiteral("down:dictate"), QStringLiteral("up:dictate")}));
    QStringList ids;
    for (const auto &entry : fake->record().bound)
        ids.append(entry.id);
    EXPECT_EQ(ids, (QStringList{QStringLiteral("dictate"), QStringLiteral("translate"), QStringLiteral("cancel")}));
    EXPECT_EQ(client->shortcuts().first().trigger, QStringLiteral("F9"));

    // The new session's keys arrive, once each (its signals are not listened to twice).
    fake->press(QStringLiteral("dictate"));
    fake->release(QStringLiteral("dictate"));
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 4; }));
    settle();
    EXPECT_EQ(events.size(), 4);

    // A desktop that ends every new session at once is left alone after a few tries.
    for (int i = 0; i < 3; ++i) {
        const qsizetype binds = fake->record().calls.count(QStringLiteral("BindShortcuts"));
        fake->closeShortcutsSession();
        test::waitUntil([&] { return fake->record().calls.count(QStringLiteral("BindShortcuts")) > binds
                                     && client->state() == GlobalShortcutsPortal::State::bound; },
                        1000);
    }
    settle();
    EXPECT_EQ(client->state(), GlobalShortcutsPortal::State::closed);
    EXPECT_EQ(fake->record().calls.count(QStringLiteral("BindShortcuts")), 4);
}

TEST_F(GlobalShortcuts, APortalThatRestartsGetsTheSessionOpenedAgain)
{
    FakePortal::Behaviour b;
    b.keys = {{QStringLiteral("dictate"), QStringLiteral("F9")}};
    startPortal(b);
    client->setRetryDelayMs(20);
    client->start(ourShortcuts());
    ASSERT_TRUE(waitForState(GlobalShortcutsPortal::State::bound));
    // The portal goes away (its session with it) and comes back under the same name.
    fake.reset();
    ASSERT_TRUE(waitForState(GlobalShortcutsPortal::State::closed));
    fake = std::make_unique<test::FakePortal>(b);
    ASSERT_TRUE(fake->start(portalName("gs")));
    ASSERT_TRUE(waitForState(GlobalShortcutsPortal::State::bound));
    EXPECT_EQ(fake->record().calls.count(QStringLiteral("BindShortcuts")), 1);
    fake->press(QStringLiteral("dictate"));
    ASSERT_TRUE(test::waitUntil([&] { return events.size() == 1; }));
}

TEST_F(GlobalShortcuts, EachConnectionTellsThePortalOurAppIdBeforeItsFirstCall)
{
    Portal::setHostAppId(QStringLiteral("brintovale"));
    startPortal({});
    ASSERT_TRUE(client->isAvailable());
    client->start(ourShortcuts());
    ASSERT_TRUE(waitForState(GlobalShortcutsPortal::State::bound));
    auto record = fake->record();
    ASSERT_FALSE(record.calls.isEmpty());
    EXPECT_EQ(record.calls.first(), QStringLiteral("Register"));
    EXPECT_EQ(record.registered, QStringList{QStringLiteral("brintovale")});
    EXPECT_EQ(record.refusedRegistrations, 0);

    // The paste keys' own connection tells it too, once, before its session.
    RemoteDesktopKeyboard::Options o;
    o.service = portalName("gs");
    QString token;
    o.loadToken = [&] { return token; };
    o.saveToken = [&](const QString &t) { token = t; };
    {
        RemoteDesktopKeyboard keyboard(o);
        std::optional<bool> granted;
        keyboard.requestConsent([&](bool g) { granted = g; });
        ASSERT_TRUE(test::waitUntil([&] { return granted.has_value(); }));
        EXPECT_TRUE(keyboard.post(Chord::paste));
    }
    record = fake->record();
    EXPECT_EQ(record.registered.size(), 2);
    EXPECT_EQ(record.refusedRegistrations, 0);

    // A portal without the registry is used as it is.
    client.reset();
    FakePortal::Behaviour older;
    older.registry = false;
    startPortal(older);
    client->start(ourShortcuts());
    EXPECT_TRUE(waitForState(GlobalShortcutsPortal::State::bound));
    Portal::setHostAppId(QString());
}

TEST_F(GlobalShortcuts, UnavailableWithoutThePortalOrItsInterface)
{
    GlobalShortcutsPortal nobody(QDBusConnection::sessionBus(), portalName("nobody"));
    EXPECT_FALSE(nobody.isAvailable());

    FakePortal::Behaviour b;
    b.shortcutsVersion = 0; // a portal whose desktop has no shortcut backend
    startPortal(b);
    EXPECT_FALSE(client->isAvailable());
}

class RemoteDesktop : public ::testing::Test {
protected:
    void SetUp() override { BRINTOVALE_REQUIRE_SERVICE("a D-Bus session bus", sessionBusUp()); }

    void startPortal(test::FakePortal::Behaviour behaviour, int timeoutMs = 3000,
                     const std::function<void(RemoteDesktopKeyboard::Options &)> &adjust = {})
    {
        const uint version = behaviour.remoteDesktopVersion;
        fake = std::make_unique<test::FakePortal>(std::move(behaviour));
        ASSERT_TRUE(fake->start(portalName("rd")));
        RemoteDesktopKeyboard::Options o;
        o.service = portalName("rd");
        o.version = version;
        o.loadToken = [this] { return token; };
        o.saveToken = [this](const QString &t) {
            token = t;
            ++saves;
        };
        o.pasteTimeoutMs = timeoutMs;
        if (adjust)
            adjust(o);
        keyboard = std::make_unique<RemoteDesktopKeyboard>(o);
    }

    bool consent()
    {
        std::optional<bool> granted;
        keyboard->requestConsent([&](bool g) { granted = g; });
        EXPECT_TRUE(keyboard->isAskingForConsent());
        EXPECT_TRUE(test::waitUntil([&] { return granted.has_value(); }));
        return granted.value_or(false);
    }

    static QList<QPair<int, uint>> strokes(const test::FakePortal::Record &r, const QString &session)
    {
        QList<QPair<int, uint>> out;
        for (const auto &k : r.keys)
            if (k.session == session)
                out.append({k.code, k.state});
        return out;
    }

    std::unique_ptr<test::FakePortal> fake;
    std::unique_ptr<RemoteDesktopKeyboard> keyboard;
    QString token;
    int saves = 0;
};

TEST_F(RemoteDesktop, OneConsentThenEachPasteRestoresItsOwnSessionAndClosesIt)
{
    startPortal({});
    EXPECT_EQ(RemoteDesktopKeyboard::offeredVersion(portalName("rd")), 2u);
    // Nothing is posted, and nobody asked, before the user agrees.
    EXPECT_FALSE(keyboard->canPost());
    EXPECT_FALSE(keyboard->post(Chord::paste));
    EXPECT_TRUE(fake->record().calls.isEmpty());

    ASSERT_TRUE(consent());
    EXPECT_EQ(token, QStringLiteral("restore-1"));
    ASSERT_TRUE(test::waitUntil([&] { return !fake->record().closedSessions.isEmpty(); }));
    auto r = fake->record();
    EXPECT_EQ(r.dialogs, 1);
    ASSERT_EQ(r.startedSessions.size(), 1);
    EXPECT_TRUE(r.closedSessions.contains(r.startedSessions[0])); // the consent's own session is not left open
    EXPECT_TRUE(r.keys.isEmpty());

    ASSERT_TRUE(keyboard->canPost());
    ASSERT_TRUE(keyboard->post(Chord::paste));
    ASSERT_TRUE(keyboard->post(Chord::terminalPaste));
    ASSERT_TRUE(test::waitUntil([&] { return fake->record().closedSessions.size() == 3; }));
    r = fake->record();
    EXPECT_EQ(r.dialogs, 1);
    // Each token once, each paste with the token the one before it left.
    EXPECT_EQ(r.restoreTokensOffered, (QStringList{QStringLiteral("restore-1"), QStringLiteral("restore-2")}));
    EXPECT_EQ(token, QStringLiteral("restore-3"));
    ASSERT_EQ(r.startedSessions.size(), 3);
    for (const QString &s : r.startedSessions)
        EXPECT_TRUE(r.closedSessions.contains(s)) << s.toStdString();
    using K = QList<QPair<int, uint>>;
    // Each session's keyboard first gets a Control tap (GNOME drops a new keyboard's first key).
    EXPECT_EQ(strokes(r, r.startedSessions[1]), (K{{29, 1}, {29, 0}, {29, 1}, {47, 1}, {47, 0}, {29, 0}}));
    EXPECT_EQ(strokes(r, r.startedSessions[2]), (K{{29, 1}, {29, 0}, {29, 1}, {42, 1}, {47, 1}, {47, 0}, {42, 0}, {29, 0}}));
}

// Version 1 restores no consent: the session the user allowed serves every paste
// of the run, and once the desktop ends it nothing is pasted until the user asks again.
TEST_F(RemoteDesktop, VersionOneKeepsTheAllowedSessionOpenForTheWholeRun)
{
    test::FakePortal::Behaviour b;
    b.remoteDesktopVersion = 1;
    startPortal(b);
    EXPECT_EQ(RemoteDesktopKeyboard::offeredVersion(portalName("rd")), 1u);
    EXPECT_FALSE(keyboard->restoresConsent());
    EXPECT_FALSE(keyboard->canPost());
    EXPECT_FALSE(keyboard->post(Chord::paste));

    ASSERT_TRUE(consent());
    EXPECT_TRUE(keyboard->canPost());
    ASSERT_TRUE(keyboard->post(Chord::paste));
    ASSERT_TRUE(keyboard->post(Chord::terminalPaste));
    auto r = fake->record();
    EXPECT_EQ(r.dialogs, 1);
    ASSERT_EQ(r.startedSessions.size(), 1);
    EXPECT_TRUE(r.closedSessions.isEmpty());
    EXPECT_EQ(r.persistenceAsked, 0); // not asked for what version 1 does not have
    EXPECT_EQ(saves, 0);
    using K = QList<QPair<int, uint>>;
    EXPECT_EQ(strokes(r, r.startedSessions[0]),
              (K{{29, 1}, {29, 0}, {29, 1}, {47, 1}, {47, 0}, {29, 0}, {29, 1}, {42, 1}, {47, 1}, {47, 0}, {42, 0}, {29, 0}}));

    fake->endSession(r.startedSessions[0]);
    ASSERT_TRUE(test::waitUntil([&] { return !keyboard->canPost(); }));
    EXPECT_FALSE(keyboard->post(Chord::paste));
    EXPECT_EQ(fake->record().dialogs, 1); // no dialog in the middle of a paste

    // Asked again: a new session, closed when the keyboard goes (the application quits).
    ASSERT_TRUE(consent());
    ASSERT_TRUE(keyboard->post(Chord::paste));
    const QString second = fake->record().startedSessions.value(1);
    ASSERT_FALSE(second.isEmpty());
    keyboard = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return fake->record().closedSessions.contains(second); }));
}

TEST_F(RemoteDesktop, ChordsUseTheLayoutsLetterKeyAndReleaseInReverse)
{
    // A layout that puts "v" where QWERTY has "." (Dvorak), "c" on the US "i".
    auto dvorak = [](quint32 keysym) -> quint32 { return keysym == 0x76 ? 52 : keysym == 0x63 ? 23 : 0; };
    struct Case {
        Chord chord;
        std::function<quint32(quint32)> layout;
        QList<quint32> expected; // pressed in order, then released in reverse
    };
    const Case cases[] = {
        {Chord::paste, nullptr, {29, 47}},
        {Chord::paste, dvorak, {29, 52}},
        {Chord::copy, dvorak, {29, 23}},
        {Chord::terminalPaste, nullptr, {29, 42, 47}},
        {Chord::insertPaste, dvorak, {42, 110}},
    };
    for (const Case &c : cases) {
        QList<KeyStroke> expected;
        for (quint32 code : c.expected)
            expected.append({code, true});
        for (auto it = c.expected.crbegin(); it != c.expected.crend(); ++it)
            expected.append({*it, false});
        const auto got = chordStrokes(c.chord, c.layout);
        ASSERT_EQ(got.size(), expected.size());
        for (qsizetype i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].code, expected[i].code) << i;
            EXPECT_EQ(got[i].pressed, expected[i].pressed) << i;
        }
    }
}

TEST_F(RemoteDesktop, ALostConsentEndsInNoPasteAndNoTokenUntilTheUserAsksAgain)
{
    struct Case {
        const char *name;
        bool askFirst;     // the user is asked (and refuses) before any paste
        QString heldToken; // a token the desktop no longer honours
        int startDelayMs;
    };
    const Case cases[] = {
        {"the user refuses the dialog", true, QString(), 0},
        {"access was revoked and the user refuses when the desktop asks again", false, QStringLiteral("stale"), 0},
        {"the desktop's dialog is not answered within its time", false, QStringLiteral("stale"), 1500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::FakePortal::Behaviour b;
        b.userAllows = false;
        b.startDelayMs = c.startDelayMs;
        startPortal(b, 500, [](RemoteDesktopKeyboard::Options &o) { o.consentAnswerMs = 300; });
        token = c.heldToken;
        if (c.askFirst) {
            EXPECT_FALSE(consent());
        } else {
            QElapsedTimer t;
            t.start();
            EXPECT_FALSE(keyboard->post(Chord::paste));
            EXPECT_LT(t.elapsed(), 1400); // the paste's and the dialog's time limits, not the desktop's
        }
        EXPECT_TRUE(token.isEmpty());
        EXPECT_FALSE(keyboard->canPost());
        settle();
        const auto r = fake->record();
        EXPECT_TRUE(r.keys.isEmpty());
        for (const QString &s : r.startedSessions)
            EXPECT_TRUE(r.closedSessions.contains(s));
        keyboard = nullptr;
        fake = nullptr;
    }
}

// A kept consent the desktop no longer knows: the paste brings its dialog and
// waits for the user (the application's events running meanwhile); allowed, the
// keys go only once the window that was in front before the dialog is again.
TEST_F(RemoteDesktop, APasteThatBringsTheDialogWaitsForTheAnswerAndTheWindowInFront)
{
    struct Case {
        const char *name;
        qint64 frontAfter; // the process in front once the dialog went
        bool pasted;
    };
    const Case cases[] = {
        {"the field's window comes back to the front", 7, true},
        {"another window stays in front", 9, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::FakePortal::Behaviour b;
        b.startDelayMs = 1500; // the user reads the dialog, longer than a paste takes
        int fronts = 0;
        int changes = 0;
        startPortal(b, 300, [&](RemoteDesktopKeyboard::Options &o) {
            o.frontProcess = [&]() -> std::optional<qint64> { return fronts++ == 0 ? 7 : c.frontAfter; };
            o.frontBackMs = 300;
            o.consentChanged = [&] { ++changes; };
        });
        token = QStringLiteral("forgotten");
        bool eventsRan = false;
        QTimer::singleShot(500, [&] { eventsRan = true; });
        EXPECT_EQ(keyboard->post(Chord::paste), c.pasted);
        EXPECT_TRUE(eventsRan);
        EXPECT_FALSE(keyboard->isAskingForConsent());
        EXPECT_GE(changes, 2); // asking, then answered
        // Allowed either way: the new consent is kept.
        EXPECT_EQ(token, QStringLiteral("restore-1"));
        EXPECT_FALSE(keyboard->consentLost());
        ASSERT_TRUE(test::waitUntil([&] { return !fake->record().closedSessions.isEmpty(); }));
        const auto r = fake->record();
        ASSERT_EQ(r.startedSessions.size(), 1);
        EXPECT_TRUE(r.closedSessions.contains(r.startedSessions[0]));
        const bool vSent = strokes(r, r.startedSessions[0]).contains(QPair<int, uint>{47, 1});
        EXPECT_EQ(vSent, c.pasted);
        keyboard = nullptr;
        fake = nullptr;
    }
}

TEST_F(RemoteDesktop, GoingAwayWhileTheDesktopStillAsksEndsAtOnce)
{
    test::FakePortal::Behaviour b;
    b.startDelayMs = 60000; // the user never answers the dialog
    startPortal(b);
    bool answered = false;
    keyboard->requestConsent([&](bool) { answered = true; });
    ASSERT_TRUE(test::waitUntil([&] { return fake->record().calls.contains(QStringLiteral("Start")); }));
    QElapsedTimer t;
    t.start();
    keyboard = nullptr;
    EXPECT_LT(t.elapsed(), 2000);
    settle();
    EXPECT_FALSE(answered); // nobody is left to tell
}

} // namespace

// Which desktop's backends offer an interface, from the backends' own files: an
// older portal hands KDE's shortcuts to a GNOME 43 session, where they bind nothing.
TEST(PortalBackends, AnInterfaceIsTheDesktopsOnlyWhereABackendForThatDesktopOffersIt)
{
    const QString dir = test::makeTempDir(QStringLiteral("portals"));
    auto write = [&](const char *name, const char *text) {
        QFile f(dir + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    write("gnome.portal", "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.gnome\n"
                          "Interfaces=org.freedesktop.impl.portal.RemoteDesktop;org.freedesktop.impl.portal.ScreenCast;\nUseIn=gnome\n");
    write("kde.portal", "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.kde\n"
                        "Interfaces=org.freedesktop.impl.portal.RemoteDesktop;org.freedesktop.impl.portal.GlobalShortcuts\nUseIn=KDE\n");
    write("notes.txt", "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts\nUseIn=gnome\n");
    const QString shortcuts = QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts");
    struct Case {
        const char *desktop;
        QString interface;
        bool offered;
    };
    const Case cases[] = {
        {"GNOME", shortcuts, false},
        {"ubuntu:GNOME", QStringLiteral("org.freedesktop.impl.portal.RemoteDesktop"), true},
        {"KDE", shortcuts, true},
        {"kde", shortcuts, true},
        {"sway", shortcuts, false},
        {"", shortcuts, true}, // no desktop named: the portal's choice stands
    };
    for (const Case &c : cases)
        EXPECT_EQ(PortalBackends::desktopOffers(c.interface, QString::fromLatin1(c.desktop), {dir}), c.offered) << c.desktop;
}

// KDE's shortcut service stores a key as Qt's key code with its modifiers; a key
// the user picks in System Settings may be a lone modifier, whose own flag the
// service sets only when others are held with it.
TEST(KGlobalAccelKeys, AKeyReadsAsTheModifiersThenTheKeyEachNamedOnce)
{
    const struct {
        int key;
        const char *reads;
    } cases[] = {
        {int(Qt::MetaModifier) | Qt::Key_Space, "Meta+Space"},
        {int(Qt::MetaModifier | Qt::ShiftModifier) | Qt::Key_Space, "Meta+Shift+Space"},
        {int(Qt::ShiftModifier) | Qt::Key_Escape, "Shift+Esc"},
        {Qt::Key_Control, "Ctrl"},
        {int(Qt::ShiftModifier | Qt::ControlModifier) | Qt::Key_Control, "Ctrl+Shift"},
        {int(Qt::ControlModifier | Qt::AltModifier) | Qt::Key_F9, "Ctrl+Alt+F9"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(KGlobalAccelShortcuts::keyText(c.key), QString::fromLatin1(c.reads)) << c.reads;
}

// GNOME Shell's own descriptions of the keys it bound: a key of modifiers alone
// reports its press and never its release.
TEST(GlobalShortcutsTriggers, KeysOfModifiersAloneAreTheOnesWhoseReleaseGoesUnreported)
{
    const struct {
        const char *description;
        bool unreported;
    } cases[] = {
        {"Press Control_R", true},        {"Press <Shift>Control_R", true}, {"Press <Alt>Control_R", true},
        {"Press <Control><Super>Super_L", true}, {"Press <Shift>Escape", false}, {"Press <Control>space", false},
        {"Press F9", false},              {"Right Ctrl", false},            {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GlobalShortcutsPortal::releaseGoesUnreported(QString::fromLatin1(c.description)), c.unreported)
            << c.description;
}

// GNOME Shell's descriptions of the keys it bound, in the names the application
// gives its keys; words it cannot read are shown as they came, never lost.
TEST(GlobalShortcutsTriggers, GnomesWordsReadAsTheApplicationsOwnKeyNames)
{
    const struct {
        const char *description;
        const char *reads;
    } cases[] = {
        {"Press Control_R", "Right Ctrl"},
        {"Press <Shift>Control_R", "Shift + Right Ctrl"},
        {"Press <Alt>Control_R", "Alt + Right Ctrl"},
        {"Press <Shift>Escape", "Shift + Esc"},
        {"Press <Control><Alt>d", "Ctrl + Alt + D"},
        {"<Control><Alt>v", "Ctrl + Alt + V"},
        {"Press <Super><Shift><Primary>space", "Super + Shift + Ctrl + Space"},
        {"Press <Control><Super>Super_L", "Ctrl + Super + Left Super"},
        {"Press Shift_L", "Left Shift"},
        {"Press F9", "F9"},
        {"Press <Hyper><Mod5>Page_Up", "Hyper + Mod5 + Page_Up"},
        {"Press XF86AudioMute", "XF86AudioMute"},
        // Not GNOME's form: kept whole.
        {"", ""},
        {"Press <Shift>", "Press <Shift>"},
        {"Press <Shift Control_R", "Press <Shift Control_R"},
        {"Press Control_R or Press <Shift>Escape", "Press Control_R or Press <Shift>Escape"},
        {"Meta+Space", "Meta+Space"},
        {"按 <Shift>Control_R", "按 <Shift>Control_R"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GlobalShortcutsPortal::keyNames(QString::fromUtf8(c.description)), QString::fromUtf8(c.reads))
            << c.description;
}

// The units a desktop launches an application in, as /proc/self/cgroup names them:
// only one named with our whole id counts.
TEST(PortalAppId, TheSystemdScopeNamedAfterTheIdIsFoundAndOthersAreNot)
{
    const QString id = QStringLiteral("com.brintovale.Brintovale");
    const struct {
        const char *cgroup;
        const char *unit;
    } cases[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-com.brintovale.Brintovale-4242.scope\n",
         "app-com.brintovale.Brintovale-4242.scope"},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-com.brintovale.Brintovale-77.scope\n",
         "app-gnome-com.brintovale.Brintovale-77.scope"},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-com.brintovale.Brintovale@3.service\n",
         "app-flatpak-com.brintovale.Brintovale@3.service"},
        // A terminal's scope, another application's, a longer id that only begins with ours.
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal-9.scope\n", ""},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-com.brintovale.BrintovaleHelper-9.scope\n", ""},
        {"0::/user.slice/user-1000.slice/session-2.scope\n", ""},
        {"12:pids:/app-com.brintovale.Brintovale-1.scope\n0::/\n", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Portal::appIdScope(QString::fromLatin1(c.cgroup), id), QString::fromLatin1(c.unit)) << c.cgroup;
}
