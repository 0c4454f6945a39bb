#pragma once
#include "Services/DJIMic/RecordingCandidate.h"
#include <QDateTime>
#include <QUuid>
#include <optional>

namespace brintovale {

enum class FileTranscriptionQueueSource { manual, djiMic3 };
QString rawValue(FileTranscriptionQueueSource source);

enum class FileTranscriptionQueueItemStatus { waiting, processing, failed, cancelled };
QString rawValue(FileTranscriptionQueueItemStatus status);
// The row's status label in the interface language of the moment.
QString displayName(FileTranscriptionQueueItemStatus status);

// One row of the file transcription queue. `id` becomes the job's identifier once the
// job manager accepts the row.
struct FileTranscriptionQueueItem {
    QUuid id;
    QString url; // the source file as the caller gave it (not standardized)
    FileTranscriptionQueueSource source = FileTranscriptionQueueSource::manual;
    std::optional<RecordingCandidate> djiCandidate;
    QDateTime addedAt;
    FileTranscriptionQueueItemStatus status = FileTranscriptionQueueItemStatus::waiting;
    std::optional<QString> outputURL;
    std::optional<QString> errorMessage;
    std::optional<QString> errorCode; // the job's, once it failed as a job
    std::optional<QString> recoverySuggestion;
    std::optional<QString> recoveryFilePath;
};

} // namespace brintovale
