#pragma once
#include "Services/Recognition/RecognitionUtterance.h"
#include <QList>
#include <optional>

class QJsonObject;

namespace brintovale {

// The result of one recognition: utterances in audio order and the language hint the
// recognition ran with (absent when the model chose).
struct RecognitionResult {
    QList<RecognitionUtterance> utterances;
    std::optional<QString> language;
    // For a recognition that asked to tell speakers apart: how many distinct speakers
    // its speech is attributed to (0: none could be told apart). Absent when speakers
    // were not asked for, so a result without it makes no claim about them.
    std::optional<int> speakerCount;

    // Utterance texts joined with one line feed, untrimmed.
    QString fullText() const;

    // One unlabelled utterance at 0–0 holding the text: how a plain-text result looks.
    static RecognitionResult fromText(const QString &text, std::optional<QString> language = std::nullopt,
                                      double confidence = 0);

    // The distinct speaker labels of the utterances that carry text.
    static int countSpeakers(const QList<RecognitionUtterance> &utterances);

    QJsonObject toJson() const;
    static std::optional<RecognitionResult> fromJson(const QJsonObject &object);
    // The "speakerCount" of a result's JSON object: none when absent or not a whole
    // number from 0 (a count this reader cannot trust is no claim).
    static std::optional<int> speakerCountFromJson(const QJsonObject &object);

    bool operator==(const RecognitionResult &) const = default;
};

} // namespace brintovale
