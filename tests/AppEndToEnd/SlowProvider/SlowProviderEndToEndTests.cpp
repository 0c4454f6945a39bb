// The real application pinned to one core and to two (where Qt's shared thread pool has
// one or two threads) with a language-model provider that sends its answer's headers
// and then nothing for a minute: the window keeps painting (the capsule's animation
// changes the screen), a screen reader's questions are answered within a second the
// whole time, the waiting note shows within 5 s, and the processing capsule's cancel,
// clicked where it is drawn, ends the run within a second; the same for an Ask
// Anything question, cancelled through the screen reader's press.
#include "Platform/Credentials/SecretServiceCredentialStore.h"
#include "tests/Support/EndToEnd/AccessibleFocus.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/FakeChatCompletions.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>
#include <csignal>
#include <gtest/gtest.h>

// X11 last: its macros clash with Qt and gtest names.
#include "tests/Support/PrivateDesktop.h"

using namespace brintovale;
using namespace brintovale::test;

namespace {

const QString kTranscript = QStringLiteral("你好世界 hello");
const QString kHint = QStringLiteral("服务商未回应，仍在等待…");

const std::vector<qint16> &speech()
{
    static const std::vector<qint16> samples = synthesizeSpeech(QStringLiteral("Hello world, this is a slow provider test."));
    return samples;
}

struct SlowProvider : ::testing::Test {
    static inline std::unique_ptr<PrivateDesktop> desktop;
    static inline std::unique_ptr<PrivatePulseAudio> pulse;

