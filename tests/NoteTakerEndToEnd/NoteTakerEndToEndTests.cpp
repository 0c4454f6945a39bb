// The note-taker in the real application: a signed-in account's vault shown on the
// main window's notes page, a note opened with a real click and typed into with real
// keys, and a SIGTERM right after the typing that the quit waits for until the edit is
// in the note file. The sign-in goes through the fake backend on 127.0.0.1.
#include "Platform/Credentials/SecretServiceCredentialStore.h"
#include "Services/NoteTaker/Vault/NoteTakerVault.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/EndToEnd/SignedOutKeyringTest.h"
#include "tests/Support/FakeAuthBackend.h"
#include "tests/Support/MeetingFixtureVault.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QUrl>
#include <QUuid>
#include <cmath>
#include <functional>
#include <iostream>
#include <csignal>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

QProcessEnvironment onDisplay(const AppUnderTest &app)
{
    QProcessEnvironment env = app.environment();
    env.insert(QStringLiteral("DISPLAY"), testDisplay());
    return env;
}

int run(const QProcessEnvironment &env, const QString &program, const QStringList &args, int timeoutMs = 60000)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Clicks the showing control with this accessible name (AT-SPI finds it, xdotool clicks).
bool click(const AppUnderTest &app, const QString &name)
{
    return run(onDisplay(app), QStringLiteral("/usr/bin/python3"),
               {sourcePath(UI_HELPER), QStringLiteral("click"), name, QStringLiteral("30")}) == 0;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A signed-in start: the settings name the fake backend, the account's vault holds one
// note ("Weekly sync"), and a browser sign-in waits in the keyring for its callback.
struct SignedInHome {
    FakeAuthBackend backend;
    FakeAuthBackend::Account account = backend.addAccount(QStringLiteral("notes@example.com"), QStringLiteral("pw-notes-1"));
    QString home = makeTempDir(QStringLiteral("home"));
    QString vaults = makeTempDir(QStringLiteral("vaults"));
    QString vault = vaults + u'/' + QUuid(account.id).toString(QUuid::WithoutBraces).toUpper();
    QString vaultsForApp = vaults; // where the application is told the vaults are
    NoteTakerVault::Meeting note;
    QUrl callback;

    explicit SignedInHome(SecretServiceCredentialStore &keyring)
    {
        QDir().mkpath(home + QStringLiteral("/.config/Brintovale"));
        QFile settings(home + QStringLiteral("/.config/Brintovale/auth.json"));
        if (!settings.open(QIODevice::WriteOnly))
            return;
        settings.write(QJsonDocument(QJsonObject{{"SUPABASE_URL", backend.baseUrl()},
                                                 {"SUPABASE_PUBLISHABLE_KEY", backend.publishableKey()},
                                                 {"SUPABASE_REDIRECT_URL", "brintovale://auth-callback"}})
                           .toJson());
        settings.close();
        QDir().mkpath(vault);
        note = NoteTakerVault(QUrl::fromLocalFile(vault))
                   .createMeeting(QStringLiteral("Weekly sync"), QDateTime::currentDateTime(), QStringLiteral("draft"));
        const QByteArray verifier = "notes-verifier-0123456789abcdefghijklmnopqrstuvwxyz";
        const QString state = QStringLiteral("notes-state");
        if (!keyring
                 .write(kVerifierKey, QString::fromUtf8(QJsonDocument(QJsonObject{
                                                            {"verifier", QString::fromLatin1(verifier)},
                                                            {"state", state},
                                                            {"created_at", QDateTime::currentSecsSinceEpoch()}})
                                                            .toJson(QJsonDocument::Compact)))
                 .ok())
            return;
        callback = backend.approveSignIn(verifier, state, account.email);
    }

    // Everything the application kept in the vault's recovery folder.
    QByteArray recoveredText() const
    {
        const QString recovered = vault + QStringLiteral("/recovered-notes");
        QByteArray all;
        for (const QString &name : QDir(recovered).entryList(QDir::Files))
            all += readAll(recovered + u'/' + name);
        return all;
    }

    AppUnderTest::Options options() const
    {
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.display = testDisplay();
        o.arguments = {QStringLiteral("--notes")};
        o.extraEnv.insert(QStringLiteral("BRINTOVALE_NOTE_VAULT"), vaultsForApp);
        return o;
    }

    // Starts the application and completes the sign-in through a second launch.
    ::testing::AssertionResult startSignedIn(AppUnderTest &app) const
    {
        if (!callback.isValid())
            return ::testing::AssertionFailure() << "the sign-in could not be prepared";
        if (!app.start(options()))
            return ::testing::AssertionFailure() << "the application did not start";
        // Generous: beside other desktop tests on two cores the start can take half a minute.
        if (!app.waitForLog(QStringLiteral("Auth composition root ready (configured: true)"), 60000))
            return ::testing::AssertionFailure() << app.logText().toStdString();
        if (run(app.environment(), buildPath(BRINTOVALE_APP), {callback.toString(QUrl::FullyEncoded)}, 30000) != 0)
            return ::testing::AssertionFailure() << "the callback launch failed";
        if (!app.waitForLog(QStringLiteral("OAuth callback processed: session established"), 30000))
            return ::testing::AssertionFailure() << app.logText().toStdString();
        return ::testing::AssertionSuccess();
    }
};

// What ui.py prints for the command on the showing element(s) so named.
QString uiOutput(const AppUnderTest &app, const QString &command, const QString &name)
{
    QProcess p;
    p.setProcessEnvironment(onDisplay(app));
    p.start(QStringLiteral("/usr/bin/python3"), {sourcePath(UI_HELPER), command, name, QStringLiteral("10")});
    if (!p.waitForFinished(30000)) {
        p.kill();
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The text of the showing element so named, as a screen reader reads it.
QString textOf(const AppUnderTest &app, const QString &name) { return uiOutput(app, QStringLiteral("text"), name); }

bool typeText(const AppUnderTest &app, const QString &text)
{
    return run(onDisplay(app), QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), text}) == 0;
}

// The note's editor, as a screen reader names it.
const QString kEditor = QStringLiteral("笔记正文");

// Whether the note's editor has the keyboard focus, or takes it within the time.
bool editorHasTheFocus(const AppUnderTest &app, int seconds = 30)
{
    return run(onDisplay(app), QStringLiteral("/usr/bin/python3"),
               {sourcePath(UI_HELPER), QStringLiteral("focused"), kEditor, QString::number(seconds)}) == 0;
}

// Whether the note's editor shows this text, or does within the time: the keys were taken.
bool editorHolds(const AppUnderTest &app, const QString &text, int seconds = 30)
{
    return run(onDisplay(app), QStringLiteral("/usr/bin/python3"),
               {sourcePath(UI_HELPER), QStringLiteral("holds"), kEditor, text, QString::number(seconds)}) == 0;
}

// Opens "Weekly sync" from the notes page and types text into it once its editor has
// the focus.
::testing::AssertionResult openTheNoteAndType(const AppUnderTest &app, const QString &text)
{
    if (!click(app, QStringLiteral("Weekly sync")))
        return ::testing::AssertionFailure() << "the note could not be clicked";
    if (!editorHasTheFocus(app))
        return ::testing::AssertionFailure() << "the note's editor did not take the focus";
    if (!typeText(app, text))
        return ::testing::AssertionFailure() << "the keys could not be typed";
    return ::testing::AssertionSuccess();
}

bool shows(const AppUnderTest &app, const QString &name, int seconds = 20)
{
    return run(onDisplay(app), QStringLiteral("/usr/bin/python3"),
               {sourcePath(UI_HELPER), QStringLiteral("exists"), name, QString::number(seconds)}) == 0;
}

// A folder served again over FUSE with every change (create, write, sync, rename,
// remove) answered late, as a vault on a slow share is; reads are answered at once.
class SlowVault {
public:
    SlowVault(const QString &backing, int delayMs) : m_mount(makeTempDir(QStringLiteral("slow-vault")))
    {
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start(buildPath(SLOW_VAULT_MOUNT), {backing, m_mount, QString::number(delayMs), QStringLiteral("-f")});
        m_server.waitForStarted(10000);
    }
    ~SlowVault()
    {
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), m_mount});
        m_server.terminate();
        if (!m_server.waitForFinished(10000))
            m_server.kill();
    }
    // Empty once mounted, else why not.
    QString mounted() const
    {
        const QByteArray entry = QByteArray(" ") + QFile::encodeName(m_mount) + ' ';
        const bool up = waitUntil(
            [&] {
                QFile mounts(QStringLiteral("/proc/self/mounts"));
                return mounts.open(QIODevice::ReadOnly) && mounts.readAll().contains(entry);
            },
            15000);
        return up ? QString() : QStringLiteral("the slow vault did not mount (FUSE unavailable?)");
    }
    const QString &path() const { return m_mount; }
    // The share stops answering (a dropped connection) and answers again: a call into it
    // waits meanwhile, and one the server took before the pause ends after it.
    bool pause() { return ::kill(pid_t(m_server.processId()), SIGSTOP) == 0; }
    bool resume() { return ::kill(pid_t(m_server.processId()), SIGCONT) == 0; }

