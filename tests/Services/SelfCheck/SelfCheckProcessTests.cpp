// The application program in its headless mode, started as CI and users start it:
// without a display and on the test X server. Exit codes and report lines per
// flag, and the user's settings file untouched by a run or a kill.
#include "tests/Support/DisplayRun.h"
#include "tests/Support/FakeModelHub.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>

using namespace brintovale::test;

namespace {

// Starts the built application as a child process with headless flags and judges it from outside,
// by exit code, standard output and the files it leaves. childEnvironment confines a run to a home
// folder of the test's choosing, and runApp starts the program there, waits for it and collects
// the result in an AppRun, whose exit code stays -1 if the program did not start, did not end in
// time or crashed. One table of expectations is run both without a display and on the test X
// server. The remaining tests handle the process themselves where they must kill it midway, or
// prepare files in the home first.
struct AppRun {
    int exitCode = -1;
    QStringList lines;
    QString errors;
};

// Starts from the test program's own environment and replaces what could steer the application. It
// also creates the runtime and temporary folders under home, so they exist before the child
// starts.
QProcessEnvironment childEnvironment(const QString &home, bool onDisplay)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With this variable set the application skips its production startup and no check would run,
    // so an inherited value must not reach the child.
    env.remove(QStringLiteral("BRINTOVALE_UNIT_TEST_HOST"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // Removed in both cases, so that a run on the test display cannot end up on the desktop
    // session of whoever runs the tests.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    if (onDisplay) {
        env.insert(QStringLiteral("DISPLAY"), testDisplay());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    } else {
        env.remove(QStringLiteral("DISPLAY"));
    }
    env.insert(QStringLiteral("HOME"), home);
    // Setting HOME alone is not enough: inherited XDG variables take precedence over the defaults
    // below HOME and would lead the child to the real user's files.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    const QString runtime = home + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    // A runtime directory must be accessible to its owner alone, and Qt complains about wider
    // permissions. mkpath follows the umask, which usually lets others read.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    // Keeping temporary files below home lets expectTable look for leftovers of this one run.
    env.insert(QStringLiteral("TMPDIR"), home + QStringLiteral("/tmp"));
    QDir().mkpath(home + QStringLiteral("/tmp"));
    return env;
}

// The default home is made anew on each call. Pass one explicitly when a run has to find files
// prepared by the test or left by an earlier run.
AppRun runApp(const QStringList &arguments, bool onDisplay, const QString &home = makeTempDir(QStringLiteral("home")))
{
    QProcess p;
    p.setProcessEnvironment(childEnvironment(home, onDisplay));
    p.start(buildPath(BRINTOVALE_APP), arguments);
    AppRun r;
    // Allows 30 seconds to start and 240 to finish. After a timeout the child is killed and waited
    // for, and the untouched AppRun, with -1 and no output, goes back to the caller.
    if (!p.waitForStarted(30000) || !p.waitForFinished(240000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    // exitCode() means nothing after a crash, so a crash is reported as -1, which no row of the
    // table expects.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // Dropping empty parts removes the one after the final newline, so a silent run gives an empty
    // list and not one empty line.
    r.lines = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    r.errors = QString::fromUtf8(p.readAllStandardError());
    return r;
}

struct Expectation {
    QStringList arguments;
    int exitCode;
    QString firstLine; // empty: no output at all
    // Set for a check whose temporary folder is examined after the run; the other rows make no
    // claim about leftovers.
    bool leavesNoTemporaryFiles = false;
};

const QList<Expectation> &exitCodeTable()
{
    // The first lines are prefixes: "CHECK=" accepts whichever check reports first. The row with
    // "--download-model --run-diagnostics" expects the second flag to be read as a model name, so
    // the run fails and no diagnostics start.
    static const QList<Expectation> table{
        {{"--run-shortcut-ghost-shift-check"}, 0, "STATUS=complete"},
        {{"--run-dji-auto-transcription-check"}, 0, "DISCOVERED=1"},
        {{"--download-model", "not-a-model"}, 1, "ERROR=unknown-model:not-a-model"},
        {{"--download-model", "--run-diagnostics"}, 1, "ERROR=unknown-model:--run-diagnostics"},
        {{"--run-dictation-check"}, 1, "STATUS=failed"},
        // The prompt self-check is tried first, and its suites pass on a fresh installation.
        {{"--run-dictation-check", "--run-prompt-self-check"}, 0, "CHECK="},
        {{"--run-file-queue-check"}, 0, "PLAIN_CHUNKED_POLICY=true"},
        // The local model's runtime is prepared by the user, never by the check.
        {{"--run-local-postprocess-check"}, 1, "STATUS=failed"},
        {{"--run-imported-transcription-check"}, 1, "STATUS=failed"},
        {{"--run-diagnostics"}, 0, ""},
        {{"--run-vocabulary-self-check"}, 0, "CHECK=", true},
        {{"--run-window-lifecycle-self-check"}, 0, "CHECK=agent-island-uses-shared-overlay-level"},
    };
    return table;
}

void expectTable(bool onDisplay)
{
    for (const Expectation &e : exitCodeTable()) {
        // A fresh home for each row, so settings or files from one run cannot change the outcome
        // of the next.
        const QString home = makeTempDir(QStringLiteral("home"));
        const AppRun r = runApp(e.arguments, onDisplay, home);
        const std::string what = e.arguments.join(' ').toStdString();
        if (e.leavesNoTemporaryFiles) {
            // Lists files lying directly in the folder, hidden ones included. Subfolders are not
            // counted.
            const QStringList left = QDir(home + QStringLiteral("/tmp")).entryList(QDir::Files | QDir::Hidden);
            EXPECT_TRUE(left.isEmpty()) << what << " leaves " << left.size() << " file(s): " << left.join(' ').toStdString();
        }
        // Non-fatal, so one wrong row does not hide the others. The end of the error output is
        // added because the cause usually stands there.
        EXPECT_EQ(r.exitCode, e.exitCode) << what << "\n" << r.lines.join('\n').toStdString() << "\n"
                                      << r.errors.right(2000).toStdString();
        if (e.firstLine.isEmpty()) {
            EXPECT_TRUE(r.lines.isEmpty()) << what << ": " << r.lines.join('|').toStdString();
        } else {
            EXPECT_TRUE(!r.lines.isEmpty() && r.lines.first().startsWith(e.firstLine))
                << what << ": " << r.lines.join('|').toStdString();
        }
        // Values are written raw (a detail may span lines), so the form is checked
        // where a block begins: the first line and every line after a separator.
        for (qsizetype i = 0; i < r.lines.size(); ++i)
            if (i == 0 || r.lines[i - 1] == QLatin1String("---")) {
                // The part before the first "=" must equal its own upper case: "STATUS=failed"
                // passes, "Status=failed" does not. The test for "=" is needed as well, because
                // section returns the whole line when there is no separator.
                EXPECT_TRUE(r.lines[i].contains(QLatin1Char('=')) && r.lines[i].section('=', 0, 0).toUpper() ==
                                                                         r.lines[i].section('=', 0, 0))
                    << what << ": not a KEY=VALUE line: " << r.lines[i].toStdString();
            }
    }
}

} // namespace

TEST(SelfCheckProcess, ExitCodesWithoutADisplay) { expectTable(false); }

TEST(SelfCheckProcess, ExitCodesOnTheTestDisplay)
{
    // Comes before any run because childEnvironment passes this value on as DISPLAY.
    BRINTOVALE_REQUIRE_SERVICE("test X server", !testDisplay().isEmpty());
    expectTable(true);
}

TEST(SelfCheckProcess, TheUnitTestHostRunsNoCheck)
{
    const QString home = makeTempDir(QStringLiteral("home"));
    QProcess p;
    QProcessEnvironment env = childEnvironment(home, false);
    // Puts back the variable that childEnvironment has just removed.
    env.insert(QStringLiteral("BRINTOVALE_UNIT_TEST_HOST"), QStringLiteral("1"));
    p.setProcessEnvironment(env);
    p.start(buildPath(BRINTOVALE_APP), {QStringLiteral("--run-shortcut-ghost-shift-check")});
    ASSERT_TRUE(p.waitForStarted(30000));
    QByteArray err;
    // Polls up to 600 times for at most 100 ms each, about a minute in all. The error output is
    // gathered across rounds because the message may arrive in pieces.
    for (int i = 0; i < 600 && !err.contains("production startup skipped"); ++i) {
        p.waitForReadyRead(100);
        err += p.readAllStandardError();
    }
    EXPECT_TRUE(err.contains("BRINTOVALE_UNIT_TEST_HOST=1: production startup skipped\n"));
    // No check runs here to end the program, so the test ends it.
    p.kill();
    p.waitForFinished(10000);
    // Read after the process is gone, so nothing can be printed later. The requested check begins
    // its report with "STATUS=complete", which would show here had it run.
    EXPECT_FALSE(p.readAllStandardOutput().contains("STATUS="));
}

TEST(SelfCheckProcess, TheSettingsFileIsByteForByteUnchangedAfterARunAndAKill)
{
    const QString home = makeTempDir(QStringLiteral("home"));
    // Has to agree with the XDG_CONFIG_HOME that childEnvironment derives from the same home;
    // otherwise the application would not see this file and the comparison would prove nothing.
    const QString folder = home + QStringLiteral("/.config/Brintovale");
    QDir().mkpath(folder);
    const QString settingsFile = folder + QStringLiteral("/com.brintovale.app.json");
    // Written by hand (not in the store's own layout), so any rewrite would show.
    const QByteArray original = "{\"com.brintovale.selectedModel\": {\"type\": \"string\", \"value\": \"qwen3-asr-0.6b-4bit\"},"
                                "  \"com.brintovale.aiProvider\": {\"type\": \"string\", \"value\": \"openai\"}}\n";
    QFile f(settingsFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(original);
    f.close();
    // Reads the file from disk again on each call. A deleted file gives a text of its own, so it
    // cannot be mistaken for an empty one.
    auto current = [&] {
        QFile in(settingsFile);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("<missing>");
    };
    const QString audio = home + QStringLiteral("/clip.wav");
    QFile clip(audio);
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write(QByteArray(44, '\0'));
    clip.close();
    const QStringList importCheck{QStringLiteral("--run-imported-transcription-check"), QStringLiteral("--import-audio"),
                                  audio, QStringLiteral("--import-model"), QStringLiteral("qwen3-asr-0.6b-4bit")};

    // A whole run that changes the output folder, model and language and puts them back.
    const AppRun r = runApp(importCheck, false, home);
    // The verdict on the clip does not matter here. Any code but -1 shows that the program started
    // and ended by itself, so the comparison below covers a whole run.
    EXPECT_NE(r.exitCode, -1);
    EXPECT_EQ(current(), original) << r.lines.join('\n').toStdString();

    // Killed at different moments of the same run.
    for (const int delayMs : {50, 300, 1000}) {
        // All rounds share the home and the file, so a change made by one kill would also show in
        // the rounds after it.
        QProcess p;
        p.setProcessEnvironment(childEnvironment(home, false));
        p.start(buildPath(BRINTOVALE_APP), importCheck);
        ASSERT_TRUE(p.waitForStarted(30000));
        // The delay counts from the start of the process. SIGKILL cannot be caught, so no code of
        // the application gets to put a setting back: the file stays equal only if the temporary
        // values had not reached it.
        QThread::msleep(delayMs);
        ::kill(pid_t(p.processId()), SIGKILL);
        p.waitForFinished(30000);
        EXPECT_EQ(current(), original) << "after a kill at " << delayMs << " ms";
    }
}

// Searches the whole home, so the test need not know where downloads are kept. The Hidden filter
// is needed because the folder names begin with a dot.
QStringList downloadStagingFolders(const QString &home)
{
    QStringList out;
    QDirIterator it(home, {QStringLiteral(".brintovale-download-*")}, QDir::Dirs | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

// Killed while the weights come in: the half-fetched folder is left behind, and the
// next run of the program removes it before anything else.
TEST(SelfCheckProcess, AKilledDownloadsStagingFolderIsRemovedByTheNextRun)
{
    const QString repo = QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit");
    FakeModelHub hub;
    hub.writeFile(repo, QStringLiteral("config.json"), "{}");
    hub.writeFile(repo, QStringLiteral("model.safetensors"), QByteArray(1 << 20, 'w'));
    FakeModelHub::FileFault hold;
    // The hub stops after 64 KiB of the 1 MiB file, a sixteenth of it, which keeps the download
    // unfinished for as long as the test needs.
    hold.holdAfterBytes = 64 * 1024;
    hub.setFault(repo, QStringLiteral("model.safetensors"), hold);

    const QString home = makeTempDir(QStringLiteral("home"));
    QProcessEnvironment env = childEnvironment(home, false);
    // Sends the download to the local fake hub and not to the public service.
    env.insert(QStringLiteral("HF_ENDPOINT"), hub.endpoint());
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(buildPath(BRINTOVALE_APP), {QStringLiteral("--download-model"), QStringLiteral("qwen3-asr-0.6b-4bit")});
    ASSERT_TRUE(p.waitForStarted(30000));
    // Waiting for the bytes, not for a fixed time, makes sure that the kill falls in the middle of
    // the weights.
    ASSERT_TRUE(hub.waitForBytesSent(repo, QStringLiteral("model.safetensors"), hold.holdAfterBytes, 60000))
        << p.readAllStandardError().right(2000).toStdString();
    ASSERT_EQ(downloadStagingFolders(home).size(), 1);
    ::kill(pid_t(p.processId()), SIGKILL);
    ASSERT_TRUE(p.waitForFinished(30000));
    // Done only after the process has ended, so the rest of the file cannot reach it and complete
    // the download.
    hub.releaseHeld();
    // Without this check the test could pass for the wrong reason, with the folder already gone
    // before the next run starts.
    ASSERT_EQ(downloadStagingFolders(home).size(), 1) << "the kill leaves the folder";

    // Uses the same home but a flag that downloads nothing, so the folder must go through the
    // cleanup at startup and not through a repeated download.
    const AppRun next = runApp({QStringLiteral("--run-diagnostics")}, false, home);
    EXPECT_EQ(next.exitCode, 0) << next.errors.right(2000).toStdString();
    EXPECT_TRUE(downloadStagingFolders(home).isEmpty()) << downloadStagingFolders(home).join(' ').toStdString();
}

// The dictation check's run through the application's own session, without the launch
// that builds the services: on a fresh installation the recognition has no model, so
// the run fails, keeps the recording for recovery and says why.
TEST(SelfCheckProcess, ADictationOfAFileGoesThroughTheSessionAndKeepsAFailedRecording)
{
    const QString home = makeTempDir(QStringLiteral("home"));
    const QString audio = home + QStringLiteral("/clip.wav");
    QFile clip(audio);
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    // A 16 kHz mono PCM WAV of one second of silence.
    QByteArray wav("RIFF");
    // Appends the lowest byte first, as WAV requires. The first call writes 32036, which is
    // 0x7D24, as 24 7D 00 00.
    auto le = [&wav](quint32 v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            wav.append(char((v >> (8 * i)) & 0xff));
    };
    // One second: 16000 frames of 2 bytes each.
    const quint32 data = 32000;
    // The RIFF size leaves out the first 8 bytes of the file: 4 for "WAVE", 24 for the format
    // chunk, 8 for the data header, then the samples.
    le(36 + data, 4);
    wav.append("WAVEfmt ");
    // The leading 16 is the size of the format chunk, and the six fields after it add up to it: 2
    // + 2 + 4 + 4 + 2 + 2 bytes. The 32000 is the byte rate, 16000 frames of 2 bytes.
    for (const auto &[value, bytes] : {std::pair{16u, 4}, {1u, 2}, {1u, 2}, {16000u, 4}, {32000u, 4}, {2u, 2}, {16u, 2}})
        le(value, bytes); // PCM, mono, 16 kHz, 2 bytes a frame, 16 bits
    wav.append("data");
    le(data, 4);
    wav.append(QByteArray(int(data), '\0'));
    clip.write(wav);
    clip.close();

    const AppRun r = runApp({QStringLiteral("--run-dictation-check"), QStringLiteral("--dictation-audio"), audio,
                             QStringLiteral("--dictation-mode"), QStringLiteral("translate")},
                            false, home);
    ASSERT_EQ(r.exitCode, 1) << r.lines.join('\n').toStdString() << r.errors.right(2000).toStdString();
    // Fatal, because the line at index 4 is read below.
    ASSERT_GE(r.lines.size(), 5) << r.lines.join('\n').toStdString();
    EXPECT_TRUE(r.lines[0].startsWith(QStringLiteral("MODEL=")));
    // The delta of 1 is the sign, from outside the process, that the failed recording was kept.
    EXPECT_EQ(r.lines.mid(1, 3), QStringList({"MODE=translate", "STATUS=failed", "RECOVERY_DELTA=1"}));
    // "ERROR=" has 6 characters, so a longer line means that a reason follows it. Its wording is
    // left open.
    EXPECT_TRUE(r.lines[4].startsWith(QStringLiteral("ERROR=")) && r.lines[4].size() > 6) << r.lines[4].toStdString();
    EXPECT_TRUE(QFileInfo::exists(audio)) << "the check dictates a copy, never the file itself";
}
