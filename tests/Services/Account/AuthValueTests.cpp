// The pure rules of sign-in: availability derivation and store updates, the
// configuration, error categories, profile mapping, storage observation.
#include "Models/L10n.h"
#include "Platform/Credentials/InMemoryCredentialStore.h"
#include "Services/Account/AuthConfiguration.h"
#include "Services/Account/AuthErrors.h"
#include "Services/Account/AuthListenerLifetime.h"
#include "Services/Account/AuthLocalStorage.h"
#include "Services/Account/AuthSessionStore.h"
#include "Services/Account/AuthStorageObservation.h"
#include "Services/Account/HostedAuthClient.h"
#include "Services/Account/ProfileMapper.h"
#include "Services/Account/SupabaseAuthGateway.h"
#include "tests/Support/TestSupport.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// Every call draws a new random id, so two profiles built from the same name are different users;
// a test that needs the same account twice has to build one and reuse it. The initials are simply
// the first character as given, "a" for "ann", because ProfileMapper takes no part here.
UserProfile profile(const QString &name)
{
    return UserProfile{QUuid::createUuid(), name + QStringLiteral("@example.com"), name, std::nullopt, name.left(1)};
}

// The defaults describe a report that knows nothing about storage: no issue, no evidence from a
// first read, health not confirmed. A test therefore names only the facts it is about. The
// sign-out reason is not a parameter; a test that needs one sets it on the returned value before
// applying it.
AuthSessionChange change(std::optional<AuthSession> snapshot, AuthEventOrigin origin,
                         std::optional<AuthStorageIssue> issue = std::nullopt,
                         AuthInitialReadEvidence evidence = AuthInitialReadEvidence::unobserved, bool healthy = false)
{
    AuthSessionChange c;
    c.snapshot = std::move(snapshot);
    c.origin = origin;
    c.storageIssue = issue;
    c.initialReadEvidence = evidence;
    c.storageConfirmedHealthy = healthy;
    return c;
}

const AuthStorageIssue kReadIssue{AuthStorageIssue::Kind::dataProtection, AuthStorageIssue::Operation::retrieve, {}};

} // namespace

TEST(AuthSessionStore, AvailabilityFollowsTheTable)
{
    const AuthSession user{profile(QStringLiteral("ann"))};
    using O = AuthEventOrigin;
    using E = AuthInitialReadEvidence;
    using A = AuthAvailability;
    // One line of the decision table. The issue column is only a flag, which the loop turns into
    // kReadIssue or no issue at all.
    struct Row {
        std::optional<AuthSession> snapshot;
        O origin;
        bool issue;
        E evidence;
        A expected;
    };
    // The rows show which fact wins. A user in the snapshot means authenticated whatever the
    // origin, issue or evidence say. Without a user, a sign-out origin gives signedOut even beside
    // a storage issue. The other origins give unknown, even if the first read found nothing. Only
    // initialSession weighs storage: with empty evidence, an issue gives temporarilyUnavailable
    // and no issue gives signedOut, while unobserved or dataPresent evidence stays unknown.
    const std::vector<Row> rows{
        {user, O::sdkSignedOut, false, E::empty, A::authenticated},
        {user, O::initialSession, true, E::unobserved, A::authenticated},
        {std::nullopt, O::sdkSignedOut, true, E::empty, A::signedOut},
        {AuthSession::signedOut(), O::explicitSignOut, false, E::unobserved, A::signedOut},
        {std::nullopt, O::signedIn, false, E::empty, A::unknown},
        {std::nullopt, O::tokenRefreshed, false, E::empty, A::unknown},
        {std::nullopt, O::unknown, false, E::empty, A::unknown},
        {std::nullopt, O::initialSession, true, E::empty, A::temporarilyUnavailable},
        {std::nullopt, O::initialSession, false, E::empty, A::signedOut},
        {std::nullopt, O::initialSession, false, E::unobserved, A::unknown},
        {std::nullopt, O::initialSession, false, E::dataPresent, A::unknown},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        // The store must be new for each row, because it keeps a storage issue until health is
        // confirmed: the issue of the first initialSession row without a user would otherwise
        // still be there for the row after it.
        AuthSessionStore store;
        store.apply(change(r.snapshot, r.origin, r.issue ? std::optional(kReadIssue) : std::nullopt, r.evidence));
        EXPECT_EQ(store.availability(), r.expected) << "row " << i;
        // An absent snapshot reads as the signed-out session even where availability is unknown or
        // temporarilyUnavailable, so the session alone can't tell a real sign-out from a state not
        // yet known.
        EXPECT_EQ(store.session(), r.snapshot.value_or(AuthSession::signedOut())) << "row " << i;
    }
}

