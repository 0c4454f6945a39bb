#include "Services/LanguageModels/LivePostProcessorPorts.h"

#include "Models/AIProviderPreferences.h"
#include "Models/CustomProviderType.h"
#include "Models/PostProcessingPreferences.h"
#include "Models/VocabularyPromptSnapshot.h"
#include "Services/LanguageModels/AISkillManager.h"
#include "Services/LanguageModels/ActiveSkillSnapshot.h"

#include <QHash>
#include <mutex>

namespace brintovale {

namespace {

// The copy the worker threads read, refreshed on the main thread.
struct Copied {
    std::mutex mutex;
    AIProviderSettings provider;
    QHash<QString, QString> keys; // normalised provider name to its stored key
    ActiveSkillSnapshot skills = ActiveSkillSnapshot::capture(QList<AISkill>{});
    bool dictateSwitch = true;
    QString braveKey;
    std::optional<QString> channelSearchKey;
};

} // namespace

AIProviderSettings LivePostProcessorPorts::providerSettings(const AIProviderPreferences &p,
                                                            const BuiltInChannelCredentials &channel)
{
    AIProviderSettings s;
    if (const auto custom = p.activeCustomProvider()) {
        AIProviderSettings::CustomProvider c;
        c.usesAnthropicAuth = usesAnthropicAuth(custom->providerType);
        c.baseURL = custom->baseURL;
        c.apiKey = custom->apiKey;
        c.model = custom->model;
        c.defaultBaseURL = defaultBaseURL(custom->providerType);
        c.defaultModelHint = defaultModelHint(custom->providerType);
        c.resolvedEndpoint = [type = custom->providerType](const QString &base) { return resolvedEndpoint(type, base); };
        s.activeCustomProvider = std::move(c);
    }
    s.useBuiltInAPIKey = p.useBuiltInAPIKey();
    s.builtInAIProvider = p.builtInAIProvider();
    s.aiProvider = p.aiProvider();
    s.aiModel = p.aiModel();
    QHash<QString, QString> keys;
    for (const char *name : {"claude", "openai", "doubao", "gemma-local"}) {
        const QString provider = QString::fromLatin1(name);
        keys.insert(provider, p.apiKey(provider));
    }
    s.apiKeyForProvider = [keys](const QString &name) {
        return keys.value(AIProviderPreferences::normalizedAIProvider(name));
    };
    channel.fill(s);
    return s;
}

TextPostProcessor::Ports LivePostProcessorPorts::make(AIProviderPreferences &provider, BuiltInChannelCredentials channel,
                                                      AISkillManager &skills, PostProcessingPreferences &postProcessing,
                                                      std::function<VocabularyPromptSnapshot()> vocabulary)
{
    auto copied = std::make_shared<Copied>();
    auto copyProvider = [copied, &provider, channelKeys = std::move(channel)] {
        AIProviderSettings settings = providerSettings(provider, channelKeys);
        const QString brave = provider.braveSearchAPIKey();
        const std::optional<QString> searchKey = channelKeys.webSearchKey();
        std::lock_guard lock(copied->mutex);
        copied->provider = std::move(settings);
        copied->braveKey = brave;
        copied->channelSearchKey = searchKey;
    };
    auto copySkills = [copied, &skills, &postProcessing] {
        ActiveSkillSnapshot snapshot = ActiveSkillSnapshot::capture(skills);
        const bool dictate = postProcessing.enableDictatePostProcessing();
        std::lock_guard lock(copied->mutex);
        copied->skills = std::move(snapshot);
        copied->dictateSwitch = dictate;
    };
    copyProvider();
    copySkills();
    for (auto signal : {&AIProviderPreferences::aiProviderChanged, &AIProviderPreferences::aiModelChanged,
                        &AIProviderPreferences::useBuiltInAPIKeyChanged, &AIProviderPreferences::builtInAIProviderChanged,
                        &AIProviderPreferences::customAIProvidersChanged,
                        &AIProviderPreferences::activeCustomProviderIDChanged,
                        &AIProviderPreferences::anthropicAPIKeyChanged, &AIProviderPreferences::openAIAPIKeyChanged,
                        &AIProviderPreferences::doubaoAPIKeyChanged, &AIProviderPreferences::braveSearchAPIKeyChanged})
        QObject::connect(&provider, signal, &provider, copyProvider);
    QObject::connect(&skills, &AISkillManager::skillsChanged, &skills, copySkills);
    QObject::connect(&postProcessing, &PostProcessingPreferences::enableDictatePostProcessingChanged, &postProcessing,
                     copySkills);

    TextPostProcessor::Ports ports;
    ports.providerSettings = [copied] {
        std::lock_guard lock(copied->mutex);
        return copied->provider;
    };
    ports.skillSnapshot = [copied] {
        std::lock_guard lock(copied->mutex);
        return copied->skills;
    };
    ports.enableDictatePostProcessing = [copied] {
        std::lock_guard lock(copied->mutex);
        return copied->dictateSwitch;
    };
    ports.isWebSearchEnabled = [copied] {
        std::lock_guard lock(copied->mutex);
        return !copied->braveKey.trimmed().isEmpty() || copied->channelSearchKey.has_value();
    };
    ports.braveSearchAPIKey = [copied] {
        std::lock_guard lock(copied->mutex);
        return copied->braveKey;
    };
    ports.channelWebSearchKey = [copied] {
        std::lock_guard lock(copied->mutex);
        return copied->channelSearchKey;
    };
    ports.vocabularyTermCount = [vocabulary = std::move(vocabulary)] { return vocabulary ? vocabulary().termCount : 0; };
    return ports;
}

} // namespace brintovale
