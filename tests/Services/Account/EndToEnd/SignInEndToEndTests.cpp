// Sign-in in the real application: a browser sign-in whose callback URL arrives
// through a second launch, the session kept in the keyring across a restart, and
// replayed or forged callbacks refused. The backend is the fake on 127.0.0.1.
#include "Platform/Credentials/SecretServiceCredentialStore.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/EndToEnd/SignedOutKeyringTest.h"
#include "tests/Support/FakeAuthBackend.h"
#include "tests/Support/TestSupport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QRect>
#include <QRegularExpression>
#include <QUrlQuery>
#include <csignal>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// The AT-SPI helper the other end-to-end tests use, beside this source tree.
QString uiHelperScript()
{
    return sourcePath("tests/OnboardingEndToEnd/ui.py");
}

int secondLaunch(const AppUnderTest &app, const QString &url)
{
    QProcess second;
    second.setProcessEnvironment(app.environment());
    second.start(buildPath(BRINTOVALE_APP), {url});
    if (!second.waitForFinished(15000)) {
        second.kill();
        return -1;
    }
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
}

// The user's clicks, through AT-SPI (a name ending in "*" matches by its beginning).
int ui(const AppUnderTest &app, const QStringList &args)
{
    QProcessEnvironment env = app.environment();
    env.insert(QStringLiteral("DISPLAY"), testDisplay());
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("/usr/bin/python3"), QStringList{uiHelperScript()} + args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// A home whose settings name the backend, and a browser sign-in the application started
// earlier waiting in the keyring: returns the callback URL the browser would be sent to.
QUrl prepareBrowserSignIn(SecretServiceCredentialStore &keyring, FakeAuthBackend &backend, const QString &home,
                          const QString &email)
{
    QDir().mkpath(home + QStringLiteral("/.config/Brintovale"));
    QFile settings(home + QStringLiteral("/.config/Brintovale/auth.json"));
    if (!settings.open(QIODevice::WriteOnly))
        return {};
    settings.write(QJsonDocument(QJsonObject{{"SUPABASE_URL", backend.baseUrl()},
                                             {"SUPABASE_PUBLISHABLE_KEY", backend.publishableKey()},
                                             {"SUPABASE_REDIRECT_URL", "brintovale://auth-callback"}})
                       .toJson());
    settings.close();
    const QByteArray verifier = "e2e-verifier-0123456789abcdefghijklmnopqrstuvwxyz";
    const QString state = QStringLiteral("e2e-state");
    if (!keyring.write(kVerifierKey, QString::fromUtf8(QJsonDocument(QJsonObject{
            {"verifier", QString::fromLatin1(verifier)}, {"state", state},
            {"created_at", QDateTime::currentSecsSinceEpoch()}}).toJson(QJsonDocument::Compact))).ok())
        return {};
    return backend.approveSignIn(verifier, state, email);
}

void grab(const QString &file)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), testDisplay());
    p.setProcessEnvironment(env);
    p.start(buildPath(SCREEN_GRAB), {file});
    p.waitForFinished(10000);
}

} // namespace

class SignInEndToEnd : public SignedOutKeyringTest
{
};

