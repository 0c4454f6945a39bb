// The real application on sway 1.10 (headless, from the Debian 13 root: see
// DesktopRoot.h): the HUD on the compositor's overlay layer, as sway's own
// screencopy shows it (grim), while the dictation command starts and stops a
// recording whose text lands in a GTK 3 entry through sway's virtual keyboard.
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"
#include "tests/NewerDesktops/DesktopRootSuite.h"
#include "tests/WaylandEndToEnd/WaylandRun.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>
#include <iostream>

using namespace brintovale;
using namespace brintovale::test;

// Named, not anonymous: a unity build puts this file beside the other desktops'.
namespace sway110 {

const QString kSwayText = QStringLiteral("你好世界 hello");

// Pixels that differ between two screenshots inside a box (any channel by more than a shade).
int changedPixels(const QImage &before, const QImage &after, const QRect &box)
{
    int n = 0;
    const QRect area = box & before.rect() & after.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb a = before.pixel(x, y), b = after.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) > 24 || std::abs(qGreen(a) - qGreen(b)) > 24 || std::abs(qBlue(a) - qBlue(b)) > 24)
                ++n;
        }
    return n;
}

struct Sway110 : ::testing::Test {
    static inline std::unique_ptr<DesktopRoot> desktop;
    static inline std::unique_ptr<PrivatePulseAudio> pulse;
    static inline std::vector<qint16> speech;
    static inline QString failure;

    static void SetUpTestSuite() { failure = startDesktopSuite(QStringLiteral("sway"), desktop, pulse, speech); }
    static void TearDownTestSuite()
    {
        pulse.reset();
        desktop.reset();
    }
    void SetUp() override { ASSERT_TRUE(failure.isEmpty()) << failure.toStdString(); }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "the desktop's log:\n" << desktop->log().toStdString();
    }

    static QProcessEnvironment clientEnvironment()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(desktop->clientEnvironment());
        return env;
    }

    // sway's output as its screencopy gives it (grim), kept under
    // BRINTOVALE_SCREENSHOT_DIR (or a temporary folder) for a person to look at.
    static QImage screen(const QString &name)
    {
        static const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
        QDir().mkpath(shots);
        const QString path = shots + QStringLiteral("/sway110-") + name + QStringLiteral(".png");
        QProcess p;
        p.setProcessEnvironment(clientEnvironment());
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("grim"), {path});
        if (!p.waitForFinished(30000) || p.exitCode() != 0)
            return {};
        return QImage(path).convertToFormat(QImage::Format_RGB32);
    }

    // The dictation command, as the user's sway binding runs it.
    void command(const char *word)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
        p.setProcessEnvironment(env);
        p.start(buildPath(BRINTOVALE_DICTATION_COMMAND), {QString::fromLatin1(word)});
        ASSERT_TRUE(p.waitForFinished(20000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }

    QString home;
    AppUnderTest app;
    TargetAppProcess target;
};

} // namespace sway110

using namespace sway110;

// The HUD shows at the bottom edge, in the middle, on sway's overlay layer while
// the recording runs (no window sway tiles: the entry keeps the whole output's
// left and the keyboard), and goes once it ends; the text lands in the entry.
TEST_F(Sway110, TheHudIsALayerSurfaceAndTheDictationLandsInAGtkEntry)
{
    home = makeTempDir(QStringLiteral("home"));
    AppUnderTest::installStandInModel(home);
    QDir().mkpath(home + QStringLiteral("/.config/Brintovale"));
    QFile prefs(home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"));
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
    prefs.write(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true}})");
    prefs.close();
    AppUnderTest::Options o;
    o.binary = buildPath(BRINTOVALE_APP);
    o.home = home;
    o.pulseServer = pulse->serverAddress();
    o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kSwayText);
    o.extraEnv = desktop->clientEnvironment();
    ASSERT_TRUE(app.start(o));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("wayland session virtualKeyboard=yes dataControl=yes frontWindow=sway"), kStateMs))
        << app.logText().toStdString();
    EXPECT_TRUE(app.logText().contains(QStringLiteral("overlayLayer=yes"))) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: global shortcut registered"), kStateMs)) << app.logText().toStdString();

    ASSERT_TRUE(startGtkFields(target, "entry", clientEnvironment())) << "the GTK window did not start";
    ASSERT_TRUE(waitUntil([&] {
        const QJsonObject dump = target.commandJson("dump");
        return dump.value(QStringLiteral("active")).toBool() && dump.value(QStringLiteral("focus")).toString() == QLatin1String("entry");
    }, kStateMs)) << "the GTK window did not take the focus";
    const QImage before = screen(QStringLiteral("before"));
    ASSERT_FALSE(before.isNull()) << "grim gave no screenshot";

    const qsizetype started = app.logSize();
    ASSERT_NO_FATAL_FAILURE(command("toggle"));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, started)) << app.logSince(started).toStdString();
    speakInto(*pulse, speech);
    // The capsule, in the middle above the bottom edge of the 1280x800 output.
    const QRect bottom(480, 600, 320, 200), top(480, 0, 320, 200);
    QImage shown;
    EXPECT_TRUE(waitUntil([&] {
        shown = screen(QStringLiteral("recording"));
        return !shown.isNull() && changedPixels(before, shown, bottom) >= 300;
    }, kStateMs)) << "no HUD at the bottom edge\n" << app.logSince(started).toStdString();
    EXPECT_LT(changedPixels(before, shown, top), 20) << "something showed at the top edge";
    EXPECT_TRUE(target.commandJson("dump").value(QStringLiteral("active")).toBool()) << "the HUD took the keyboard";

    ASSERT_NO_FATAL_FAILURE(command("toggle"));
    EXPECT_TRUE(waitUntil([&] { return target.commandJson("dump").value(QStringLiteral("entry")).toString() == kSwayText; }, kStateMs))
        << "entry holds: " << target.commandJson("dump").value(QStringLiteral("entry")).toString().toStdString() << "\n"
        << app.logSince(started).toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] hide()"), kStateMs, started)) << app.logSince(started).toStdString();
    EXPECT_TRUE(waitUntil([&] {
        const QImage after = screen(QStringLiteral("after"));
        return !after.isNull() && changedPixels(before, after, bottom) < 20;
    }, kStateMs)) << "the HUD stayed on screen";
    EXPECT_EQ(quitWithSigterm(app), 0);
}
