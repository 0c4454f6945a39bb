#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// The three dictation modes, in declaration order. The raw texts are also the JSON form.
enum class DictationMode { dictate, translate, askAnything };

inline QString rawValue(DictationMode mode)
{
    switch (mode) {
    case DictationMode::dictate: return QStringLiteral("dictate");
    case DictationMode::translate: return QStringLiteral("translate");
    case DictationMode::askAnything: return QStringLiteral("askAnything");
    }
    return {};
}

inline std::optional<DictationMode> dictationModeFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("dictate")) return DictationMode::dictate;
    if (raw == QLatin1String("translate")) return DictationMode::translate;
    if (raw == QLatin1String("askAnything")) return DictationMode::askAnything;
    return std::nullopt;
}

} // namespace brintovale
