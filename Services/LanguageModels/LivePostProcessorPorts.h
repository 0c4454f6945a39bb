#pragma once
#include "Services/LanguageModels/AIProviderSettings.h"
#include "Services/LanguageModels/BuiltInChannelCredentials.h"
#include "Services/LanguageModels/TextPostProcessor.h"

#include <functional>

namespace brintovale {

class AIProviderPreferences;
class AISkillManager;
class PostProcessingPreferences;
struct VocabularyPromptSnapshot;

// The shared post-processor's view of the user's settings: provider, model, keys,
// custom endpoint, prompt presets, the dictate switch and web search. The values are
// copied on the main thread whenever a setting changes, so the processor reads them
// from its worker threads without touching the preference objects.
class LivePostProcessorPorts {
public:
    // What the provider preferences say, as the resolver takes it (the stored keys
    // included, the built-in channel's keys and endpoint read from the credential store).
    static AIProviderSettings providerSettings(const AIProviderPreferences &preferences,
                                               const BuiltInChannelCredentials &channel);

    // Main thread, before the first use of the shared post-processor.
    static TextPostProcessor::Ports make(AIProviderPreferences &provider, BuiltInChannelCredentials channel,
                                         AISkillManager &skills, PostProcessingPreferences &postProcessing,
                                         std::function<VocabularyPromptSnapshot()> vocabulary);
};

} // namespace brintovale
