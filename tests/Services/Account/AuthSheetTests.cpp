// The sign-in controller against a scripted transport: its state machine as a
// table, the busy rule, the browser flow and the callback rules.
#include "Services/Account/AuthErrors.h"
#include "Services/Account/AuthSessionStore.h"
#include "Services/Account/AuthSheet.h"
#include "Services/Account/ProfileMapper.h"
#include "tests/Support/TestSupport.h"

#include <QUrlQuery>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

using namespace brintovale;
using namespace std::chrono_literals;

namespace {

// Each call makes a new random user id, so two sessions differ even when the email is the same. A
// test that later compares sessions must keep the one it applied.
AuthSession userSession(const QString &email = QStringLiteral("ann@example.com"))
{
    return AuthSession{UserProfile{QUuid::createUuid(), email, QStringLiteral("Ann"), std::nullopt, QStringLiteral("A")}};
}

// What one transport call does: fail, hold until released, then answer.
struct Script {
    // Null means success. Otherwise the exception is thrown after the hold ends, so a held call
    // can still fail.
    std::exception_ptr error;
    bool hold = false;
};

// Stands in for the network. The operations go through run(), which counts the call and plays the
// script, and then answer from the result fields. The claimsCallback and expectsCallback queries
// skip run(), so they are neither counted nor affected by the script.
class ScriptedTransport : public AuthTransport {
public:
    AuthConfiguration config = AuthConfiguration::fromInfo(
        {{"SUPABASE_URL", "http://127.0.0.1:9"}, {"SUPABASE_PUBLISHABLE_KEY", "k"}});
    Script script;
    // Read again on each pass of the wait in run(), so setting it frees calls that are already
    // held.
    bool released = false;
    // Must hold a value for signIn and signInWithGoogle, which dereference it. verifyEmailCode
    // passes the optional through, so an empty one is a legal answer there.
    std::optional<AuthSession> sessionResult = userSession();
    SignUpOutcome signUpResult = SignUpOutcome::verificationEmailSent();
    AuthCallbackOutcome callbackResult = AuthCallbackOutcome::signedIn(userSession());
    // Plays the browser step of the Google flow. When it is empty, signInWithGoogle answers
    // without opening a browser.
    std::function<QCoro::Task<QUrl>(QUrl)> launcher;
    bool expects = true;
    bool claims = false;
    // Keyed by the name given to run(), which is "google" for signInWithGoogle. Looking up a name
    // that was never called gives 0.
    QMap<QString, int> calls;

    const AuthConfiguration &configuration() const override { return config; }

    QCoro::Task<void> run(const char *name)
    {
        // Counted before any hold or failure, so a count of 0 proves that the controller never
        // reached the transport.
        ++calls[QString::fromLatin1(name)];
        // The copy fixes the behaviour of this call at its start. Changing script while the call
        // is held affects later calls, not this one.
        const Script s = script;
        // Sleeping in a coroutine keeps the event loop running, so a test can make other requests
        // while this call is held.
        while (s.hold && !released) {
            auto pause = QCoro::sleepFor(5ms);
            co_await std::move(pause);
        }
        if (s.error)
            std::rethrow_exception(s.error);
    }
    QCoro::Task<AuthSession> signIn(QString, QString) override
    {
        auto step = run("signIn");
        co_await std::move(step);
        co_return *sessionResult;
    }
    QCoro::Task<SignUpOutcome> signUp(QString, QString, QString) override
    {
        auto step = run("signUp");
        co_await std::move(step);
        co_return signUpResult;
    }
    QCoro::Task<void> sendEmailCode(QString) override { auto step = run("sendEmailCode");
        co_await std::move(step); }
    QCoro::Task<std::optional<AuthSession>> verifyEmailCode(QString, QString) override
    {
        auto step = run("verifyEmailCode");
        co_await std::move(step);
        co_return sessionResult;
    }
    QCoro::Task<AuthSession> signInWithGoogle() override
    {
        auto step = run("google");
        co_await std::move(step);
        // The URL the launcher returns is ignored and the answer is sessionResult. What matters is
        // when the launcher ends and whether it throws, since an exception passes from here to the
        // controller.
        if (launcher) {
            const QUrl authorize(QStringLiteral("http://127.0.0.1:9/authorize"));
            auto browsing = launcher(authorize);
            co_await std::move(browsing);
        }
        co_return *sessionResult;
    }
    QCoro::Task<void> signOut() override { auto step = run("signOut");
        co_await std::move(step); }
    bool claimsCallback(const QUrl &) override { return claims; }
    bool expectsCallback(const QUrl &) override { return expects; }
    QCoro::Task<AuthCallbackOutcome> handleIncomingURL(QUrl) override
    {
        auto step = run("handleIncomingURL");
        co_await std::move(step);
        co_return callbackResult;
    }
    // Gives no subscription and drops the handler, so session changes reach the store through the
    // controller or through a test's own apply().
    std::unique_ptr<AuthSubscription> sessionChanges(std::function<void(const AuthSession &)>) override { return {}; }
};

class RecordingBrowser : public OAuthBrowserOpening {
public:
    bool accept = true;
    QList<QUrl> opened;
    bool open(const QUrl &url) override
    {
        // Recorded before the answer, so refused URLs are listed too.
        opened << url;
        return accept;
    }
};

class RecordingGuide : public ExternalFlowGuiding {
public:
    int begun = 0, finished = 0;
    std::function<void()> cancel;
    void begin(Kind, bool, std::function<void()> c) override
    {
        ++begun;
        // Kept so that a test can cancel as the user would. It is empty until begin() has run, so
        // wait for the browser flow before calling it.
        cancel = std::move(c);
    }
    void finish(bool) override { ++finished; }
};

// Wires one controller to its fakes. The sheet is built from the members above it and must stay
// last: members are constructed in declaration order and destroyed in reverse.
struct Fixture {
    ScriptedTransport transport;
    AuthSessionStore store;
    std::shared_ptr<RecordingBrowser> browser = std::make_shared<RecordingBrowser>();
    std::shared_ptr<RecordingGuide> guide = std::make_shared<RecordingGuide>();
    AuthSheet sheet{transport, store, browser, guide};

