// The real application's file jobs from outside: the local agent API called over HTTP
// the way the companion calls it, with the application quit and started again between
// two requests.
#include "tests/Support/DisplayRun.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/EndToEnd/AccessibleFocus.h"
#include "tests/Support/HostileModelFiles.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// The job list's records as the file holds them.
QList<QJsonObject> jobRecords(const QString &appSupport)
{
    QFile file(appSupport + QStringLiteral("/AgentJobs/jobs.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QJsonObject> records;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    const QJsonArray jobs = doc.isArray() ? doc.array() : doc.object().value(QStringLiteral("jobs")).toArray();
    // The list alternates each job's identifier and the job.
    for (const QJsonValue &job : jobs)
        if (job.isObject())
            records << job.toObject();
    return records;
}

// The source file names of the job list's jobs.
QStringList jobSources(const QString &appSupport)
{
    QStringList names;
    for (const QJsonObject &job : jobRecords(appSupport))
        names << QFileInfo(job.value(QStringLiteral("sourceFilePath")).toString()).fileName();
    return names;
}

// The highest resident size the process has had (VmHWM), in bytes; -1 when unknown.
qint64 peakResidentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

const QString kModelsFolder = QStringLiteral("/.local/share/Brintovale/Models/qwen3-speech/models/");
const QString kSegmentationFile = QStringLiteral("onnx-community/pyannote-segmentation-3.0/onnx/model.onnx");
const QString kEmbeddingFile = QStringLiteral("pyannote/wespeaker-voxceleb-resnet34-LM/pytorch_model.bin");

// The page takes files only with the file-transcription models present: the speaker
// models as random-weight networks (they are loaded when a copy is checked and when
// a file is diarized), the aligner as a copy that is never run.
bool installFileModelCopies(const QString &home, bool withAligner = true,
                            SegmentationSays says = SegmentationSays::anything)
{
    const QString models = home + QStringLiteral("/.local/share/Brintovale/Models");
    QString error;
    if (!installRandomSpeakerModels(models, says, &error)) {
        ADD_FAILURE() << "random speaker models: " << error.toStdString();
        return false;
    }
    if (withAligner)
        for (const char *f : {"config.json", "vocab.json", "merges.txt", "tokenizer_config.json", "quantize_config.json",
                              "model.safetensors"})
            writeFile(models + QStringLiteral("/qwen3-speech/models/mlx-community/Qwen3-ForcedAligner-0.6B-4bit/") + QLatin1String(f),
                      qstrcmp(f, "config.json") == 0 ? QByteArray("{}") : QByteArray("weights"));
    return true;
}

struct FileJobsEndToEnd : ::testing::Test {
    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !testDisplay().isEmpty());
        BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        BRINTOVALE_REQUIRE_SERVICE("python3-torch (random speaker models)", canMakeSpeakerModels());
        home = makeTempDir(QStringLiteral("home"));
        AppUnderTest::installStandInModel(home);
    }

    // Starts the application on the home and waits for the API's connection file.
    // wrapper: a program (and its arguments) the application is started under;
    // waitForCheck false: returns once the API listens, the companions' check under way.
    AgentConnection launch(AppUnderTest &app, const QString &transcripts = {}, const QProcessEnvironment &env = {},
                           const QStringList &wrapper = {}, bool waitForCheck = true)
    {
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        if (!wrapper.isEmpty()) {
            o.arguments = wrapper.mid(1) + QStringList{o.binary};
            o.binary = wrapper.first();
        }
        o.home = home;
        o.display = testDisplay();
        o.transcriptsFile = transcripts;
        o.extraEnv = env;
        QFile::remove(home + QStringLiteral("/.local/share/Brintovale/Agent/connection.json"));
        // A second start in the same home appends to the first one's log: only what this
        // start writes counts.
        const qsizetype logBefore = QFileInfo(home + QStringLiteral("/.local/share/Brintovale/logs/app.log")).size();
        EXPECT_TRUE(app.start(o));
        AgentConnection c;
        EXPECT_TRUE(waitUntil([&] {
            c = readAgentConnection(app.appSupportFolder());
            return !c.baseURL.isEmpty();
        }, 30000)) << app.logText().toStdString();
        // The first check loads the speaker networks.
        if (waitForCheck) {
            EXPECT_TRUE(app.waitForLog(QStringLiteral("companion models checked: "), 60000, logBefore))
                << app.logText().toStdString();
        }
        return c;
    }

    // The user's hand on the window: AT-SPI finds a control by its accessible name.
    int ui(const AppUnderTest &app, const QStringList &args)
    {
        QProcess p;
        QProcessEnvironment env = app.environment();
        env.insert(QStringLiteral("DISPLAY"), testDisplay());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("/usr/bin/python3"), QStringList{sourcePath(UI_HELPER)} + args);
        if (!p.waitForFinished(60000)) {
            p.kill();
            return -1;
        }
        return p.exitCode();
    }
    bool click(const AppUnderTest &app, const QString &name) { return ui(app, {QStringLiteral("click"), name, QStringLiteral("15")}) == 0; }
    bool shows(const AppUnderTest &app, const QString &name, int seconds = 15)
    {
        return ui(app, {QStringLiteral("exists"), name, QString::number(seconds)}) == 0;
    }
    void typeKeys(const QString &text)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), testDisplay());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), text});
        p.waitForFinished(60000);
        p.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
        p.waitForFinished(10000);
    }
    void shot(const QString &name)
    {
        const QString folder = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
        QProcess grab;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), testDisplay());
        grab.setProcessEnvironment(env);
        grab.start(buildPath(SCREEN_GRAB), {folder + QLatin1Char('/') + name + QStringLiteral(".png")});
        grab.waitForFinished(10000);
    }
    bool hasUIReader() const
    {
        return QFile::exists(QStringLiteral("/usr/bin/python3"))
            && runProgram(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import pyatspi")}) == 0
            && !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty();
    }

    QString home;
};

} // namespace

