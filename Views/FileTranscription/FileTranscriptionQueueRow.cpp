#include "Views/FileTranscription/FileTranscriptionQueueRow.h"
#include "Models/L10n.h"

namespace brintovale {

QString FileTranscriptionQueueRow::displayName(FileTranscriptionQueueItemStatus status)
{
    return brintovale::displayName(status);
}

QString FileTranscriptionQueueRow::statusText(FileTranscriptionQueueItemStatus status,
                                              const std::optional<QString> &errorMessage,
                                              const std::optional<QString> &recoveryFilePath,
                                              const std::optional<QString> &errorCode)
{
    if (status == FileTranscriptionQueueItemStatus::cancelled)
        return L10n::translated(QStringLiteral("转录已取消"));
    if (status != FileTranscriptionQueueItemStatus::failed)
        return displayName(status);
    QString reason;
    if (errorCode == QLatin1String("unsupported_media"))
        reason = L10n::translated(QStringLiteral("这个文件里没有可读取的音频"));
    else if (errorCode == QLatin1String("interrupted"))
        reason = L10n::translated(QStringLiteral("Brintovale 在转录完成前退出了"));
    else if (errorMessage)
        reason = L10n::translated(*errorMessage);
    if (reason.isEmpty())
        return displayName(status);
    QString text = L10n::render(QStringLiteral("{0}：{1}"), {displayName(status), reason});
    if (recoveryFilePath && canRetry(status, errorCode))
        text += QStringLiteral(" · ") + L10n::translated(QStringLiteral("可重试"));
    return text;
}

bool FileTranscriptionQueueRow::canRetry(FileTranscriptionQueueItemStatus status, const std::optional<QString> &errorCode)
{
    if (status == FileTranscriptionQueueItemStatus::cancelled)
        return true;
    return status == FileTranscriptionQueueItemStatus::failed && errorCode != QLatin1String("unsupported_media");
}

QString FileTranscriptionQueueRow::sourceBadge(FileTranscriptionQueueSource source)
{
    return source == FileTranscriptionQueueSource::djiMic3 ? QStringLiteral("DJI Mic 3")
                                                           : L10n::translated(QStringLiteral("手动添加"));
}

} // namespace brintovale
