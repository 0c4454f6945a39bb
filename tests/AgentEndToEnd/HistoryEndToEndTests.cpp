// What recording history keeps of real dictations: a finished one leaves its
// record and its archived audio; one cut short by a crash comes back as a
// recovery row at the next start.
#include "tests/AgentEndToEnd/StandInCompanions.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// Goes into the transcript table and is then looked for in the history records, which tells the
// finished dictation's record apart from others.
const QString kHistoryEndToEndTranscript = QStringLiteral("历史记录 history check");

// Lists the WAV files at any depth under the history folder, and nothing if the folder does not
// exist yet. The test compares counts to see when a new recording has its file.
QStringList recordings(const QString &appSupport)
{
    QStringList out;
    QDirIterator it(appSupport + QStringLiteral("/AudioHistory"), {QStringLiteral("*.wav")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

// A job's status over the local API, or empty.
QString curlJSON(const QStringList &args, const QString &key)
{
    // A timeout, a body that is not a JSON object and a missing or non-text key all end as an
    // empty string, which equals none of the states the test waits for.
    QProcess p;
    p.start(QStringLiteral("curl"), QStringList{"-sS", "--max-time", "20"} + args);
    if (!p.waitForFinished(30000))
        return {};
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object().value(key).toString();
}

} // namespace

TEST(HistoryEndToEnd, aDictationKeepsItsRecordAndAudioAheadOfAnAgentJobAndACrashBecomesARecoveryRow)
{
    BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !testDisplay().isEmpty());
    BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
    // Declared before the application objects, so it is destroyed after them and the sound server
    // outlives the processes that record from it.
    PrivatePulseAudio pulse;
    BRINTOVALE_REQUIRE_SERVICE("PulseAudio (pulseaudio)", pulse.start(makeTempDir(QStringLiteral("pulse"))));
    const std::vector<qint16> speech = synthesizeSpeech(QStringLiteral("Keep this one in the history, please."));
    BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
    XTestKeys keys(testDisplay());
    ASSERT_TRUE(keys.isOpen());

    const QString home = makeTempDir(QStringLiteral("history-home"));
    AppUnderTest::installStandInModel(home);
    BRINTOVALE_REQUIRE_SERVICE("python3-torch (random speaker models)", canMakeSpeakerModels());
    installStandInCompanionModels(home);
    AppUnderTest::Options o;
    o.binary = buildPath(BRINTOVALE_APP);
    o.home = home;
    o.display = testDisplay();
    o.pulseServer = pulse.serverAddress();
    o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kHistoryEndToEndTranscript);
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
    o.extraEnv.insert(QStringLiteral("BRINTOVALE_TEST_LOCAL_API_PORT"), QString::number(probe.serverPort()));
    // The port number has been read twice by now; the probe must let go of it before the
    // application can listen there.
    probe.close();
    auto app = std::make_unique<AppUnderTest>();
    ASSERT_TRUE(app->start(o));
    // A key pressed before the shortcut is registered would be lost, and the test would wait for a
    // recording that does not start.
    ASSERT_TRUE(app->waitForLog(QStringLiteral("Startup: global shortcut registered observation=true"), 20000))
        << app->logText().toStdString();
    // The starting point for the count at the end: an empty history.
    EXPECT_TRUE(app->waitForLog(QStringLiteral("Content safety initialized: 0 records"), 5000));

    const QString manifest = app->appSupportFolder() + QStringLiteral("/Agent/connection.json");
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(manifest); }, 10000));
    QFile manifestFile(manifest);
    ASSERT_TRUE(manifestFile.open(QIODevice::ReadOnly));
    const QString authorization = QStringLiteral("Authorization: ") +
        QJsonDocument::fromJson(manifestFile.readAll()).object().value("authorizationHeader").toString();

    // A whole dictation: its record holds the text and names audio that is on disk. An agent's
    // job submitted meanwhile waits until the dictation is done.
    qsizetype before = app->logSize();
    // The key is held down until the job has been submitted and seen waiting; its release further
    // down ends the dictation.
    keys.press("Control_R");
    ASSERT_TRUE(app->waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app->logText().toStdString();
    const QString jobAudio = makeTempDir(QStringLiteral("history-job")) + QStringLiteral("/job.wav");
    writeFloatWav(jobAudio, tone(1.5));
    // Submitted only after the recording has started, so the job meets a dictation that is already
    // running.
    const QString job = curlJSON({"-X", "POST", "-H", authorization, "-H", "Content-Type: application/json", "-d",
                                  QString::fromUtf8(QJsonDocument(QJsonObject{{"filePath", jobAudio},
                                                                              {"idempotencyKey", "during-dictation"}})
                                                        .toJson(QJsonDocument::Compact)),
                                  QString(base + "/api/v1/transcribe")},
                                 QStringLiteral("jobId"));
    ASSERT_FALSE(job.isEmpty());
    pulse.play(speech);
    ASSERT_TRUE(waitUntil([&] { return pulse.heard(); }, 20000));
    // Asked while the key is still down. After the release the job may start at any moment and the
    // answer would no longer be certain.
    EXPECT_EQ(curlJSON({"-H", authorization, QString(base + "/api/v1/jobs/" + job)}, QStringLiteral("status")), "queued")
        << "dictation goes first";
    keys.release("Control_R");
    const QString support = app->appSupportFolder();
    QJsonObject finished;
    ASSERT_TRUE(waitUntil([&] {
        for (const QJsonObject &r : historyRecords(support))
            if (r.value(QStringLiteral("rawTranscript")).toString().contains(kHistoryEndToEndTranscript)
                || QJsonDocument(r).toJson().contains(kHistoryEndToEndTranscript.toUtf8()))
                finished = r;
        return !finished.isEmpty();
    }, 30000)) << app->logText().toStdString();
    const QString relative = finished.value(QStringLiteral("audioRelativePath")).toString();
    ASSERT_FALSE(relative.isEmpty()) << QJsonDocument(finished).toJson().toStdString();
    EXPECT_TRUE(QFileInfo(support + QStringLiteral("/AudioHistory/") + relative).isFile()) << relative.toStdString();
    // A plain WAV header is 44 bytes, so a larger file holds at least some samples.
    EXPECT_GT(QFileInfo(support + QStringLiteral("/AudioHistory/") + relative).size(), 44);

    // The first dictation must be over, with its display hidden, before the key is used again.
    ASSERT_TRUE(app->waitForLog(QStringLiteral("dictation.event terminal"), 20000, before));
    ASSERT_TRUE(app->waitForLog(QStringLiteral("[HUD-CT] hide()"), 10000, before));
    // Waiting for completion also keeps the agent's job from overlapping the second dictation.
    EXPECT_TRUE(waitUntil([&] {
        return curlJSON({"-H", authorization, QString(base + "/api/v1/jobs/" + job)}, QStringLiteral("status"))
               == QLatin1String("completed");
    }, 60000)) << "the job runs once the dictation is done";

    // A second one is cut short: the process dies while it records.
    before = app->logSize();
    // Counted after the first dictation and the job are done, so one file more means the second
    // recording's file.
    const qsizetype recordingsBefore = recordings(support).size();
    // A tap instead of a hold: the recording goes on with the key up until the process is killed.
    keys.tap("Control_R");
    ASSERT_TRUE(app->waitForLog(QStringLiteral("Started recording at "), 10000, before)) << app->logText().toStdString();
    // A negative reading is taken as 0. If 0.4 seconds were recorded before playback, the wait
    // below asks for at least 1.4.
    const double atPlay = std::max(0.0, app->recordedSeconds(before));
    pulse.play(speech);
    // The file must exist before the kill, or there would be nothing on disk to recover.
    ASSERT_TRUE(waitUntil([&] { return recordings(support).size() > recordingsBefore; }, 10000));
    // Some of the speech has reached the file.
    ASSERT_TRUE(waitUntil([&] { return app->recordedSeconds(before) >= atPlay + 1.0; }, 20000)) << app->logText().toStdString();
    app->sendSignal(SIGKILL);
    app->waitForExit(5000);
    // Lets the rest of the speech play out before the next start; the result is not checked.
    waitUntil([&] { return pulse.drained(); }, 20000);

    // The next start turns what the crash left into a recovery row; the finished one stays as it was.
    auto again = std::make_unique<AppUnderTest>();
    // Started with the same options, hence the same home, where the interrupted recording lies.
    ASSERT_TRUE(again->start(o));
    EXPECT_TRUE(again->waitForLog(QStringLiteral("Crash orphan detected: "), 20000)) << again->logText().toStdString();
    EXPECT_TRUE(again->waitForLog(QStringLiteral("recovery.added id="), 5000)) << again->logText().toStdString();
    // Two records: the finished dictation and the recovered one. The agent's job is expected to
    // add none.
    EXPECT_TRUE(again->waitForLog(QStringLiteral("Content safety initialized: 2 records"), 5000))
        << again->logText().toStdString();
    // Counts the matches instead of stopping at the first, so a crash that was recovered twice
    // fails the test.
    int crashRecords = 0;
    for (const QJsonObject &r : historyRecords(support))
        if (QJsonDocument(r).toJson().contains(QStringLiteral("应用异常退出，录音已保留").toUtf8()))
            ++crashRecords;
    EXPECT_EQ(crashRecords, 1);
    keys.release("Control_R");
    again->sendSignal(SIGTERM);
    EXPECT_EQ(again->waitForExit(8000), 0);
}
