// The real application on a headless KWin, driven over the accessibility bus as a
// screen reader drives it (KWin takes no synthetic pointer): the notes page of a
// signed-in account, and the voice page (the session: KdeSession.h).
#include "Platform/Credentials/SecretServiceCredentialStore.h"
#include "Services/NoteTaker/Vault/NoteTakerVault.h"
#include "tests/Support/FakeAuthBackend.h"
#include "tests/Support/MeetingFixtureVault.h"
#include "tests/WaylandEndToEnd/KdeSession.h"

#include <QRect>
#include <QUuid>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

const QString kAuthService = QStringLiteral("com.brintovale.auth");

// This program's session bus has no keyring of its own (see as-compositor-user.sh):
// one is started on it, unlocked with a throw-away password, as the test services do.
// It replaces one the bus may have started for an earlier test's application: that
// one has no unlocked collection, so a write would wait for a password prompt.
bool keyringOnTheBus()
{
    static const bool started = QProcess::execute(QStringLiteral("sh"),
                                                  {QStringLiteral("-c"),
                                                   QStringLiteral("command -v gnome-keyring-daemon >/dev/null && printf %s "
                                                                  "brintovale-test | gnome-keyring-daemon --replace --unlock "
                                                                  "--components=secrets >/dev/null")})
        == 0;
    return started && SecretServiceCredentialStore(kAuthService).isReachable();
}

// The pages' boxes over the accessibility bus (page_extents.py): the page's first.
QList<QRect> pageBoxes(const QProcessEnvironment &env, const QString &page, const QStringList &names)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("/usr/bin/python3"), QStringList{sourcePath("tests/WaylandEndToEnd/page_extents.py"), page} + names);
    if (!p.waitForFinished(90000) || p.exitCode() != 0)
        return {};
    QList<QRect> boxes;
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList v = line.split(u' ');
        if (v.size() == 4)
            boxes << QRect(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt());
    }
    return boxes;
}

} // namespace

// A signed-in account's notes on KDE: each note of the list opens by its press
// action (a list row has none of its own) and the list marks it, the meeting's
// saved audio plays on the sound server and stops, and a written note opens its
// editor.
TEST_F(KdeEndToEnd, ANoteOpensByItsPressActionAndItsMeetingAudioPlaysAndStops)
{
    BRINTOVALE_REQUIRE_SERVICE("a Secret Service keyring (gnome-keyring-daemon)", keyringOnTheBus());
    SecretServiceCredentialStore keyring(kAuthService);
    keyring.remove(QStringLiteral("com.brintovale.auth.session"));
    FakeAuthBackend backend;
    const auto account = backend.addAccount(QStringLiteral("notes@example.com"), QStringLiteral("pw-notes-1"));
    const QString vaults = makeTempDir(QStringLiteral("vaults"));
    const QString vault = vaults + u'/' + QUuid(account.id).toString(QUuid::WithoutBraces).toUpper();
    QDir().mkpath(vault);
    NoteTakerVault(QUrl::fromLocalFile(vault))
        .createMeeting(QStringLiteral("Weekly sync"), QDateTime::currentDateTime(), QStringLiteral("draft"));
    ASSERT_TRUE(makeTwoSpeakerMeeting(vault, makeTempDir(QStringLiteral("speech")))) << "espeak-ng gave no speech";

    // A browser sign-in waiting for its callback.
    const QByteArray verifier = "notes-verifier-0123456789abcdefghijklmnopqrstuvwxyz";
    ASSERT_TRUE(keyring
                    .write(QStringLiteral("com.brintovale.auth.session-code-verifier"),
                           QString::fromUtf8(QJsonDocument(QJsonObject{{"verifier", QString::fromLatin1(verifier)},
                                                                       {"state", "notes-state"},
                                                                       {"created_at", QDateTime::currentSecsSinceEpoch()}})
                                                 .toJson(QJsonDocument::Compact)))
                    .ok());
    const QUrl callback = backend.approveSignIn(verifier, QStringLiteral("notes-state"), account.email);
    ASSERT_TRUE(callback.isValid());

    home = makeTempDir(QStringLiteral("home"));
    QDir().mkpath(home + QStringLiteral("/.config/Brintovale"));
    QFile auth(home + QStringLiteral("/.config/Brintovale/auth.json"));
    ASSERT_TRUE(auth.open(QIODevice::WriteOnly));
    auth.write(QJsonDocument(QJsonObject{{"SUPABASE_URL", backend.baseUrl()},
                                         {"SUPABASE_PUBLISHABLE_KEY", backend.publishableKey()},
                                         {"SUPABASE_REDIRECT_URL", "brintovale://auth-callback"}})
                   .toJson());
    auth.close();
    QFile prefs(home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"));
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
    prefs.write(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true}})");
    prefs.close();
    AppUnderTest::Options o;
    o.binary = buildPath(BRINTOVALE_APP);
    o.home = home;
    o.pulseServer = pulse->serverAddress();
    o.arguments = {QStringLiteral("--notes")};
    o.extraEnv = waylandClient();
    o.extraEnv.insert(QStringLiteral("BRINTOVALE_NOTE_VAULT"), vaults);
    ASSERT_TRUE(app.start(o));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Auth composition root ready (configured: true)"), kStateMs)) << app.logText().toStdString();
    QProcess second;
    second.setProcessEnvironment(app.environment());
    second.start(buildPath(BRINTOVALE_APP), {callback.toString(QUrl::FullyEncoded)});
    ASSERT_TRUE(second.waitForFinished(30000));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("OAuth callback processed: session established"), kStateMs))
        << app.logText().toStdString();

    ASSERT_TRUE(press(QStringLiteral("Design review"))) << "the meeting's row has no press action";
    ASSERT_TRUE(shows(QStringLiteral("已保存的会议音频"))) << app.logText().toStdString();
    // The list marks the note open beside it, for the eye and for a screen reader.
    auto selected = [&](const QString &row, int timeoutS) {
        QProcess p;
        p.setProcessEnvironment(app.environment());
        p.start(QStringLiteral("/usr/bin/python3"),
                {sourcePath(UI_HELPER), QStringLiteral("selected"), row, QString::number(timeoutS)});
        return p.waitForFinished((timeoutS + 30) * 1000) && p.exitCode() == 0;
    };
    EXPECT_TRUE(selected(QStringLiteral("Design review"), 30)) << "the list does not mark the note that is open";
    EXPECT_FALSE(selected(QStringLiteral("Weekly sync"), 1));
    grab(QStringLiteral("kde-note-taker-meeting"));
    auto playing = [&] {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), pulse->serverAddress());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sink-inputs")});
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput())
            .contains(QStringLiteral("application.process.id = \"%1\"").arg(app.pid()));
    };
    ASSERT_TRUE(press(QStringLiteral("播放")));
    EXPECT_TRUE(waitUntil(playing, kStateMs)) << "the meeting's audio does not play";
    grab(QStringLiteral("kde-note-taker-playing"));
    ASSERT_TRUE(press(QStringLiteral("停止")));
    EXPECT_TRUE(waitUntil([&] { return !playing(); }, kStateMs)) << "the meeting's audio plays on after its stop";

    ASSERT_TRUE(press(QStringLiteral("Weekly sync"))) << "the note's row has no press action";
    EXPECT_TRUE(shows(QStringLiteral("笔记正文"))) << app.logText().toStdString();
    EXPECT_TRUE(selected(QStringLiteral("Weekly sync"), 30));
    EXPECT_FALSE(selected(QStringLiteral("Design review"), 1));
    grab(QStringLiteral("kde-note-taker-note"));
    EXPECT_EQ(quitWithSigterm(), 0);
    keyring.remove(QStringLiteral("com.brintovale.auth.session"));
}