// Files chosen on the page that the queue cannot take, or that hold no readable audio,
// stay as rows that say why (in the interface language, without internal paths, with
// retry only where it can help); a row the user removes is gone after a restart too.
TEST_F(FileJobsEndToEnd, RefusedAndUnreadableFilesStayAsRowsAndRemovedRowsStayGone)
{
    BRINTOVALE_REQUIRE_SERVICE("AT-SPI reader (python3-pyatspi, xdotool)", hasUIReader());
    const QString folder = makeTempDir(QStringLiteral("chosen"));
    QFile empty(folder + QStringLiteral("/empty.m4a"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    // The head of a recording, cut off: no container to read.
    writeFloatWav(folder + QStringLiteral("/whole.wav"), tone(1.0));
    QFile whole(folder + QStringLiteral("/whole.wav"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    QFile cut(folder + QStringLiteral("/cut.mp4"));
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write(whole.read(40));
    cut.close();
    whole.close();
    QFile::remove(whole.fileName());
    // Not a regular file (a named pipe): the job manager refuses it at admission.
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder + QStringLiteral("/stream.wav")).constData(), 0600), 0);
    ASSERT_TRUE(installFileModelCopies(home));

    {
        AppUnderTest app;
        launch(app);
        ASSERT_TRUE(click(app, QStringLiteral("文件转录"))) << app.logText().toStdString();
        ASSERT_TRUE(click(app, QStringLiteral("选择文件…")));
        ASSERT_TRUE(waitForDialogFieldFocus(app.pid(), 20000)) << "no file chooser with its name field focused";
        typeKeys(QStringLiteral("\"%1/empty.m4a\" \"%1/cut.mp4\" \"%1/stream.wav\"").arg(folder));
        EXPECT_TRUE(shows(app, QStringLiteral("失败：这个文件里没有可读取的音频"), 30)) << app.logText().toStdString();
        EXPECT_TRUE(shows(app, QStringLiteral("失败：找不到这个文件，或它不是普通文件"), 10));
        shot(QStringLiteral("file-page-refused-rows"));
        // Admission looks at each file itself: none becomes a job, and no row offers a retry
        // that would fail the same way.
        EXPECT_TRUE(jobSources(app.appSupportFolder()).isEmpty())
            << jobSources(app.appSupportFolder()).join(u' ').toStdString();
        EXPECT_FALSE(shows(app, QStringLiteral("重试"), 2));
        // Three rows, each with its remove button. Buttons only: the tooltip of the button
        // under the pointer reads "移除" too, and shows once the row under it has gone.
        const auto removeButtons = [&] {
            QProcess p;
            p.setProcessEnvironment(app.environment());
            p.start(QStringLiteral("/usr/bin/python3"),
                    {sourcePath(UI_HELPER), QStringLiteral("buttons"), QStringLiteral("移除"), QStringLiteral("1")});
            p.waitForFinished(60000);
            return p.exitCode() == 0 ? int(p.readAllStandardOutput().count('\n')) : 0;
        };
        const auto clickRemove = [&] {
            return ui(app, {QStringLiteral("button"), QStringLiteral("移除"), QStringLiteral("15")}) == 0;
        };
        int removed = 0;
        for (int left = removeButtons(); removed < 5 && left > 0 && clickRemove(); ++removed) {
            // The row goes before the next click. Each look walks the accessibility tree in a
            // new process, which takes seconds on a busy machine: the deadline leaves room for several.
            EXPECT_TRUE(waitUntil([&] { return removeButtons() < left; }, 30000)) << "a removed row stayed";
            left = removeButtons();
        }
        EXPECT_EQ(removed, 3);
        EXPECT_FALSE(shows(app, QStringLiteral("失败：这个文件里没有可读取的音频"), 2));
        EXPECT_TRUE(waitUntil([&] { return jobSources(app.appSupportFolder()).isEmpty(); }, 5000));
        app.sendSignal(SIGTERM);
        EXPECT_EQ(app.waitForExit(15000), 0);
    }
    AppUnderTest again;
    launch(again);
    ASSERT_TRUE(click(again, QStringLiteral("文件转录")));
    EXPECT_FALSE(shows(again, QStringLiteral("移除"), 3)) << "a removed row came back";
    shot(QStringLiteral("file-page-after-restart"));
    again.sendSignal(SIGTERM);
    EXPECT_EQ(again.waitForExit(15000), 0);
}

// The "reuse the same key" recovery across a restart: the key still names its own,
// unchanged file (whose modification time has a fraction of a second).
TEST_F(FileJobsEndToEnd, AnIdempotencyKeyStillMatchesItsFileAfterARestart)
{
    const QString audio = makeTempDir(QStringLiteral("audio")) + QStringLiteral("/interview.wav");
    writeFloatWav(audio, tone(1.0));
    const timespec times[2] = {{1700000000, 250000000}, {1700000000, 750000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(audio).constData(), times, 0), 0);
    const QByteArray body = "{\"filePath\":\"" + audio.toUtf8() + "\",\"idempotencyKey\":\"interview-1\"}";

    QString firstJob;
    {
        AppUnderTest app;
        const AgentConnection c = launch(app);
        const auto [status, reply] = agentRequest(c, "POST", "/api/v1/transcribe", body);
        ASSERT_EQ(status, 201) << QJsonDocument(reply).toJson().toStdString() << app.logText().toStdString();
        firstJob = reply.value(QStringLiteral("jobId")).toString();
        app.sendSignal(SIGTERM);
        EXPECT_EQ(app.waitForExit(15000), 0);
    }
    AppUnderTest again;
    const AgentConnection c = launch(again);
    const auto [status, reply] = agentRequest(c, "POST", "/api/v1/transcribe", body);
    EXPECT_NE(status, 409) << QJsonDocument(reply).toJson().toStdString();
    EXPECT_TRUE(status == 200 || status == 201) << status << QJsonDocument(reply).toJson().toStdString();
    EXPECT_FALSE(reply.value(QStringLiteral("jobId")).toString().isEmpty());
    again.sendSignal(SIGTERM);
    EXPECT_EQ(again.waitForExit(15000), 0);
}

// A crash in the middle of a file job: the application killed outright while the job
// runs. At the next start the job is there, failed as interrupted in the interface's
// words, its audio kept; the page's retry runs it again to a transcript.
TEST_F(FileJobsEndToEnd, AJobCutOffByACrashComesBackInterruptedAndItsRetryFinishesIt)
{
    BRINTOVALE_REQUIRE_SERVICE("AT-SPI reader (python3-pyatspi, xdotool)", hasUIReader());
    ASSERT_TRUE(installFileModelCopies(home));
    const QString transcripts = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/fixture"),
                                                                   QStringLiteral("crash test words"));
    // Long enough that the job is still copying or slicing when it is seen running.
    const QString audio = makeTempDir(QStringLiteral("audio")) + QStringLiteral("/lecture.wav");
    writeFloatWav(audio, tone(8 * 60, 220, 0.3f, 8000), 8000);

    QString preserved;
    {
        AppUnderTest app;
        launch(app, transcripts);
        ASSERT_TRUE(click(app, QStringLiteral("文件转录"))) << app.logText().toStdString();
        ASSERT_TRUE(click(app, QStringLiteral("选择文件…")));
        ASSERT_TRUE(waitForDialogFieldFocus(app.pid(), 20000)) << "no file chooser with its name field focused";
        typeKeys(QStringLiteral("\"%1\"").arg(audio));
        auto running = [&] {
            for (const QJsonObject &job : jobRecords(app.appSupportFolder()))
                if (job.value(QStringLiteral("status")).toString() == QLatin1String("running")) {
                    preserved = job.value(QStringLiteral("preservedAudioPath")).toString();
                    return true;
                }
            return false;
        };
        ASSERT_TRUE(waitUntil(running, 60000)) << app.logText().toStdString();
        app.sendSignal(SIGKILL);
        EXPECT_EQ(app.waitForExit(15000), -1) << "killed, not exited";
    }
    ASSERT_TRUE(QFile::exists(preserved)) << "the kept copy outlives the crash";

    AppUnderTest again;
    launch(again, transcripts);
    const QList<QJsonObject> reloaded = jobRecords(again.appSupportFolder());
    ASSERT_EQ(reloaded.size(), 1);
    EXPECT_EQ(reloaded[0].value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(reloaded[0].value(QStringLiteral("errorCode")).toString(), QStringLiteral("interrupted"));
    EXPECT_EQ(reloaded[0].value(QStringLiteral("recoveryFilePath")).toString(), preserved);

    ASSERT_TRUE(click(again, QStringLiteral("文件转录"))) << again.logText().toStdString();
    EXPECT_TRUE(shows(again, QStringLiteral("失败：Brintovale 在转录完成前退出了 · 可重试"), 20))
        << again.logText().toStdString();
    shot(QStringLiteral("file-page-interrupted-job"));
    ASSERT_TRUE(click(again, QStringLiteral("重试")));
    QString transcript;
    ASSERT_TRUE(waitUntil([&] {
        for (const QJsonObject &record : jobRecords(again.appSupportFolder()))
            if (record.value(QStringLiteral("status")).toString() == QLatin1String("completed")) {
                transcript = record.value(QStringLiteral("outputMarkdownPath")).toString();
                return true;
            }
        return false;
    }, 180000)) << again.logText().toStdString();
    QFile md(transcript);
    ASSERT_TRUE(md.open(QIODevice::ReadOnly)) << transcript.toStdString();
    const QString text = QString::fromUtf8(md.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("crash test words"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("lecture.wav"))) << text.toStdString();
    EXPECT_FALSE(shows(again, QStringLiteral("失败：Brintovale 在转录完成前退出了 · 可重试"), 3)) << "the row left the queue";
    again.sendSignal(SIGTERM);
    EXPECT_EQ(again.waitForExit(15000), 0);
}

// A running file job stops from its own row ("取消转录" on the file page) and from the
// broad cancel of the window's status panel ("取消当前处理"): the job ends cancelled at
// once, its row says so, and nothing goes on transcribing.
TEST_F(FileJobsEndToEnd, ARowsCancelAndTheBroadCancelStopARunningFileJob)
{
    BRINTOVALE_REQUIRE_SERVICE("AT-SPI reader (python3-pyatspi, xdotool)", hasUIReader());
    ASSERT_TRUE(installFileModelCopies(home));
    const QString transcripts = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/fixture"),
                                                                   QStringLiteral("never finished"));
    const QString folder = makeTempDir(QStringLiteral("audio"));
    // Long enough to be still running while the controls are reached (the broad cancel
    // is three steps away), on a busy machine too: a lossless slice is written in
    // well under a second, so the length is what keeps the job running.
    writeFloatWav(folder + QStringLiteral("/first.wav"), tone(30 * 60, 220, 0.3f, 8000), 8000);
    writeFloatWav(folder + QStringLiteral("/second.wav"), tone(30 * 60, 220, 0.3f, 8000), 8000);

    AppUnderTest app;
    launch(app, transcripts);
    auto statusOf = [&](const QString &file) {
        for (const QJsonObject &job : jobRecords(app.appSupportFolder()))
            if (job.value(QStringLiteral("sourceFilePath")).toString().endsWith(file))
                return job.value(QStringLiteral("status")).toString();
        return QString();
    };
    auto choose = [&](const QString &file) {
        ASSERT_TRUE(click(app, QStringLiteral("文件转录"))) << app.logText().toStdString();
        ASSERT_TRUE(click(app, QStringLiteral("选择文件…")));
        ASSERT_TRUE(waitForDialogFieldFocus(app.pid(), 20000)) << "no file chooser with its name field focused";
        typeKeys(QStringLiteral("\"%1/%2\"").arg(folder, file));
        ASSERT_TRUE(waitUntil([&] { return statusOf(file) == QLatin1String("running"); }, 60000))
            << statusOf(file).toStdString() << app.logText().toStdString();
    };

    choose(QStringLiteral("first.wav"));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(shows(app, QStringLiteral("取消转录"))) << "a running row offers no cancel";
    shot(QStringLiteral("file-page-running-row"));
    ASSERT_TRUE(click(app, QStringLiteral("取消转录")));
    EXPECT_TRUE(waitUntil([&] { return statusOf(QStringLiteral("first.wav")) == QLatin1String("cancelled"); }, 5000))
        << statusOf(QStringLiteral("first.wav")).toStdString();
    EXPECT_TRUE(shows(app, QStringLiteral("转录已取消"), 5)) << "the row does not say it was cancelled";

    choose(QStringLiteral("second.wav"));
    ASSERT_FALSE(HasFatalFailure());
    const qsizetype before = app.logSize();
    ASSERT_TRUE(click(app, QStringLiteral("最近内容与状态"))) << "the main window has no way to the status panel";
    ASSERT_TRUE(shows(app, QStringLiteral("取消当前处理"))) << "the panel offers no cancel while a file job runs";
    shot(QStringLiteral("status-panel-file-job"));
    ASSERT_TRUE(click(app, QStringLiteral("取消当前处理")));
    EXPECT_TRUE(waitUntil([&] { return statusOf(QStringLiteral("second.wav")) == QLatin1String("cancelled"); }, 5000))
        << statusOf(QStringLiteral("second.wav")).toStdString() << app.logSince(before).toStdString();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("Cancelling pipeline"), 5000, before));
    ASSERT_TRUE(click(app, QStringLiteral("文件转录")));
    EXPECT_FALSE(shows(app, QStringLiteral("取消转录"), 2)) << "a row still runs after the broad cancel";
    shot(QStringLiteral("file-page-after-broad-cancel"));
    // Nothing goes on in the background: neither job comes back to finish. A job that
    // should not come back has no marker to wait for, and no later job is queued here
    // whose end would show the queue had moved past them; one that did would come back
    // within this settle.
    QThread::msleep(1500);
    EXPECT_EQ(statusOf(QStringLiteral("first.wav")), QStringLiteral("cancelled"));
    EXPECT_EQ(statusOf(QStringLiteral("second.wav")), QStringLiteral("cancelled"));
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0) << app.logSince(before).toStdString();
}