    Fixture()
    {
        // Closes the loop of the browser flow: sheet.signInWithGoogle calls the transport, which
        // calls back into sheet.openOAuthBrowser and waits there for the callback. The lambda
        // captures this, so a Fixture must not be copied or moved.
        transport.launcher = [this](QUrl url) { return sheet.openOAuthBrowser(url); };
    }
};

// The marker keeps a missing message distinct from one that is present but empty.
QString status(const AuthSheet &s) { return s.statusMessage().value_or(QStringLiteral("<none>")); }
QString error(const AuthSheet &s) { return s.errorMessage().value_or(QStringLiteral("<none>")); }

} // namespace

// Each row runs one operation from the same prepared state and checks everything visible
// afterwards. For example, "password wrong" starts hidden with both addresses pending; the failure
// shows the sheet, sets the error and leaves the addresses alone. "password ok" stays hidden,
// clears both addresses and signs in.
TEST(AuthSheet, OperationsAsAStateTable)
{
    enum class Op { signIn, signUp, sendCode, verifyCode, callback, signOut };
    enum class Result { ok, noSession, signUpSession, failure, blankFailure, notConfigured, cancelled, ignored, emailLink };
    struct Row {
        const char *name;
        Op op;
        Result result;
        QString status, error;
        bool presented;
        AuthSheet::Mode mode;
        bool pendingCode, pendingVerification, signedIn;
    };
    using M = AuthSheet::Mode;
    const QString cfg = QStringLiteral("此安装未配置登录服务，暂时无法登录。");
    // Some rows hold less obvious rules. "code ok no session" reports success and clears the
    // pending addresses though nobody is signed in. "sign-up mail" switches the mode to signUp,
    // while "sign-up session" leaves it at emailCode. "sign-out fails" keeps the user signed in.
    const std::vector<Row> rows{
        {"password ok", Op::signIn, Result::ok, "登录成功。", "<none>", false, M::emailCode, false, false, true},
        {"password wrong", Op::signIn, Result::failure, "<none>", "邮箱或密码不正确。", true, M::emailCode, true, true, false},
        {"blank error text", Op::signIn, Result::blankFailure, "<none>", "认证请求失败。", true, M::emailCode, true, true, false},
        {"not configured", Op::signIn, Result::notConfigured, "<none>", cfg, true, M::emailCode, true, true, false},
        {"cancelled", Op::signIn, Result::cancelled, "登录已取消，你可以重新开始。", "<none>", true, M::emailCode, true, true, false},
        {"sign-up mail", Op::signUp, Result::ok, "验证邮件已发送，请检查邮箱并按当前模板完成验证。", "<none>", false, M::signUp, true, true, false},
        {"sign-up session", Op::signUp, Result::signUpSession, "注册成功，已自动登录。", "<none>", false, M::emailCode, false, false, true},
        {"code sent", Op::sendCode, Result::ok, "验证码已发送，请检查邮箱。未注册邮箱会自动创建账号。", "<none>", false, M::emailCode, true, true, false},
        {"code ok", Op::verifyCode, Result::ok, "邮箱验证码登录成功。", "<none>", false, M::emailCode, false, false, true},
        {"code ok no session", Op::verifyCode, Result::noSession, "邮箱验证码登录成功。", "<none>", false, M::emailCode, false, false, false},
        {"callback signs in", Op::callback, Result::ok, "登录成功。", "<none>", false, M::emailCode, false, false, true},
        {"email link", Op::callback, Result::emailLink, "邮箱验证成功。", "<none>", false, M::emailCode, false, false, true},
        {"callback ignored", Op::callback, Result::ignored, "<none>", "<none>", false, M::emailCode, true, true, false},
        {"sign-out", Op::signOut, Result::ok, "已退出登录。", "<none>", false, M::emailCode, true, true, false},
        {"sign-out fails", Op::signOut, Result::failure, "<none>", "邮箱或密码不正确。", true, M::emailCode, true, true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Fixture f;
        // Start from a sheet with a code sent (pending addresses set), signed in for sign-out rows.
        f.sheet.setMode(AuthSheet::Mode::signIn);
        // Must run before the switch below installs an error or removes the configuration, because
        // this preparation has to succeed.
        QCoro::waitFor(f.sheet.sendEmailCode(QStringLiteral("ann@example.com")));
        // Starting hidden means that a row expecting presented = true proves the operation itself
        // opened the sheet.
        f.sheet.setIsPresented(false);
        f.sheet.setMode(AuthSheet::Mode::emailCode);
        if (r.op == Op::signOut)
            f.store.apply(AuthSessionChange::standard(userSession()));
        switch (r.result) {
        case Result::failure:
            // The code invalid_credentials is what yields the wrong-password text. The failing
            // sign-out row expects the same text because it gets the same error.
            f.transport.script.error = std::make_exception_ptr(
                AuthBackendError(400, QStringLiteral("invalid_credentials")));
            break;
        case Result::blankFailure:
            // Text made of whitespace alone must not reach the user; the row expects the general
            // failure message instead.
            f.transport.script.error = std::make_exception_ptr(AuthError(QStringLiteral(" \n ")));
            break;
        case Result::notConfigured:
            // Both the configuration and the error are changed, so this row does not tell which of
            // the two the controller acts on.
            f.transport.config = AuthConfiguration{};
            f.transport.script.error = std::make_exception_ptr(AuthTransportError());
            break;
        case Result::cancelled: f.transport.script.error = std::make_exception_ptr(AuthCancelledError()); break;
        // Paired with verifyCode alone, since the password and Google calls dereference this
        // value.
        case Result::noSession: f.transport.sessionResult.reset(); break;
        case Result::signUpSession: f.transport.signUpResult = SignUpOutcome::signedIn(userSession()); break;
        case Result::ignored: f.transport.callbackResult = AuthCallbackOutcome::ignored(); break;
        case Result::emailLink: f.transport.callbackResult = AuthCallbackOutcome::emailVerified(userSession()); break;
        case Result::ok: break;
        }
        const QString email = QStringLiteral("ann@example.com");
        switch (r.op) {
        case Op::signIn: QCoro::waitFor(f.sheet.signIn(email, QStringLiteral("pw"))); break;
        case Op::signUp: QCoro::waitFor(f.sheet.signUp(QStringLiteral("Ann"), email, QStringLiteral("password"))); break;
        case Op::sendCode: QCoro::waitFor(f.sheet.sendEmailCode(email)); break;
        case Op::verifyCode: QCoro::waitFor(f.sheet.verifyEmailCode(email, QStringLiteral("12"))); break;
        // The outcome comes from callbackResult, not from the URL. Nobody is signed in on these
        // rows, so no account switch question gets in the way.
        case Op::callback: QCoro::waitFor(f.sheet.handleIncomingURL(QUrl(QStringLiteral("brintovale://cb?token_hash=h&type=email")))); break;
        case Op::signOut: QCoro::waitFor(f.sheet.signOut()); break;
        }
        EXPECT_FALSE(f.sheet.isBusy());
        EXPECT_EQ(status(f.sheet).toStdString(), r.status.toStdString());
        EXPECT_EQ(error(f.sheet).toStdString(), r.error.toStdString());
        EXPECT_EQ(f.sheet.isPresented(), r.presented);
        EXPECT_EQ(f.sheet.mode(), r.mode);
        // Checks that an address is present, not which one it is.
        EXPECT_EQ(f.sheet.pendingEmailCodeAddress().has_value(), r.pendingCode);
        EXPECT_EQ(f.sheet.pendingVerificationEmail().has_value(), r.pendingVerification);
        EXPECT_EQ(f.store.isSignedIn(), r.signedIn);
    }
}

TEST(AuthSheet, RequestsWhileBusyAreDropped)
{
    Fixture f;
    f.transport.script.hold = true;
    // A QCoro task starts running when called, so the controller is already busy on the next line.
    // The task is kept to be awaited after the release.
    auto running = f.sheet.signIn(QStringLiteral("a@b.c"), QStringLiteral("pw"));
    EXPECT_TRUE(f.sheet.isBusy());
    EXPECT_EQ(status(f.sheet), QStringLiteral("正在登录..."));
    // These waits return because the requests are dropped. A request that got through would be
    // held by the same script, and with released still false the wait would never end.
    QCoro::waitFor(f.sheet.sendEmailCode(QStringLiteral("a@b.c")));
    QCoro::waitFor(f.sheet.signInWithGoogle());
    QCoro::waitFor(f.sheet.handleIncomingURL(QUrl(QStringLiteral("brintovale://cb?token_hash=h&type=email"))));
    EXPECT_EQ(f.transport.calls.value("sendEmailCode"), 0);
    EXPECT_EQ(f.transport.calls.value("google"), 0);
    EXPECT_EQ(f.transport.calls.value("handleIncomingURL"), 0);
    // The dropped requests must also leave the running operation's message untouched.
    EXPECT_EQ(status(f.sheet), QStringLiteral("正在登录..."));
    f.transport.released = true;
    QCoro::waitFor(running);
    EXPECT_TRUE(f.store.isSignedIn());
}

TEST(AuthSheet, SignOutWithoutConfigurationDoesNothing)
{
    Fixture f;
    f.transport.config = AuthConfiguration{};
    // Signed in first, so that the last check shows the session surviving a sign-out that never
    // reached the transport.
    f.store.apply(AuthSessionChange::standard(userSession()));
    QCoro::waitFor(f.sheet.signOut());
    EXPECT_EQ(f.transport.calls.value("signOut"), 0);
    EXPECT_FALSE(f.sheet.statusMessage());
    EXPECT_TRUE(f.store.isSignedIn());
}

TEST(AuthSheet, BrowserFlowTakesTheCallbackThatCarriesStateOrCode)
{
    Fixture f;
    auto google = f.sheet.signInWithGoogle();
    // The flow reaches the browser asynchronously. The assertion stops the test here if it never
    // does, since the callbacks below need a waiting flow.
    ASSERT_TRUE(test::waitUntil([&] { return f.sheet.hasPendingBrowserFlow(); }));
    EXPECT_EQ(f.guide->begun, 1);
    EXPECT_FALSE(f.sheet.isPresented());
    EXPECT_EQ(status(f.sheet), QString::fromUtf8("正在浏览器中登录…"));
    EXPECT_EQ(f.browser->opened.size(), 1);

    // Neither code nor state: the wait stays and the URL goes on to the other rules;
    // the controller is busy, so it is dropped.
    QCoro::waitFor(f.sheet.handleIncomingURL(QUrl(QStringLiteral("brintovale://cb?other=1"))));
    EXPECT_TRUE(f.sheet.hasPendingBrowserFlow());
    EXPECT_EQ(f.transport.calls.value("handleIncomingURL"), 0);

    // A state without a code is enough to end the wait. The URL goes to the waiting browser flow.
    QCoro::waitFor(f.sheet.handleIncomingURL(QUrl(QStringLiteral("brintovale://cb?state=only"))));
    EXPECT_FALSE(f.sheet.hasPendingBrowserFlow());
    // Checked between the callback and the end of sign-in: the sheet comes back as soon as the
    // browser step is over, and closes again once the session arrives.
    EXPECT_TRUE(f.sheet.isPresented());
    QCoro::waitFor(google);
    EXPECT_TRUE(f.store.isSignedIn());
    EXPECT_FALSE(f.sheet.isPresented());
    EXPECT_EQ(status(f.sheet), QStringLiteral("登录成功。"));
    // A lower bound, so finish() may be called more than once along this path.
    EXPECT_GE(f.guide->finished, 1);
}

TEST(AuthSheet, BrowserFlowCancelledOrRefused)
{
    {
        Fixture f;
        auto google = f.sheet.signInWithGoogle();
        ASSERT_TRUE(test::waitUntil([&] { return f.sheet.hasPendingBrowserFlow(); }));
        // Ends the wait inside openOAuthBrowser, and the cancellation travels through the
        // transport back to the controller. It shows as a status, not an error, and the sheet
        // stays open for another try.
        f.guide->cancel();
        QCoro::waitFor(google);
        EXPECT_EQ(status(f.sheet), QStringLiteral("登录已取消，你可以重新开始。"));
        EXPECT_FALSE(f.sheet.errorMessage());
        EXPECT_TRUE(f.sheet.isPresented());
        EXPECT_FALSE(f.sheet.isBusy());
    }
    {
        Fixture f;
        f.browser->accept = false;
        // Can be awaited directly: a refused browser ends the flow by itself, with no callback or
        // cancel needed.
        QCoro::waitFor(f.sheet.signInWithGoogle());
        EXPECT_EQ(f.guide->finished, 1);
        EXPECT_EQ(error(f.sheet), QStringLiteral("无法在默认浏览器中打开登录页面。"));
        EXPECT_FALSE(f.sheet.statusMessage());
        EXPECT_TRUE(f.sheet.isPresented());
    }
}

TEST(AuthSheet, UnsolicitedCallbacksAreDroppedAndSwitchingAccountsAsksFirst)
{
    Fixture f;
    // With no callback expected, even a URL carrying tokens is dropped without a message and
    // without opening the sheet.
    f.transport.expects = false;
    QCoro::waitFor(f.sheet.handleIncomingURL(QUrl(QStringLiteral("brintovale://cb#access_token=x&refresh_token=y"))));
    EXPECT_EQ(f.transport.calls.value("handleIncomingURL"), 0);
    EXPECT_FALSE(f.sheet.isPresented());
    EXPECT_FALSE(f.sheet.statusMessage());

    f.transport.expects = true;
    const AuthSession current = userSession(QStringLiteral("first@example.com"));
    f.store.apply(AuthSessionChange::standard(current));
    const QUrl link(QStringLiteral("brintovale://cb?token_hash=h&type=magiclink"));
    QCoro::waitFor(f.sheet.handleIncomingURL(link));
    // Someone is signed in, so the link is held back behind the question and the transport is not
    // called yet.
    EXPECT_EQ(f.transport.calls.value("handleIncomingURL"), 0);
    EXPECT_TRUE(f.sheet.accountSwitchPrompt().contains(QStringLiteral("first@example.com")));
    EXPECT_TRUE(f.sheet.isPresented());
    f.sheet.declineAccountSwitch();
    EXPECT_TRUE(f.sheet.accountSwitchPrompt().isEmpty());
    EXPECT_EQ(f.store.session(), current);

    // Declining used up the first question, so the link must arrive again before there is
    // something to confirm.
    QCoro::waitFor(f.sheet.handleIncomingURL(link));
    f.sheet.confirmAccountSwitch();
    // confirmAccountSwitch gives no task to await here, so the test polls. The count reaches 1 on
    // entry to the transport, before the answer is applied; waiting for the controller to be idle
    // as well keeps the next check from running too early.
    ASSERT_TRUE(test::waitUntil([&] { return f.transport.calls.value("handleIncomingURL") == 1 && !f.sheet.isBusy(); }));
    // The new session is the one stored in callbackResult, which has another id and email than the
    // first account.
    EXPECT_NE(f.store.session(), current);
}

TEST(AuthSheet, ModeRawValuesAndPresentation)
{
    EXPECT_EQ(AuthSheet::modeFromRawValue(QStringLiteral("emailCode")), AuthSheet::Mode::emailCode);
    // Raw values are case-sensitive, and an unknown one gives no mode rather than a default.
    EXPECT_FALSE(AuthSheet::modeFromRawValue(QStringLiteral("EmailCode")));
    Fixture f;
    // Leaves an old error and another mode behind, to show that after present() the sheet is open
    // in the requested mode with no stale error.
    f.sheet.setErrorMessage(QStringLiteral("old"));
    f.sheet.setMode(AuthSheet::Mode::signUp);
    f.sheet.present(QStringLiteral("emailCode"));
    EXPECT_EQ(f.sheet.mode(), AuthSheet::Mode::emailCode);
    EXPECT_FALSE(f.sheet.errorMessage());
    EXPECT_TRUE(f.sheet.isPresented());
    EXPECT_EQ(f.sheet.configurationMessage(), QStringLiteral("Supabase Auth 已配置。"));
}