TEST(AuthSessionStore, NotifiesOnlyOnChangeAndKeepsIssuesUntilConfirmedHealthy)
{
    AuthSessionStore store;
    EXPECT_FALSE(store.isSignedIn());
    // Before the first apply the state is uninitialized, which is distinct from unknown, the
    // result of a report that settles nothing.
    EXPECT_EQ(store.availability(), AuthAvailability::uninitialized);
    EXPECT_FALSE(store.storageIssue());

    QSignalSpy sessionSpy(&store, &AuthSessionStore::sessionChanged);
    QSignalSpy availabilitySpy(&store, &AuthSessionStore::availabilityChanged);
    // One session value is reused for all the reports below. Calling profile again would give
    // another id, and the refresh would no longer be about the same account.
    const AuthSession user{profile(QStringLiteral("ann"))};
    store.apply(change(user, AuthEventOrigin::signedIn, kReadIssue));
    EXPECT_EQ(sessionSpy.count(), 1);
    // A refresh of the same account: no session notification, issue and availability still applied.
    store.apply(change(user, AuthEventOrigin::tokenRefreshed));
    EXPECT_EQ(sessionSpy.count(), 1);
    // The single notification is the step from uninitialized to authenticated; the refresh derives
    // authenticated again and stays silent.
    EXPECT_EQ(availabilitySpy.count(), 1);
    EXPECT_EQ(store.storageIssue(), kReadIssue) << "no issue and not confirmed healthy keeps the old one";
    // The same refresh as before except for the health flag, so the flag alone is what clears the
    // issue.
    store.apply(change(user, AuthEventOrigin::tokenRefreshed, std::nullopt, AuthInitialReadEvidence::unobserved, true));
    EXPECT_FALSE(store.storageIssue());
    // Absent snapshot: signed out, availability by the table.
    store.apply(change(std::nullopt, AuthEventOrigin::tokenRefreshed));
    EXPECT_FALSE(store.isSignedIn());
    EXPECT_EQ(store.availability(), AuthAvailability::unknown);
    // The second notification comes from losing the user; the refresh with equal content added
    // none.
    EXPECT_EQ(sessionSpy.count(), 2);
}

TEST(AuthSessionStore, SignOutReasonStaysUntilTheNextSignIn)
{
    AuthSessionStore store;
    AuthSessionChange out = change(std::nullopt, AuthEventOrigin::sdkSignedOut);
    out.signOutReason = QStringLiteral("expired");
    store.apply(out);
    EXPECT_EQ(store.signOutReason(), QStringLiteral("expired"));
    // This second sign-out carries no reason of its own, and it must not wipe the earlier one: the
    // user still has to be told why the session ended. Only the sign-in below clears it.
    store.apply(change(AuthSession::signedOut(), AuthEventOrigin::explicitSignOut));
    EXPECT_EQ(store.signOutReason(), QStringLiteral("expired"));
    store.apply(change(AuthSession{profile(QStringLiteral("bo"))}, AuthEventOrigin::signedIn));
    EXPECT_TRUE(store.signOutReason().isEmpty());
}