// With a tray host, the tray menu's "取消处理" is offered while the user's file job
// runs (not only while a dictation does), and a click on it, as a panel sends it, stops
// the job as the window's broad cancel does.
TEST_F(FileJobsEndToEnd, TheTrayMenusCancelIsOfferedForARunningFileJobAndStopsIt)
{
    BRINTOVALE_REQUIRE_SERVICE("AT-SPI reader (python3-pyatspi, xdotool)", hasUIReader());
    QProcess watcher;
    watcher.start(QStringLiteral("/usr/bin/python3"), {sourcePath(TRAY_WATCHER)});
    ASSERT_TRUE(watcher.waitForStarted(5000));
    struct Stop {
        QProcess &p;
        ~Stop()
        {
            p.terminate();
            if (!p.waitForFinished(5000))
                p.kill();
        }
    } stop{watcher};
    ASSERT_TRUE(waitUntil([&] { return watcher.canReadLine() || watcher.waitForReadyRead(100); }, 10000));
    ASSERT_EQ(watcher.readLine().trimmed(), "ready") << "the stand-in tray host did not start";

    installFileModelCopies(home);
    const QString transcripts = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/fixture"),
                                                                   QStringLiteral("never finished"));
    const QString folder = makeTempDir(QStringLiteral("audio"));
    writeFloatWav(folder + QStringLiteral("/long.wav"), tone(30 * 60, 220, 0.3f, 8000), 8000);
    AppUnderTest app;
    launch(app, transcripts);
    QStringList item;
    ASSERT_TRUE(waitUntil([&] {
        if (watcher.canReadLine() || watcher.waitForReadyRead(100))
            item = QString::fromUtf8(watcher.readLine()).trimmed().split(u' ');
        return item.size() == 3 && item[0] == u"item";
    }, 30000)) << "the application registered no tray item\n" << app.logText().toStdString();
    const auto tray = [&](const QString &command) {
        QProcess p;
        p.setProcessEnvironment(app.environment());
        p.start(QStringLiteral("/usr/bin/python3"), {sourcePath(TRAY_MENU), item[1], item[2], QStringLiteral("取消处理"), command});
        p.waitForFinished(30000);
        if (p.exitCode() != 0)
            std::fprintf(stderr, "tray_menu.py %s: %s\n", qPrintable(command), p.readAllStandardError().constData());
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    EXPECT_TRUE(tray(QStringLiteral("disabled"))) << "offered with nothing to cancel";

    auto statusOf = [&] {
        for (const QJsonObject &job : jobRecords(app.appSupportFolder()))
            if (job.value(QStringLiteral("sourceFilePath")).toString().endsWith(QStringLiteral("long.wav")))
                return job.value(QStringLiteral("status")).toString();
        return QString();
    };
    // The window from the tray, and the file chosen on its page.
    {
        QProcess p;
        p.setProcessEnvironment(app.environment());
        p.start(QStringLiteral("/usr/bin/python3"),
                {sourcePath(TRAY_MENU), item[1], item[2], QStringLiteral("打开 Brintovale"), QStringLiteral("click")});
        ASSERT_TRUE(p.waitForFinished(30000) && p.exitCode() == 0) << p.readAllStandardError().toStdString();
    }
    ASSERT_TRUE(click(app, QStringLiteral("文件转录"))) << app.logText().toStdString();
    ASSERT_TRUE(click(app, QStringLiteral("选择文件…")));
    ASSERT_TRUE(waitForDialogFieldFocus(app.pid(), 20000)) << "no file chooser with its name field focused";
    typeKeys(QStringLiteral("\"%1/long.wav\"").arg(folder));
    ASSERT_TRUE(waitUntil([&] { return statusOf() == QLatin1String("running"); }, 60000))
        << statusOf().toStdString() << app.logText().toStdString();

    EXPECT_TRUE(tray(QStringLiteral("enabled"))) << "the tray offers no cancel while a file job runs";
    const qsizetype before = app.logSize();
    ASSERT_TRUE(tray(QStringLiteral("click")));
    EXPECT_TRUE(waitUntil([&] { return statusOf() == QLatin1String("cancelled"); }, 5000))
        << statusOf().toStdString() << app.logSince(before).toStdString();
    EXPECT_TRUE(tray(QStringLiteral("disabled"))) << "still offered after the job stopped";
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0) << app.logSince(before).toStdString();
}

