#pragma once
#include <QString>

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

} // namespace brintovale