TEST_F(SignInEndToEnd, BrowserCallbackThroughASecondLaunchAndTheSessionAfterARestart)
{
    FakeAuthBackend backend;
    const QString home = makeTempDir(QStringLiteral("home"));
    // A browser sign-in the application started before it was last quit: its
    // verifier and state wait in the keyring, the user approves in the browser.
    const QUrl callback = prepareBrowserSignIn(keyring, backend, home, QStringLiteral("e2e@example.com"));
    ASSERT_TRUE(callback.isValid());

    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    AppUnderTest::Options o;
    o.binary = buildPath(BRINTOVALE_APP);
    o.home = home;
    o.display = testDisplay();
    {
        AppUnderTest app;
        ASSERT_TRUE(app.start(o));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Auth composition root ready (configured: true)"), 30000))
            << app.logText().toStdString();

        // A forged code (another state) first: refused without a call to the backend.
        qsizetype before = app.logSize();
        EXPECT_EQ(secondLaunch(app, QStringLiteral("brintovale://auth-callback?code=forged&state=other")), 0);
        EXPECT_TRUE(app.waitForLog(QStringLiteral("auth.callback.ignored reason=unsolicited"), 10000, before));
        EXPECT_EQ(backend.exchangeCount(), 0);

        before = app.logSize();
        EXPECT_EQ(secondLaunch(app, callback.toString(QUrl::FullyEncoded)), 0);
        ASSERT_TRUE(app.waitForLog(QStringLiteral("OAuth callback processed: session established"), 15000, before))
            << app.logText().toStdString();
        EXPECT_EQ(backend.exchangeCount(), 1);
        EXPECT_TRUE(waitUntil([&] { return keyring.read(kSessionKey).present(); }, 10000));

        // The same callback again: the verifier was used up.
        before = app.logSize();
        EXPECT_EQ(secondLaunch(app, callback.toString(QUrl::FullyEncoded)), 0);
        EXPECT_TRUE(app.waitForLog(QStringLiteral("auth.callback.ignored reason=unsolicited"), 10000, before));
        EXPECT_EQ(backend.exchangeCount(), 1);
        waitForStillScreen(testDisplay(), buildPath(SCREEN_GRAB)); // the signed-in window drawn
        grab(shots + QStringLiteral("/account-signed-in-main-window.png"));
        // No token reaches the log.
        EXPECT_FALSE(app.logText().contains(QRegularExpression(QStringLiteral("\\b(at|rt)-\\d+"))));
        EXPECT_FALSE(app.logText().contains(QStringLiteral("forged")));
        app.sendSignal(SIGTERM);
        EXPECT_EQ(app.waitForExit(8000), 0);
    }
    {
        // After a restart the session comes back from the keyring: the restarted
        // application refreshes it before its (now short) token expires.
        const QString stored = keyring.read(kSessionKey).value;
        ASSERT_FALSE(stored.isEmpty());
        QJsonObject session = QJsonDocument::fromJson(stored.toUtf8()).object();
        session.insert(QStringLiteral("expires_at"), QDateTime::currentSecsSinceEpoch() + 2);
        session.insert(QStringLiteral("expires_in"), 2);
        ASSERT_TRUE(keyring.write(kSessionKey, QString::fromUtf8(QJsonDocument(session).toJson(QJsonDocument::Compact))).ok());
        const int refreshes = backend.refreshCount();
        AppUnderTest app;
        ASSERT_TRUE(app.start(o));
        EXPECT_TRUE(waitUntil([&] { return backend.refreshCount() > refreshes; }, 30000)) << app.logText().toStdString();
        EXPECT_TRUE(waitUntil([&] { return keyring.read(kSessionKey).value != stored; }, 10000))
            << "the refreshed session replaced the stored one";
        app.sendSignal(SIGTERM);
        EXPECT_EQ(app.waitForExit(8000), 0);
    }
}

TEST_F(SignInEndToEnd, SigningOutWhileTheBackendIsDownStaysSignedOutAfterARestart)
{
    auto backend = std::make_unique<FakeAuthBackend>();
    const QString home = makeTempDir(QStringLiteral("home"));
    const QUrl callback = prepareBrowserSignIn(keyring, *backend, home, QStringLiteral("down@example.com"));
    ASSERT_TRUE(callback.isValid());
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    AppUnderTest::Options o;
    o.binary = buildPath(BRINTOVALE_APP);
    o.home = home;
    o.display = testDisplay();
    {
        AppUnderTest app;
        ASSERT_TRUE(app.start(o));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Auth composition root ready (configured: true)"), 30000))
            << app.logText().toStdString();
        EXPECT_EQ(secondLaunch(app, callback.toString(QUrl::FullyEncoded)), 0);
        ASSERT_TRUE(app.waitForLog(QStringLiteral("OAuth callback processed: session established"), 15000))
            << app.logText().toStdString();
        ASSERT_TRUE(waitUntil([&] { return keyring.read(kSessionKey).present(); }, 10000));

        // The backend goes away; the user signs out from the account menu.
        backend.reset();
        QProcessEnvironment keys = app.environment();
        keys.insert(QStringLiteral("DISPLAY"), testDisplay());
        const auto windowsShown = [&] {
            QProcess xdotool;
            xdotool.setProcessEnvironment(keys);
            xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                                      QString::number(app.pid())});
            xdotool.waitForFinished(10000);
            return xdotool.readAllStandardOutput().count('\n');
        };
        const qsizetype shownBefore = windowsShown();
        ASSERT_EQ(ui(app, {QStringLiteral("click"), QStringLiteral("管理账号，*"), QStringLiteral("20")}), 0)
            << app.logText().toStdString();
        // The menu is a pop-up window of its own, which the accessibility tree does not
        // list: once it shows, its first control, the sign-out button, is reached from the keyboard.
        ASSERT_TRUE(waitUntil([&] { return windowsShown() > shownBefore; }, 10000)) << "the account menu did not open";
        for (const char *key : {"Tab", "space"}) {
            QProcess xdotool;
            xdotool.setProcessEnvironment(keys);
            xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromLatin1(key)});
            ASSERT_TRUE(xdotool.waitForFinished(10000));
        }
        EXPECT_TRUE(waitUntil([&] { return !keyring.read(kSessionKey).present(); }, 15000))
            << "the session left the keyring although the backend could not be told";
        EXPECT_EQ(ui(app, {QStringLiteral("exists"), QStringLiteral("登录 Brintovale 或创建账号"), QStringLiteral("20")}), 0);
        grab(shots + QStringLiteral("/account-signed-out-backend-down.png"));
        app.sendSignal(SIGTERM);
        EXPECT_EQ(app.waitForExit(8000), 0);
    }
    {
        // Restarted, still without a backend: signed out.
        AppUnderTest app;
        ASSERT_TRUE(app.start(o));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Auth composition root ready (configured: true)"), 30000));
        EXPECT_EQ(ui(app, {QStringLiteral("exists"), QStringLiteral("登录 Brintovale 或创建账号"), QStringLiteral("20")}), 0)
            << app.logText().toStdString();
        EXPECT_FALSE(keyring.read(kSessionKey).present());
        app.sendSignal(SIGTERM);
        EXPECT_EQ(app.waitForExit(8000), 0);
    }
}

