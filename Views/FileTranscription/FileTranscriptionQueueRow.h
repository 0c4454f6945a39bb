#pragma once
#include "Services/DJIMic/FileTranscriptionQueueItem.h"
#include <QString>
#include <optional>

namespace brintovale {

// The texts of one queue row: its status line and its source badge.
class FileTranscriptionQueueRow {
public:
    static QString displayName(FileTranscriptionQueueItemStatus status);
    static QString statusText(FileTranscriptionQueueItemStatus status, const std::optional<QString> &errorMessage,
                              const std::optional<QString> &recoveryFilePath);
    static QString sourceBadge(FileTranscriptionQueueSource source);
};

} // namespace brintovale
