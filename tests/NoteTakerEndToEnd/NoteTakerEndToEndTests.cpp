// The note-taker in the real application: a signed-in account's vault shown on the
// main window's notes page, a note opened with a real click and typed into with real
// keys, and a SIGTERM right after the typing that the quit waits for until the edit is
// in the note file. The sign-in goes through the fake backend on 127.0.0.1.
#include "Platform/Credentials/SecretServiceCredentialStore.h"
#include "Services/NoteTaker/Vault/NoteTakerVault.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/FakeAuthBackend.h"
#include "tests/Support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <csignal>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

const QString kService = QStringLiteral("com.brintovale.auth");
const QString kSessionKey = QStringLiteral("com.brintovale.auth.session");
const QString kVerifierKey = QStringLiteral("com.brintovale.auth.session-code-verifier");

QString testDisplay() { return qEnvironmentVariable("BRINTOVALE_TEST_DISPLAY"); }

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
        QUrl authorize(backend.baseUrl() + QStringLiteral("/auth/v1/authorize"));
        QUrlQuery q;
        q.addQueryItem(QStringLiteral("redirect_to"), QStringLiteral("brintovale://auth-callback"));
        q.addQueryItem(QStringLiteral("code_challenge"),
                       QString::fromLatin1(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                               .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
        q.addQueryItem(QStringLiteral("state"), state);
        authorize.setQuery(q);
        callback = backend.approveAuthorize(authorize, account.email);
    }

    AppUnderTest::Options options() const
    {
        AppUnderTest::Options o;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.display = testDisplay();
        o.arguments = {QStringLiteral("--notes")};
        o.extraEnv.insert(QStringLiteral("BRINTOVALE_NOTE_VAULT"), vaults);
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

bool typeText(const AppUnderTest &app, const QString &text)
{
    return run(onDisplay(app), QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), text}) == 0;
}

bool shows(const AppUnderTest &app, const QString &name, int seconds = 20)
{
    return run(onDisplay(app), QStringLiteral("/usr/bin/python3"),
               {sourcePath(UI_HELPER), QStringLiteral("exists"), name, QString::number(seconds)}) == 0;
}

} // namespace

TEST(NoteTakerEndToEnd, ATermSignalRightAfterTypingWaitsUntilTheEditIsInTheNote)
{
    BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !testDisplay().isEmpty());
    SecretServiceCredentialStore keyring(kService);
    BRINTOVALE_REQUIRE_SERVICE("a Secret Service keyring", keyring.isReachable());
    keyring.remove(kSessionKey);

    SignedInHome fixture(keyring);
    const auto &note = fixture.note;
    AppUnderTest app;
    ASSERT_TRUE(fixture.startSignedIn(app));

    // The notes page lists the account's note; a click opens it with the cursor inside.
    ASSERT_TRUE(click(app, QStringLiteral("Weekly sync"))) << app.logText().toStdString();
    QThread::msleep(800);
    const QString typed = QStringLiteral("Decided: ship on Friday");
    ASSERT_TRUE(typeText(app, typed));
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    run(onDisplay(app), buildPath(SCREEN_GRAB), {shots + QStringLiteral("/note-taker-running-app.png")}, 10000);

    // Logging out sends SIGTERM: the quit waits for the note's save.
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0) << app.logText().toStdString();
    const QByteArray saved = readAll(note.noteURL);
    EXPECT_TRUE(saved.startsWith("---\n")) << saved.toStdString();
    EXPECT_TRUE(saved.endsWith(typed.toUtf8())) << saved.toStdString();
    EXPECT_TRUE(app.logText().contains(QStringLiteral("quit: every note is saved"))) << app.logText().toStdString();
    keyring.remove(kSessionKey);
}

// A session's end that will not wait (SIGTERM, then SIGHUP) ends the process at the
// second signal, with what was typed in the note or in the recovery folder. The process
// is stopped while both are sent so they reach it together, while the first quit runs.
TEST(NoteTakerEndToEnd, ASecondSignalDuringTheQuitExitsAtOnceKeepingTheText)
{
    BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !testDisplay().isEmpty());
    SecretServiceCredentialStore keyring(kService);
    BRINTOVALE_REQUIRE_SERVICE("a Secret Service keyring", keyring.isReachable());
    keyring.remove(kSessionKey);

    SignedInHome fixture(keyring);
    AppUnderTest app;
    ASSERT_TRUE(fixture.startSignedIn(app));
    ASSERT_TRUE(click(app, QStringLiteral("Weekly sync"))) << app.logText().toStdString();
    QThread::msleep(800);
    const QString typed = QStringLiteral("Second signal text");
    ASSERT_TRUE(typeText(app, typed));
    QThread::msleep(500); // the keys reach the editor before the signals

    const auto pid = pid_t(app.pid());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGHUP);
    ::kill(pid, SIGCONT);
    // An orderly quit, bounded or not, exits 0; the second signal's exit carries its number.
    const int code = app.waitForExit(8000);
    EXPECT_TRUE(code == SIGTERM || code == SIGHUP) << code << "\n" << app.logText().toStdString();
    QByteArray kept = readAll(fixture.note.noteURL);
    const QString recovered = fixture.vault + QStringLiteral("/recovered-notes");
    for (const QString &name : QDir(recovered).entryList(QDir::Files))
        kept += readAll(recovered + u'/' + name);
    EXPECT_TRUE(kept.contains(typed.toUtf8())) << kept.toStdString();
    keyring.remove(kSessionKey);
}