// With the recognition model installed but a speaker model missing, a job is taken
// or refused by what it needs: the page's plain file is chosen, queued and transcribed;
// through the API a plain job is taken and one asking for speakers is refused at once,
// naming the missing model.
TEST_F(FileJobsEndToEnd, WithASpeakerModelMissingOnlyJobsThatNeedItAreRefused)
{
    BRINTOVALE_REQUIRE_SERVICE("AT-SPI reader (python3-pyatspi, xdotool)", hasUIReader());
    ASSERT_TRUE(installFileModelCopies(home, false));
    const QString folder = makeTempDir(QStringLiteral("chosen"));
    writeFloatWav(folder + QStringLiteral("/page.wav"), tone(1.0));
    writeFloatWav(folder + QStringLiteral("/api.wav"), tone(1.0));
    const QString transcripts = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/fixture"), QStringLiteral("plain words"));
    AppUnderTest app;
    const AgentConnection c = launch(app, transcripts);
    ASSERT_TRUE(click(app, QStringLiteral("文件转录"))) << app.logText().toStdString();
    ASSERT_TRUE(click(app, QStringLiteral("选择文件…")));
    ASSERT_TRUE(waitForDialogFieldFocus(app.pid(), 20000)) << "no file chooser: " << app.logText().toStdString();
    typeKeys(folder + QStringLiteral("/page.wav"));
    auto statusOf = [&](const QString &file) {
        for (const QJsonObject &record : jobRecords(app.appSupportFolder()))
            if (QFileInfo(record.value(QStringLiteral("sourceFilePath")).toString()).fileName() == file)
                return record.value(QStringLiteral("status")).toString();
        return QString();
    };
    ASSERT_TRUE(waitUntil([&] { return statusOf(QStringLiteral("page.wav")) == QLatin1String("completed"); }, 240000))
        << statusOf(QStringLiteral("page.wav")).toStdString() << app.logText().toStdString();
    EXPECT_FALSE(app.logText().contains(QStringLiteral("file import refused"))) << app.logText().toStdString();
    // The notice says what the missing model is for, not that nothing runs without it.
    EXPECT_TRUE(shows(app, QStringLiteral("未安装：时间对齐（区分说话人时需要）。其他文件现在即可转录。"), 10));
    shot(QStringLiteral("file-page-plain-job-without-a-speaker-model"));

    const QByteArray api = folder.toUtf8() + "/api.wav";
    const auto [speakerStatus, speakerReply] =
        agentRequest(c, "POST", "/api/v1/transcribe", "{\"filePath\":\"" + api + "\",\"identifySpeakers\":true}");
    EXPECT_EQ(speakerStatus, 503) << QJsonDocument(speakerReply).toJson().toStdString();
    EXPECT_EQ(speakerReply.value(QStringLiteral("code")).toString(), QStringLiteral("models_missing"));
    EXPECT_TRUE(speakerReply.value(QStringLiteral("error")).toString().contains(QStringLiteral("Qwen3 Forced Aligner")))
        << QJsonDocument(speakerReply).toJson().toStdString();
    const auto [plainStatus, plainReply] = agentRequest(c, "POST", "/api/v1/transcribe", "{\"filePath\":\"" + api + "\"}");
    EXPECT_EQ(plainStatus, 201) << QJsonDocument(plainReply).toJson().toStdString();
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0);
}

// A file of two voices taking turns, sent with speaker labels asked for, goes down the
// speaker road on the networks: the speaker models (random weights) segment and embed
// it, the transcript carries the speaker labels, and the log says which road ran
// (never the energy regions).
TEST_F(FileJobsEndToEnd, AFileOfTwoVoicesIsSplitBySpeakersOnTheSpeakerNetworks)
{
    ASSERT_TRUE(installFileModelCopies(home));
    BRINTOVALE_REQUIRE_SERVICE("Silero's weights (scripts/install-deps fetches them)",
                               installSileroModel(home + QStringLiteral("/.local/share/Brintovale/Models")));
    const TwoVoiceTurns meeting = twoVoicesTakingTurns(40);
    BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng)", !meeting.audio.empty());
    const QString audio = makeTempDir(QStringLiteral("audio")) + QStringLiteral("/meeting.wav");
    writeFloatWav(audio, meeting.audio);
    const QString transcripts = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/fixture"),
                                                                   QStringLiteral("speaker road words"));
    AppUnderTest app;
    const AgentConnection c = launch(app, transcripts);
    const QByteArray body = "{\"filePath\":\"" + audio.toUtf8() + "\",\"identifySpeakers\":true}";
    const auto [status, reply] = agentRequest(c, "POST", "/api/v1/transcribe", body);
    ASSERT_EQ(status, 201) << QJsonDocument(reply).toJson().toStdString() << app.logText().toStdString();
    QString transcript;
    ASSERT_TRUE(waitUntil([&] {
        for (const QJsonObject &record : jobRecords(app.appSupportFolder()))
            if (record.value(QStringLiteral("status")).toString() == QLatin1String("completed")) {
                transcript = record.value(QStringLiteral("outputMarkdownPath")).toString();
                return true;
            }
        return false;
    }, 240000)) << app.logText().toStdString();
    QFile md(transcript);
    ASSERT_TRUE(md.open(QIODevice::ReadOnly)) << transcript.toStdString();
    const QString text = QString::fromUtf8(md.readAll());
    const QString log = app.logText();
    EXPECT_TRUE(log.contains(QStringLiteral("loaded the speaker networks from"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("speaker networks ran: "))) << "the networks ran: " << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("fall back to energy"))) << log.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("speaker road words"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("spk_"))) << "labelled by the pipeline: " << text.toStdString();
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0);
}

