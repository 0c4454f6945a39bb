#pragma once
#include "Services/FileJobs/Queue/FileTranscriptionQueueItem.h"
#include <QString>
#include <optional>

namespace brintovale {

// The texts of one queue row: its status line and its source badge.
class FileTranscriptionQueueRow {
public:
    static QString displayName(FileTranscriptionQueueItemStatus status);
    // A failure the job records by code reads in the interface language; the kept audio's
    // path is internal and never shown, only whether a retry can help.
    static QString statusText(FileTranscriptionQueueItemStatus status, const std::optional<QString> &errorMessage,
                              const std::optional<QString> &recoveryFilePath,
                              const std::optional<QString> &errorCode = std::nullopt);
    // Retry is offered for a cancelled row and a failure a second run can mend: not a file
    // without readable audio or one that is gone, nor a job whose kept audio was cleaned
    // up (hasJob: the row follows a job, which runs again only from its kept audio).
    static bool canRetry(FileTranscriptionQueueItemStatus status, const std::optional<QString> &errorCode,
                         const std::optional<QString> &recoveryFilePath = std::nullopt, bool hasJob = false);
    static QString sourceBadge(FileTranscriptionQueueSource source);
};

} // namespace brintovale