private:
    QString m_mount;
    QProcess m_server;
};

// The meeting's microphone as the recorder leaves it: 8-second CAF fragments with
// their timing sidecars, a tone whose pitch changes at half time so that where the
// player is can be heard on the sound server.
void writeToneMeeting(const QString &folder, double seconds, double lowHz, double highHz, double switchAt = -1)
{
    const int rate = 16000;
    const qint64 total = qint64(seconds * rate);
    const qint64 change = switchAt < 0 ? total / 2 : qint64(switchAt * rate);
    std::vector<float> samples(static_cast<size_t>(total));
    for (qint64 at = 0; at < total; ++at) {
        const double hz = at < change ? lowHz : highHz;
        samples[size_t(at)] = float(0.4 * std::sin(2 * M_PI * hz * double(at) / rate));
    }
    writeFragments(folder, QStringLiteral("microphone"), samples, 0);
}

// The streams playing on the sound server now, as `pactl list sink-inputs` shows them.
QString sinkInputs()
{
    QProcess p;
    p.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sink-inputs")});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The pitch heard on the test output's monitor over about a second (0 when silent).
double heardPitch()
{
    QProcess p;
    p.start(QStringLiteral("timeout"), {QStringLiteral("2"), QStringLiteral("parec"), QStringLiteral("--device=nullsink.monitor"),
                                        QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                                        QStringLiteral("--rate=16000"), QStringLiteral("--channels=1")});
    p.waitForFinished(10000);
    const QByteArray raw = p.readAllStandardOutput();
    const auto *pcm = reinterpret_cast<const qint16 *>(raw.constData());
    const qsizetype count = raw.size() / 2;
    // The first quarter second is the recorder's own start.
    const qsizetype from = std::min<qsizetype>(4000, count);
    int crossings = 0;
    double energy = 0;
    for (qsizetype i = from + 1; i < count; ++i) {
        energy += double(pcm[i]) * pcm[i];
        if ((pcm[i - 1] < 0) != (pcm[i] < 0))
            ++crossings;
    }
    const qsizetype n = count - from;
    if (n < 8000 || std::sqrt(energy / double(n)) < 300)
        return 0;
    return crossings / (2.0 * double(n) / 16000);
}

// The sink inputs of one process ("Sink Input #N" of `pactl list sink-inputs`).
QStringList sinkInputsOf(qint64 pid)
{
    QStringList ids;
    const QString marker = QStringLiteral("application.process.id = \"%1\"").arg(pid);
    for (const QString &block : sinkInputs().split(QStringLiteral("Sink Input #"), Qt::SkipEmptyParts))
        if (block.contains(marker))
            ids << block.section(QLatin1Char('\n'), 0, 0).trimmed();
    return ids;
}

// The longest run of silence (in ms) between two sounding stretches of the monitor's
// recording (16 kHz mono s16): how long a seek left the output silent.
int longestInnerSilenceMs(const QByteArray &raw)
{
    const auto *pcm = reinterpret_cast<const qint16 *>(raw.constData());
    const qsizetype count = raw.size() / 2;
    const qsizetype window = 160; // 10 ms
    std::vector<bool> sounding;
    for (qsizetype at = 0; at + window <= count; at += window) {
        double energy = 0;
        for (qsizetype i = at; i < at + window; ++i)
            energy += double(pcm[i]) * pcm[i];
        sounding.push_back(std::sqrt(energy / double(window)) >= 300);
    }
    const auto first = std::find(sounding.begin(), sounding.end(), true);
    const auto last = std::find(sounding.rbegin(), sounding.rend(), true);
    if (first == sounding.end())
        return -1;
    int longest = 0, run = 0;
    for (auto it = first; it != last.base(); ++it) {
        run = *it ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest * 10;
}

} // namespace

class NoteTakerEndToEnd : public SignedOutKeyringTest
{
};

TEST_F(NoteTakerEndToEnd, ATermSignalRightAfterTypingWaitsUntilTheEditIsInTheNote)
{
    SignedInHome fixture(keyring);
    const auto &note = fixture.note;
    AppUnderTest app;
    ASSERT_TRUE(fixture.startSignedIn(app));

    // The notes page lists the account's note; a click opens it with the cursor inside.
    const QString typed = QStringLiteral("Decided: ship on Friday");
    ASSERT_TRUE(openTheNoteAndType(app, typed)) << app.logText().toStdString();
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    run(onDisplay(app), buildPath(SCREEN_GRAB), {shots + QStringLiteral("/note-taker-running-app.png")}, 10000);

    // Logging out sends SIGTERM: the quit waits for the note's save.
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0) << app.logText().toStdString();
    const QByteArray saved = readAll(note.noteURL);
    EXPECT_TRUE(saved.startsWith("---\n")) << saved.toStdString();
    EXPECT_TRUE(saved.endsWith(typed.toUtf8())) << saved.toStdString();
    EXPECT_TRUE(app.logText().contains(QStringLiteral("quit: every note is saved"))) << app.logText().toStdString();
}