// Jobs sent through the API while the start-up check still loads the speaker models
// (held open here): a plain job needs no speaker model and runs meanwhile; a speaker
// job is taken and waits for the check, then runs. Neither fails with a text that asks
// to wait.
TEST_F(FileJobsEndToEnd, JobsSentWhileTheModelCheckIsHeldOpenRunInsteadOfFailing)
{
    ASSERT_TRUE(installFileModelCopies(home));
    BRINTOVALE_REQUIRE_SERVICE("Silero's weights (scripts/install-deps fetches them)",
                               installSileroModel(home + QStringLiteral("/.local/share/Brintovale/Models")));
    const TwoVoiceTurns meeting = twoVoicesTakingTurns(20);
    BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng)", !meeting.audio.empty());
    const QString audio = makeTempDir(QStringLiteral("audio"));
    writeFloatWav(audio + QStringLiteral("/speakers.wav"), meeting.audio);
    writeFloatWav(audio + QStringLiteral("/plain.wav"), meeting.audio);
    const QString hold = home + QStringLiteral("/hold-loading");
    writeFile(hold, "held");
    QProcessEnvironment env;
    env.insert(QStringLiteral("BRINTOVALE_TEST_HOLD_LOADING"), hold);
    const QString transcripts = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/fixture"), QStringLiteral("words"));
    AppUnderTest app;
    const AgentConnection c = launch(app, transcripts, env, {}, false);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("BRINTOVALE_TEST_HOLD_LOADING is set"), 60000)) << app.logText().toStdString();
    auto statusOf = [&](const QString &file) {
        for (const QJsonObject &record : jobRecords(app.appSupportFolder()))
            if (QFileInfo(record.value(QStringLiteral("sourceFilePath")).toString()).fileName() == file)
                return record.value(QStringLiteral("status")).toString();
        return QString();
    };
    // Jobs run one at a time: the plain one first, done while the check is still held.
    const auto [plainStatus, plainReply] =
        agentRequest(c, "POST", "/api/v1/transcribe", "{\"filePath\":\"" + audio.toUtf8() + "/plain.wav\"}");
    ASSERT_EQ(plainStatus, 201) << QJsonDocument(plainReply).toJson().toStdString();
    ASSERT_TRUE(waitUntil([&] { return statusOf(QStringLiteral("plain.wav")) == QLatin1String("completed"); }, 240000))
        << statusOf(QStringLiteral("plain.wav")).toStdString() << app.logText().toStdString();
    const auto [speakerStatus, speakerReply] = agentRequest(
        c, "POST", "/api/v1/transcribe", "{\"filePath\":\"" + audio.toUtf8() + "/speakers.wav\",\"identifySpeakers\":true}");
    ASSERT_EQ(speakerStatus, 201) << QJsonDocument(speakerReply).toJson().toStdString();
    ASSERT_TRUE(waitUntil([&] { return statusOf(QStringLiteral("speakers.wav")) == QLatin1String("running"); }, 60000))
        << statusOf(QStringLiteral("speakers.wav")).toStdString() << app.logText().toStdString();
    EXPECT_FALSE(app.logText().contains(QStringLiteral("companion models checked: "))) << "the check was not held";
    EXPECT_NE(statusOf(QStringLiteral("speakers.wav")), QStringLiteral("failed")) << app.logText().toStdString();
    QFile::remove(hold);
    ASSERT_TRUE(waitUntil([&] {
        const QString s = statusOf(QStringLiteral("speakers.wav"));
        return s == QLatin1String("completed") || s == QLatin1String("failed");
    }, 240000)) << app.logText().toStdString();
    EXPECT_EQ(statusOf(QStringLiteral("speakers.wav")), QStringLiteral("completed")) << app.logText().toStdString();
    EXPECT_FALSE(app.logText().contains(QStringLiteral("请稍候"))) << app.logText().toStdString();
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0);
}

// Files chosen on the page while the start-up check of the recognition model is still
// held open are taken, not refused with a text that asks to wait: their rows wait, and
// once the check ends they are transcribed.
TEST_F(FileJobsEndToEnd, FilesChosenWhileTheRecognitionCheckIsHeldOpenWaitAndThenRun)
{
    BRINTOVALE_REQUIRE_SERVICE("AT-SPI reader (python3-pyatspi, xdotool)", hasUIReader());
    ASSERT_TRUE(installFileModelCopies(home));
    const QString folder = makeTempDir(QStringLiteral("chosen"));
    writeFloatWav(folder + QStringLiteral("/first.wav"), tone(1.0));
    writeFloatWav(folder + QStringLiteral("/second.wav"), tone(1.0));
    const QString hold = home + QStringLiteral("/hold-recognition-check");
    writeFile(hold, "held");
    QProcessEnvironment env;
    env.insert(QStringLiteral("BRINTOVALE_TEST_HOLD_RECOGNITION_CHECK"), hold);
    const QString transcripts = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/fixture"), QStringLiteral("chosen words"));
    AppUnderTest app;
    launch(app, transcripts, env, {}, false);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("BRINTOVALE_TEST_HOLD_RECOGNITION_CHECK is set"), 60000))
        << app.logText().toStdString();
    auto statusOf = [&](const QString &file) {
        for (const QJsonObject &record : jobRecords(app.appSupportFolder()))
            if (QFileInfo(record.value(QStringLiteral("sourceFilePath")).toString()).fileName() == file)
                return record.value(QStringLiteral("status")).toString();
        return QString();
    };
    ASSERT_TRUE(click(app, QStringLiteral("文件转录"))) << app.logText().toStdString();
    ASSERT_TRUE(click(app, QStringLiteral("选择文件…")));
    ASSERT_TRUE(waitForDialogFieldFocus(app.pid(), 20000)) << "no file chooser: " << app.logText().toStdString();
    typeKeys(QStringLiteral("\"%1/first.wav\" \"%1/second.wav\"").arg(folder));
    // Both are jobs, neither has failed: the page shows the first waiting for the check
    // and the one behind it waiting its turn.
    ASSERT_TRUE(waitUntil([&] { return !statusOf(QStringLiteral("first.wav")).isEmpty() && !statusOf(QStringLiteral("second.wav")).isEmpty(); },
                          60000))
        << jobSources(app.appSupportFolder()).join(u' ').toStdString() << app.logText().toStdString();
    EXPECT_TRUE(shows(app, QStringLiteral("*正在检查本地模型*"), 30)) << app.logText().toStdString();
    EXPECT_TRUE(shows(app, QStringLiteral("等待中"), 10)) << app.logText().toStdString();
    shot(QStringLiteral("file-page-jobs-waiting-for-the-model-check"));
    for (const QString &file : {QStringLiteral("first.wav"), QStringLiteral("second.wav")})
        EXPECT_NE(statusOf(file), QStringLiteral("completed")) << "ran before the check ended: " << file.toStdString();
    EXPECT_FALSE(app.logText().contains(QStringLiteral("file import refused"))) << app.logText().toStdString();

    QFile::remove(hold);
    for (const QString &file : {QStringLiteral("first.wav"), QStringLiteral("second.wav")}) {
        EXPECT_TRUE(waitUntil([&] {
            const QString s = statusOf(file);
            return s == QLatin1String("completed") || s == QLatin1String("failed");
        }, 240000)) << file.toStdString() << app.logText().toStdString();
        EXPECT_EQ(statusOf(file), QStringLiteral("completed")) << file.toStdString() << app.logText().toStdString();
    }
    EXPECT_FALSE(app.logText().contains(QStringLiteral("请稍候"))) << app.logText().toStdString();
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0);
}

