/*
 * Supplies the fixed model lists, trims entered API keys and repairs the choice of built-in
 * channel. The list functions build a new list on each call, translating labels at that moment.
 * The normalising step compares the selection in AIProviderPreferences with the built-in keys
 * present and changes it only where its key is missing.
 */
#include "Models/ProviderCatalog.h"

#include "Models/AIProviderPreferences.h"
#include "Models/L10n.h"

namespace brintovale {

QList<ProviderModelOption> ProviderCatalog::openaiModels()
{
    // Each pair is the model id, then the label; labels with Chinese wording go through L10n, the
    // others are used as written.
    return {{QStringLiteral("gpt-5.4"), L10n::translated(QStringLiteral("GPT-5.4 ⭐ 最强"))},
            {QStringLiteral("gpt-5.4-mini"), L10n::translated(QStringLiteral("GPT-5.4 Mini — 推荐日常"))},
            {QStringLiteral("gpt-5.2"), QStringLiteral("GPT-5.2 Thinking")},
            {QStringLiteral("gpt-4.1"), QStringLiteral("GPT-4.1")},
            {QStringLiteral("gpt-4.1-mini"), QStringLiteral("GPT-4.1 Mini")},
            {QStringLiteral("gpt-4o"), QStringLiteral("GPT-4o")},
            {QStringLiteral("gpt-4o-mini"), QStringLiteral("GPT-4o Mini")},
            {QStringLiteral("o3"), L10n::translated(QStringLiteral("o3 — 推理"))},
            {QStringLiteral("o3-mini"), L10n::translated(QStringLiteral("o3-mini — 推理"))},
            {QStringLiteral("o4-mini"), L10n::translated(QStringLiteral("o4-mini — 推理"))}};
}

QList<ProviderModelOption> ProviderCatalog::localModels()
{
    return {{QStringLiteral("mlx-community/gemma-4-e4b-it-4bit"), QStringLiteral("Gemma 4 E4B IT · MLX 4-bit")}};
}

QList<ProviderModelOption> ProviderCatalog::claudeModels()
{
    return {{QStringLiteral("claude-sonnet-4-20250514"), QStringLiteral("Claude Sonnet 4")},
            {QStringLiteral("claude-opus-4-20250514"), QStringLiteral("Claude Opus 4")},
            {QStringLiteral("claude-haiku-4-20250514"), QStringLiteral("Claude Haiku 4")}};
}

QList<ProviderModelOption> ProviderCatalog::availableModels(const QString &provider)
{
    if (provider == QStringLiteral("openai"))
        return openaiModels();
    if (provider == QStringLiteral("gemma-local"))
        return localModels();
    // The comparison is case-sensitive, so "OpenAI" or an empty name lands here too.
    return claudeModels();
}

std::optional<QString> ProviderCatalog::validatedAPIKey(const QString &key)
{
    // Only the ends are trimmed: " abc " gives "abc", and a string of blanks gives nullopt.
    const QString t = key.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

void ProviderCatalog::normalizeBundledAPIKeySelection(AIProviderPreferences &p)
{
    const bool openai = p.builtInOpenAIKey().has_value();
    const bool doubao = p.builtInDoubaoKey().has_value();
    // With neither key there is no channel to switch to, so the built-in option is turned off. The
    // next check reads the flag afresh and so covers this case as well.
    if (p.useBuiltInAPIKey() && !openai && !doubao)
        p.setUseBuiltInAPIKey(false);
    if (!p.useBuiltInAPIKey())
        return;
    // Swaps only if the chosen key is missing and the other exists: "openai" with just a doubao
    // key becomes "doubao". Other provider names stay as they are.
    if (p.builtInAIProvider() == QStringLiteral("openai") && !openai && doubao)
        p.setBuiltInAIProvider(QStringLiteral("doubao"));
    else if (p.builtInAIProvider() == QStringLiteral("doubao") && !doubao && openai)
        p.setBuiltInAIProvider(QStringLiteral("openai"));
}

void ProviderCatalog::normalizeBundledAPIKeySelection()
{
    normalizeBundledAPIKeySelection(AIProviderPreferences::shared());
}

} // namespace brintovale