// The voice page on KDE, whose sound server names its microphone at length (the
// test's pipe source): the microphone's box keeps to its half of the row, so the
// label beside it stays readable; and the capsule's place is offered with no note
// that none shows: KWin draws it on its overlay layer.
TEST_F(KdeEndToEnd, TheVoicePageKeepsALongMicrophoneNameToItsBoxAndOffersTheCapsulesPlace)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(press(QStringLiteral("语音输入 / 翻译")));
    const QString page = QStringLiteral("语音输入 / 翻译");
    const QList<QRect> boxes = pageBoxes(app.environment(), page, {QStringLiteral("麦克风")});
    grab(QStringLiteral("kde-voice-page"));
    ASSERT_EQ(boxes.size(), 2) << "the voice page shows no microphone";
    const QRect area = boxes[0], microphone = boxes[1];
    EXPECT_LE(microphone.width() * 2, area.width()) << "the microphone's box (" << microphone.width()
                                                    << " wide) covers its label on a page " << area.width() << " wide";
    EXPECT_LE(microphone.right(), area.right());
    // (The page is drawn by now: a few seconds to look for the note.)
    EXPECT_TRUE(pageBoxes(app.environment(), page,
                          {QStringLiteral("这个桌面会把键盘交给每个新出现的窗口，所以不显示录音胶囊*"), QStringLiteral("--timeout"),
                           QStringLiteral("3")})
                    .isEmpty())
        << "the page says no capsule shows, where KWin shows it";
    EXPECT_EQ(quitWithSigterm(), 0);
}

// A new user's walkthrough on KDE, walked by the press actions of its buttons to
// the step that places the capsule: it says where the chosen capsule will be (KWin
// shows it on its overlay layer), not that this desktop shows none.
TEST_F(KdeEndToEnd, TheWalkthroughsCapsuleStepSaysWhereTheCapsuleWillShow)
{
    ASSERT_NO_FATAL_FAILURE(start("{}"));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] onboarding window shown"), kStateMs)) << app.logText().toStdString();
    const QString placeStep = QStringLiteral("就用这个位置");
    const QStringList onwards{QStringLiteral("先跳过，继续"), QStringLiteral("继续"), QStringLiteral("开始体验"),
                              QStringLiteral("选择胶囊样式")};
    for (int step = 0; step < 12 && !shows(placeStep, 2); ++step) {
        bool pressed = false;
        for (const QString &title : onwards)
            if ((pressed = press(title, 2)))
                break;
        ASSERT_TRUE(pressed) << "no way on at step " << step;
    }
    ASSERT_TRUE(shows(placeStep)) << "the walkthrough never reached the capsule's step";
    EXPECT_TRUE(shows(QStringLiteral("已选底部 · 随时可在「语音输入 / 翻译 → 录音胶囊」调整")))
        << ui("text", QStringLiteral("已选*")).toStdString();
    EXPECT_FALSE(shows(QStringLiteral("这个桌面不显示录音胶囊*"), 2));
    grab(QStringLiteral("kde-walkthrough-capsule-step"));
    EXPECT_EQ(quitWithSigterm(), 0);
}
