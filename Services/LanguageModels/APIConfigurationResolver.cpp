#include "Services/LanguageModels/APIConfigurationResolver.h"

#include "Platform/Core/UnicodeText.h"

namespace brintovale {

ResolvedAPIConfiguration APIConfigurationResolver::resolveAPIConfiguration(
    std::optional<bool> useBuiltInPreference, std::optional<LLMProvider> provider, std::optional<QString> model,
    std::function<std::optional<QString>(LLMProvider)> apiKeyLookup) const
{
    return resolve(m_settings ? m_settings() : AIProviderSettings{}, useBuiltInPreference, provider, model,
                   std::move(apiKeyLookup));
}

ResolvedAPIConfiguration APIConfigurationResolver::resolve(const AIProviderSettings &settings,
                                                           std::optional<bool> useBuiltInPreference,
                                                           std::optional<LLMProvider> provider,
                                                           std::optional<QString> model,
                                                           std::function<std::optional<QString>(LLMProvider)> apiKeyLookup)
{
    if (!provider && !apiKeyLookup && settings.activeCustomProvider) {
        const auto &custom = *settings.activeCustomProvider;
        ResolvedAPIConfiguration c;
        c.provider = custom.usesAnthropicAuth ? LLMProvider::claude : LLMProvider::openai;
        c.model = custom.model.isEmpty() ? custom.defaultModelHint : custom.model;
        c.apiKey = UnicodeText::trimmedWhitespaceAndNewlines(custom.apiKey);
        c.usingBundledKey = false;
        const QString base = custom.baseURL.isEmpty() ? custom.defaultBaseURL : custom.baseURL;
        c.customBaseURL = custom.resolvedEndpoint ? custom.resolvedEndpoint(base) : base;
        return c;
    }
    if (useBuiltInPreference.value_or(settings.useBuiltInAPIKey)) {
        if (settings.builtInAIProvider == u"openai" && settings.channelOpenAIKey)
            return ResolvedAPIConfiguration{LLMProvider::openai, QStringLiteral("gpt-4o-mini"), settings.channelOpenAIKey,
                                            true, std::nullopt};
        if (settings.channelDoubaoKey)
            return ResolvedAPIConfiguration{LLMProvider::doubao, settings.channelDoubaoEndpointID.value_or(QString()),
                                            settings.channelDoubaoKey, true, std::nullopt};
    }
    ResolvedAPIConfiguration c;
    c.provider = provider ? *provider : llmProviderFromRawValue(settings.aiProvider).value_or(LLMProvider::claude);
    c.model = model ? *model : settings.aiModel;
    if (apiKeyLookup) {
        c.apiKey = apiKeyLookup(c.provider);
    } else {
        const QString key = UnicodeText::trimmedWhitespaceAndNewlines(
            settings.apiKeyForProvider ? settings.apiKeyForProvider(rawValue(c.provider)) : QString());
        if (!key.isEmpty() && c.provider != LLMProvider::gemmaLocal)
            c.apiKey = key;
    }
    return c;
}

} // namespace brintovale