// A session's end that will not wait (SIGTERM, then SIGHUP) ends the process at the
// second signal, with what was typed in the note or in the recovery folder. The process
// is stopped while both are sent so they reach it together, while the first quit runs.
TEST_F(NoteTakerEndToEnd, ASecondSignalDuringTheQuitExitsAtOnceKeepingTheText)
{
    SignedInHome fixture(keyring);
    AppUnderTest app;
    ASSERT_TRUE(fixture.startSignedIn(app));
    const QString typed = QStringLiteral("Second signal text");
    ASSERT_TRUE(openTheNoteAndType(app, typed)) << app.logText().toStdString();
    // What a user sees typed is what the quit must keep: the signals come once the editor
    // shows it, whether its save has begun or not.
    ASSERT_TRUE(editorHolds(app, typed)) << app.logText().toStdString();

    const auto pid = pid_t(app.pid());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGHUP);
    ::kill(pid, SIGCONT);
    // An orderly quit, bounded or not, exits 0; the second signal's exit carries its number.
    const int code = app.waitForExit(8000);
    EXPECT_TRUE(code == SIGTERM || code == SIGHUP) << code << "\n" << app.logText().toStdString();
    const QByteArray kept = readAll(fixture.note.noteURL) + fixture.recoveredText();
    EXPECT_TRUE(kept.contains(typed.toUtf8())) << kept.toStdString();
}

