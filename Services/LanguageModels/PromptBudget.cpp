/*
 * Chooses a token budget from the provider and, for some providers, from hints in the model name.
 * Names are lowercased first because the markers are matched in lower case.
 */
#include "Services/LanguageModels/PromptBudget.h"

#include <QList>
#include <QPair>
#include <algorithm>

namespace brintovale {

std::optional<qint64> PromptBudget::explicitContextTokens(const QString &name)
{
    // The first match wins, so longer markers must precede those they contain: 128k contains 8k,
    // and 64k contains 4k.
    static const QList<QPair<QString, qint64>> markers{
        {"1m", 1000000}, {"1000k", 1000000}, {"512k", 512000}, {"256k", 256000}, {"200k", 200000}, {"128k", 128000},
        {"64k", 64000},  {"32k", 32000},     {"16k", 16000},   {"8k", 8000},     {"4k", 4000},
    };
    for (const auto &m : markers)
        if (name.contains(m.first))
            return m.second;
    return std::nullopt;
}

PromptBudget PromptBudget::forModel(LLMProvider provider, const QString &model)
{
    const QString name = model.toLower();
    // Chunks are an eighth of the context, capped at 2400: 16000 gives 2000, while 100000 gives
    // 2400.
    auto sized = [](qint64 context) { return PromptBudget{context, 4096, std::min<qint64>(context / 8, 2400)}; };
    switch (provider) {
    case LLMProvider::claude:
        return sized(100000);
    case LLMProvider::openai:
        // A size in the name takes precedence over the model family: gpt-4o-128k gets 128000, not
        // 48000.
        if (const auto size = explicitContextTokens(name)) {
            // Reserving 4096 here would leave no room for input; a 4000-token context reserves
            // 1000 and keeps 3000.
            if (*size <= 4096)
                return PromptBudget{*size, *size / 4, 800};
            return sized(*size);
        }
        if (name.contains(u"gpt-4o") || name.contains(u"gpt-4.1") || name.contains(u"gpt-5"))
            return sized(48000);
        return sized(16000);
    case LLMProvider::doubao:
        if (name.contains(u"32k") || name.startsWith(u"ep-"))
            return sized(28000);
        return sized(12000);
    case LLMProvider::gemmaLocal:
        return PromptBudget{6000, 4096, 800};
    }
    return sized(16000);
}

} // namespace brintovale