namespace {

// The user's desktop opener as a stand-in: records the address it is asked to open,
// then exits with the given status (3: no browser could be found).
QString fakeOpener(const QString &dir, const QString &record, int status)
{
    QDir().mkpath(dir);
    QFile script(dir + QStringLiteral("/xdg-open"));
    if (!script.open(QIODevice::WriteOnly))
        return {};
    script.write(QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1'\nexit %2\n").arg(record).arg(status).toUtf8());
    script.close();
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    return dir;
}

QString readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The frame of the top-level window so named, as xdotool sees it: x, y, width, height.
QRect windowFrame(const AppUnderTest &app, const QString &name)
{
    QProcessEnvironment env = app.environment();
    env.insert(QStringLiteral("DISPLAY"), testDisplay());
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                   QStringLiteral("w=$(xdotool search --onlyvisible --name '^%1$' | head -1) && "
                                                  "xdotool getwindowgeometry --shell \"$w\"")
                                       .arg(name)});
    p.waitForFinished(10000);
    QMap<QString, int> v;
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n'))
        if (line.contains(u'='))
            v[line.section(u'=', 0, 0)] = line.section(u'=', 1).toInt();
    return QRect(v.value("X"), v.value("Y"), v.value("WIDTH"), v.value("HEIGHT"));
}

// The names of the mapped top-level windows, topmost first (a hidden window keeps
// its place in the server's list: only those that show are named).
QStringList topLevelStack(const AppUnderTest &app)
{
    QProcessEnvironment env = app.environment();
    env.insert(QStringLiteral("DISPLAY"), testDisplay());
    const auto run = [&](const QString &program, const QStringList &args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(program, args);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    QSet<qulonglong> showing;
    for (const QString &id : run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                           QStringLiteral("--name"), QStringLiteral(".")})
                                 .split(u'\n', Qt::SkipEmptyParts))
        showing.insert(id.trimmed().toULongLong());
    QStringList names;
    static const QRegularExpression named(
        QStringLiteral("^\\s+0x([0-9a-f]+) \"([^\"]*)\": \\(\"[^)]+\\)\\s+(\\d+)x(\\d+)"));
    for (const QString &line : run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-children")})
                                   .split(u'\n')) {
        const auto m = named.match(line);
        if (m.hasMatch() && showing.contains(m.captured(1).toULongLong(nullptr, 16)) && m.captured(3).toInt() > 1
            && m.captured(4).toInt() > 1)
            names << m.captured(2);
    }
    return names;
}

