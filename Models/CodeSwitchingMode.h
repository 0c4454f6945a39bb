#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// How rewriting treats foreign words in mixed-language speech.
enum class CodeSwitchingMode { preserve, naturalize };

inline QString rawValue(CodeSwitchingMode m)
{
    return m == CodeSwitchingMode::preserve ? QStringLiteral("preserve") : QStringLiteral("naturalize");
}

inline std::optional<CodeSwitchingMode> codeSwitchingModeFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("preserve")) return CodeSwitchingMode::preserve;
    if (raw == QLatin1String("naturalize")) return CodeSwitchingMode::naturalize;
    return std::nullopt;
}

} // namespace brintovale
