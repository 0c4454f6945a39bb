#pragma once
#include <QString>

namespace brintovale {

// Why a run ended without text. Its description is the bare case name, which
// the record updater writes as the history record's error message.
enum class DictationNoContentReason { tooShort, hallucination, trivialTranscript };

inline QString dictationNoContentReasonDescription(DictationNoContentReason r)
{
    switch (r) {
    case DictationNoContentReason::tooShort: return QStringLiteral("tooShort");
    case DictationNoContentReason::hallucination: return QStringLiteral("hallucination");
    case DictationNoContentReason::trivialTranscript: return QStringLiteral("trivialTranscript");
    }
    return {};
}

} // namespace brintovale
