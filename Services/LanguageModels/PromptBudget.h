#pragma once
#include "Services/LanguageModels/LLMProvider.h"

#include <QString>
#include <optional>

namespace brintovale {

// How many estimated tokens a model takes, how many stay for the answer, and the
// chunk size of a chunked translation.
struct PromptBudget {
    qint64 contextTokens = 0;
    qint64 reservedOutputTokens = 0;
    qint64 chunkTokens = 0;

    qint64 directInputLimit() const { return std::max<qint64>(1, contextTokens - reservedOutputTokens); }
    bool operator==(const PromptBudget &) const = default;

    static PromptBudget forModel(LLMProvider provider, const QString &model);
    static std::optional<qint64> explicitContextTokens(const QString &lowercasedModel);
};

} // namespace brintovale
