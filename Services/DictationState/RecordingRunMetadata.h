#pragma once
#include "Services/DictationState/ContinuousClock.h"

#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

// What the recorder still knows about its current run when a capture ends.
struct RecordingRunMetadata {
    std::optional<QString> recordingURL;
    std::optional<QUuid> archiveID;
    std::optional<QString> archiveFolderURL;
    std::optional<QUuid> vocabularySourceEventID;
    std::optional<QString> overrideTargetLanguage;
    std::optional<ContinuousInstant> stopInstant;
    std::optional<quint64> captureGeneration;
    std::optional<quint64> continuousReservationToken;
    bool continuousCancelRequested = false;

    friend bool operator==(const RecordingRunMetadata &, const RecordingRunMetadata &) = default;
};

} // namespace brintovale