// Another program's change of the open note shows without a keystroke, whichever way
// it writes the file, and the next typing saves over it; a deletion is written back by
// "重试保存"; typing that meets another program's file is kept aside by a reload; a note
// that cannot be saved at all does not hold a SIGTERM.
TEST_F(NoteTakerEndToEnd, OutsideChangesOfTheOpenNoteAreTakenInAndUnsavableTextSurvivesATermSignal)
{
    SignedInHome fixture(keyring);
    const QString noteFile = fixture.note.noteURL;
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
    };
    AppUnderTest app;
    ASSERT_TRUE(fixture.startSignedIn(app));
    ASSERT_TRUE(openTheNoteAndType(app, QStringLiteral("mine"))) << app.logText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return readAll(noteFile).endsWith("mine"); }, 15000)) << readAll(noteFile).toStdString();

    struct Way {
        QString name;
        std::function<bool(const QByteArray &)> write;
    };
    const std::vector<Way> ways{
        {QStringLiteral("in-place"), [&](const QByteArray &b) { return write(noteFile, b); }},
        {QStringLiteral("renamed-over"),
         [&](const QByteArray &b) { return write(noteFile + ".tmp", b) && ::rename(QFile::encodeName(noteFile + ".tmp"), QFile::encodeName(noteFile)) == 0; }},
        {QStringLiteral("deleted-and-made"), [&](const QByteArray &b) { return QFile::remove(noteFile) && write(noteFile, b); }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name.toStdString());
        const QString line = QStringLiteral("Edited elsewhere ") + way.name + u'.';
        QElapsedTimer shown;
        shown.start();
        ASSERT_TRUE(way.write(readAll(noteFile) + '\n' + line.toUtf8()));
        ASSERT_TRUE(editorHolds(app, line)) << app.logText().toStdString();
        std::cout << "[ figure ] " << way.name.toStdString() << ": the outside edit showed after " << shown.elapsed()
                  << " ms (as a screen reader polls)" << std::endl;
        ASSERT_EQ(run(onDisplay(app), QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+End")}), 0);
        const QString typed = QStringLiteral(" typed-") + way.name;
        ASSERT_TRUE(typeText(app, typed));
        ASSERT_TRUE(waitUntil([&] { return readAll(noteFile).endsWith((line + typed).toUtf8()); }, 15000))
            << readAll(noteFile).toStdString() << "\n" << app.logText().toStdString();
    }
    EXPECT_TRUE(fixture.recoveredText().isEmpty()) << fixture.recoveredText().toStdString();

    // Deleted by another program: the page says so, at the retry too (a screen reader
    // hears it there), and "重试保存" writes the note back.
    const QByteArray beforeDeletion = readAll(noteFile);
    ASSERT_TRUE(QFile::remove(noteFile));
    ASSERT_TRUE(shows(app, QStringLiteral("笔记文件已被其他程序删除；“重试保存”会把笔记写回。"))) << app.logText().toStdString();
    const QString retryDescriptions = uiOutput(app, QStringLiteral("buttons"), QStringLiteral("重试保存"));
    EXPECT_FALSE(retryDescriptions.isEmpty());
    for (const QString &d : retryDescriptions.split(u'\n'))
        EXPECT_EQ(d, QStringLiteral("笔记文件已被其他程序删除；“重试保存”会把笔记写回。")) << retryDescriptions.toStdString();
    run(onDisplay(app), buildPath(SCREEN_GRAB), {shots + QStringLiteral("/note-taker-deleted-outside.png")}, 10000);
    ASSERT_TRUE(click(app, QStringLiteral("重试保存"))) << app.logText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return readAll(noteFile) == beforeDeletion; }, 15000)) << readAll(noteFile).toStdString();

    // Deleted again and typed into, then made anew by another program: the typing is
    // not written over that file; the retry says so in the vault's words and offers a
    // reload, which keeps the typing aside.
    ASSERT_TRUE(QFile::remove(noteFile));
    ASSERT_TRUE(shows(app, QStringLiteral("笔记文件已被其他程序删除；“重试保存”会把笔记写回。"))) << app.logText().toStdString();
    ASSERT_TRUE(typeText(app, QStringLiteral(" unsaved-one")));
    ASSERT_TRUE(editorHolds(app, QStringLiteral(" unsaved-one")));
    ASSERT_TRUE(write(noteFile, beforeDeletion + "\nConflicting edit."));
    ASSERT_TRUE(click(app, QStringLiteral("重试保存"))) << app.logText().toStdString();
    ASSERT_TRUE(shows(app, QStringLiteral("文件已被外部编辑；未覆盖新内容，请重新载入后重试。"))) << app.logText().toStdString();
    run(onDisplay(app), buildPath(SCREEN_GRAB), {shots + QStringLiteral("/note-taker-external-change.png")}, 10000);
    EXPECT_FALSE(app.logText().contains(QStringLiteral("externalChange")));
    ASSERT_TRUE(click(app, QStringLiteral("重新载入"))) << app.logText().toStdString();
    ASSERT_TRUE(shows(app, QStringLiteral("笔记已重新载入；未保存的文字已另存到 *"))) << app.logText().toStdString();
    EXPECT_TRUE(fixture.recoveredText().contains("unsaved-one")) << fixture.recoveredText().toStdString();
    EXPECT_TRUE(readAll(noteFile).endsWith("\nConflicting edit.")) << "the outside edit was kept";

    // The reloaded note (a new editor) saves again (typed at its end).
    ASSERT_TRUE(editorHasTheFocus(app));
    ASSERT_EQ(run(onDisplay(app), QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+End")}), 0);
    ASSERT_TRUE(typeText(app, QStringLiteral(" after")));
    ASSERT_TRUE(waitUntil([&] { return readAll(noteFile).endsWith("Conflicting edit. after"); }, 15000))
        << readAll(noteFile).toStdString();

    // A note that cannot be saved (a link put in its place) does not hold a SIGTERM: the
    // quit keeps the text in the recovery folder and ends within its bound.
    ASSERT_TRUE(QFile::rename(noteFile, noteFile + ".moved"));
    ASSERT_TRUE(QFile::link(noteFile + ".moved", noteFile));
    ASSERT_TRUE(typeText(app, QStringLiteral(" unsaved-two")));
    ASSERT_TRUE(shows(app, QStringLiteral("路径不安全，未修改知识库内容。"))) << app.logText().toStdString();
    QElapsedTimer quitting;
    quitting.start();
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(8000), 0) << app.logText().toStdString();
    EXPECT_LT(quitting.elapsed(), 6000) << "the quit of a signal is bounded";
    EXPECT_TRUE(fixture.recoveredText().contains("Conflicting edit. after unsaved-two")) << fixture.recoveredText().toStdString();
    EXPECT_TRUE(app.logText().contains(QStringLiteral("quit: unsaved note text kept in"))) << app.logText().toStdString();
    EXPECT_TRUE(QFileInfo(noteFile).isSymLink()) << "the link was not written through or replaced";
}

