/*
 * Drives the provider list and the add/edit form through their view models, without any QML. The
 * list tests use Page, which joins in-memory settings and credentials to a model, and follow how
 * saving, switching and deleting move the active channel. The form tests set fields on an
 * AddProviderViewModel, start a connection test against a local HTTP server, spin the event loop
 * until testFinished arrives, and read the outcome from the form() map.
 */
#include "Models/AIProviderPreferences.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Credentials/InMemoryCredentialStore.h"
#include "Views/AISettings/AIProviderSettingsViewModel.h"
#include "Views/AISettings/AddProviderViewModel.h"
#include "tests/Support/FakeHttpServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include "Models/L10n.h"
#include <gtest/gtest.h>

using namespace brintovale;
using test::FakeHttpResponse;
using test::FakeHttpServer;

namespace {

// The model holds the address of prefs and its callbacks capture this, so a Page must stay where
// it was built. Members go in reverse order, which destroys vm before the preferences it uses.
struct Page {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<InMemoryCredentialStore> creds = std::make_shared<InMemoryCredentialStore>();
    // Shares both stores with the fixture, so a test can make the credential store fail underneath
    // preferences that are already in use.
    AIProviderPreferences prefs{defaults, creds};
    bool doubaoKey = true;
    int backs = 0;
    std::unique_ptr<AIProviderSettingsViewModel> vm;
    Page()
    {
        creds->write(AIProviderPreferences::builtInDoubaoItem, "dk");
        AIProviderSettingsViewModel::Ports p;
        p.prefs = &prefs;
        // Asked anew on each call, so the answer follows the doubaoKey field. Of the key checks
        // here only this one reports a key.
        p.builtInDoubaoKey = [this] { return doubaoKey; };
        p.builtInOpenAIKey = [] { return false; };
        p.builtInSearchKey = [] { return false; };
        // Plays the part of the window that owns the navigation: counts the request and drops the
        // last route, so one open route becomes none. It uses vm, which is set only afterwards, so
        // it must not be called during construction.
        p.goBack = [this] {
            ++backs;
            vm->truncateRoutes(int(vm->routes().size()) - 1);
        };
        p.transport = ProviderConnectionTransport::network();
        vm = std::make_unique<AIProviderSettingsViewModel>(std::move(p));
    }
    // A key missing from the page map also reads as false.
    bool on(const char *key) const { return vm->page().value(key).toBool(); }
    // Valid only while an add or edit page is open, since the model has no editor otherwise. Fetch
    // it again after each navigation rather than keeping the reference.
    AddProviderViewModel &editor() { return *vm->editorModel(); }
};

// Network replies arrive through this thread's event loop, so it is run in slices of up to 20 ms
// instead of sleeping. After 60 seconds it returns without failing; the checks that follow it
// report the missing result.
void waitFor(const std::function<bool()> &done)
{
    QDeadlineTimer deadline(60000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

TEST(ProviderPages, oneChannelAtATime)
{
    Page page;
    page.vm->setOfficial("doubao", true);
    EXPECT_TRUE(page.on("doubaoOn"));
    EXPECT_EQ(page.prefs.aiProvider(), "doubao");

    // A new provider becomes the channel at once and the page goes back.
    page.vm->addProvider();
    // editor() dereferences the open form, so the test has to stop here if the add page did not
    // open.
    ASSERT_EQ(page.vm->route(), "addProvider");
    page.editor().setName("Mine");
    page.editor().setApiKey("  sk-live\n");
    page.editor().setModel("gpt-4o-mini");
    page.editor().save();
    EXPECT_EQ(page.backs, 1);
    EXPECT_TRUE(page.vm->route().isEmpty());
    ASSERT_EQ(page.prefs.customAIProviders().size(), 1);
    // A copy, because the identifier is still needed after the record itself is deleted below.
    const CustomAIProvider stored = page.prefs.customAIProviders().first();
    EXPECT_EQ(stored.apiKey, "sk-live") << "the key is stored as the test sends it";
    EXPECT_EQ(page.prefs.activeCustomProviderID(), stored.id);
    // The page shows Doubao as off even though the stored name stays "doubao": an active user
    // provider takes precedence. The name left in place is what the page shows again once that
    // provider is off.
    EXPECT_FALSE(page.on("doubaoOn"));
    EXPECT_EQ(page.prefs.aiProvider(), "doubao") << "a user provider leaves the provider name alone";

    // Switching a built-in channel off changes nothing; switching the only provider off falls back.
    page.vm->setOfficial("doubao", false);
    EXPECT_EQ(page.prefs.activeCustomProviderID(), stored.id);
    page.vm->setCustom(stored.idString(), false);
    EXPECT_TRUE(page.on("doubaoOn")) << "the built-in Doubao channel is the fallback";

    // Local model: on only when chosen; deleting the active provider falls back.
    page.vm->setLocal(true);
    EXPECT_TRUE(page.on("localOn"));
    EXPECT_FALSE(page.prefs.useBuiltInAPIKey());
    // Makes the user provider active again, so that the deletion below removes the channel in use
    // and not an idle record.
    page.vm->setCustom(stored.idString(), true);
    page.vm->editProvider(stored.idString().toLower());
    ASSERT_NE(page.vm->editorModel(), nullptr) << "either letter case opens the edit page";
    page.editor().confirmDelete();
    EXPECT_TRUE(page.prefs.customAIProviders().isEmpty());
    EXPECT_FALSE(page.prefs.activeCustomProviderID());
    EXPECT_TRUE(page.on("doubaoOn"));

    // A fresh UUID matches no stored record. The editor is null then, so editor() must not be
    // called on this page.
    page.vm->editProvider(QUuid::createUuid().toString());
    EXPECT_EQ(page.vm->editorModel(), nullptr) << "an unknown provider shows an empty page";
}

TEST(ProviderPages, aKeyTheKeyringRefusesKeepsTheFormOpenAndStoresNothing)
{
    Page page;
    page.vm->setOfficial("doubao", true);
    // Set only after the fixture has stored its own key and Doubao has been chosen, so the refusal
    // hits nothing but the save under test.
    page.creds->failWrites(QStringLiteral("*"));
    page.vm->addProvider();
    page.editor().setName("Mine");
    page.editor().setApiKey("sk-live");
    page.editor().setModel("gpt-4o-mini");
    page.editor().save();
    EXPECT_EQ(page.backs, 0) << "the form stays open";
    // The form must still be open for the editor() calls below, including the second save().
    ASSERT_EQ(page.vm->route(), "addProvider");
    const QString reason = page.editor().form().value("saveError").toString();
    EXPECT_TRUE(reason.contains(QStringLiteral("密钥环"))) << reason.toStdString();
    EXPECT_TRUE(page.prefs.customAIProviders().isEmpty()) << "no provider is kept without its key";
    EXPECT_FALSE(page.prefs.activeCustomProviderID());
    EXPECT_TRUE(page.on("doubaoOn")) << "the channel stays as it was";

    // Once the keyring answers, the same form creates the provider.
    page.creds->clearFailures();
    // No field is typed again: the refused save must have left name, key and model in the form.
    page.editor().save();
    EXPECT_EQ(page.backs, 1);
    ASSERT_EQ(page.prefs.customAIProviders().size(), 1);
    const CustomAIProvider stored = page.prefs.customAIProviders().first();
    EXPECT_EQ(stored.apiKey, "sk-live");
    EXPECT_EQ(page.prefs.activeCustomProviderID(), stored.id);

    // An edit whose new key is refused keeps the stored record whole.
    page.creds->failWrites(QStringLiteral("*"));
    page.vm->editProvider(stored.idString());
    page.editor().setName("Renamed");
    page.editor().setApiKey("sk-other");
    page.editor().save();
    // Still 1 from the successful save above; the refused edit did not leave the page.
    EXPECT_EQ(page.backs, 1);
    EXPECT_FALSE(page.editor().form().value("saveError").toString().isEmpty());
    // The whole record is compared, so the new name must not slip through either: "Renamed" is
    // dropped together with the key it came with.
    EXPECT_EQ(page.prefs.customAIProviders().first(), stored);
}

TEST(ProviderPages, formRulesAndTypePresets)
{
    // Nothing in this test calls save(), so the callback is there only because the constructor
    // takes one.
    AddProviderViewModel form([](const CustomAIProvider &) { return std::optional<QString>(); }, ProviderConnectionTransport::network());
    EXPECT_EQ(form.type(), "openai");
    EXPECT_EQ(form.baseURL(), defaultBaseURL(CustomProviderType::openai));
    EXPECT_FALSE(form.isFormComplete());
    // With key and model filled in next, the blank name is the only gap left, so the incomplete
    // form can be blamed on it alone.
    form.setName("  ");
    form.setApiKey("k");
    form.setModel("m");
    EXPECT_FALSE(form.isFormComplete()) << "a name of spaces";
    form.setName(" N");
    EXPECT_TRUE(form.isFormComplete());
    EXPECT_EQ(form.recordToSave().name, " N") << "the record goes as typed";

    // The address field still holds the preset of the old type, so a type change swaps it for the
    // new one: DeepSeek's address, then empty for the compatible format. Once the user has typed
    // an address, it survives the change to Doubao.
    form.setType("deepseek");
    EXPECT_EQ(form.baseURL(), defaultBaseURL(CustomProviderType::deepseek));
    form.setType("openaiCompatible");
    EXPECT_TRUE(form.baseURL().isEmpty());
    EXPECT_FALSE(form.isFormComplete()) << "the compatible format needs an address";
    form.setBaseURL("   ");
    EXPECT_TRUE(form.isFormComplete()) << "spaces count as filled";
    form.setBaseURL("https://my.host/v1");
    form.setType("doubao");
    EXPECT_EQ(form.baseURL(), "https://my.host/v1") << "a typed address stays";
    EXPECT_EQ(form.form().value("modelLabel").toString(), "模型 / Endpoint ID");
    form.setApiKey("  ");
    EXPECT_FALSE(form.form().value("canTest").toBool());
}

TEST(ProviderPages, connectionTestShowsItsOutcome)
{
    FakeHttpServer server;
    // Two answers wait on the same path and are served in order: the first test succeeds, the
    // second gets the 401.
    server.enqueue("/v1/chat/completions", FakeHttpResponse::json(QByteArray(R"({"model":"served-model"})")));
    server.enqueue("/v1/chat/completions", FakeHttpResponse::json(QByteArray(R"({"error":"no"})"), 401));
    AddProviderViewModel form([](const CustomAIProvider &) { return std::optional<QString>(); }, ProviderConnectionTransport::network());
    form.setApiKey(" sk \n");
    // The trailing slash must not be doubled: "/v1/" has to lead to /v1/chat/completions, the only
    // path with an answer queued.
    form.setBaseURL(server.url("/v1/"));
    QSignalSpy finished(&form, &AddProviderViewModel::testFinished);
    form.testConnection();
    // Checked before any event is processed, so the flag has to be set by testConnection() itself.
    EXPECT_TRUE(form.form().value("testing").toBool());
    waitFor([&] { return finished.count() == 1; });
    EXPECT_EQ(form.form().value("result").toMap().value("text").toString(), "连接成功 — served-model");
    EXPECT_EQ(server.requests().front().header("Authorization"), "Bearer sk");
    EXPECT_EQ(server.requests().front().json().value("model").toString(), "gpt-4o-mini") << "an empty model sends the hint";

    form.testConnection();
    // The spy keeps counting across tests, so the second result is the one that brings it to 2.
    waitFor([&] { return finished.count() == 2; });
    const QVariantMap failure = form.form().value("result").toMap();
    EXPECT_FALSE(failure.value("success").toBool());
    EXPECT_EQ(failure.value("text").toString(), "API 错误 (401): no") << "the server's message, not its body";
    form.setType("anthropic");
    EXPECT_FALSE(form.form().contains("result")) << "a type change clears the result";
}

// A first local server of the compatible format as users type it: what the test sends,
// if anything, and what the page says.
TEST(ProviderPages, aLocalCompatibleServersFormSaysWhatIsWrong)
{
    FakeHttpServer server;
    // Answers any path that has nothing queued. The case without /v1 asks for /chat/completions
    // and so gets this 404.
    server.setDefaultResponse(FakeHttpResponse::text(404, "404 page not found"));
    const QString hostPort = server.baseUrl().section(QStringLiteral("://"), 1);
    struct Case {
        const char *name;
        QString baseURL;
        QString model;
        QString path;   // where the request went; empty: none was sent
        QString result; // the line shown
        // Cases that leave this out send a key; the last two pass {} to empty it.
        QString key = QStringLiteral("anything");
    };
    const Case cases[] = {
        {"served", server.url("/v1"), "local-1", "/v1/chat/completions", "连接成功 — served-model"},
        {"leading blank", QStringLiteral("  ") + server.url("/v1/"), "local-1", "/v1/chat/completions",
         "连接成功 — served-model"},
        {"no /v1", server.baseUrl(), "local-1", "/chat/completions",
         "API 错误 (404): 404 page not found\n地址可能缺少 /v1：试试 " + server.baseUrl() + "/v1"},
        {"no scheme", hostPort + "/v1", "local-1", {},
         "Base URL 需以 http:// 或 https:// 开头，例如 http://" + hostPort + "/v1"},
        {"empty model", server.url("/v1"), " ", {}, "请先填写模型名称"},
        {"empty address", {}, "local-1", {}, "请先填写 Base URL"},
        // A server on the loopback address may check no key; one elsewhere needs one.
        {"no key, local", server.url("/v1"), "local-1", "/v1/chat/completions", "连接成功 — served-model", {}},
        {"no key, elsewhere", "http://192.0.2.1/v1", "local-1", {}, "请先填写 API Key", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Queued for every case, even those that send nothing or ask for another path. Answers
        // left over are identical, so a later case may take one without any change in outcome.
        server.enqueue("/v1/chat/completions", FakeHttpResponse::json(QByteArray(R"({"model":"served-model"})")));
        // The server keeps the requests of earlier cases, so each case is measured against the
        // count before it.
        const size_t sent = server.requests().size();
        AddProviderViewModel form([](const CustomAIProvider &) { return std::optional<QString>(); },
                                  ProviderConnectionTransport::network());
        form.setType("openaiCompatible");
        form.setName("Local");
        form.setApiKey(c.key);
        form.setBaseURL(c.baseURL);
        form.setModel(c.model);
        QSignalSpy finished(&form, &AddProviderViewModel::testFinished);
        form.testConnection();
        // Where nothing is sent there is nothing to wait for: the message must already be in the
        // form when testConnection() returns.
        if (!c.path.isEmpty())
            waitFor([&] { return finished.count() == 1; });
        EXPECT_EQ(form.form().value("result").toMap().value("text").toString(), c.result);
        if (c.path.isEmpty()) {
            EXPECT_EQ(server.requests().size(), sent) << "nothing is sent";
        } else {
            // Only after this is back() known to be this case's request and not that of an earlier
            // one.
            ASSERT_EQ(server.requests().size(), sent + 1);
            EXPECT_EQ(QString::fromUtf8(server.requests().back().path), c.path);
            EXPECT_EQ(server.requests().back().json().value("model").toString(), c.model.trimmed());
            EXPECT_EQ(form.recordToSave().baseURL, c.baseURL.trimmed()) << "the record keeps the address the test used";
            // With an empty key the header is left out altogether, not sent with an empty value.
            EXPECT_EQ(server.requests().back().hasHeader("Authorization"), !c.key.isEmpty());
            EXPECT_TRUE(form.isFormComplete());
        }
    }
}

// A failed test reads in the interface language, naming the server's message but
// never showing a raw body; a refused connection is said in words, not Qt's English.
TEST(ProviderPages, aFailedTestSpeaksTheInterfaceLanguageAndShowsNoRawBody)
{
    FakeHttpServer server;
    // Listens for a moment to be given a free local port, then closes it, so that connecting to
    // that address is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString refused = QStringLiteral("127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    struct Case {
        const char *name;
        std::optional<FakeHttpResponse> answer; // none: nothing listens
        QString zh, en;
    };
    // The message is taken from error.message here, where the test above had error as a plain
    // string. An HTML body, or JSON without a message, leaves only the status code in the text.
    const Case cases[] = {
        {"JSON error object", FakeHttpResponse::json(QByteArray(R"({"error":{"message":"Incorrect API key","code":1}})"), 401),
         "API 错误 (401): Incorrect API key", "API error (401): Incorrect API key"},
        {"HTML page", FakeHttpResponse::text(502, "<html><body>Bad gateway</body></html>", "text/html"),
         "API 错误 (502)", "API error (502)"},
        {"JSON without a message", FakeHttpResponse::json(QByteArray(R"({"code":42})"), 500), "API 错误 (500)",
         "API error (500)"},
        {"refused", std::nullopt, "无法连接 " + refused + "：连接被拒绝",
         "Could not connect to " + refused + ": the connection was refused"},
    };
    const QString saved = L10n::language();
    for (const char *language : {"zh", "en"}) {
        L10n::setLanguage(QString::fromLatin1(language));
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(language) + " " + c.name);
            // Each answer is used up by its own case, and the refused case queues none, so the
            // second language starts with an empty queue.
            if (c.answer)
                server.enqueue("/v1/chat/completions", *c.answer);
            AddProviderViewModel form([](const CustomAIProvider &) { return std::optional<QString>(); },
                                      ProviderConnectionTransport::network());
            form.setType("openaiCompatible");
            form.setApiKey("sk-test");
            form.setModel("m");
            form.setBaseURL(c.answer ? server.url("/v1") : "http://" + refused + "/v1");
            QSignalSpy finished(&form, &AddProviderViewModel::testFinished);
            form.testConnection();
            waitFor([&] { return finished.count() == 1; });
            const QVariantMap result = form.form().value("result").toMap();
            EXPECT_FALSE(result.value("success").toBool());
            // The first letter is enough to tell "en" from "zh".
            EXPECT_EQ(result.value("text").toString(), QString(language[0] == 'e' ? c.en : c.zh));
        }
    }
    // The language is process-wide; left in English, it would break tests that expect the Chinese
    // texts.
    L10n::setLanguage(saved);
}
