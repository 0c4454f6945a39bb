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
    // The job manager's messages are written for agents (English, with paths): the page
    // says what is wrong, and what to do, in the interface language.
    static const std::pair<const char *, const char *> known[] = {
        {"unsupported_media", "这个文件里没有可读取的音频"},
        {"interrupted", "Brintovale 在转录完成前退出了"},
        {"file_not_found", "找不到这个文件，或它不是普通文件"},
        {"queue_full", "转录队列已满，请等当前任务完成后重试"},
        {"archive_failed", "无法保存这个文件的副本，请检查磁盘空间后重试"},
        {"persistence_failed", "无法保存转录任务列表，请检查磁盘空间后重试"},
        {"recovery_unavailable", "保留的音频已被清理，请移除这一行后重新添加文件"},
        {"models_missing", "所需的模型未安装或无法使用，请在本页下载后重试"},
    };
    QString reason;
    for (const auto &[code, text] : known)
        if (errorCode == QLatin1String(code))
            reason = L10n::translated(QString::fromUtf8(text));
    if (reason.isEmpty() && errorMessage)
        reason = L10n::translated(*errorMessage);
    if (reason.isEmpty())
        return displayName(status);
    QString text = L10n::render(QStringLiteral("{0}：{1}"), {displayName(status), reason});
    if (recoveryFilePath && canRetry(status, errorCode, recoveryFilePath, true))
        text += QStringLiteral(" · ") + L10n::translated(QStringLiteral("可重试"));
    return text;
}

bool FileTranscriptionQueueRow::canRetry(FileTranscriptionQueueItemStatus status, const std::optional<QString> &errorCode,
                                         const std::optional<QString> &recoveryFilePath, bool hasJob)
{
    using St = FileTranscriptionQueueItemStatus;
    if (status != St::failed && status != St::cancelled)
        return false;
    // The same file, or the same missing file, fails the same way again.
    for (const char *hopeless : {"unsupported_media", "file_not_found", "recovery_unavailable", "not_retryable"})
        if (errorCode == QLatin1String(hopeless))
            return false;
    // A job runs again from its kept audio; a row refused at admission is submitted afresh.
    return !hasJob || recoveryFilePath.has_value();
}

QString FileTranscriptionQueueRow::sourceBadge(FileTranscriptionQueueSource source)
{
    return source == FileTranscriptionQueueSource::djiMic3 ? QStringLiteral("DJI Mic 3")
                                                           : L10n::translated(QStringLiteral("手动添加"));
}

} // namespace brintovale