// A note whose file another program deleted stays on the list under the title the
// list gives it ("新笔记 B74680", not its folder's "新笔记-b74680"); its line is on its
// own page, not on another note's.
TEST_F(NoteTakerEndToEnd, ANoteWhoseFileWentIsListedAndItsLineIsOnItsOwnPageOnly)
{
    SignedInHome fixture(keyring);
    const QString title = QStringLiteral("新笔记 B74680");
    const NoteTakerVault::Meeting gone = NoteTakerVault(QUrl::fromLocalFile(fixture.vault))
                                             .createMeeting(title, QDateTime::currentDateTime().addSecs(-60),
                                                            QStringLiteral("draft"));
    ASSERT_TRUE(QFile::remove(gone.noteURL));
    AppUnderTest app;
    ASSERT_TRUE(fixture.startSignedIn(app));
    const QString line = QStringLiteral("笔记“") + title + QStringLiteral("”：笔记文件 note.md 不存在（已被删除或移走）。");

    // Another note's page: its editor takes the keys, and the missing note's line is not there.
    ASSERT_TRUE(click(app, QStringLiteral("Weekly sync"))) << app.logText().toStdString();
    ASSERT_TRUE(editorHasTheFocus(app)) << app.logText().toStdString();
    EXPECT_FALSE(shows(app, line, 1)) << "the missing note's line is on another note's page";

    // The missing note is listed under its title; its page says what happened to it.
    ASSERT_TRUE(click(app, title)) << "the missing note is not on the list\n" << app.logText().toStdString();
    EXPECT_TRUE(shows(app, line)) << app.logText().toStdString();
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    run(onDisplay(app), buildPath(SCREEN_GRAB), {shots + QStringLiteral("/note-taker-missing-note.png")}, 10000);

    // Back on the other note, the line is gone again.
    ASSERT_TRUE(click(app, QStringLiteral("Weekly sync"))) << app.logText().toStdString();
    ASSERT_TRUE(editorHasTheFocus(app)) << app.logText().toStdString();
    EXPECT_FALSE(shows(app, line, 1)) << "the missing note's line followed to another note's page";
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0);
}

// The real application plays a meeting's saved audio from the notes page: the stream
// reaches the sound server, the transport shows the time, and a skip forward moves
// what is heard (the tone's pitch changes at half time).
TEST_F(NoteTakerEndToEnd, AMeetingsSavedAudioPlaysOnTheSoundServerAndSkipsMoveIt)
{
    BRINTOVALE_REQUIRE_SERVICE("PulseAudio test server", !qEnvironmentVariableIsEmpty("PULSE_SERVER"));

    SignedInHome fixture(keyring);
    const auto meeting = NoteTakerVault(QUrl::fromLocalFile(fixture.vault))
                             .createMeeting(QStringLiteral("Tone review"), QDateTime::currentDateTime().addSecs(-3600),
                                            QStringLiteral("stopped"));
    writeToneMeeting(meeting.microphoneDirectoryURL, 120, 440, 1320);
    AppUnderTest app;
    ASSERT_TRUE(fixture.startSignedIn(app));
    ASSERT_TRUE(click(app, QStringLiteral("Tone review"))) << app.logText().toStdString();
    ASSERT_TRUE(shows(app, QStringLiteral("播放"), 30)) << app.logText().toStdString();
    EXPECT_TRUE(shows(app, QStringLiteral("00:00 / 02:00"), 10));
    EXPECT_FALSE(app.logText().contains(QStringLiteral("is not installed"))) << app.logText().toStdString();

    ASSERT_TRUE(click(app, QStringLiteral("播放")));
    ASSERT_TRUE(waitUntil([&] { return sinkInputs().contains(QStringLiteral("application.process.id = \"%1\"").arg(app.pid())); },
                          10000))
        << sinkInputs().toStdString() << app.logText().toStdString();
    // The test server's null output takes a second or two to start a new stream.
    double pitch = 0;
    ASSERT_TRUE(waitUntil([&] { return (pitch = heardPitch()) > 0; }, 15000)) << "nothing is heard";
    EXPECT_NEAR(pitch, 440, 40) << "the start of the meeting is heard";
    EXPECT_TRUE(waitUntil([&] { return textOf(app, QStringLiteral("*/ 02:00*")) > QStringLiteral("00:00 / 02:00"); }, 10000))
        << "the transport shows the time: " << textOf(app, QStringLiteral("*/ 02:00*")).toStdString();
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    run(onDisplay(app), buildPath(SCREEN_GRAB), {shots + QStringLiteral("/note-taker-playing.png")}, 10000);

    // Four skips of 15 s forward: past the half, where the pitch is high.
    for (int skip = 0; skip < 4; ++skip)
        ASSERT_TRUE(click(app, QStringLiteral("前进 15 秒")));
    ASSERT_TRUE(waitUntil([&] { return (pitch = heardPitch()) > 0; }, 15000)) << "nothing is heard after the skip";
    EXPECT_NEAR(pitch, 1320, 80) << "the skip moved what is played";
    const QString time = textOf(app, QStringLiteral("*/ 02:00*"));
    EXPECT_TRUE(time >= QStringLiteral("01:00") && time < QStringLiteral("02:00")) << "the time follows the skips: "
                                                                                  << time.toStdString();

    ASSERT_TRUE(click(app, QStringLiteral("暂停")));
    EXPECT_TRUE(waitUntil([&] { return heardPitch() == 0; }, 8000)) << "paused playback is silent";
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0) << app.logText().toStdString();
}