TEST(AuthFormState, SendCodeValidationOrder)
{
    using V = AuthFormState::ValidationError;
    // The arguments are the email, whether a request is running and whether sign-in is available.
    // All three checks would fail here, and unavailability is reported first. The next lines lift
    // one obstacle at a time, so busy comes second and the missing address last.
    EXPECT_EQ(AuthFormState::sendEmailCodeValidationError(QString(), true, false), V::unavailable);
    EXPECT_EQ(AuthFormState::sendEmailCodeValidationError(QString(), true, true), V::busy);
    // Blanks, tabs and line breaks alone count as no address, while blanks around a real one, as
    // in the next line, are accepted.
    EXPECT_EQ(AuthFormState::sendEmailCodeValidationError(QStringLiteral(" \n\t "), false, true), V::missingEmail);
    EXPECT_FALSE(AuthFormState::sendEmailCodeValidationError(QStringLiteral(" a@b "), false, true));
    EXPECT_EQ(AuthFormState::message(V::missingEmail), QStringLiteral("请输入邮箱地址后再发送验证码。"));
}

TEST(AuthConfiguration, SettingsRules)
{
    struct Row {
        QJsonObject info;
        bool configured;
        QString key;
    };
    const QString url = QStringLiteral("https://backend.example");
    // Being configured takes both a usable URL and a usable key. The key is trimmed, so " abc \n"
    // becomes "abc", and it is kept for reading even when the whole is not configured: the
    // placeholder row still returns its text. A value of the wrong JSON type is treated as
    // missing, not converted, so the number 7 does not become the key "7".
    const std::vector<Row> rows{
        {{{"SUPABASE_URL", url}, {"SUPABASE_PUBLISHABLE_KEY", " abc \n"}}, true, "abc"},
        {{{"SUPABASE_URL", url}, {"SUPABASE_PUBLISHABLE_KEY", "__PLACEHOLDER"}}, false, "__PLACEHOLDER"},
        {{{"SUPABASE_URL", url}, {"SUPABASE_PUBLISHABLE_KEY", ""}}, false, ""},
        {{{"SUPABASE_URL", url}}, false, ""},
        {{{"SUPABASE_PUBLISHABLE_KEY", "abc"}}, false, "abc"},
        {{{"SUPABASE_URL", "not a url"}, {"SUPABASE_PUBLISHABLE_KEY", "abc"}}, false, "abc"},
        {{{"SUPABASE_URL", 42}, {"SUPABASE_PUBLISHABLE_KEY", "abc"}}, false, "abc"},
        {{{"SUPABASE_URL", url}, {"SUPABASE_PUBLISHABLE_KEY", 7}}, false, ""},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const AuthConfiguration c = AuthConfiguration::fromInfo(rows[i].info);
        EXPECT_EQ(c.isConfigured(), rows[i].configured) << "row " << i;
        EXPECT_EQ(c.publishableKey, rows[i].key) << "row " << i;
        EXPECT_FALSE(c.redirectURL) << "a missing redirect alone is allowed";
    }
    // A number in place of the URL leaves the field without a value, rather than holding an
    // invalid QUrl.
    EXPECT_FALSE(AuthConfiguration::fromInfo({{"SUPABASE_URL", 42}}).url);
}

TEST(AuthDiagnostics, CategoriesNeverCarryTheMessage)
{
    EXPECT_EQ(AuthDiagnostics::errorLine(AuthCancelledError()), QStringLiteral("auth.operation.failed category=cancelled"));
    EXPECT_EQ(AuthDiagnostics::errorLine(AuthTransportError()), QStringLiteral("auth.operation.failed category=not_configured"));
    // A timeout and a missing connection both count as network, but a host that can't be found
    // counts as transport.
    EXPECT_EQ(AuthDiagnostics::category(AuthURLError(AuthURLError::Code::timedOut, {})), QStringLiteral("network"));
    EXPECT_EQ(AuthDiagnostics::category(AuthURLError(AuthURLError::Code::notConnectedToInternet, {})), QStringLiteral("network"));
    EXPECT_EQ(AuthDiagnostics::category(AuthURLError(AuthURLError::Code::cannotFindHost, {})), QStringLiteral("transport"));
    // The error holds a status and a backend code, yet the line below shows neither: a backend
    // error is logged only as category unknown.
    const AuthBackendError wrong(400, QStringLiteral("invalid_credentials"));
    EXPECT_EQ(AuthDiagnostics::errorLine(wrong), QStringLiteral("auth.operation.failed category=unknown"));
}