    static void SetUpTestSuite()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("taskset")).isEmpty())
            return;
        desktop = std::make_unique<PrivateDesktop>();
        if (!desktop->start()) {
            desktop.reset();
            return;
        }
        pulse = std::make_unique<PrivatePulseAudio>();
        if (!pulse->start(makeTempDir(QStringLiteral("pulse"))))
            pulse.reset();
    }
    static void TearDownTestSuite()
    {
        pulse.reset();
        desktop.reset();
    }

    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("xdotool", !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty());
        BRINTOVALE_REQUIRE_SERVICE("taskset (util-linux)", !QStandardPaths::findExecutable(QStringLiteral("taskset")).isEmpty());
        BRINTOVALE_REQUIRE_SERVICE("Xvfb with openbox", desktop != nullptr);
        BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        BRINTOVALE_REQUIRE_SERVICE("PulseAudio (pulseaudio)", pulse != nullptr);
        BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech().empty());
        display = desktop->display();
        keys = std::make_unique<XTestKeys>(display);
        ASSERT_TRUE(keys->isOpen());
        shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    }

    void TearDown() override
    {
        if (app.isRunning()) {
            app.sendSignal(SIGTERM);
            app.waitForExit(8000);
        }
    }

    // A returning user whose provider is the stand-in, the application pinned to cores.
    void launch(const QString &cores)
    {
        SecretServiceCredentialStore keyring;
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        ASSERT_TRUE(keyring.write(id, provider.apiKey()).ok()) << "the keyring takes no key";
        home = makeTempDir(QStringLiteral("home"));
        ASSERT_TRUE(AppUnderTest::writeOwnProviderPreferences(home, provider.baseUrl(), id));
        AppUnderTest::installStandInModel(home);
        AppUnderTest::Options o;
        o.binary = QStandardPaths::findExecutable(QStringLiteral("taskset"));
        o.arguments = {QStringLiteral("-c"), cores, buildPath(BRINTOVALE_APP)};
        o.home = home;
        o.display = display;
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kTranscript);
        ASSERT_TRUE(app.start(o));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: global shortcut registered observation=true"), 30000))
            << app.logText().toStdString();
    }

    void startTarget()
    {
        if (target.pid())
            return;
        QProcessEnvironment env;
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        ASSERT_TRUE(target.start(buildPath(DELIVERY_TARGET_APP), {}, env, QProcess::SeparateChannels));
    }

    void focusTarget()
    {
        ASSERT_TRUE(waitUntil([&] {
            target.command("focus line");
            const QJsonObject state = target.commandJson("dump");
            return state.value(QStringLiteral("focus")).toString() == QLatin1String("line")
                && state.value(QStringLiteral("active")).toBool();
        }, 10000));
        ASSERT_TRUE(waitForAccessibleFocus(target.pid(), QStringLiteral("line")));
    }

    int xdotool(const QStringList &args) { return runOnDisplay(display, QStringLiteral("xdotool"), args, 10000); }
    void moveTo(const QPoint &p) { xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y())}); }

    int ui(const char *command, const QString &name, int timeoutS, QString *out = nullptr)
    {
        QProcess p;
        p.setProcessEnvironment(app.environment());
        p.start(QStringLiteral("/usr/bin/python3"),
                {sourcePath(UI_HELPER), QString::fromLatin1(command), name, QString::number(timeoutS)});
        p.waitForFinished((timeoutS + 10) * 1000);
        if (out)
            *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    QRect extents(const QString &name, int timeoutS = 10)
    {
        QString out;
        if (ui("extents", name, timeoutS, &out) != 0)
            return {};
        const QStringList v = out.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        return v.size() == 4 ? QRect(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt()) : QRect();
    }

    QImage grab(const QString &name)
    {
        const QString file = shots + QStringLiteral("/") + name + QStringLiteral(".png");
        runOnDisplay(display, buildPath(SCREEN_GRAB), {file}, 10000);
        return QImage(file);
    }

    // A screen reader asking all along, from now for `seconds`.
    void startProbe(int seconds)
    {
        probe.setProcessEnvironment(app.environment());
        probe.start(QStringLiteral("/usr/bin/python3"), {sourcePath(ATSPI_PROBE), QString::number(seconds)});
        ASSERT_TRUE(probe.waitForStarted(5000));
    }
    // Its answers and its slowest answer in ms.
    std::pair<int, int> probeResult()
    {
        if (!probe.waitForFinished(90000))
            return {0, -1};
        const QStringList v = QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        return v.size() == 2 ? std::pair{v[0].toInt(), v[1].trimmed().toInt()} : std::pair{0, -1};
    }

    // Speaks a run started by `start` into the microphone and waits until the stalled
    // provider has the request; the log's offset before the run.
    qsizetype runUntilAsked(const std::function<void()> &start)
    {
        const qsizetype before = app.logSize();
        const int asked = provider.completionRequests();
        start();
        if (!app.waitForLog(QStringLiteral("Started recording at "), 10000, before))
            return -1;
        pulse->play(speech());
        if (!waitUntil([&] { return pulse->heard(); }, 20000))
            return -1;
        keys->tap("Control_R");
        if (!waitUntil([&] { return provider.completionRequests() > asked; }, 40000))
            return -1;
        return before;
    }

    // While the provider holds the run: the note within 5 s, the capsule still drawn
    // anew, the screen reader answered; then the capsule's cancel (a click where it is
    // drawn, or the reader's press) ends the run within a second.
    void waitAndCancel(const QString &label, qsizetype before, bool byPointer)
    {
        QElapsedTimer sinceAsked;
        sinceAsked.start();
        ASSERT_NO_FATAL_FAILURE(startProbe(8));
        EXPECT_TRUE(app.waitForLog(QStringLiteral("(\"") + kHint, 5000, before)) << app.logSince(before).toStdString();
        EXPECT_LT(sinceAsked.elapsed(), 5000) << "the note came late";
        // It is drawn where a reader finds it, not only logged.
        QRect note;
        EXPECT_TRUE(waitUntil([&] { return !(note = extents(kHint, 1)).isEmpty(); }, 5000))
            << "no waiting note on the screen\n" << app.logSince(before).toStdString();
        ASSERT_FALSE(note.isEmpty());
        // The capsule's animation goes on: two pictures of it differ.
        const QRect capsule = note.adjusted(-120, -30, 120, 30);
        const QImage first = grab(label + QStringLiteral("-waiting")).copy(capsule);
        EXPECT_TRUE(waitUntil([&] { return grab(label + QStringLiteral("-waiting-later")).copy(capsule) != first; }, 5000))
            << "the capsule is not drawn anew";

        QRect cancel;
        ASSERT_TRUE(waitUntil([&] {
            const QRect was = cancel;
            cancel = extents(QStringLiteral("取消处理"), 2);
            return !cancel.isEmpty() && cancel == was;
        }, 10000)) << "the capsule has no processing cancel, or it does not come to rest";
        const qsizetype cancelling = app.logSize();
        QElapsedTimer sinceCancel;
        if (byPointer) {
            // The pointer rests on the capsule (the controls show), then clicks.
            const qsizetype pointed = app.logSize();
            moveTo(QPoint(cancel.center().x() + 40, cancel.center().y()));
            ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] setHovered("), 10000, pointed)) << app.logSince(pointed).toStdString();
            // The click follows the move on the same connection, so it lands where the pointer went.
            moveTo(cancel.center());
            sinceCancel.start();
            xdotool({QStringLiteral("click"), QStringLiteral("1")});
        } else {
            sinceCancel.start();
            EXPECT_EQ(ui("press", QStringLiteral("取消处理"), 5), 0) << "the reader could not press the cancel";
        }
        EXPECT_TRUE(app.waitForLog(QStringLiteral("show(state: cancelled"), 1000 + (byPointer ? 0 : 1000), cancelling))
            << app.logSince(cancelling).toStdString();
        EXPECT_LT(sinceCancel.elapsed(), byPointer ? 1000 : 2000);
        moveTo(QPoint(900, 150));

        const auto [answers, slowest] = probeResult();
        EXPECT_GE(answers, 10) << "the screen reader got few answers";
        EXPECT_GE(slowest, 0);
        EXPECT_LT(slowest, 1000) << "the application kept a screen reader waiting " << slowest << " ms";
        EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("blocking wait"))) << "a wait began on Qt's shared pool";
    }

    QString display;
    QString shots;
    QString home;
    FakeChatCompletions provider;
    AppUnderTest app;
    TargetAppProcess target;
    QProcess probe;
    std::unique_ptr<XTestKeys> keys;
};

} // namespace

