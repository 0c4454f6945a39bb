#pragma once
#include <QString>
#include <optional>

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

// What a reader is told for a reason given by its description (the case name a
// status line carries): a text key for the interface-language lookup; empty for
// any other line.
inline std::optional<QString> dictationNoContentReasonText(const QString &description)
{
    if (description == QLatin1String("tooShort"))
        return QStringLiteral("录音太短，没有识别到语音。");
    if (description == QLatin1String("hallucination"))
        return QStringLiteral("识别结果像是噪声里听出的话，已丢弃。");
    if (description == QLatin1String("trivialTranscript"))
        return QStringLiteral("识别结果只有语气词或标点，已丢弃。");
    return std::nullopt;
}

} // namespace brintovale