// The backend's documented error codes reach the user as interface texts in the
// interface language, never as the backend's English message.
TEST(AuthBackendError, DocumentedCodesBecomeInterfaceTextsInBothLanguages)
{
    struct Case {
        const char *code;
        int status;
        const char *zh;
        const char *en;
    };
    // A known code selects its own text. For an unknown code the general refusal names the code,
    // as with some_new_code, and where there is no code to name it shows the status, as with 418.
    // A 503 gets the text about a service error instead of a refusal.
    const Case cases[] = {
        {"invalid_credentials", 400, "邮箱或密码不正确。", "The email address or password is not correct."},
        {"email_not_confirmed", 400, "邮箱尚未验证，请先打开验证邮件中的链接。",
         "The email address is not verified yet; open the link in the verification email first."},
        {"otp_expired", 403, "验证码或链接已过期或无效，请重新获取。", "The code or link has expired or is not valid; request a new one."},
        {"refresh_token_not_found", 400, "登录已失效，请重新登录。", "The sign-in has expired; please sign in again."},
        {"over_email_send_rate_limit", 429, "请求过于频繁，请稍后再试。", "Too many requests; please wait a moment and retry."},
        {"flow_state_not_found", 404, "这次登录已过期或不完整，请重新开始登录。", "This sign-in has expired or is incomplete; please start again."},
        {"access_denied", 0, "登录在浏览器中被拒绝或取消了。", "The sign-in was declined or cancelled in the browser."},
        {"", 503, "登录服务暂时出错，请稍后再试。", "The sign-in service had an error; please try again later."},
        {"some_new_code", 400, "登录服务拒绝了这次请求（some_new_code）。", "The sign-in service refused the request (some_new_code)."},
        {"", 418, "登录服务拒绝了这次请求（418）。", "The sign-in service refused the request (418)."},
    };
    // The language is shared by the whole process, so it is put back after the loop for the tests
    // that follow. The loop uses EXPECT, which carries on after a mismatch, so the restoring line
    // is still reached.
    const QString before = L10n::language();
    for (const Case &c : cases) {
        L10n::setLanguage(QStringLiteral("zh"));
        EXPECT_EQ(AuthBackendError(c.status, QString::fromUtf8(c.code)).localizedDescription(), QString::fromUtf8(c.zh)) << c.code;
        L10n::setLanguage(QStringLiteral("en"));
        EXPECT_EQ(AuthBackendError(c.status, QString::fromUtf8(c.code)).localizedDescription(), QString::fromUtf8(c.en)) << c.code;
    }
    L10n::setLanguage(before);
    // A refresh token that was already used can't be used again, so the session is over; a rate
    // limit says nothing against the session, which survives it.
    EXPECT_TRUE(AuthBackendError::endsSession(QStringLiteral("refresh_token_already_used")));
    EXPECT_FALSE(AuthBackendError::endsSession(QStringLiteral("over_request_rate_limit")));
}

