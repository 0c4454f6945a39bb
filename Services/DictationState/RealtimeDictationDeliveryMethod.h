#pragma once
#include <QString>
#include <optional>

namespace brintovale {

// How a realtime dictation's final text was put where it belongs.
enum class RealtimeDictationDeliveryMethod { directTextField, pasteCGEvent, pasteAppleScript, clipboardOnly };

inline QString rawValue(RealtimeDictationDeliveryMethod m)
{
    switch (m) {
    case RealtimeDictationDeliveryMethod::directTextField: return QStringLiteral("directTextField");
    case RealtimeDictationDeliveryMethod::pasteCGEvent: return QStringLiteral("pasteCGEvent");
    case RealtimeDictationDeliveryMethod::pasteAppleScript: return QStringLiteral("pasteAppleScript");
    case RealtimeDictationDeliveryMethod::clipboardOnly: return QStringLiteral("clipboardOnly");
    }
    return {};
}

// Exact, case-sensitive match of a raw value; anything else gives no value.
inline std::optional<RealtimeDictationDeliveryMethod> realtimeDictationDeliveryMethodFromRawValue(const QString &raw)
{
    for (auto m : {RealtimeDictationDeliveryMethod::directTextField, RealtimeDictationDeliveryMethod::pasteCGEvent,
                   RealtimeDictationDeliveryMethod::pasteAppleScript, RealtimeDictationDeliveryMethod::clipboardOnly})
        if (raw == rawValue(m))
            return m;
    return std::nullopt;
}

} // namespace brintovale