TEST_F(SlowProvider, OnOneAndTwoCoresTheWindowPaintsAnswersAndCancelsWhileTheProviderStalls)
{
    provider.setBehaviour(FakeChatCompletions::Behaviour::headersOnly);
    for (const QString &cores : {QStringLiteral("0"), QStringLiteral("0,1")}) {
        SCOPED_TRACE("cores " + cores.toStdString());
        const QString label = QStringLiteral("slow-provider-cores-") + QString(cores).replace(u',', u'-');
        if (app.isRunning()) {
            app.sendSignal(SIGTERM);
            EXPECT_EQ(app.waitForExit(15000), 0);
        }
        ASSERT_NO_FATAL_FAILURE(launch(cores));
        ASSERT_NO_FATAL_FAILURE(startTarget());
        ASSERT_NO_FATAL_FAILURE(focusTarget());

        // A translation: cancelled by a click on the capsule.
        const qsizetype translating = runUntilAsked([&] { keys->translationChord(); });
        ASSERT_GE(translating, 0) << "the provider was never asked\n" << app.logText().toStdString();
        ASSERT_NO_FATAL_FAILURE(waitAndCancel(label + QStringLiteral("-translate"), translating, true));
        EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 8000, translating));

        // An Ask Anything question: cancelled through the screen reader; no answer
        // window comes after.
        ASSERT_NO_FATAL_FAILURE(focusTarget());
        const qsizetype asking = runUntilAsked([&] { keys->askAnythingChord(); });
        ASSERT_GE(asking, 0) << "the provider was never asked\n" << app.logText().toStdString();
        ASSERT_NO_FATAL_FAILURE(waitAndCancel(label + QStringLiteral("-ask"), asking, false));
        EXPECT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 8000, asking));
        // The application works its rounds in turn: with this later one over, a paste the
        // cancelled translation should not have made would have come.
        EXPECT_EQ(target.commandJson("dump").value(QStringLiteral("line")).toString(), QString()) << "the cancelled run pasted";
        // An answer window that should not open has no marker to wait for, and no later
        // round follows here: once the round is over (the capsule went), one that came
        // would come within this settle.
        QThread::msleep(1500);
        EXPECT_NE(ui("exists", QStringLiteral("*错误信息：*"), 1), 0) << "the cancelled question opened an answer window";
    }
}
