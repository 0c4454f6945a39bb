#include "Services/LanguageModels/LLMProvider.h"

namespace brintovale {

QString rawValue(LLMProvider provider)
{
    switch (provider) {
    case LLMProvider::claude: return QStringLiteral("claude");
    case LLMProvider::openai: return QStringLiteral("openai");
    case LLMProvider::doubao: return QStringLiteral("doubao");
    case LLMProvider::gemmaLocal: return QStringLiteral("gemma-local");
    }
    return {};
}

QString displayName(LLMProvider provider)
{
    switch (provider) {
    case LLMProvider::claude: return QStringLiteral("Claude");
    case LLMProvider::openai: return QStringLiteral("OpenAI");
    case LLMProvider::doubao: return QStringLiteral("Doubao");
    case LLMProvider::gemmaLocal: return QStringLiteral("Gemma");
    }
    return {};
}

std::optional<LLMProvider> llmProviderFromRawValue(const QString &raw)
{
    for (auto p : {LLMProvider::claude, LLMProvider::openai, LLMProvider::doubao, LLMProvider::gemmaLocal})
        if (raw == rawValue(p))
            return p;
    return std::nullopt;
}

} // namespace brintovale