// Seeks within one playback: each direction is heard at once (the sound server's
// monitor recorded across the skip) on the playback's one stream, and End stops at the
// end as a playback that played to it does.
TEST_F(NoteTakerEndToEnd, SkipsBothWaysSoundAtOnceOnOneStreamAndEndStopsAtTheEnd)
{
    BRINTOVALE_REQUIRE_SERVICE("PulseAudio test server", !qEnvironmentVariableIsEmpty("PULSE_SERVER"));

    SignedInHome fixture(keyring);
    const auto meeting = NoteTakerVault(QUrl::fromLocalFile(fixture.vault))
                             .createMeeting(QStringLiteral("Tone review"), QDateTime::currentDateTime().addSecs(-3600),
                                            QStringLiteral("stopped"));
    // The pitch changes 10 s in: a skip forward from the start crosses it.
    writeToneMeeting(meeting.microphoneDirectoryURL, 240, 440, 1320, 10);
    AppUnderTest app;
    ASSERT_TRUE(fixture.startSignedIn(app));
    ASSERT_TRUE(click(app, QStringLiteral("Tone review"))) << app.logText().toStdString();
    ASSERT_TRUE(shows(app, QStringLiteral("播放"), 30)) << app.logText().toStdString();
    const auto pitchNear = [&](double hz) {
        return waitUntil([&] { return std::abs(heardPitch() - hz) < hz * 0.08; }, 15000);
    };

    ASSERT_TRUE(click(app, QStringLiteral("播放")));
    ASSERT_TRUE(pitchNear(440)) << "the start of the meeting is heard";
    const QStringList stream = sinkInputsOf(app.pid());
    ASSERT_EQ(stream.size(), 1) << sinkInputs().toStdString();

    const auto ui = [&](const QStringList &args) {
        return run(onDisplay(app), QStringLiteral("/usr/bin/python3"), QStringList{sourcePath(UI_HELPER)} + args);
    };
    // Each skip recorded on the monitor while it happens: the gap it leaves. The skip is
    // the push button itself (its tooltip, shown after the first click, reads the same).
    const auto skipGap = [&](const QString &control) {
        QProcess rec;
        rec.start(QStringLiteral("parec"), {QStringLiteral("--device=nullsink.monitor"), QStringLiteral("--raw"),
                                            QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"),
                                            QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
        EXPECT_TRUE(rec.waitForStarted(5000));
        QByteArray raw;
        // Sound before the skip, so the gap is measured between two sounding stretches.
        waitUntil([&] {
            raw += rec.readAllStandardOutput();
            return raw.size() > 16000 * 2;
        }, 10000);
        EXPECT_EQ(ui({QStringLiteral("button"), control, QStringLiteral("10")}), 0);
        const qsizetype clicked = raw.size();
        waitUntil([&] {
            rec.waitForReadyRead(100);
            raw += rec.readAllStandardOutput();
            return raw.size() > clicked + 16000 * 2 * 4;
        }, 20000);
        rec.terminate();
        rec.waitForFinished(5000);
        return longestInnerSilenceMs(raw);
    };
    // Seconds shown as elapsed ("mm:ss / 04:00").
    const auto shownSeconds = [&] {
        const QString time = textOf(app, QStringLiteral("*/ 04:00*"));
        return time.left(2).toInt() * 60 + time.mid(3, 2).toInt();
    };
    // Back from a few seconds in (to the start), then forward across the change.
    ASSERT_TRUE(waitUntil([&] { return shownSeconds() >= 3; }, 10000)) << shownSeconds();
    const int back = skipGap(QStringLiteral("后退 15 秒"));
    EXPECT_TRUE(waitUntil([&] { return shownSeconds() < 6; }, 5000)) << "the skip back moved nothing: " << shownSeconds();
    const int forward = skipGap(QStringLiteral("前进 15 秒"));
    ASSERT_TRUE(pitchNear(1320)) << "the skip forward moved what is played: " << heardPitch() << " Hz heard at "
                                 << shownSeconds();
    std::cout << "[ figure ] longest silence at a skip: forward " << forward << " ms, back " << back << " ms" << std::endl;
    // The fault this guards against left seconds of silence; a skip's own gap is tens of ms.
    EXPECT_GE(forward, 0);
    EXPECT_LT(forward, 1000);
    EXPECT_GE(back, 0);
    EXPECT_LT(back, 1000);
    EXPECT_EQ(sinkInputsOf(app.pid()), stream) << "a seek made a new stream\n" << sinkInputs().toStdString();

    // End: stopped at the end, playing or stopped.
    const auto key = [&](const QString &name) {
        return run(onDisplay(app), QStringLiteral("xdotool"), {QStringLiteral("key"), name}) == 0;
    };
    ASSERT_EQ(ui({QStringLiteral("clickat"), QStringLiteral("音频进度"), QStringLiteral("0.5")}), 0);
    ASSERT_TRUE(key(QStringLiteral("End")));
    EXPECT_TRUE(shows(app, QStringLiteral("04:00 / 04:00"), 10)) << textOf(app, QStringLiteral("*/ 04:00*")).toStdString();
    EXPECT_TRUE(shows(app, QStringLiteral("播放"), 10)) << "End stops the playback";
    EXPECT_TRUE(waitUntil([&] { return heardPitch() == 0; }, 8000)) << "still heard after End";
    ASSERT_TRUE(click(app, QStringLiteral("停止")));
    ASSERT_TRUE(shows(app, QStringLiteral("00:00 / 04:00"), 10));
    ASSERT_EQ(ui({QStringLiteral("clickat"), QStringLiteral("音频进度"), QStringLiteral("0.25")}), 0);
    ASSERT_TRUE(key(QStringLiteral("End")));
    EXPECT_TRUE(shows(app, QStringLiteral("04:00 / 04:00"), 10)) << "End while stopped";

    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0) << app.logText().toStdString();
}

// The position slider seeks as a screen reader and the keyboard move it, playing and
// stopped: its value set over AT-SPI, the arrows (5 s), Page Up/Down (30 s), Home and
// End. Where the player is, is heard (the tone's pitch changes at half time) and read.
TEST_F(NoteTakerEndToEnd, TheSliderSeeksByItsValueAndByKeysPlayingAndStopped)
{
    BRINTOVALE_REQUIRE_SERVICE("PulseAudio test server", !qEnvironmentVariableIsEmpty("PULSE_SERVER"));

    SignedInHome fixture(keyring);
    const auto meeting = NoteTakerVault(QUrl::fromLocalFile(fixture.vault))
                             .createMeeting(QStringLiteral("Tone review"), QDateTime::currentDateTime().addSecs(-3600),
                                            QStringLiteral("stopped"));
    writeToneMeeting(meeting.microphoneDirectoryURL, 120, 440, 1320);
    AppUnderTest app;
    ASSERT_TRUE(fixture.startSignedIn(app));
    ASSERT_TRUE(click(app, QStringLiteral("Tone review"))) << app.logText().toStdString();
    ASSERT_TRUE(shows(app, QStringLiteral("播放"), 30)) << app.logText().toStdString();
    const QString slider = QStringLiteral("音频进度");
    const auto ui = [&](const QStringList &args) {
        return run(onDisplay(app), QStringLiteral("/usr/bin/python3"), QStringList{sourcePath(UI_HELPER)} + args);
    };
    const auto key = [&](const QString &name) {
        return run(onDisplay(app), QStringLiteral("xdotool"), {QStringLiteral("key"), name}) == 0;
    };
    // Seconds shown as elapsed ("mm:ss / 02:00").
    const auto shownSeconds = [&] {
        const QString time = textOf(app, QStringLiteral("*/ 02:00*"));
        return time.left(2).toInt() * 60 + time.mid(3, 2).toInt();
    };
    const auto pitchNear = [&](double hz) {
        double pitch = 0;
        return waitUntil([&] { return std::abs((pitch = heardPitch()) - hz) < hz * 0.08; }, 15000);
    };

    ASSERT_TRUE(click(app, QStringLiteral("播放")));
    ASSERT_TRUE(pitchNear(440)) << "the start of the meeting is heard";

    // Playing: the value a screen reader sets is where it plays.
    ASSERT_EQ(ui({QStringLiteral("setvalue"), slider, QStringLiteral("90")}), 0);
    EXPECT_TRUE(waitUntil([&] { return shownSeconds() >= 90; }, 10000)) << shownSeconds();
    EXPECT_TRUE(pitchNear(1320)) << "the value set over AT-SPI moved what is played";

    // The keyboard, on the slider a click gave the focus (and moved to a quarter in).
    ASSERT_EQ(ui({QStringLiteral("clickat"), slider, QStringLiteral("0.25")}), 0);
    ASSERT_TRUE(waitUntil([&] { return shownSeconds() < 45; }, 10000)) << shownSeconds();
    ASSERT_TRUE(key(QStringLiteral("Home")));
    ASSERT_TRUE(waitUntil([&] { return shownSeconds() < 10; }, 10000)) << "Home: " << shownSeconds();
    const int before = shownSeconds();
    ASSERT_TRUE(key(QStringLiteral("Right")) && key(QStringLiteral("Right")));
    EXPECT_TRUE(waitUntil([&] { return shownSeconds() >= before + 10; }, 5000)) << "two arrows: " << shownSeconds();
    ASSERT_TRUE(key(QStringLiteral("Prior")) && key(QStringLiteral("Prior")));
    EXPECT_TRUE(waitUntil([&] { return shownSeconds() >= 70; }, 5000)) << "two Page Up: " << shownSeconds();
    EXPECT_TRUE(pitchNear(1320));
    ASSERT_TRUE(key(QStringLiteral("Next")));
    EXPECT_TRUE(waitUntil([&] { return shownSeconds() < 65; }, 5000)) << "Page Down: " << shownSeconds();
    ASSERT_TRUE(key(QStringLiteral("End")));
    EXPECT_TRUE(shows(app, QStringLiteral("播放"), 10)) << "End plays to the end: the player stops";

    // Stopped: the value set is where the next play starts...
    ASSERT_TRUE(click(app, QStringLiteral("停止")));
    ASSERT_EQ(ui({QStringLiteral("setvalue"), slider, QStringLiteral("90")}), 0);
    EXPECT_TRUE(waitUntil([&] { return shownSeconds() >= 90; }, 10000)) << shownSeconds();
    ASSERT_TRUE(click(app, QStringLiteral("播放")));
    EXPECT_TRUE(pitchNear(1320)) << "play after a value set while stopped starts there";
    ASSERT_TRUE(click(app, QStringLiteral("停止")));
    // ...and so are the keys' moves.
    ASSERT_EQ(ui({QStringLiteral("clickat"), slider, QStringLiteral("0.1")}), 0);
    ASSERT_TRUE(key(QStringLiteral("Home")));
    EXPECT_TRUE(waitUntil([&] { return shownSeconds() == 0; }, 5000)) << shownSeconds();
    ASSERT_TRUE(key(QStringLiteral("Prior")) && key(QStringLiteral("Prior")) && key(QStringLiteral("Prior")));
    EXPECT_TRUE(waitUntil([&] { return shownSeconds() == 90; }, 5000)) << "three Page Up while stopped: " << shownSeconds();
    ASSERT_TRUE(click(app, QStringLiteral("播放")));
    EXPECT_TRUE(pitchNear(1320)) << "play after the keys' moves while stopped starts there";

    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0) << app.logText().toStdString();
}

