#pragma once
#include "Services/LanguageModels/AIProviderSettings.h"
#include "Services/LanguageModels/ResolvedAPIConfiguration.h"

#include <functional>
#include <optional>

namespace brintovale {

// Chooses provider, model, key and endpoint: a custom provider, else the built-in
// channel, else the user's provider.
class APIConfigurationResolver {
public:
    using SettingsSource = std::function<AIProviderSettings()>;
    explicit APIConfigurationResolver(SettingsSource settings = {}) : m_settings(std::move(settings)) {}

    ResolvedAPIConfiguration resolveAPIConfiguration(
        std::optional<bool> useBuiltInPreference = std::nullopt, std::optional<LLMProvider> provider = std::nullopt,
        std::optional<QString> model = std::nullopt,
        std::function<std::optional<QString>(LLMProvider)> apiKeyLookup = {}) const;

    static ResolvedAPIConfiguration resolve(const AIProviderSettings &settings,
                                            std::optional<bool> useBuiltInPreference = std::nullopt,
                                            std::optional<LLMProvider> provider = std::nullopt,
                                            std::optional<QString> model = std::nullopt,
                                            std::function<std::optional<QString>(LLMProvider)> apiKeyLookup = {});

private:
    SettingsSource m_settings;
};

} // namespace brintovale
