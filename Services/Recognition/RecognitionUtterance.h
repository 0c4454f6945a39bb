#pragma once
#include <QString>
#include <optional>

class QJsonObject;

namespace brintovale {

// One recognised stretch of speech; times are seconds on the timeline of its audio.
struct RecognitionUtterance {
    std::optional<QString> diarizationLabel;
    double startTime = 0;
    double endTime = 0;
    QString text;
    double confidence = 0;
    qint64 sequenceIndex = 0;

    double duration() const { return endTime - startTime; }

    QJsonObject toJson() const;
    // Empty when a required key is missing or has the wrong JSON type.
    static std::optional<RecognitionUtterance> fromJson(const QJsonObject &object);

    bool operator==(const RecognitionUtterance &) const = default;
};

} // namespace brintovale