TEST(ProfileMapper, NamesPicturesAndInitials)
{
    using S = std::optional<QString>;
    // Names and pictures are candidates in order of preference, and a null entry stands for one
    // that was not supplied.
    struct Row {
        S email;
        QList<S> names;
        QList<S> pictures;
        QString displayName;
        QString initials;
        bool hasPicture;
    };
    const std::vector<Row> rows{
        {QString("x@y.z"), {QString("ab cd")}, {}, "ab cd", "AC", false},
        {QString("x@y.z"), {QString("ab cd ef")}, {}, "ab cd ef", "AC", false},
        {QString("x@y.z"), {QString("ab")}, {}, "ab", "A", false},
        {QString("x@y.z"), {QString::fromUtf8("张三")}, {}, QString::fromUtf8("张三"), QString::fromUtf8("张"), false},
        {QString("ab@y.z"), {S(), S(), S()}, {}, "ab", "A", false},
        {QString("@cd@y.z"), {}, {}, "cd", "C", false},
        {std::nullopt, {}, {}, "unknown", "U", false},
        {QString(""), {}, {}, "Brintovale User", "BU", false},
        {QString("x@y.z"), {QString(""), QString("Full Name")}, {}, "", "B", false},
        {QString("x@y.z"), {QString("a\tb c")}, {}, "a\tb c", "AC", false},
        {QString("x@y.z"), {QString::fromUtf8("e\u0301l ok")}, {}, QString::fromUtf8("e\u0301l ok"),
         QString::fromUtf8("E\u0301O"), false},
        {QString("x@y.z"), {}, {QString("not a url"), QString("https://p.example/a.png")}, "x", "X", false},
        {QString("x@y.z"), {}, {S(), QString("https://p.example/a.png")}, "x", "X", true},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        const UserProfile p = ProfileMapper::profile({QUuid::createUuid(), r.email, r.names, r.pictures});
        EXPECT_EQ(p.displayName, r.displayName) << "row " << i;
        EXPECT_EQ(p.initials, r.initials) << "row " << i;
        EXPECT_EQ(p.avatarURL.has_value(), r.hasPicture) << "row " << i;
    }
    // A missing email is replaced by a made-up address, whose part before the @ is also where the
    // display name "unknown" in the table comes from.
    EXPECT_TRUE(ProfileMapper::profile({QUuid::createUuid(), std::nullopt, {}, {}}).email.startsWith("unknown@"));
}

TEST(SupabaseAuthGateway, SnapshotTakesOnlyStringMetadata)
{
    AuthClientSession s;
    s.user.id = QUuid::createUuid();
    s.user.email = QStringLiteral("z@y.z");
    // The preferred entries, display_name and avatar_url, have the wrong type on purpose. Each
    // must count as not supplied so that the next candidate is taken; were 5 or true turned into
    // text, it would win over the valid entry after it.
    s.user.userMetadata = {{"display_name", 5}, {"full_name", "Full Name"}, {"avatar_url", true},
                           {"picture", "https://p.example/b.png"}};
    const AuthSession snap = SupabaseAuthGateway::snapshot(s);
    // An ASSERT, since the lines below dereference the user.
    ASSERT_TRUE(snap.currentUser);
    EXPECT_EQ(snap.currentUser->displayName, QStringLiteral("Full Name"));
    EXPECT_EQ(snap.currentUser->avatarURL, QUrl(QStringLiteral("https://p.example/b.png")));
}

TEST(HostedAuthClient, CallbackParametersFragmentOverQuery)
{
    // The query is read first and the fragment laid over it: state goes from s1 to s2, code
    // survives because the fragment doesn't mention it, and %20 is decoded to a space.
    const auto p = HostedAuthClient::urlParameters(
        QUrl(QStringLiteral("brintovale://cb?code=q&state=s1&x=1#state=s2&x&type=magic%20link")));
    EXPECT_EQ(p.value("code"), QStringLiteral("q"));
    EXPECT_EQ(p.value("state"), QStringLiteral("s2"));
    EXPECT_FALSE(p.contains("x")) << "a fragment item without a value removes the query's";
    EXPECT_EQ(p.value("type"), QStringLiteral("magic link"));
}

namespace {
// A storage with a single slot that ignores the key, with a switch to make each operation fail.
// The three failures differ on purpose: store throws an AuthStorageError with a status, retrieve
// one without, and remove an exception of another type, so the tests can tell how each is
// recorded.
class FailingStorage : public AuthLocalStorage {
public:
    bool failStore = false, failRetrieve = false, failRemove = false;
    std::optional<QByteArray> data;
    void store(const QString &, const QByteArray &v) override
    {
        // The throw comes before the assignment, so a failed store leaves the earlier data in
        // place.
        if (failStore)
            throw AuthStorageError(QStringLiteral("store"), -5);
        data = v;
    }
    std::optional<QByteArray> retrieve(const QString &) override
    {
        if (failRetrieve)
            throw AuthStorageError(QStringLiteral("read"));
        return data;
    }
    void remove(const QString &) override
    {
        if (failRemove)
            throw std::runtime_error("other");
        data.reset();
    }
};
} // namespace