// The page's notice while the recognition model's start-up check is held open says the
// check runs and offers no download; once the copy (its weights damaged meanwhile) fails
// the check, it says so, why, and offers the download again, never "not installed".
TEST_F(FileJobsEndToEnd, TheModelNoticeSaysTheCheckRunsThenThatTheCopyFailedIt)
{
    BRINTOVALE_REQUIRE_SERVICE("AT-SPI reader (python3-pyatspi, xdotool)", hasUIReader());
    ASSERT_TRUE(installFileModelCopies(home));
    const QString hold = home + QStringLiteral("/hold-recognition-check");
    writeFile(hold, "held");
    QProcessEnvironment env;
    env.insert(QStringLiteral("BRINTOVALE_TEST_HOLD_RECOGNITION_CHECK"), hold);
    AppUnderTest app;
    launch(app, {}, env, {}, false);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("BRINTOVALE_TEST_HOLD_RECOGNITION_CHECK is set"), 60000))
        << app.logText().toStdString();
    ASSERT_TRUE(click(app, QStringLiteral("文件转录"))) << app.logText().toStdString();
    EXPECT_TRUE(shows(app, QStringLiteral("正在检查模型"), 30)) << app.logText().toStdString();
    EXPECT_TRUE(shows(app, QStringLiteral("正在检查文件转录模型..."), 5)) << app.logText().toStdString();
    // The check is held: what shows now stays until it is let go.
    EXPECT_FALSE(shows(app, QStringLiteral("下载"), 1)) << "a download offered during the check";
    EXPECT_FALSE(shows(app, QStringLiteral("未安装*"), 1)) << "the checked model called not installed";
    EXPECT_TRUE(shows(app, QStringLiteral("查看模型"), 5));
    shot(QStringLiteral("file-page-notice-during-the-model-check"));

    writeFile(home + kModelsFolder + QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit/model.safetensors"), "not weights at all");
    QFile::remove(hold);
    EXPECT_TRUE(shows(app, QStringLiteral("模型未通过检查"), 60)) << app.logText().toStdString();
    EXPECT_TRUE(shows(app, QStringLiteral("语音识别模型未通过检查（模型文件不完整或不兼容），请重新下载。"), 5))
        << app.logText().toStdString();
    EXPECT_TRUE(shows(app, QStringLiteral("重新下载"), 5)) << app.logText().toStdString();
    EXPECT_FALSE(shows(app, QStringLiteral("未安装*"), 1)) << "the refused model called not installed";
    EXPECT_FALSE(shows(app, QStringLiteral("下载"), 1));
    shot(QStringLiteral("file-page-notice-after-a-failed-model-check"));
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0);
}

// Jobs taken while the recognition model's check is held open, whose model then fails
// that check (its weights damaged meanwhile), end as a submission after the check would
// have been refused: models_missing, naming the model, in English for the API; the
// page's row says it in the interface language.
TEST_F(FileJobsEndToEnd, JobsTakenDuringTheCheckWhoseModelThenFailsItEndAsModelsMissing)
{
    BRINTOVALE_REQUIRE_SERVICE("AT-SPI reader (python3-pyatspi, xdotool)", hasUIReader());
    const QString folder = makeTempDir(QStringLiteral("chosen"));
    writeFloatWav(folder + QStringLiteral("/page.wav"), tone(1.0));
    writeFloatWav(folder + QStringLiteral("/api.wav"), tone(1.0));
    const QString hold = home + QStringLiteral("/hold-recognition-check");
    writeFile(hold, "held");
    QProcessEnvironment env;
    env.insert(QStringLiteral("BRINTOVALE_TEST_HOLD_RECOGNITION_CHECK"), hold);
    AppUnderTest app;
    const AgentConnection c = launch(app, {}, env, {}, false);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("BRINTOVALE_TEST_HOLD_RECOGNITION_CHECK is set"), 60000))
        << app.logText().toStdString();
    const auto [status, reply] =
        agentRequest(c, "POST", "/api/v1/transcribe", "{\"filePath\":\"" + folder.toUtf8() + "/api.wav\"}");
    ASSERT_EQ(status, 201) << QJsonDocument(reply).toJson().toStdString();
    const QByteArray id = reply.value(QStringLiteral("jobId")).toString().toUtf8();
    ASSERT_TRUE(click(app, QStringLiteral("文件转录"))) << app.logText().toStdString();
    ASSERT_TRUE(click(app, QStringLiteral("选择文件…")));
    ASSERT_TRUE(waitForDialogFieldFocus(app.pid(), 20000)) << "no file chooser: " << app.logText().toStdString();
    typeKeys(folder + QStringLiteral("/page.wav"));
    ASSERT_TRUE(waitUntil([&] { return jobSources(app.appSupportFolder()).contains(QStringLiteral("page.wav")); }, 60000))
        << app.logText().toStdString();

    writeFile(home + QStringLiteral("/.local/share/Brintovale/Models/qwen3-speech/models/mlx-community/Qwen3-ASR-0.6B-4bit/"
                                    "model.safetensors"),
              "not weights at all");
    QFile::remove(hold);
    QJsonObject job;
    ASSERT_TRUE(waitUntil([&] {
        job = agentRequest(c, "GET", "/api/v1/jobs/" + id, {}).second;
        const QString s = job.value(QStringLiteral("status")).toString();
        return s == QLatin1String("completed") || s == QLatin1String("failed");
    }, 120000)) << QJsonDocument(job).toJson().toStdString() << app.logText().toStdString();
    EXPECT_EQ(job.value(QStringLiteral("errorCode")).toString(), QStringLiteral("models_missing"))
        << QJsonDocument(job).toJson().toStdString();
    const QString error = job.value(QStringLiteral("error")).toString();
    EXPECT_TRUE(error.contains(QStringLiteral("Qwen3-ASR 0.6B (4-bit)"))) << error.toStdString();
    EXPECT_FALSE(error.contains(QRegularExpression(QStringLiteral("[\\x{4e00}-\\x{9fff}]")))) << "not English: " << error.toStdString();
    EXPECT_TRUE(shows(app, QStringLiteral("失败：所需的模型未安装或无法使用*"), 60)) << app.logText().toStdString();
    shot(QStringLiteral("file-page-job-whose-model-failed-its-check"));
    EXPECT_FALSE(app.logText().contains(QStringLiteral("请稍候"))) << app.logText().toStdString();
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0);
}