TEST(NoteTakerEndToEnd, AnOutsideEditIsReloadedAndUnsavableTextSurvivesATermSignal)
{
    BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !testDisplay().isEmpty());
    SecretServiceCredentialStore keyring(kService);
    BRINTOVALE_REQUIRE_SERVICE("a Secret Service keyring", keyring.isReachable());
    keyring.remove(kSessionKey);

    SignedInHome fixture(keyring);
    const QString noteFile = fixture.note.noteURL;
    const QString recovered = fixture.vault + QStringLiteral("/recovered-notes");
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    const auto editElsewhere = [&](const QByteArray &line) {
        QFile f(noteFile);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(line);
    };
    const auto recoveredText = [&] {
        QByteArray all;
        for (const QString &name : QDir(recovered).entryList(QDir::Files))
            all += readAll(recovered + u'/' + name);
        return all;
    };
    AppUnderTest app;
    ASSERT_TRUE(fixture.startSignedIn(app));
    ASSERT_TRUE(click(app, QStringLiteral("Weekly sync"))) << app.logText().toStdString();
    QThread::msleep(800);
    ASSERT_TRUE(typeText(app, QStringLiteral("mine")));
    ASSERT_TRUE(waitUntil([&] { return readAll(noteFile).endsWith("mine"); }, 15000)) << readAll(noteFile).toStdString();

    // Another editor changes the note; the next edit cannot be saved over it, and the
    // page says so in the vault's words and offers a reload.
    editElsewhere("\nEdited elsewhere.");
    ASSERT_TRUE(typeText(app, QStringLiteral(" unsaved-one")));
    ASSERT_TRUE(shows(app, QStringLiteral("文件已被外部编辑；未覆盖新内容，请重新载入后重试。"))) << app.logText().toStdString();
    run(onDisplay(app), buildPath(SCREEN_GRAB), {shots + QStringLiteral("/note-taker-external-change.png")}, 10000);
    EXPECT_FALSE(app.logText().contains(QStringLiteral("externalChange")));
    ASSERT_TRUE(click(app, QStringLiteral("重新载入"))) << app.logText().toStdString();
    ASSERT_TRUE(shows(app, QStringLiteral("笔记已重新载入；未保存的文字已另存到 *"))) << app.logText().toStdString();
    run(onDisplay(app), buildPath(SCREEN_GRAB), {shots + QStringLiteral("/note-taker-reloaded.png")}, 10000);
    EXPECT_TRUE(recoveredText().contains("mine unsaved-one")) << recoveredText().toStdString();
    EXPECT_TRUE(readAll(noteFile).endsWith("mine\nEdited elsewhere.")) << "the outside edit was kept";

    // The reloaded note saves again (typed at its end).
    QThread::msleep(800);
    ASSERT_EQ(run(onDisplay(app), QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+End")}), 0);
    ASSERT_TRUE(typeText(app, QStringLiteral(" after")));
    ASSERT_TRUE(waitUntil([&] { return readAll(noteFile).endsWith("Edited elsewhere. after"); }, 15000))
        << readAll(noteFile).toStdString();

    // A note that cannot be saved does not hold a SIGTERM: the quit keeps the text in
    // the recovery folder and ends within its bound.
    editElsewhere("\nSecond outside edit.");
    ASSERT_TRUE(typeText(app, QStringLiteral(" unsaved-two")));
    ASSERT_TRUE(shows(app, QStringLiteral("文件已被外部编辑；未覆盖新内容，请重新载入后重试。")));
    QElapsedTimer quitting;
    quitting.start();
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(8000), 0) << app.logText().toStdString();
    EXPECT_LT(quitting.elapsed(), 6000) << "the quit of a signal is bounded";
    EXPECT_TRUE(recoveredText().contains("Edited elsewhere. after unsaved-two")) << recoveredText().toStdString();
    EXPECT_TRUE(app.logText().contains(QStringLiteral("quit: unsaved note text kept in"))) << app.logText().toStdString();
    EXPECT_TRUE(readAll(noteFile).endsWith("Second outside edit.")) << "the outside edit was not overwritten";
    keyring.remove(kSessionKey);
}
