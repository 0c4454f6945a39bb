#pragma once
#include "Models/DictationMode.h"
#include "Services/LanguageModels/LLMProvider.h"

#include <QString>
#include <optional>

namespace brintovale {

// One model call as handed to a substitute model handler.
struct PostProcessLLMInvocation {
    QString systemPrompt;
    QString userMessage;
    DictationMode mode = DictationMode::dictate;
    std::optional<int> maxOutputTokens;
    std::optional<LLMProvider> provider;
    std::optional<QString> model;
};

} // namespace brintovale
