/*
 * Converts the language choice to and from its raw text; both functions must spell the same three
 * strings, or a written value would not read back as the same mode.
 */
#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// Output language of the local Gemma post-processor.
enum class GemmaLocalLanguageMode { preserveSource, zh, en };

inline QString rawValue(GemmaLocalLanguageMode m)
{
    switch (m) {
    case GemmaLocalLanguageMode::preserveSource: return QStringLiteral("preserve-source");
    case GemmaLocalLanguageMode::zh: return QStringLiteral("zh");
    case GemmaLocalLanguageMode::en: return QStringLiteral("en");
    }
    return {};
}

// The match is exact and case-sensitive, so "ZH" gives none and the caller has to choose a
// fallback.
inline std::optional<GemmaLocalLanguageMode> gemmaLocalLanguageModeFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("preserve-source")) return GemmaLocalLanguageMode::preserveSource;
    if (raw == QLatin1String("zh")) return GemmaLocalLanguageMode::zh;
    if (raw == QLatin1String("en")) return GemmaLocalLanguageMode::en;
    return std::nullopt;
}

} // namespace brintovale