// The session ends (the backend refuses the refresh: signed out elsewhere) while the
// open note cannot be saved: its text is in the recovery folder at once, and the
// signed-out notes page says where.
TEST_F(NoteTakerEndToEnd, ARefusedRefreshWithAnUnsavableNoteKeepsItsTextAndSaysWhere)
{
    SignedInHome fixture(keyring);
    fixture.backend.setTokenLifetime(3);
    const QString noteFile = fixture.note.noteURL;
    const QString recovered = fixture.vault + QStringLiteral("/recovered-notes");
    AppUnderTest app;
    ASSERT_TRUE(fixture.startSignedIn(app));
    ASSERT_TRUE(openTheNoteAndType(app, QStringLiteral("kept"))) << app.logText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return readAll(noteFile).endsWith("kept"); }, 15000));
    {
        QFile f(noteFile);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("\nEdited elsewhere.");
    }
    ASSERT_TRUE(typeText(app, QStringLiteral(" only-in-memory")));
    ASSERT_TRUE(shows(app, QStringLiteral("文件已被外部编辑；未覆盖新内容，请重新载入后重试。")));

    fixture.backend.revokeAllRefreshTokens();
    ASSERT_TRUE(waitUntil([&] { return fixture.recoveredText().contains("kept only-in-memory"); }, 20000))
        << fixture.recoveredText().toStdString() << app.logText().toStdString();
    EXPECT_TRUE(shows(app, QStringLiteral("*未保存的文字已另存到 ") + recovered + u'*', 10)) << app.logText().toStdString();
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    run(onDisplay(app), buildPath(SCREEN_GRAB), {shots + QStringLiteral("/note-taker-session-ended.png")}, 10000);
    // Nothing depends on the process any more: a kill loses nothing.
    app.sendSignal(SIGKILL);
    app.waitForExit(8000);
    EXPECT_TRUE(fixture.recoveredText().contains("kept only-in-memory"));
    EXPECT_TRUE(readAll(noteFile).endsWith("kept\nEdited elsewhere.")) << "the outside edit was not overwritten";
}

