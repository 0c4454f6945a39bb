/*
 * Converts a structure level to and from its text form; both functions must list the same words,
 * because one missing from the parser reads back as no level.
 */
#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// How much structure (headings, lists) rewriting may add.
enum class StructureLevel { high, medium, low };

inline QString rawValue(StructureLevel l)
{
    switch (l) {
    case StructureLevel::high: return QStringLiteral("high");
    case StructureLevel::medium: return QStringLiteral("medium");
    case StructureLevel::low: return QStringLiteral("low");
    }
    return {};
}

// Matching is exact and case-sensitive, so "High" gives nullopt.
inline std::optional<StructureLevel> structureLevelFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("high")) return StructureLevel::high;
    if (raw == QLatin1String("medium")) return StructureLevel::medium;
    if (raw == QLatin1String("low")) return StructureLevel::low;
    return std::nullopt;
}

} // namespace brintovale
