#pragma once
#include <QString>
#include <optional>

namespace brintovale {

enum class FileTranscriptionQueueItemStatus { waiting, processing, failed, cancelled };
enum class FileTranscriptionQueueSource { manual, djiMic3 };

// The texts of one queue row: its status line and its source badge.
class FileTranscriptionQueueRow {
public:
    static QString displayName(FileTranscriptionQueueItemStatus status);
    static QString statusText(FileTranscriptionQueueItemStatus status, const std::optional<QString> &errorMessage,
                              const std::optional<QString> &recoveryFilePath);
    static QString sourceBadge(FileTranscriptionQueueSource source);
};

} // namespace brintovale
