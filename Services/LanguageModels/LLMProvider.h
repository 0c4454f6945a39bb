#pragma once
#include <QString>
#include <optional>

namespace brintovale {

enum class LLMProvider { claude, openai, doubao, gemmaLocal };

QString rawValue(LLMProvider provider);
// Exact, case-sensitive match of the raw values.
std::optional<LLMProvider> llmProviderFromRawValue(const QString &raw);

} // namespace brintovale