TEST(AuthStorageObservation, RecordsHealthAndEvidenceOfTheSessionKeyOnly)
{
    // Shared ownership lets the test go on flipping switches and changing data underneath the
    // observation that wraps the storage.
    auto raw = std::make_shared<FailingStorage>();
    // The last argument names the session key; only operations on "s" count towards the reading.
    AuthStorageObservation obs(raw, AuthStorageIssue::Kind::dataProtection, QStringLiteral("s"));
    using Op = AuthStorageIssue::Operation;

    obs.retrieve(QStringLiteral("s"));
    EXPECT_EQ(obs.reading().sessionReadEvidence, AuthInitialReadEvidence::empty);
    EXPECT_TRUE(obs.reading().confirmedHealthyOperation);

    raw->failStore = true;
    // The observation records the failure and still passes the exception on, so the caller learns
    // of it too.
    EXPECT_THROW(obs.store(QStringLiteral("s"), "x"), AuthStorageError);
    ASSERT_TRUE(obs.reading().issue);
    EXPECT_EQ(obs.reading().issue->operation, Op::store);
    EXPECT_EQ(obs.reading().issue->osStatus, -5);
    raw->failStore = false;
    // The data is put in directly, behind the observation's back. Going through obs.store would be
    // a successful store and would clear the issue that the next read has to leave standing.
    raw->data = QByteArray("d");
    obs.retrieve(QStringLiteral("s"));
    EXPECT_TRUE(obs.reading().issue) << "a read does not vouch for a failed store";
    EXPECT_FALSE(obs.reading().confirmedHealthyOperation);
    EXPECT_EQ(obs.reading().sessionReadEvidence, AuthInitialReadEvidence::dataPresent);
    obs.store(QStringLiteral("s"), "y");
    EXPECT_FALSE(obs.reading().issue);
    EXPECT_TRUE(obs.reading().confirmedHealthyOperation);

    raw->failRetrieve = true;
    EXPECT_THROW(obs.retrieve(QStringLiteral("s")), AuthStorageError);
    // The failed read also withdraws the earlier dataPresent: the evidence describes the latest
    // read, and this one learned nothing.
    EXPECT_EQ(obs.reading().sessionReadEvidence, AuthInitialReadEvidence::unobserved);
    EXPECT_FALSE(obs.reading().issue->osStatus);
    raw->failRetrieve = false;
    obs.retrieve(QStringLiteral("s"));
    EXPECT_FALSE(obs.reading().issue) << "a read clears a failed read";

    raw->failRemove = true;
    EXPECT_THROW(obs.remove(QStringLiteral("other-key")), std::runtime_error);
    EXPECT_FALSE(obs.reading().issue) << "other keys are forwarded but not recorded";
    EXPECT_THROW(obs.remove(QStringLiteral("s")), std::runtime_error);
    EXPECT_EQ(obs.reading().issue->operation, Op::remove);
    EXPECT_FALSE(obs.reading().issue->osStatus) << "an error of another kind has no status";
}

