// The real application on an X server of its own that goes away under it, idle, with
// a recording running and with its clipboard served from a thread of its own: the
// process ends by itself, soon, without a crash, says why in its log, and leaves its
// preferences and the recording's file whole. Where the toolkit's own connection broke
// too the toolkit ends the process; where it draws elsewhere the whole quit runs.
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QtEndian>
#include <gtest/gtest.h>

// X11 last: its macros clash with Qt and gtest names.
#include "tests/Support/PrivateDesktop.h"

using namespace brintovale;
using namespace brintovale::test;

namespace {

// The recording's file as a player reads it: its header counts every byte of audio
// that is on the disk (and claims no more).
bool headerCountsTheWholeFile(const QString &log)
{
    const QString marker = QStringLiteral("Started recording at ");
    const qsizetype at = log.indexOf(marker);
    if (at < 0)
        return false;
    QFile wav(log.mid(at + marker.size()).section(QLatin1Char('\n'), 0, 0).trimmed());
    if (!wav.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = wav.readAll();
    auto le32 = [&](qsizetype i) { return qFromLittleEndian<quint32>(bytes.constData() + i); };
    if (bytes.size() < 44 || !bytes.startsWith("RIFF") || le32(4) != quint32(bytes.size() - 8))
        return false;
    for (qsizetype chunk = 12; chunk + 8 <= bytes.size(); chunk += 8 + le32(chunk + 4) + (le32(chunk + 4) & 1)) {
        if (bytes.mid(chunk, 4) == "data")
            return le32(chunk + 4) == quint32(bytes.size() - chunk - 8);
    }
    return false;
}

struct XServerLoss : ::testing::Test {
    static inline std::unique_ptr<PrivatePulseAudio> pulse;
    static inline std::vector<qint16> speech;

    static void SetUpTestSuite()
    {
        pulse = std::make_unique<PrivatePulseAudio>();
        if (!pulse->start(makeTempDir(QStringLiteral("pulse"))))
            pulse.reset();
        speech = synthesizeSpeech(QStringLiteral("Hello world, this is a dictation test."));
    }
    static void TearDownTestSuite() { pulse.reset(); }

    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        BRINTOVALE_REQUIRE_SERVICE("PulseAudio (pulseaudio)", pulse != nullptr);
        BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
        // A server of the test's own: the shared one must outlive this test.
        desktop = std::make_unique<PrivateDesktop>();
        BRINTOVALE_REQUIRE_SERVICE("Xvfb with openbox", desktop->start());
        keys = std::make_unique<XTestKeys>(desktop->display());
        ASSERT_TRUE(keys->isOpen());
    }

    void TearDown() override
    {
        if (app.isRunning()) {
            app.sendSignal(SIGKILL);
            app.waitForExit(8000);
        }
    }

    // toolkitElsewhere: the toolkit draws off this X server, which only the
    // application's own connections use, as a Wayland session's X server is.
    void launch(bool toolkitElsewhere = false)
    {
        home = makeTempDir(QStringLiteral("home"));
        AppUnderTest::installStandInModel(home);
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.display = desktop->display();
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), QStringLiteral("hello"));
        if (toolkitElsewhere)
            o.extraEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        ASSERT_TRUE(app.start(o));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: global shortcut registered observation=true"), 20000))
            << app.logText().toStdString();
    }

    QString preferencesPath() const { return home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"); }

    QJsonObject preferences() const
    {
        QFile f(preferencesPath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    // Kills the X server and checks how the application ended. The keys' connection
    // dies with the server: it goes first, or its destructor would talk to nobody.
    // Where the toolkit draws on that server, its own connection may notice first
    // and end the process before ours says a word: then the toolkit's line stands
    // for ours. The exit code, or -1 when none came.
    int loseTheServerAndExpectACleanEnd(qsizetype from, bool toolkitOnThatServer = true)
    {
        const QJsonObject before = preferences();
        EXPECT_FALSE(before.isEmpty());
        keys.reset();
        desktop->killXServer();
        const int code = app.waitForExit(20000);
        EXPECT_GE(code, 0) << "crashed or still running; standard error:\n" << app.standardError().toStdString();
        const bool ours = app.logSince(from).contains(QStringLiteral("X server connection lost"));
        const bool toolkits = toolkitOnThatServer && app.standardError().contains("The X11 connection broke");
        EXPECT_TRUE(ours || toolkits) << app.logSince(from).toStdString() << "\nstandard error:\n"
                                      << app.standardError().toStdString();
        const QJsonObject after = preferences();
        for (auto it = before.begin(); it != before.end(); ++it)
            EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString();
        return code;
    }

    std::unique_ptr<PrivateDesktop> desktop;
    std::unique_ptr<XTestKeys> keys;
    QString home;
    AppUnderTest app;
};

TEST_F(XServerLoss, AnIdleApplicationEndsCleanly)
{
    launch();
    loseTheServerAndExpectACleanEnd(app.logSize());
}

TEST_F(XServerLoss, ARecordingInFlightIsKeptAsAQuitKeepsIt)
{
    launch();
    const qsizetype before = app.logSize();
    keys->press("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logSince(before).toStdString();
    ASSERT_TRUE(waitUntil([&] { return app.recordedSeconds(before) > 0.2; }, 10000));
    loseTheServerAndExpectACleanEnd(before);
    EXPECT_GT(app.recordedSeconds(before), 0.2) << app.logSince(before).toStdString();
    EXPECT_TRUE(headerCountsTheWholeFile(app.logSince(before)));
}

// Nothing of the toolkit's ends the process first: the application's own quit runs
// whole, the recording stopped as a quit stops it.
TEST_F(XServerLoss, WithTheToolkitElsewhereTheQuitRunsWhole)
{
    launch(true);
    const qsizetype before = app.logSize();
    keys->press("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logSince(before).toStdString();
    ASSERT_TRUE(waitUntil([&] { return app.recordedSeconds(before) > 0.2; }, 10000));
    EXPECT_EQ(loseTheServerAndExpectACleanEnd(before, false), 0);
    const QString log = app.logSince(before);
    for (const char *line : {"quit requested reason=X server connection lost", "quit: stopping the recording in flight",
                             "Brintovale terminated"})
        EXPECT_TRUE(log.contains(QLatin1String(line))) << line << "\n" << log.toStdString();
    EXPECT_TRUE(headerCountsTheWholeFile(log));
}

TEST_F(XServerLoss, AfterADictationTheClipboardsThreadEndsCleanlyToo)
{
    launch();
    const qsizetype before = app.logSize();
    keys->press("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app.logSince(before).toStdString();
    pulse->play(speech);
    ASSERT_TRUE(waitUntil([&] { return pulse->heard(); }, 20000));
    keys->release("Control_R");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), 30000, before)) << app.logSince(before).toStdString();
    loseTheServerAndExpectACleanEnd(app.logSize());
}

} // namespace
