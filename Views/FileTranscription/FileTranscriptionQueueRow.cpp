#include "Views/FileTranscription/FileTranscriptionQueueRow.h"
#include "Models/L10n.h"

namespace brintovale {

QString FileTranscriptionQueueRow::displayName(FileTranscriptionQueueItemStatus status)
{
    return brintovale::displayName(status);
}

QString FileTranscriptionQueueRow::statusText(FileTranscriptionQueueItemStatus status,
                                              const std::optional<QString> &errorMessage,
                                              const std::optional<QString> &recoveryFilePath)
{
    if (status == FileTranscriptionQueueItemStatus::cancelled)
        return L10n::translated(QStringLiteral("转录已取消"));
    if (status == FileTranscriptionQueueItemStatus::failed && errorMessage) {
        QString text = displayName(status) + QStringLiteral("：") + *errorMessage;
        if (recoveryFilePath)
            text += QStringLiteral(" · 可重试：") + *recoveryFilePath;
        return text;
    }
    return displayName(status);
}

QString FileTranscriptionQueueRow::sourceBadge(FileTranscriptionQueueSource source)
{
    return source == FileTranscriptionQueueSource::djiMic3 ? QStringLiteral("DJI Mic 3")
                                                           : L10n::translated(QStringLiteral("手动添加"));
}

} // namespace brintovale