TEST(AuthStorageObservation, ReportsCarryWhatTheObservationKnows)
{
    auto raw = std::make_shared<FailingStorage>();
    AuthStorageObservation obs(raw, AuthStorageIssue::Kind::dataProtection, QStringLiteral("s"));
    raw->data = QByteArray("d");
    obs.retrieve(QStringLiteral("s"));
    AuthClientSession session;
    session.user.id = QUuid::createUuid();
    using E = AuthClientEvent;
    // Evidence belongs to the first report only. The observation is the same in both calls and
    // still holds dataPresent, but the tokenRefreshed report leaves it out.
    EXPECT_EQ(SupabaseAuthGateway::authChange(E::initialSession, session, obs).initialReadEvidence,
              AuthInitialReadEvidence::dataPresent);
    EXPECT_EQ(SupabaseAuthGateway::authChange(E::tokenRefreshed, session, obs).initialReadEvidence,
              AuthInitialReadEvidence::unobserved);
    // An updated user counts as a sign-in only if a session comes with it; without one the origin
    // is unknown, from which the store derives neither a sign-in nor a sign-out.
    EXPECT_EQ(SupabaseAuthGateway::authChange(E::userUpdated, std::nullopt, obs).origin, AuthEventOrigin::unknown);
    EXPECT_EQ(SupabaseAuthGateway::authChange(E::userUpdated, session, obs).origin, AuthEventOrigin::signedIn);
    EXPECT_EQ(SupabaseAuthGateway::authChange(E::signedOut, std::nullopt, obs).origin, AuthEventOrigin::sdkSignedOut);
    raw->failRetrieve = true;
    EXPECT_THROW(obs.retrieve(QStringLiteral("s")), AuthStorageError);
    // The failed read reaches the report as an issue beside unobserved evidence, so it can't be
    // mistaken for a keyring that was read and found empty.
    const AuthSessionChange c = SupabaseAuthGateway::authChange(E::initialSession, std::nullopt, obs);
    EXPECT_EQ(c.initialReadEvidence, AuthInitialReadEvidence::unobserved);
    ASSERT_TRUE(c.storageIssue);
    EXPECT_EQ(c.storageIssue->operation, AuthStorageIssue::Operation::retrieve);
}

TEST(AuthListenerLifetime, WhicheverComesSecondRemovesTheRegistration)
{
    int removed = 0;
    AuthListenerLifetime late;
    // The end comes before there is anything to remove, so the lifetime has to remember it;
    // install then runs the remover straight away instead of keeping it.
    late.cancel();
    late.install([&] { ++removed; });
    EXPECT_EQ(removed, 1) << "a registration after the end is removed at once";
    AuthListenerLifetime normal;
    normal.install([&] { ++removed; });
    // Still 1 from the first lifetime: installing in the usual order does not run the remover, and
    // the two cancels below run it once between them.
    EXPECT_EQ(removed, 1);
    normal.cancel();
    normal.cancel();
    EXPECT_EQ(removed, 2) << "cancelling twice is harmless";
}

TEST(KeyringSessionStorage, ProbeAndItems)
{
    auto creds = std::make_shared<InMemoryCredentialStore>();
    // Availability is found by trying: a probe item is written to the store and taken away again,
    // so the check needs working writes and must leave nothing behind.
    EXPECT_TRUE(KeyringSessionStorage::isAvailable(*creds, QStringLiteral("svc")));
    EXPECT_TRUE(creds->items().isEmpty()) << "the probe item is removed";
    KeyringSessionStorage storage(creds);
    storage.store(QStringLiteral("k"), "one");
    // Storing under an existing key replaces the value.
    storage.store(QStringLiteral("k"), "two");
    EXPECT_EQ(storage.retrieve(QStringLiteral("k")), QByteArray("two"));
    // An item that doesn't exist is an ordinary empty result, and removing it is no error. A store
    // that can't be reached throws instead, as the end of the test shows, which keeps "no session"
    // apart from "could not look".
    EXPECT_FALSE(storage.retrieve(QStringLiteral("absent")));
    EXPECT_NO_THROW(storage.remove(QStringLiteral("absent")));
    creds->failWrites(QStringLiteral("*"));
    EXPECT_FALSE(KeyringSessionStorage::isAvailable(*creds, QStringLiteral("svc")));
    EXPECT_THROW(storage.store(QStringLiteral("k"), "x"), AuthStorageError);
    // The write failures are lifted first, so that what fails below is due to the unavailable
    // store alone.
    creds->clearFailures();
    creds->setUnavailable(true);
    EXPECT_FALSE(KeyringSessionStorage::isAvailable(*creds, QStringLiteral("svc")));
    EXPECT_THROW(storage.retrieve(QStringLiteral("k")), AuthStorageError);
}
