#pragma once
#include "Services/LanguageModels/PostProcessingContext.h"
#include "Services/LanguageModels/ResolvedAPIConfiguration.h"
#include "Services/LanguageModels/SystemPromptComposerInput.h"

#include <optional>

namespace brintovale {

// The post-processing choice frozen when a round is captured, so later settings
// changes do not alter how the round is processed. Holds a key: never persisted.
struct CapturedDictationPostProcessing {
    PostProcessingContext context;
    QString processorIdentifier;
    bool capturesAllModes = true;
    ResolvedAPIConfiguration configuration;
    QString systemPrompt;
    QString systemPromptWithVocabulary;
    std::optional<SystemPromptComposerInput> composerInput;
};

} // namespace brintovale
