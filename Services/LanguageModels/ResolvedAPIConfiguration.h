#pragma once
#include "Services/LanguageModels/LLMProvider.h"

#include <QString>
#include <optional>

namespace brintovale {

// Which provider, model, key and endpoint one model call uses. Carries a key:
// never persisted or logged.
struct ResolvedAPIConfiguration {
    LLMProvider provider = LLMProvider::claude;
    QString model;
    std::optional<QString> apiKey;
    bool usingBundledKey = false;
    std::optional<QString> customBaseURL;
    bool operator==(const ResolvedAPIConfiguration &) const = default;
};

} // namespace brintovale