AppUnderTest::Options googleOptions(FakeAuthBackend &backend, const QString &home, const QString &bin)
{
    QDir().mkpath(home + QStringLiteral("/.config/Brintovale"));
    QFile settings(home + QStringLiteral("/.config/Brintovale/auth.json"));
    if (settings.open(QIODevice::WriteOnly))
        settings.write(QJsonDocument(QJsonObject{{"SUPABASE_URL", backend.baseUrl()},
                                                 {"SUPABASE_PUBLISHABLE_KEY", backend.publishableKey()},
                                                 {"SUPABASE_REDIRECT_URL", "brintovale://auth-callback"}})
                           .toJson());
    AppUnderTest::Options o;
    o.binary = buildPath(BRINTOVALE_APP);
    o.home = home;
    o.display = testDisplay();
    o.arguments = {QStringLiteral("--notes")};
    o.extraEnv.insert(QStringLiteral("PATH"), bin + u':' + qEnvironmentVariable("PATH"));
    return o;
}

// Starts the application signed out with the opener in bin first on its PATH, opens
// the sign-in sheet and clicks "Continue with Google".
void continueWithGoogle(AppUnderTest &app, FakeAuthBackend &backend, const QString &home, const QString &bin)
{
    ASSERT_TRUE(app.start(googleOptions(backend, home, bin)));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Auth composition root ready (configured: true)"), 60000)) << app.logText().toStdString();
    ASSERT_EQ(ui(app, {QStringLiteral("click"), QStringLiteral("登录"), QStringLiteral("20")}), 0) << app.logText().toStdString();
    ASSERT_EQ(ui(app, {QStringLiteral("click"), QStringLiteral("继续使用 Google*"), QStringLiteral("20")}), 0);
}

} // namespace

// "Continue with Google" as a user clicks it: the authorize address goes to the
// desktop's opener, the main window steps aside (longer than it takes to let go of
// its scene), links that are not this sign-in's own are refused without ending it,
// the user approves in the browser, and the backend's redirect, which carries the
// code alone, signs the user in and brings the window back.
TEST_F(SignInEndToEnd, GoogleSignInThroughTheBrowserWithTheBackendsCodeOnlyRedirect)
{
    keyring.remove(kVerifierKey);

    FakeAuthBackend backend;
    const QString home = makeTempDir(QStringLiteral("home"));
    const QString opened = home + QStringLiteral("/opened-url");
    const QString bin = fakeOpener(home + QStringLiteral("/bin"), opened, 0);
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    AppUnderTest app;
    ASSERT_NO_FATAL_FAILURE(continueWithGoogle(app, backend, home, bin));
    ASSERT_TRUE(waitUntil([&] { return !readText(opened).isEmpty(); }, 15000)) << app.logText().toStdString();
    const QUrl authorize(readText(opened));
    EXPECT_EQ(QUrlQuery(authorize).queryItemValue(QStringLiteral("provider")), QStringLiteral("google"));
    const qsizetype aside = app.logSize();
    EXPECT_EQ(ui(app, {QStringLiteral("exists"), QStringLiteral("返回 Brintovale"), QStringLiteral("10")}), 0) << "the guide shows";
    // The user stays in the browser until the hidden main window has let go of its scene.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("main window released its scene"), 30000, aside)) << app.logText().toStdString();
    grab(shots + QStringLiteral("/account-google-in-browser.png"));

    // While it waits, links that are not its own arrive through second launches: one
    // with another state never leaves the application; a code the backend issued for
    // someone else's challenge is refused by the exchange. Neither ends the sign-in
    // nor says it expired: the guide is up again, waiting for the browser.
    qsizetype before = app.logSize();
    EXPECT_EQ(secondLaunch(app, QStringLiteral("brintovale://auth-callback?code=forged&state=other")), 0);
    EXPECT_TRUE(app.waitForLog(QStringLiteral("auth.callback.ignored reason=foreign"), 15000, before))
        << app.logText().toStdString();
    EXPECT_EQ(backend.exchangeCount(), 0);
    QUrl foreign(backend.baseUrl() + QStringLiteral("/auth/v1/authorize"));
    QUrlQuery foreignQuery;
    foreignQuery.addQueryItem(QStringLiteral("redirect_to"), QStringLiteral("brintovale://auth-callback"));
    foreignQuery.addQueryItem(QStringLiteral("code_challenge"), QStringLiteral("someone-elses-challenge"));
    foreign.setQuery(foreignQuery);
    const QUrl stray = backend.approveAuthorize(foreign, QStringLiteral("mallory@example.com"));
    before = app.logSize();
    EXPECT_EQ(secondLaunch(app, stray.toString(QUrl::FullyEncoded)), 0);
    EXPECT_TRUE(app.waitForLog(QStringLiteral("auth.callback.refused reason=foreign_code"), 20000, before))
        << app.logText().toStdString();
    EXPECT_EQ(backend.exchangeCount(), 1);
    EXPECT_EQ(ui(app, {QStringLiteral("exists"), QStringLiteral("返回 Brintovale"), QStringLiteral("20")}), 0)
        << "the guide is not up again";
    EXPECT_NE(ui(app, {QStringLiteral("exists"), QStringLiteral("*这次登录已过期*"), QStringLiteral("1")}), 0);
    grab(shots + QStringLiteral("/account-google-foreign-link-refused.png"));
    EXPECT_FALSE(keyring.read(kSessionKey).present()) << "someone else's code signed in";

    const QUrl callback = backend.approveAuthorize(authorize, QStringLiteral("gee@example.com"));
    EXPECT_FALSE(QUrlQuery(callback).hasQueryItem(QStringLiteral("state")));
    EXPECT_EQ(secondLaunch(app, callback.toString(QUrl::FullyEncoded)), 0);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("OAuth sign-in completed (provider: google)"), 20000)) << app.logText().toStdString();
    EXPECT_EQ(backend.exchangeCount(), 2);
    EXPECT_TRUE(waitUntil([&] { return keyring.read(kSessionKey).present(); }, 10000));
    // The window is back, signed in.
    EXPECT_EQ(ui(app, {QStringLiteral("exists"), QStringLiteral("新建笔记"), QStringLiteral("20")}), 0) << app.logText().toStdString();
    EXPECT_TRUE(windowFrame(app, QStringLiteral("Brintovale")).isValid());
    grab(shots + QStringLiteral("/account-google-signed-in.png"));
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(8000), 0) << app.logText().toStdString();
}

