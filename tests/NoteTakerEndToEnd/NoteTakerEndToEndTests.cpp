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
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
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
               {QStringLiteral(UI_HELPER), QStringLiteral("click"), name, QStringLiteral("30")}) == 0;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(NoteTakerEndToEnd, ATermSignalRightAfterTypingWaitsUntilTheEditIsInTheNote)
{
    BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !testDisplay().isEmpty());
    SecretServiceCredentialStore keyring(kService);
    BRINTOVALE_REQUIRE_SERVICE("a Secret Service keyring", keyring.isReachable());
    keyring.remove(kSessionKey);

    FakeAuthBackend backend;
    const auto account = backend.addAccount(QStringLiteral("notes@example.com"), QStringLiteral("pw-notes-1"));
    const QString home = makeTempDir(QStringLiteral("home"));
    QDir().mkpath(home + QStringLiteral("/.config/Brintovale"));
    QFile settings(home + QStringLiteral("/.config/Brintovale/auth.json"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(QJsonDocument(QJsonObject{{"SUPABASE_URL", backend.baseUrl()},
                                             {"SUPABASE_PUBLISHABLE_KEY", backend.publishableKey()},
                                             {"SUPABASE_REDIRECT_URL", "brintovale://auth-callback"}})
                       .toJson());
    settings.close();

    // The account's vault holds one note already.
    const QString vaults = makeTempDir(QStringLiteral("vaults"));
    const QString vault = vaults + u'/' + QUuid(account.id).toString(QUuid::WithoutBraces).toUpper();
    QDir().mkpath(vault);
    const auto note = NoteTakerVault(QUrl::fromLocalFile(vault))
                          .createMeeting(QStringLiteral("Weekly sync"), QDateTime::currentDateTime(),
                                         QStringLiteral("draft"));

    // A browser sign-in waits in the keyring; its callback arrives once the app runs.
    const QByteArray verifier = "notes-verifier-0123456789abcdefghijklmnopqrstuvwxyz";
    const QString state = QStringLiteral("notes-state");
    ASSERT_TRUE(keyring
                    .write(kVerifierKey, QString::fromUtf8(QJsonDocument(QJsonObject{
                                                               {"verifier", QString::fromLatin1(verifier)},
                                                               {"state", state},
                                                               {"created_at", QDateTime::currentSecsSinceEpoch()}})
                                                               .toJson(QJsonDocument::Compact)))
                    .ok());
    QUrl authorize(backend.baseUrl() + QStringLiteral("/auth/v1/authorize"));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("redirect_to"), QStringLiteral("brintovale://auth-callback"));
    q.addQueryItem(QStringLiteral("code_challenge"),
                   QString::fromLatin1(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                           .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    q.addQueryItem(QStringLiteral("state"), state);
    authorize.setQuery(q);
    const QUrl callback = backend.approveAuthorize(authorize, account.email);

    AppUnderTest::Options o;
    o.binary = QStringLiteral(BRINTOVALE_APP);
    o.home = home;
    o.display = testDisplay();
    o.arguments = {QStringLiteral("--notes")};
    o.extraEnv.insert(QStringLiteral("BRINTOVALE_NOTE_VAULT"), vaults);
    AppUnderTest app;
    ASSERT_TRUE(app.start(o));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Auth composition root ready (configured: true)"), 30000))
        << app.logText().toStdString();
    QProcessEnvironment env = app.environment();
    EXPECT_EQ(run(env, QStringLiteral(BRINTOVALE_APP), {callback.toString(QUrl::FullyEncoded)}, 15000), 0);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("OAuth callback processed: session established"), 15000))
        << app.logText().toStdString();

    // The notes page lists the account's note; a click opens it with the cursor inside.
    ASSERT_TRUE(click(app, QStringLiteral("Weekly sync"))) << app.logText().toStdString();
    QThread::msleep(800);
    const QString typed = QStringLiteral("Decided: ship on Friday");
    ASSERT_EQ(run(onDisplay(app), QStringLiteral("xdotool"),
                  {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), typed}),
              0);
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    run(onDisplay(app), QStringLiteral(SCREEN_GRAB), {shots + QStringLiteral("/note-taker-running-app.png")}, 10000);

    // Logging out sends SIGTERM: the quit waits for the note's save.
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15000), 0) << app.logText().toStdString();
    const QByteArray saved = readAll(note.noteURL);
    EXPECT_TRUE(saved.startsWith("---\n")) << saved.toStdString();
    EXPECT_TRUE(saved.endsWith(typed.toUtf8())) << saved.toStdString();
    EXPECT_TRUE(app.logText().contains(QStringLiteral("quit: every note is saved"))) << app.logText().toStdString();
    keyring.remove(kSessionKey);
}
