#pragma once
#include <QList>
#include <QString>
#include <optional>
#include <utility>

namespace brintovale {

// What background recognition covered of a recording: the recognised chunks (index,
// text) in completion order, the absolute end of the audio they cover, the absolute end
// of all fed audio, and why it stopped early, if it did.
struct BackgroundASRResult {
    QList<std::pair<int, QString>> chunks;
    qint64 processedUpToSample = 0;
    qint64 totalSamplesBuffered = 0;
    std::optional<QString> failureMessage;
};

} // namespace brintovale
