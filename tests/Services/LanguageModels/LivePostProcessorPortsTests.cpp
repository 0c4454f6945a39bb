/*
 * Builds a text post-processor on the live ports and checks which provider, model, key and base
 * URL it reports. In-memory settings stand behind the ports, and a test writes its choices to the
 * provider preferences or the credential store, then captures a round and reads the configuration
 * out of it. One test changes the preferences after the processor exists, to show that they are
 * read at capture time. The other fills the credential store first and lets the built-in channel
 * supply the values.
 */
#include "Models/AIProviderPreferences.h"
#include "Models/PostProcessingPreferences.h"
#include "Services/LanguageModels/AISkillManager.h"
#include "Services/LanguageModels/LivePostProcessorPorts.h"
#include "tests/Support/InMemorySettings.h"

#include <gtest/gtest.h>

using namespace brintovale;

namespace {
// Captures a new round at every call and keeps just its configuration, so a preference changed
// between two calls shows up in the second result.
ResolvedAPIConfiguration resolved(const TextPostProcessor &processor)
{
    return processor.captureRoundPostProcessing(std::nullopt, std::nullopt, false, false).configuration;
}
} // namespace

// The shared post-processor resolves what the user chose, and follows a change at once.
TEST(LivePostProcessorPorts, ProcessorResolvesTheChosenProviderAndFollowsChanges)
{
    Settings &settings = test::installInMemorySettings();
    AIProviderPreferences &provider = *settings.provider;
    AISkillManager skills(std::make_shared<InMemoryUserDefaults>());
    // The processor is const and built before any choice is made, so the expectations below hold
    // only if the ports read the preferences at capture and not at construction.
    const TextPostProcessor processor({}, LivePostProcessorPorts::make(provider, BuiltInChannelCredentials{}, skills, *settings.postProcessing, {}),
                                      nullptr);

    provider.setUseBuiltInAPIKey(false);
    provider.setAiProvider(QStringLiteral("gemma-local"));
    provider.setAiModel(QStringLiteral("mlx-community/gemma-4-e4b-it-4bit"));
    ResolvedAPIConfiguration c = resolved(processor);
    EXPECT_EQ(c.provider, LLMProvider::gemmaLocal);
    EXPECT_EQ(c.model, QStringLiteral("mlx-community/gemma-4-e4b-it-4bit"));

    // Saving a key can fail, and the assertion stops the test here so that a failed write is not
    // mistaken for a wrong resolution.
    ASSERT_TRUE(provider.setOpenAIAPIKey(QStringLiteral("sk-user")).ok());
    provider.setAiProvider(QStringLiteral("openai"));
    provider.setAiModel(QStringLiteral("gpt-4o-mini"));
    c = resolved(processor);
    EXPECT_EQ(c.provider, LLMProvider::openai);
    EXPECT_EQ(c.apiKey, std::optional<QString>(QStringLiteral("sk-user")));

    CustomAIProvider custom;
    custom.id = QUuid::createUuid();
    custom.name = QStringLiteral("Mine");
    custom.providerType = CustomProviderType::deepseek;
    custom.baseURL = QStringLiteral("https://api.example.test");
    custom.apiKey = QStringLiteral("sk-custom");
    custom.model = QStringLiteral("my-model");
    ASSERT_TRUE(provider.setCustomAIProviders({custom}).ok());
    // The provider and model chosen in the step before are still stored, so this shows the active
    // custom provider outranking them: my-model replaces gpt-4o-mini and sk-custom replaces
    // sk-user.
    provider.setActiveCustomProviderID(custom.id);
    c = resolved(processor);
    EXPECT_EQ(c.model, QStringLiteral("my-model"));
    EXPECT_EQ(c.apiKey, std::optional<QString>(QStringLiteral("sk-custom")));
    // The assertion guards the dereference on the next line, which compares a prefix because
    // resolving may add a path to the base URL.
    ASSERT_TRUE(c.customBaseURL.has_value());
    EXPECT_TRUE(c.customBaseURL->startsWith(QStringLiteral("https://api.example.test")));
}

TEST(LivePostProcessorPorts, BuiltInChannelTakesItsKeyAndEndpointFromTheCredentialStore)
{
    Settings &settings = test::installInMemorySettings();
    AIProviderPreferences &provider = *settings.provider;
    AISkillManager skills(std::make_shared<InMemoryUserDefaults>());
    // An operator's installation: the channel's key and endpoint in the credential store.
    ASSERT_TRUE(settings.credentials->write(BuiltInChannelCredentials::doubaoKeyAccount, QStringLiteral("op-key")).ok());
    ASSERT_TRUE(
        settings.credentials->write(BuiltInChannelCredentials::doubaoEndpointIDAccount, QStringLiteral("ep-op")).ok());
    // The closure holds its own copy of the store handle and turns any lookup that is not present
    // into nullopt, which the channel treats as a credential that is not configured.
    BuiltInChannelCredentials channel([store = settings.credentials](const QString &account) -> std::optional<QString> {
        const CredentialLookup found = store->read(account);
        return found.present() ? std::optional(found.value) : std::nullopt;
    });
    provider.setUseBuiltInAPIKey(true);
    provider.setBuiltInAIProvider(QStringLiteral("doubao"));
    const TextPostProcessor processor({}, LivePostProcessorPorts::make(provider, channel, skills, *settings.postProcessing, {}),
                                      nullptr);
    const ResolvedAPIConfiguration c = resolved(processor);
    EXPECT_EQ(c.provider, LLMProvider::doubao);
    // For this provider the endpoint ID takes the place of a model name, so ep-op comes back as
    // the model.
    EXPECT_EQ(c.model, QStringLiteral("ep-op"));
    EXPECT_EQ(c.apiKey, std::optional<QString>(QStringLiteral("op-key")));
    EXPECT_TRUE(c.usingBundledKey);
}