// The user gives up in the browser and clicks the guide's "Back to Brintovale" after
// the hidden main window has let go of its scene: the window comes back, in front.
TEST_F(SignInEndToEnd, GoogleSignInLeftFromTheGuideBringsTheWindowBack)
{
    FakeAuthBackend backend;
    const QString home = makeTempDir(QStringLiteral("home"));
    const QString opened = home + QStringLiteral("/opened-url");
    const QString bin = fakeOpener(home + QStringLiteral("/bin"), opened, 0);
    AppUnderTest app;
    ASSERT_NO_FATAL_FAILURE(continueWithGoogle(app, backend, home, bin));
    ASSERT_TRUE(waitUntil([&] { return !readText(opened).isEmpty(); }, 15000)) << app.logText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !windowFrame(app, QStringLiteral("Brintovale")).isValid(); }, 10000))
        << "the main window did not step aside";
    const qsizetype aside = app.logSize(); // its scene goes 5 s after it stepped aside
    // The user stays in the browser until the hidden main window has let go of its scene.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("main window released its scene"), 30000, aside)) << app.logText().toStdString();
    ASSERT_EQ(ui(app, {QStringLiteral("click"), QStringLiteral("返回 Brintovale"), QStringLiteral("10")}), 0);
    EXPECT_TRUE(waitUntil([&] { return windowFrame(app, QStringLiteral("Brintovale")).isValid(); }, 10000))
        << app.logText().toStdString();
    EXPECT_NE(ui(app, {QStringLiteral("exists"), QStringLiteral("返回 Brintovale"), QStringLiteral("1")}), 0)
        << "the guide stayed";
    // The sign-in sheet, still open, stands above the window that came back.
    const QStringList stack = topLevelStack(app);
    if (stack.contains(QStringLiteral("登录 Brintovale"))) {
        EXPECT_LT(stack.indexOf(QStringLiteral("登录 Brintovale")), stack.indexOf(QStringLiteral("Brintovale")))
            << stack.join(u'\n').toStdString();
    }
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(8000), 0) << app.logText().toStdString();
}

