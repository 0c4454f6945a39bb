/*
 * Checks how a set of custom providers is captured, compared and written back, which channel
 * counts as active, and what a connection test sends and reports. The preference test works on
 * in-memory stores seeded with one enabled and one disabled provider, and the rule tests call
 * static functions directly. The connection tests go from the request built for a wire format to
 * real HTTP exchanges with a local fake server. Those exchanges pass through one blocking helper
 * that pumps the Qt event loop until the coroutine has stored its result or a deadline passes.
 */
#include "Models/AIProviderPreferences.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Credentials/InMemoryCredentialStore.h"
#include "Services/ModelSettings/ProviderConnectionTester.h"
#include "Services/ModelSettings/ProviderSettingsProjection.h"
#include "tests/Support/FakeHttpServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace brintovale;
using test::FakeHttpResponse;
using test::FakeHttpServer;

namespace {

const QUuid kA = QUuid::fromString(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
const QUuid kB = QUuid::fromString(QStringLiteral("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"));

// The two stores are declared before the preferences because members are initialised in
// declaration order and the preferences are built from both.
struct Prefs {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<InMemoryCredentialStore> creds = std::make_shared<InMemoryCredentialStore>();
    AIProviderPreferences prefs{defaults, creds};
    Prefs()
    {
        prefs.setCustomAIProviders({{kA, "A", CustomProviderType::deepseek, {}, "ka", "m", true},
                                    {kB, "B", CustomProviderType::openai, {}, "kb", "m", false}});
        prefs.setActiveCustomProviderID(kA);
    }
};

// An empty error means success, and a success may still carry no model, so a test has to look at
// both fields.
struct Outcome {
    std::optional<QString> model;
    QString error;
};

Outcome runTest(const ProviderConnectionRequest &request)
{
    ProviderConnectionTester tester(ProviderConnectionTransport::network());
    std::optional<Outcome> out;
    // The lambda captures nothing and takes its inputs as parameters: a coroutine keeps copies of
    // its parameters in its frame, while captures would die with this temporary lambda at the
    // first suspension. An exception becomes error text, so a failing test also fills the result
    // and ends the wait below.
    [](ProviderConnectionTester t, ProviderConnectionRequest r, std::optional<Outcome> *o) -> QCoro::Task<> {
        try {
            QCoro::Task<std::optional<QString>> task = t.test(r);
            const std::optional<QString> name = co_await std::move(task);
            *o = Outcome{name, {}};
        } catch (...) {
            *o = Outcome{std::nullopt, ProviderConnectionTester::describe(std::current_exception())};
        }
    }(tester, request, &out);
    // The 60 seconds lie well above the 15 second request timeout used here, so a request's own
    // time-out is reported before this limit.
    QDeadlineTimer deadline(60000);
    while (!out && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return out.value_or(Outcome{std::nullopt, "did not end"});
}

} // namespace

TEST(ProviderChannel, snapshotRoundTripAndApplyRules)
{
    Prefs p;
    const ProviderActivationSnapshot snapshot = ProviderSettingsProjection::activationSnapshot(p.prefs);
    EXPECT_EQ(snapshot.activeCustomProviderID, kA);
    EXPECT_EQ(snapshot.customProviders, (QList<std::pair<QUuid, bool>>{{kA, true}, {kB, false}}));

    // The spies are attached after the fixture has set its providers, so they count only what
    // apply emits.
    QSignalSpy providers(&p.prefs, &AIProviderPreferences::customAIProvidersChanged);
    QSignalSpy active(&p.prefs, &AIProviderPreferences::activeCustomProviderIDChanged);
    ProviderSettingsProjection::apply(snapshot, p.prefs);
    EXPECT_EQ(providers.count() + active.count(), 0) << "an unchanged snapshot notifies nobody";

    ProviderActivationSnapshot edited = snapshot;
    // Traced through apply: the random id matches nothing and is dropped, kB goes from disabled to
    // enabled, and kA, absent from the list, stays enabled as seeded.
    edited.customProviders = {{QUuid::createUuid(), true}, {kB, true}}; // an unknown id; kA left out
    edited.activeCustomProviderID = kB;
    ProviderSettingsProjection::apply(edited, p.prefs);
    const QList<CustomAIProvider> list = p.prefs.customAIProviders();
    ASSERT_EQ(list.size(), 2) << "providers are never added";
    EXPECT_TRUE(list[0].isEnabled) << "an omitted provider keeps its flag";
    EXPECT_TRUE(list[1].isEnabled);
    EXPECT_EQ(list[1].apiKey, "kb") << "other fields stay";
    EXPECT_EQ(p.prefs.activeCustomProviderID(), kB);

    // Same ids and flags in another order: equality of snapshots depends on the order of the
    // providers.
    ProviderActivationSnapshot reordered = snapshot;
    std::swap(reordered.customProviders[0], reordered.customProviders[1]);
    EXPECT_NE(reordered, snapshot);
}

TEST(ProviderChannel, builtInChannelWebSearchAndClusterRules)
{
    ProviderActivationSnapshot s{true, "openai", std::nullopt, {}};
    EXPECT_TRUE(ProviderActivationPolicy::officialChannelIsActive("openai", s));
    EXPECT_FALSE(ProviderActivationPolicy::officialChannelIsActive("doubao", s));
    // The provider list in this snapshot is empty, so the custom id being set is enough to turn
    // the official channel off.
    s.activeCustomProviderID = kB; // even a disabled one
    EXPECT_FALSE(ProviderActivationPolicy::officialChannelIsActive("openai", s));

    // A key of nothing but whitespace counts as no key; with the first argument true the key does
    // not matter.
    EXPECT_FALSE(ProviderSettingsProjection::braveSearchIsActive(false, "  \n"));
    EXPECT_TRUE(ProviderSettingsProjection::braveSearchIsActive(false, "key"));
    EXPECT_TRUE(ProviderSettingsProjection::braveSearchIsActive(true, ""));

    EXPECT_EQ(ModelSettingsProjection::doubaoSentenceRecognitionClusterOption("volcengine_streaming_common")->detail,
              "控制台已开通时可用于通用流式集群");
    // The trailing space makes the lookup fail: the cluster name is matched exactly, without
    // trimming.
    EXPECT_FALSE(ModelSettingsProjection::doubaoSentenceRecognitionClusterOption("volcengine_input_common "));
}

TEST(ProviderConnectionTester, requestShapeByWireFormat)
{
    const auto anthropic = ProviderConnectionTester::buildRequest(
        {ProviderConnectionKind::anthropic, "sk", "claude-sonnet-4-20250514", "https://h/v1/messages", 15});
    // Bodies are compared as exact text, so key order and spacing count. Only the Anthropic form
    // carries max_tokens.
    EXPECT_EQ(anthropic.body, R"({"max_tokens":1,"messages":[{"content":"Hi","role":"user"}],"model":"claude-sonnet-4-20250514"})");
    EXPECT_TRUE(anthropic.headers.contains(qMakePair(QByteArray("x-api-key"), QByteArray("sk"))));
    EXPECT_TRUE(anthropic.headers.contains(qMakePair(QByteArray("anthropic-version"), QByteArray("2023-06-01"))));
    for (const auto &h : anthropic.headers)
        EXPECT_NE(h.first, "Authorization");
    const auto openai = ProviderConnectionTester::buildRequest(
        {ProviderConnectionKind::openAICompatible, "sk", "gpt-4o-mini", "https://h/v1/chat/completions", 15});
    EXPECT_EQ(openai.body, R"({"messages":[{"content":"Hi","role":"user"}],"model":"gpt-4o-mini"})");
    EXPECT_TRUE(openai.headers.contains(qMakePair(QByteArray("Authorization"), QByteArray("Bearer sk"))));
    // The request takes its timeout in seconds and the built one holds milliseconds: 15 becomes
    // 15000.
    EXPECT_EQ(openai.timeoutMs, 15000);
}

TEST(ProviderConnectionTester, answersOfTheFakeProviderServer)
{
    FakeHttpServer server;
    // Each of these characters takes three bytes in UTF-8, so the body is 900 bytes. The error
    // must keep 200 characters; a cut at 200 bytes would leave only 66 whole ones.
    const QString chinese300 = QString(300, QChar(0x4E2D));
    server.enqueue("/ok", FakeHttpResponse::json(QByteArray(R"({"id":"x","model":"gpt-4o-mini-2024"})")));
    server.enqueue("/unnamed", FakeHttpResponse::text(200, "not json at all"));
    server.enqueue("/numeric", FakeHttpResponse::json(QByteArray(R"({"model":7})")));
    server.enqueue("/denied", FakeHttpResponse::json(QByteArray(R"({"error":{"message":"bad key"}})"), 401));
    server.enqueue("/empty500", FakeHttpResponse::text(500, ""));
    server.enqueue("/long", FakeHttpResponse::text(400, chinese300.toUtf8()));
    server.enqueue("/binary", FakeHttpResponse::text(400, QByteArray("\xff\xfe\xfd", 3)));
    server.enqueue("/created", FakeHttpResponse::text(201, "{}"));
    server.enqueue("/slow", FakeHttpResponse::hangForever());

    const auto at = [&](const QString &path, double timeout = 15) {
        return runTest({ProviderConnectionKind::openAICompatible, "sk", "m", server.url(path), timeout});
    };
    EXPECT_EQ(at("/ok").model, "gpt-4o-mini-2024");
    // A body that is not JSON and a model that is a number both still prove the connection works;
    // they just yield no name.
    for (const char *path : {"/unnamed", "/numeric"}) {
        const Outcome o = at(path);
        EXPECT_TRUE(o.error.isEmpty()) << path << ": a success without a name";
        EXPECT_FALSE(o.model) << path;
    }
    EXPECT_EQ(at("/denied").error, R"(API 错误 (401): {"error":{"message":"bad key"}})");
    // An empty body leaves nothing after the colon, whereas bytes that are not valid UTF-8 are
    // replaced by "unknown" below.
    EXPECT_EQ(at("/empty500").error, "API 错误 (500): ");
    EXPECT_EQ(at("/long").error, "API 错误 (400): " + chinese300.left(200));
    EXPECT_EQ(at("/binary").error, "API 错误 (400): unknown");
    // Even a 201 is reported as an error, with its body quoted, although it belongs to the 2xx
    // range.
    EXPECT_EQ(at("/created").error, "API 错误 (201): {}");
    EXPECT_EQ(at("/slow", 0.5).error, "API 请求超时");

    // The space in the host makes the URL invalid, and the message repeats the text as it was
    // entered.
    EXPECT_EQ(runTest({ProviderConnectionKind::openAICompatible, "sk", "m", "http://exa mple.com/v1", 15}).error,
              "无效的 URL: http://exa mple.com/v1");
    // A refused connection is the platform's own error, not a time-out.
    const Outcome refused = runTest({ProviderConnectionKind::openAICompatible, "sk", "m", "http://127.0.0.1:1/x", 15});
    // The wording comes from the platform and may differ between systems, so only its presence and
    // its difference from the time-out text are checked.
    EXPECT_FALSE(refused.error.isEmpty());
    EXPECT_NE(refused.error, "API 请求超时");
    // Calls run one after another, so the front request is the one for /ok; this shows the key
    // really went over the wire.
    EXPECT_EQ(server.requests().front().header("Authorization"), "Bearer sk");
}