// A speaker job whose networks find one speaker, then (the segmentation network swapped
// for one that hears nobody) a job whose networks find none: each transcript's
// companion and the job list keep the count, the local API answers it, and the page's
// row of each transcript says it in the user's words, beside (not as) the transcript.
TEST_F(FileJobsEndToEnd, ASpeakerJobThatFoundFewerThanTwoSpeakersSaysSoOnThePage)
{
    BRINTOVALE_REQUIRE_SERVICE("AT-SPI reader (python3-pyatspi, xdotool)", hasUIReader());
    const QString models = home + QStringLiteral("/.local/share/Brintovale/Models");
    ASSERT_TRUE(installFileModelCopies(home, true, SegmentationSays::oneSpeaker));
    BRINTOVALE_REQUIRE_SERVICE("Silero's weights (scripts/install-deps fetches them)", installSileroModel(models));
    const QString audio = makeTempDir(QStringLiteral("audio")) + QStringLiteral("/talk.wav");
    writeFloatWav(audio, concat({tone(3.0, 180), silence(0.5), tone(2.5, 180)}));
    const QString transcripts = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/fixture"),
                                                                   QStringLiteral("one voice words"));
    // Submits a speaker job and waits for it; its answer, its record and its companion.
    struct Finished {
        QJsonObject answer, record, companion;
    };
    auto runSpeakerJob = [&](AppUnderTest &app, const AgentConnection &c, const QByteArray &key) {
        Finished f;
        const QByteArray body = "{\"filePath\":\"" + audio.toUtf8() + "\",\"identifySpeakers\":true,\"idempotencyKey\":\"" + key + "\"}";
        const auto [status, reply] = agentRequest(c, "POST", "/api/v1/transcribe", body);
        EXPECT_EQ(status, 201) << QJsonDocument(reply).toJson().toStdString() << app.logText().toStdString();
        const QString id = reply.value(QStringLiteral("jobId")).toString();
        EXPECT_TRUE(waitUntil([&] {
            f.answer = agentRequest(c, "GET", "/api/v1/jobs/" + id.toUtf8(), {}).second;
            const QString word = f.answer.value(QStringLiteral("status")).toString();
            return word == QLatin1String("completed") || word == QLatin1String("failed");
        }, 240000)) << app.logText().toStdString();
        for (const QJsonObject &record : jobRecords(app.appSupportFolder()))
            if (record.value(QStringLiteral("id")).toString().compare(id, Qt::CaseInsensitive) == 0)
                f.record = record;
        QFile json(f.answer.value(QStringLiteral("outputJSONPath")).toString());
        if (json.open(QIODevice::ReadOnly))
            f.companion = QJsonDocument::fromJson(json.readAll()).object();
        return f;
    };
    auto count = [](const QJsonObject &o) { return o.value(QStringLiteral("speakerCount")).toInt(-1); };
    auto rowName = [](const Finished &f) {
        return QFileInfo(f.answer.value(QStringLiteral("outputMarkdownPath")).toString()).completeBaseName();
    };

    AppUnderTest app;
    AgentConnection c = launch(app, transcripts);
    const Finished one = runSpeakerJob(app, c, "one-speaker");
    ASSERT_EQ(one.answer.value(QStringLiteral("status")).toString(), "completed")
        << QJsonDocument(one.answer).toJson().toStdString() << app.logText().toStdString();
    EXPECT_TRUE(app.logText().contains(QStringLiteral("speaker networks ran: "))) << app.logText().toStdString();
    EXPECT_EQ(count(one.answer), 1) << QJsonDocument(one.answer).toJson().toStdString();
    EXPECT_EQ(count(one.answer.value(QStringLiteral("result")).toObject()), 1);
    EXPECT_EQ(count(one.record.value(QStringLiteral("result")).toObject()), 1) << "kept in the job list";
    EXPECT_EQ(count(one.companion), 1) << "kept beside the transcript";
    ASSERT_TRUE(click(app, QStringLiteral("文件转录"))) << app.logText().toStdString();
    EXPECT_TRUE(shows(app, QStringLiteral("只找到一位说话人。"), 20)) << app.logText().toStdString();
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0);

    QString error;
    ASSERT_TRUE(installRandomSpeakerModels(models, SegmentationSays::nobody, &error)) << error.toStdString();
    AppUnderTest again;
    c = launch(again, transcripts);
    const Finished none = runSpeakerJob(again, c, "no-speaker");
    ASSERT_EQ(none.answer.value(QStringLiteral("status")).toString(), "completed")
        << QJsonDocument(none.answer).toJson().toStdString() << again.logText().toStdString();
    EXPECT_EQ(count(none.answer), 0) << QJsonDocument(none.answer).toJson().toStdString();
    EXPECT_EQ(count(none.record.value(QStringLiteral("result")).toObject()), 0);
    EXPECT_EQ(count(none.companion), 0);
    EXPECT_TRUE(none.answer.value(QStringLiteral("result")).toObject().value(QStringLiteral("utterances")).toArray().size() > 0)
        << "the words are there, with no speaker: " << QJsonDocument(none.answer).toJson().toStdString();
    EXPECT_FALSE(none.answer.contains(QStringLiteral("errorCode"))) << "news, not a failure";
    // The first job, read back after the restart, still says what it found.
    EXPECT_EQ(count(agentRequest(c, "GET", "/api/v1/jobs/" + one.answer.value(QStringLiteral("jobId")).toString().toUtf8(), {})
                        .second),
              1);
    ASSERT_TRUE(click(again, QStringLiteral("文件转录"))) << again.logText().toStdString();
    EXPECT_TRUE(shows(again, QStringLiteral("未能区分说话人：文稿中的发言没有说话人标签。"), 20)) << again.logText().toStdString();
    EXPECT_TRUE(shows(again, QStringLiteral("只找到一位说话人。"), 5));
    // Each row carries its own note, for a screen reader too.
    auto descriptions = [&](const QString &name) {
        QProcess p;
        QProcessEnvironment env = again.environment();
        env.insert(QStringLiteral("DISPLAY"), testDisplay());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("/usr/bin/python3"), {sourcePath(UI_HELPER), QStringLiteral("descriptions"), name, QStringLiteral("5")});
        p.waitForFinished(30000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    };
    EXPECT_EQ(descriptions(rowName(one) + u'*'), QStringLiteral("只找到一位说话人。"));
    EXPECT_EQ(descriptions(rowName(none) + u'*'), QStringLiteral("未能区分说话人：文稿中的发言没有说话人标签。"));
    shot(QStringLiteral("file-page-fewer-than-two-speakers"));
    again.sendSignal(SIGTERM);
    EXPECT_EQ(again.waitForExit(15000), 0);
}

// Speaker models of eight bytes are no models: the page offers them again as
// incompatible, and files wait for them.
TEST_F(FileJobsEndToEnd, EightByteSpeakerModelsAreRefusedAsIncompatible)
{
    BRINTOVALE_REQUIRE_SERVICE("AT-SPI reader (python3-pyatspi, xdotool)", hasUIReader());
    ASSERT_TRUE(installFileModelCopies(home));
    installStandInSpeakerModels(home + QStringLiteral("/.local/share/Brintovale/Models"));
    AppUnderTest app;
    launch(app);
    ASSERT_TRUE(click(app, QStringLiteral("文件转录"))) << app.logText().toStdString();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("does not load"), 30000)) << app.logText().toStdString();
    // The files are there: unusable, not missing.
    EXPECT_TRUE(shows(app, QStringLiteral("*的文件无法使用*"), 15)) << app.logText().toStdString();
    EXPECT_FALSE(shows(app, QStringLiteral("未安装*"), 2));
    ASSERT_TRUE(click(app, QStringLiteral("查看模型")));
    // The speaker row offers the download again, and says what is wrong beside it.
    EXPECT_TRUE(shows(app, QStringLiteral("重新下载"), 15)) << app.logText().toStdString();
    EXPECT_TRUE(shows(app, QStringLiteral("模型文件已损坏或下载不完整，请重新下载。"), 5)) << app.logText().toStdString();
    // A screen reader hears that reason at the row itself.
    QProcess reader;
    QProcessEnvironment env = app.environment();
    env.insert(QStringLiteral("DISPLAY"), testDisplay());
    reader.setProcessEnvironment(env);
    reader.start(QStringLiteral("/usr/bin/python3"), {sourcePath(UI_HELPER), QStringLiteral("descriptions"), QStringLiteral("说话人区分")});
    ASSERT_TRUE(reader.waitForFinished(60000));
    EXPECT_TRUE(QString::fromUtf8(reader.readAllStandardOutput()).split(u'\n').contains(QStringLiteral("模型文件已损坏或下载不完整，请重新下载。")))
        << "the speaker row's description";
    shot(QStringLiteral("file-models-eight-byte-speaker-models"));
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0);
}