// A vault on a slow share (every change half a second late): a new note takes typing
// before its folder is made (the time to its editor is printed as a figure), what is
// typed reaches the note file once the slow writes are done, a line typed just before a
// kill -9 is back in the note after the restart, and restarts set nothing aside that
// the note already holds.
TEST_F(NoteTakerEndToEnd, OnASlowVaultANewNoteTakesTypingAtOnceAndAKillLosesNoLineNorDuplicatesOne)
{
    SignedInHome fixture(keyring);
    SlowVault slow(fixture.vaults, 500);
    if (const QString why = slow.mounted(); !why.isEmpty()) {
        if (inCI())
            FAIL() << why.toStdString();
        GTEST_SKIP() << why.toStdString();
    }
    fixture.vaultsForApp = slow.path();
    // The new note's file, read past the share (at once) once its folder is in place.
    const QString meetings = fixture.vault + QStringLiteral("/raw/meetings");
    const auto newNoteFile = [&]() -> QString {
        for (const QString &name : QDir(meetings).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (meetings + u'/' + name != fixture.note.folderURL)
                return meetings + u'/' + name + QStringLiteral("/note.md");
        return {};
    };
    QString noteFile;
    QString title;
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    {
        AppUnderTest app;
        ASSERT_TRUE(fixture.startSignedIn(app));
        ASSERT_TRUE(shows(app, QStringLiteral("Weekly sync"), 60)) << app.logText().toStdString();
        QElapsedTimer opening;
        opening.start();
        ASSERT_TRUE(click(app, QStringLiteral("新建笔记"))) << app.logText().toStdString();
        ASSERT_TRUE(editorHasTheFocus(app, 60)) << app.logText().toStdString();
        const qint64 focused = opening.elapsed();
        ASSERT_TRUE(typeText(app, QStringLiteral("first line")));
        ASSERT_TRUE(editorHolds(app, QStringLiteral("first line"), 60)) << app.logText().toStdString();
        const qint64 typed = opening.elapsed();
        const bool madeYet = !newNoteFile().isEmpty();
        run(onDisplay(app), buildPath(SCREEN_GRAB), {shots + QStringLiteral("/note-taker-slow-vault-new-note.png")}, 10000);
        std::cout << "[ figure ] on the slow vault a new note's editor took the keys after " << focused
                  << " ms and showed the typed line after " << typed << " ms; its folder "
                  << (madeYet ? "was" : "was not yet") << " on disk then" << std::endl;

        ASSERT_TRUE(waitUntil([&] { return !(noteFile = newNoteFile()).isEmpty() && readAll(noteFile).endsWith("first line"); }, 90000))
            << noteFile.toStdString() << ": " << readAll(noteFile).toStdString() << app.logText().toStdString();
        std::cout << "[ figure ] the typed line was in the note file after " << opening.elapsed() << " ms" << std::endl;
        const QByteArray header = readAll(noteFile);
        const qsizetype at = header.indexOf("\ntitle: \"");
        ASSERT_GE(at, 0) << header.toStdString();
        title = QString::fromUtf8(header.mid(at + 9, header.indexOf('"', at + 9) - at - 9));

        // The share stops answering before the second line, so the kill surely comes
        // before its save lands; the editor takes the line all the same.
        ASSERT_TRUE(slow.pause());
        ASSERT_EQ(run(onDisplay(app), QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")}), 0);
        ASSERT_TRUE(typeText(app, QStringLiteral("second line")));
        const bool held = editorHolds(app, QStringLiteral("second line"));
        app.sendSignal(SIGKILL);
        // A call the share had taken ends only once it answers again.
        ASSERT_TRUE(slow.resume());
        app.waitForExit(15000);
        ASSERT_TRUE(held) << "the editor waited for the share" << app.logText().toStdString();
    }
    ASSERT_FALSE(readAll(noteFile).contains("second line")) << readAll(noteFile).toStdString();
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        AppUnderTest app;
        ASSERT_TRUE(app.start(fixture.options()));
        ASSERT_TRUE(shows(app, title, 60)) << title.toStdString() << app.logText().toStdString();
        ASSERT_TRUE(click(app, title));
        ASSERT_TRUE(editorHolds(app, QStringLiteral("second line"), 60)) << app.logText().toStdString();
        ASSERT_TRUE(waitUntil([&] { return readAll(noteFile).endsWith("first line\nsecond line"); }, 30000))
            << readAll(noteFile).toStdString();
        EXPECT_EQ(readAll(noteFile).count("second line"), 1) << readAll(noteFile).toStdString();
        if (restart == 0)
            run(onDisplay(app), buildPath(SCREEN_GRAB), {shots + QStringLiteral("/note-taker-slow-vault-restored.png")}, 10000);
        app.sendSignal(SIGKILL);
        app.waitForExit(15000);
    }
    // The line came back into the note itself: nothing of it, nor of what the note held
    // already, was set aside on any restart.
    EXPECT_TRUE(fixture.recoveredText().isEmpty()) << fixture.recoveredText().toStdString();
}
