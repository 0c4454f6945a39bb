#pragma once
#include <QString>
#include <QStringList>

namespace brintovale::qwen3 {

struct ParsedTranscript {
    QString language; // English name, empty when unknown or silent
    QString text;
};

// Turns the decoder's raw output ("language English<asr_text>…") into the
// language and the bare transcript, and mends runaway repetitions.
class TranscriptParser {
public:
    static constexpr int kRepeatThreshold = 20;

    // A character repeated more than the threshold becomes one character; a
    // substring of up to 20 characters repeated at least the threshold times in a
    // row becomes one copy.
    static QString collapseRepetitions(const QString &text, int threshold = kRepeatThreshold);
    // forcedLanguage: the language the prompt fixed (then everything is text).
    static ParsedTranscript parse(const QString &raw, const QString &forcedLanguage = QString());

    // The languages the model can be told to use, and a hint's canonical form
    // ("english" -> "English"); empty when the model does not know it.
    static const QStringList &supportedLanguages();
    static QString canonicalLanguage(const QString &hint);
};

} // namespace brintovale::qwen3
