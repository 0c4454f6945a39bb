/*
 * Builds the wording for a storage clean-up from the chosen target, the measured usage and the
 * result. Before the clean-up, the title, button and message are picked by visiting the target's
 * variant; afterwards a summary line is picked from the result counts. Byte figures in messages
 * and summaries go through the caller's formatter, and texts go through L10n, with {0}-style slots
 * filled in order. Nothing here measures or deletes anything.
 */
#include "Services/History/AudioStorageCleanupCopy.h"
#include "Platform/Core/ByteCountFormatter.h"
#include "Models/L10n.h"

#include <QLocale>
#include <cmath>
#include <limits>

namespace brintovale {

namespace {

// Merges the call operators of several lambdas into one visitor, so std::visit picks the branch by
// the alternative's type. A new alternative in the target without a matching lambda fails to
// compile. C++20 deduces Ts from the braces, so no deduction guide is needed.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

QString kindLabel(RecordingHistoryCleanupKind kind)
{
    switch (kind) {
    case RecordingHistoryCleanupKind::audio: return L10n::translated(QStringLiteral("录音历史音频"));
    case RecordingHistoryCleanupKind::rawTranscript: return L10n::translated(QStringLiteral("原始转写"));
    case RecordingHistoryCleanupKind::processedTranscript: return L10n::translated(QStringLiteral("处理后转写"));
    // Leaves the switch for the general name below, which also covers a value outside the enum.
    // With no default case, the compiler can warn when a new kind is left out.
    case RecordingHistoryCleanupKind::all: break;
    }
    return L10n::translated(QStringLiteral("录音历史"));
}

} // namespace

QString AudioStorageCleanupCopy::formatBytes(quint64 bytes) { return ByteCountFormatter::string(bytes); }

QString AudioStorageCleanupCopy::displayName(AudioRetentionPeriod period)
{
    // Handled first because the other periods show their raw value as a number of days, so a raw
    // value of 7 gives "7 天".
    if (period == AudioRetentionPeriod::forever)
        return L10n::translated(QStringLiteral("永久"));
    return L10n::render(QStringLiteral("{0} 天"), {QString::number(rawValue(period))});
}

QString AudioStorageCleanupCopy::title(const std::optional<AudioStorageCleanupTarget> &target)
{
    // The target is empty when nothing is chosen, and dereferencing it for the visit would then be
    // undefined, so a neutral title is returned first.
    if (!target)
        return L10n::translated(QStringLiteral("确认清理"));
    return std::visit(
        Overloaded{
            [](const AudioStorageCleanupTarget::RecordingHistory &h) {
                switch (h.kind) {
                case RecordingHistoryCleanupKind::audio: return L10n::translated(QStringLiteral("删除全部录音历史音频？"));
                case RecordingHistoryCleanupKind::rawTranscript: return L10n::translated(QStringLiteral("删除全部原始转写？"));
                case RecordingHistoryCleanupKind::processedTranscript:
                    return L10n::translated(QStringLiteral("删除全部处理后转写？"));
                case RecordingHistoryCleanupKind::all: break;
                }
                return L10n::translated(QStringLiteral("删除全部录音历史？"));
            },
            [](const AudioStorageCleanupTarget::Retention &r) {
                return L10n::render(QStringLiteral("自动保留 {0}？"), {displayName(r.period)});
            },
            [](const AudioStorageCleanupTarget::ImportCache &) {
                return L10n::translated(QStringLiteral("清理全部文件转录缓存？"));
            },
            [](const AudioStorageCleanupTarget::ImportedHistory &) {
                return L10n::translated(QStringLiteral("删除已保存的导入音频副本？"));
            },
            [](const AudioStorageCleanupTarget::AgentJobAudio &) {
                return L10n::translated(QStringLiteral("清理全部已结束任务的恢复音频？"));
            },
        },
        target->value);
}

QString AudioStorageCleanupCopy::actionTitle(const std::optional<AudioStorageCleanupTarget> &target)
{
    // Retention is the one target that switches on a lasting rule, so its button says enable and
    // clean up. Other targets, and no target at all, get the permanent delete label.
    if (target && std::holds_alternative<AudioStorageCleanupTarget::Retention>(target->value))
        return L10n::translated(QStringLiteral("启用并清理"));
    return L10n::translated(QStringLiteral("永久删除"));
}

// Only the recording audio, import cache and job audio texts quote a size, each from its own field
// of the usage passed in. The figure is as current as that scan, since nothing is measured again
// here.
QString AudioStorageCleanupCopy::message(const std::optional<AudioStorageCleanupTarget> &target,
                                         const AudioStorageUsage &usage, const FormatBytes &format)
{
    if (!target)
        return L10n::translated(QStringLiteral("此操作不可撤销。"));
    return std::visit(
        Overloaded{
            [&](const AudioStorageCleanupTarget::RecordingHistory &h) {
                switch (h.kind) {
                case RecordingHistoryCleanupKind::audio:
                    // Uses the audio-only total rather than recordingHistoryContentBytes, because
                    // the transcripts counted in the latter stay on disk.
                    return L10n::render(QStringLiteral("将永久删除 {0} 的录音历史音频。转录文本和记录会保留，但音频将无法播放或用于重试；文件转录缓存和任务恢复音频不受影响。"),
                                        {format(usage.recordingHistoryBytes)});
                case RecordingHistoryCleanupKind::rawTranscript:
                    return L10n::translated(QStringLiteral("将永久删除语音模型直接生成的全部原始转写，包括录音文件夹中的原始文本和历史记录中的原始文本。音频与处理后转写会保留。"));
                case RecordingHistoryCleanupKind::processedTranscript:
                    return L10n::translated(QStringLiteral("将永久删除全部处理后转写，包括录音文件夹中的最终文本和历史记录中的处理后及最终交付文本。音频与原始转写会保留。"));
                case RecordingHistoryCleanupKind::all: break;
                }
                return L10n::translated(QStringLiteral("将永久删除录音历史中的全部音频、原始转写、处理后转写及相关历史记录，并删除所有空文件夹。文件转录缓存和任务恢复音频不受影响。"));
            },
            [&](const AudioStorageCleanupTarget::Retention &r) {
                // The 6 hours are written into the text. They match cleanPassIntervalSeconds in
                // AudioRetentionSchedule (21600 s / 3600 = 6), so a change there has to be made
                // here too.
                return L10n::render(QStringLiteral("只针对录音历史：以后将每 6 小时自动删除早于 {0} 的普通录音，空闲时立即执行一次，忙碌时延期。至少保留最近 5 条，文稿、失败和待恢复录音不会删除。"),
                                    {displayName(r.period)});
            },
            [&](const AudioStorageCleanupTarget::ImportCache &) {
                return L10n::render(QStringLiteral("将永久删除 {0} 的文件转录恢复副本。这些副本来自失败或中断的任务，删除后将无法直接恢复；录音历史和任务恢复音频不会删除。"),
                                    {format(usage.importCacheBytes)});
            },
            [&](const AudioStorageCleanupTarget::ImportedHistory &) {
                return L10n::translated(QStringLiteral("将删除应用保存的文件转录音频副本。文稿与用户原位置上的源文件保留，录音历史不受影响。"));
            },
            [&](const AudioStorageCleanupTarget::AgentJobAudio &) {
                return L10n::render(QStringLiteral("将永久删除 {0} 的已结束文件转录任务的音频副本。任务记录和转录结果会保留，但失败任务将无法从这些备份恢复或重试；运行中的任务不会删除。"),
                                    {format(usage.agentJobAudioBytes)});
            },
        },
        target->value);
}

QString AudioStorageCleanupCopy::summary(const QString &prefix, const AudioStorageCleanupResult &r, const FormatBytes &format)
{
    // Failures outrank the file count: with 3 files deleted and 1 failed, the line gives the bytes
    // freed and the 1 failure and leaves out the 3.
    if (r.failedItemCount >= 1)
        return L10n::render(QStringLiteral("{0}已释放 {1}；{2} 项删除失败。"),
                            {prefix, format(r.reclaimedBytes), QString::number(r.failedItemCount)});
    // English counts one file apart; the Chinese reads the same either way.
    if (r.deletedFileCount == 1)
        return L10n::render(QStringLiteral("{0}已清理 1 个文件，释放 {1}。"), {prefix, format(r.reclaimedBytes)});
    if (r.deletedFileCount != 0)
        return L10n::render(QStringLiteral("{0}已清理 {1} 个文件，释放 {2}。"),
                            {prefix, QString::number(r.deletedFileCount), format(r.reclaimedBytes)});
    return L10n::render(QStringLiteral("{0}没有可清理的文件。"), {prefix});
}

QString AudioStorageCleanupCopy::recordingSummary(RecordingHistoryCleanupKind kind, const AudioStorageCleanupResult &r,
                                                  qint64 affectedRecords, const FormatBytes &format)
{
    const QString label = L10n::translated(kindLabel(kind));
    if (r.failedItemCount >= 1)
        return L10n::render(QStringLiteral("{0}已释放 {1}；{2} 项删除失败。"),
                            {label, format(r.reclaimedBytes), QString::number(r.failedItemCount)});
    // Records count as well as files, because a transcript may live only in a history record. With
    // 0 files and 4 records the line still says deleted, with 0 bytes released.
    if (r.deletedFileCount != 0 || affectedRecords != 0)
        return L10n::render(QStringLiteral("{0}已永久删除，释放 {1}。"), {label, format(r.reclaimedBytes)});
    return L10n::render(QStringLiteral("{0}没有可删除的内容。"), {label});
}

} // namespace brintovale
