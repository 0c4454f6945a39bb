#pragma once
#include <QString>
#include <optional>

namespace brintovale {

enum class LLMProvider { claude, openai, doubao, gemmaLocal };

QString rawValue(LLMProvider provider);
// The provider's name as messages show it ("Claude", "OpenAI").
QString displayName(LLMProvider provider);
// Exact, case-sensitive match of the raw values.
std::optional<LLMProvider> llmProviderFromRawValue(const QString &raw);

} // namespace brintovale