// Weights files with the faults a damaged or hostile download can carry, put where a
// download puts them beside a good copy of the other network, in a fresh home each:
// the check at start refuses them, the application stays up, the speaker row offers
// the download again, and the process never grows far beyond what good models take
// (before, a 524-byte checkpoint took it to 2.2 GB and four of these crashed it at
// every start).
TEST_F(FileJobsEndToEnd, HostileSpeakerWeightsAreRefusedAndTheApplicationStaysUp)
{
    BRINTOVALE_REQUIRE_SERVICE("AT-SPI reader (python3-pyatspi, xdotool)", hasUIReader());
    std::vector<hostile::Fixture> segmentation, embedding;
    for (hostile::Fixture &f : hostile::faults())
        (f.segmentation ? segmentation : embedding).push_back(std::move(f));
    // What good models take, loaded the same way. Configuration files are never read:
    // 16 KiB of binary junk as each network's leaves the copy ready.
    ASSERT_TRUE(installFileModelCopies(home));
    const bool withVoiceActivity = installSileroModel(home + QStringLiteral("/.local/share/Brintovale/Models"));
    QByteArray junk(16384, '\0');
    for (qsizetype i = 0; i < junk.size(); ++i)
        junk[i] = char((i * 131 + 7) & 0xFF);
    writeFile(home + kModelsFolder + QStringLiteral("onnx-community/pyannote-segmentation-3.0/config.json"), junk);
    writeFile(home + kModelsFolder + QStringLiteral("pyannote/wespeaker-voxceleb-resnet34-LM/config.yaml"), junk);
    qint64 goodPeak = 0;
    {
        AppUnderTest app;
        launch(app);
        // (Without Silero's weights the companion is missing that third network.)
        EXPECT_TRUE(app.logText().contains(withVoiceActivity ? QStringLiteral("companion models checked: pyannoteDiarization=ready")
                                                             : QStringLiteral("companion models checked: pyannoteDiarization=")))
            << app.logText().toStdString();
        goodPeak = peakResidentBytes(app.pid());
        app.sendSignal(SIGTERM);
        EXPECT_EQ(app.waitForExit(15000), 0);
    }
    ASSERT_GT(goodPeak, 0);
    const size_t launches = std::max(segmentation.size(), embedding.size());
    for (size_t i = 0; i < launches; ++i) {
        home = makeTempDir(QStringLiteral("home"));
        AppUnderTest::installStandInModel(home);
        ASSERT_TRUE(installFileModelCopies(home));
        std::string what;
        qint64 bytes = 0;
        for (const auto &[list, file] : {std::pair{&segmentation, kSegmentationFile}, std::pair{&embedding, kEmbeddingFile}})
            if (i < list->size()) {
                const hostile::Fixture &f = (*list)[i];
                writeFile(home + kModelsFolder + file, f.bytes);
                what += what.empty() ? f.name : std::string(" and ") + f.name;
                bytes += f.bytes.size();
            }
        AppUnderTest app;
        launch(app);
        const qsizetype checked = app.logText().indexOf(QStringLiteral("companion models checked: pyannoteDiarization="));
        EXPECT_TRUE(app.logText().mid(checked).startsWith(
            QStringLiteral("companion models checked: pyannoteDiarization=incompatible"))) << what << app.logText().toStdString();
        EXPECT_TRUE(app.logText().contains(QStringLiteral("does not load: "))) << what;
        ASSERT_TRUE(app.isRunning()) << what;
        // A small factor of the file beyond what good models take.
        const qint64 peak = peakResidentBytes(app.pid());
        std::printf("%s: peak %lld MiB, %lld MiB with good models\n", what.c_str(), peak >> 20, goodPeak >> 20);
        EXPECT_LT(peak, goodPeak + 4 * bytes + (qint64(64) << 20)) << what << ": " << (peak >> 20) << " MiB against "
                                                                   << (goodPeak >> 20) << " MiB with good models";
        if (i == 0) {
            // The page's notice names the files unusable (choosing files no longer
            // needs the speaker models, so the notice is the way to the models).
            ASSERT_TRUE(click(app, QStringLiteral("文件转录"))) << app.logText().toStdString();
            EXPECT_TRUE(shows(app, QStringLiteral("*的文件无法使用*"), 15)) << app.logText().toStdString();
            ASSERT_TRUE(click(app, QStringLiteral("查看模型")));
            // The speaker row offers the download again, and says what is wrong beside it
            // (the segmentation export is not the network's).
            EXPECT_TRUE(shows(app, QStringLiteral("重新下载"), 15)) << app.logText().toStdString();
            EXPECT_TRUE(shows(app, QStringLiteral("这不是所需的模型文件，请重新下载。"), 5)) << app.logText().toStdString();
            shot(QStringLiteral("file-models-hostile-speaker-weights"));
        }
        app.sendSignal(SIGTERM);
        EXPECT_EQ(app.waitForExit(15000), 0) << what;
    }
}

// A reader that crashes (here one made to abort by a test hook) takes down only the
// separate process its load runs in, inside a PID namespace too (where every start
// gets the same process id): the application comes up, that copy reads as
// incompatible, to be downloaded again, and the next start does not run it again.
TEST_F(FileJobsEndToEnd, AReaderThatCrashesTakesDownOnlyItsSeparateLoadInAPidNamespaceToo)
{
    BRINTOVALE_REQUIRE_SERVICE("unshare --pid (util-linux, as root)",
                               QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("--pid"), QStringLiteral("--fork"),
                                                                            QStringLiteral("true")}) == 0);
    ASSERT_TRUE(installFileModelCopies(home));
    QProcessEnvironment env;
    env.insert(QStringLiteral("BRINTOVALE_TEST_CRASH_LOADING"), QStringLiteral("pyannote/wespeaker-voxceleb-resnet34-LM"));
    const QStringList namespaced{QStringLiteral("unshare"), QStringLiteral("--pid"), QStringLiteral("--fork"),
                                 QStringLiteral("--kill-child")};
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "second start");
        const qsizetype before = QFileInfo(home + QStringLiteral("/.local/share/Brintovale/logs/app.log")).size();
        AppUnderTest app;
        launch(app, {}, env, namespaced);
        const QString log = app.logSince(before);
        EXPECT_TRUE(log.contains(QStringLiteral("companion models checked: pyannoteDiarization=incompatible"))) << log.toStdString();
        if (start == 0)
            EXPECT_TRUE(log.contains(QStringLiteral("its reader crashed"))) << log.toStdString();
        else
            EXPECT_TRUE(log.contains(QStringLiteral("crashed its reader before"))) << log.toStdString();
        ASSERT_TRUE(app.isRunning()) << "the crash took the application down";
        // The namespace's first process ends with the wrapper, and every other with it.
        app.sendSignal(SIGKILL);
        app.waitForExit(15000);
    }
}

// A kill -9 (a logout's, an out-of-memory kill, a power cut) while the start-up check
// loads a good copy never condemns it: the next start finds it ready, and the page
// does not call its files missing.
TEST_F(FileJobsEndToEnd, AKillDuringAGoodLoadLeavesTheCopyReadyAtTheNextStart)
{
    ASSERT_TRUE(installFileModelCopies(home));
    const bool withVoiceActivity = installSileroModel(home + QStringLiteral("/.local/share/Brintovale/Models"));
    const QString hold = home + QStringLiteral("/hold-loading");
    writeFile(hold, "held");
    QProcessEnvironment env;
    env.insert(QStringLiteral("BRINTOVALE_TEST_HOLD_LOADING"), hold);
    {
        AppUnderTest app;
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.display = testDisplay();
        o.extraEnv = env;
        ASSERT_TRUE(app.start(o));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("BRINTOVALE_TEST_HOLD_LOADING is set"), 60000)) << app.logText().toStdString();
        app.sendSignal(SIGKILL);
        app.waitForExit(15000);
    }
    QFile::remove(hold);
    const qsizetype before = QFileInfo(home + QStringLiteral("/.local/share/Brintovale/logs/app.log")).size();
    AppUnderTest app;
    launch(app);
    const QString log = app.logSince(before);
    if (withVoiceActivity) {
        EXPECT_TRUE(log.contains(QStringLiteral("companion models checked: pyannoteDiarization=ready"))) << log.toStdString();
    }
    for (const char *refusal : {"does not load", "not loading it again"})
        EXPECT_FALSE(log.contains(QLatin1String(refusal))) << log.toStdString();
    ASSERT_TRUE(app.isRunning());
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0);
}