// No browser on the desktop: the opener accepts the address and fails at once. The
// main window comes back with the sheet over it, saying the page could not be opened.
TEST_F(SignInEndToEnd, GoogleSignInWithoutABrowserBringsTheWindowBackAndSaysSo)
{
    FakeAuthBackend backend;
    const QString home = makeTempDir(QStringLiteral("home"));
    const QString bin = fakeOpener(home + QStringLiteral("/bin"), home + QStringLiteral("/opened-url"), 3);
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    AppUnderTest app;
    ASSERT_NO_FATAL_FAILURE(continueWithGoogle(app, backend, home, bin));
    EXPECT_EQ(ui(app, {QStringLiteral("exists"), QStringLiteral("无法在默认浏览器中打开登录页面。"), QStringLiteral("20")}), 0)
        << app.logText().toStdString();
    ASSERT_TRUE(waitUntil([&] {
        return windowFrame(app, QStringLiteral("Brintovale")).isValid() && windowFrame(app, QStringLiteral("登录 Brintovale")).isValid();
    }, 20000)) << "the main window did not come back with the sheet";
    // And it stays so: shown again, it keeps its scene, whose release (5 s after it
    // stepped aside) is called off.
    EXPECT_TRUE(app.waitForLog(QStringLiteral("main window shown again, its scene kept"), 20000))
        << app.logText().toStdString();
    EXPECT_FALSE(app.logText().contains(QStringLiteral("main window released its scene")));
    const QRect main = windowFrame(app, QStringLiteral("Brintovale"));
    const QRect sheet = windowFrame(app, QStringLiteral("登录 Brintovale"));
    ASSERT_TRUE(main.isValid()) << "the main window is back";
    ASSERT_TRUE(sheet.isValid());
    EXPECT_LE(std::abs(sheet.center().x() - main.center().x()), 40) << "sheet x=" << sheet.x() << " main x=" << main.x();
    EXPECT_TRUE(main.contains(sheet.center()));
    // And above it, where it can be seen (the test's X server has no window manager).
    const QStringList stack = topLevelStack(app);
    EXPECT_GE(stack.indexOf(QStringLiteral("登录 Brintovale")), 0) << stack.join(u'\n').toStdString();
    EXPECT_LT(stack.indexOf(QStringLiteral("登录 Brintovale")), stack.indexOf(QStringLiteral("Brintovale")))
        << stack.join(u'\n').toStdString();
    grab(shots + QStringLiteral("/account-google-no-browser.png"));
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(8000), 0) << app.logText().toStdString();
}

// The backend refuses the session's refresh while the user is on My Notes: the page
// that now asks to sign in says why, not only the account menu.
TEST_F(SignInEndToEnd, ARefusedRefreshSaysWhyOnTheNotesPage)
{
    FakeAuthBackend backend;
    backend.setTokenLifetime(4); // refreshed every few seconds while the backend agrees
    const QString home = makeTempDir(QStringLiteral("home"));
    const QUrl callback = prepareBrowserSignIn(keyring, backend, home, QStringLiteral("notes@example.com"));
    ASSERT_TRUE(callback.isValid());
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    AppUnderTest::Options o;
    o.binary = buildPath(BRINTOVALE_APP);
    o.home = home;
    o.display = testDisplay();
    o.arguments = {QStringLiteral("--notes")};
    AppUnderTest app;
    ASSERT_TRUE(app.start(o));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Auth composition root ready (configured: true)"), 30000))
        << app.logText().toStdString();
    EXPECT_EQ(secondLaunch(app, callback.toString(QUrl::FullyEncoded)), 0);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("OAuth callback processed: session established"), 15000))
        << app.logText().toStdString();
    ASSERT_EQ(ui(app, {QStringLiteral("exists"), QStringLiteral("新建笔记"), QStringLiteral("30")}), 0)
        << app.logText().toStdString();

    const int refreshes = backend.refreshCount();
    backend.revokeAllRefreshTokens();
    EXPECT_TRUE(waitUntil([&] { return backend.refreshCount() > refreshes; }, 30000));
    EXPECT_EQ(ui(app, {QStringLiteral("exists"), QStringLiteral("*登录已失效，请重新登录。*"), QStringLiteral("30")}), 0)
        << app.logText().toStdString();
    EXPECT_EQ(ui(app, {QStringLiteral("exists"), QStringLiteral("登录后可创建和保存笔记。"), QStringLiteral("10")}), 0);
    EXPECT_FALSE(keyring.read(kSessionKey).present());
    grab(shots + QStringLiteral("/account-refresh-refused-notes.png"));
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.waitForExit(8000), 0) << app.logText().toStdString();
}
