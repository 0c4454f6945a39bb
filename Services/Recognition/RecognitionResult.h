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

    // Utterance texts joined with one line feed, untrimmed.
    QString fullText() const;

    // One unlabelled utterance at 0–0 holding the text: how a plain-text result looks.
    static RecognitionResult fromText(const QString &text, std::optional<QString> language = std::nullopt,
                                      double confidence = 0);

    QJsonObject toJson() const;
    static std::optional<RecognitionResult> fromJson(const QJsonObject &object);

    bool operator==(const RecognitionResult &) const = default;
};

} // namespace brintovale
