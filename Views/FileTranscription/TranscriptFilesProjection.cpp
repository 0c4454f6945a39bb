/*
 * Turns the state of the recognition model store and the companion store into the titles,
 * summaries and row phases that a view can show. attentionState reads both stores, sorts the
 * companions into installed, missing and refused, and hands the results to attentionTitle and
 * modelSetSummary for the wording. The row and card functions work from plain values; the variants
 * that take a manager look up one model's values and pass them on. Both stores are taken as const
 * and read afresh on each call, so a caller must ask again after a store changes.
 */
#include "Views/FileTranscription/TranscriptFilesProjection.h"

#include "Models/L10n.h"
#include "Services/ModelStore/FileTranscriptionModelManager.h"
#include "Services/ModelStore/ModelManager.h"
#include <algorithm>

namespace brintovale {

using Companion = FileTranscriptionSpecializedModel;
using R = ImportedTranscriptionReadiness;

// The choice is two-way: whatever is not the forced aligner gets the speaker separation title, so
// a further companion would need a case of its own here.
QString TranscriptFilesProjection::companionTitle(Companion companion)
{
    return L10n::translated(companion == Companion::qwen3ForcedAligner ? QStringLiteral("时间对齐")
                                                                      : QStringLiteral("说话人区分"));
}

// The tests run in order of precedence and the first match gives the title. An unsupported model
// is therefore reported ahead of a download or a refusal, but behind a running check.
QString TranscriptFilesProjection::attentionTitle(TranscriptionModel selected, const ImportedTranscriptionReadiness &readiness,
                                                  bool downloadInProgress, bool primaryRefused)
{
    if (readiness.kind == R::Kind::checking)
        return L10n::translated(QStringLiteral("正在检查模型"));
    // Models that can transcribe files leave the switch and go on to the download tests. A newly
    // added model falls into the default and reads as unsupported until it is listed here.
    switch (selected) {
    case TranscriptionModel::senseVoiceSmall:
    case TranscriptionModel::qwen3ASR06B4Bit:
    case TranscriptionModel::qwen3ASR06B8Bit:
    case TranscriptionModel::qwen3ASR17B4Bit:
    case TranscriptionModel::qwen3ASR17B8Bit:
        break;
    default:
        return L10n::translated(QStringLiteral("当前模型不支持文件转录"));
    }
    // Tested before the refusal, so a refused copy that is being fetched again reads as
    // downloading rather than as failed.
    if (downloadInProgress)
        return L10n::translated(QStringLiteral("正在下载转录模型"));
    if (primaryRefused)
        return L10n::translated(QStringLiteral("模型未通过检查"));
    return L10n::translated(QStringLiteral("缺少转录模型"));
}

// Both counts include the recognition model besides the companions. The early returns cover a
// download, a running check, a blocked but complete set and a ready set; what remains is a set
// with gaps, described by up to three sentences.
QString TranscriptFilesProjection::modelSetSummary(const ImportedTranscriptionReadiness &readiness, int installedCount,
                                                   int requiredCount, bool downloadInProgress, bool primaryModelInstalled,
                                                   const std::vector<Companion> &missingCompanions,
                                                   const std::vector<Companion> &refusedCompanions,
                                                   const std::optional<QString> &primaryRefusal)
{
    // A download wins over a check here, while attentionTitle puts the check first. The first
    // number counts items already installed: with two of three there and the third downloading,
    // the text reads 2/3.
    if (downloadInProgress)
        return L10n::render(QStringLiteral("正在准备 {0}/{1} 项。"),
                            {QString::number(installedCount), QString::number(requiredCount)});
    if (readiness.kind == R::Kind::checking)
        return L10n::translated(QStringLiteral("正在检查文件转录模型..."));
    // Blocked with every model present (a copy that fails its check): say where to look.
    // Blocked because a model is missing: name it.
    if (readiness.kind == R::Kind::blocked && primaryModelInstalled && missingCompanions.empty())
        return L10n::translated(QStringLiteral("模型尚未就绪，请在模型设置中检查或下载。"));
    // Must stay below the blocked test: a complete set that is blocked also has equal counts and
    // would otherwise be announced as ready.
    if (installedCount == requiredCount)
        return L10n::render(QStringLiteral("{0} 项文件转录能力已准备好。"), {QString::number(installedCount)});
    // Files that are there but were refused by their check are not "not installed".
    QStringList names, unusable;
    // A refused recognition model is kept out of the list of names because it gets its own
    // sentence with the reason below.
    if (!primaryModelInstalled && !primaryRefusal)
        names << L10n::translated(QStringLiteral("语音识别"));
    // Each missing companion lands in exactly one list: among the unusable ones if its check
    // refused it, otherwise among those not installed.
    for (Companion c : missingCompanions)
        (std::find(refusedCompanions.begin(), refusedCompanions.end(), c) != refusedCompanions.end() ? unusable : names)
            << companionTitle(c);
    QStringList parts;
    // A recognition model whose files are there but failed their check is not missing:
    // say why it was refused; a new download replaces the copy.
    if (!primaryModelInstalled && primaryRefusal)
        parts << L10n::render(QStringLiteral("语音识别模型未通过检查（{0}），请重新下载。"), {L10n::translated(*primaryRefusal)});
    // With the recognition model there, files without speaker labels run already: only
    // speaker separation waits for the missing companions.
    if (!names.isEmpty())
        parts << L10n::render(primaryModelInstalled ? QStringLiteral("未安装：{0}（区分说话人时需要）。其他文件现在即可转录。")
                                                    : QStringLiteral("未安装：{0}。下载后即可开始转录。"),
                              {names.join(L10n::translated(QStringLiteral("、")))});
    if (!unusable.isEmpty())
        parts << L10n::render(QStringLiteral("{0} 的文件无法使用，请重新下载。"), {unusable.join(L10n::translated(QStringLiteral("、")))});
    // The sentences are independent, so a refused recognition model and an absent companion give
    // two of them, separated by a space.
    return parts.join(QLatin1Char(' '));
}

// Two models play different parts: selected decides the companions, the support test and the
// import readiness, while variantModel is the copy looked up in the main store for installation,
// download and refusal. Without a main store the recognition model counts as not installed and has
// no readiness.
FileTranscriptionAttentionState TranscriptFilesProjection::attentionState(const ModelManager *main,
                                                                          const FileTranscriptionModelManager &companions,
                                                                          TranscriptionModel selected,
                                                                          TranscriptionModel variantModel)
{
    using K = ManagedModelReadinessKind;
    // Holds companions alone; the recognition model is added as one more item when the counts are
    // made.
    const std::vector<Companion> required = requiredModels(selected);
    const bool primaryInstalled = main && main->isDownloaded(variantModel);
    std::optional<ManagedModelReadiness> primary;
    if (main) {
        const auto all = main->modelReadiness();
        if (const auto it = all.find(variantModel); it != all.end())
            primary = it->second;
    }
    const auto readinessMap = companions.modelReadiness();
    const QSet<QString> downloaded = companions.downloadedModels();
    const QHash<QString, bool> companionDownloads = companions.isDownloading();
    std::vector<Companion> installed, missing, refused;
    bool downloadInProgress = main && main->isDownloading().value(rawValue(variantModel));
    for (Companion c : required) {
        const auto it = readinessMap.find(c);
        // A companion under check counts as missing even if its files are listed as downloaded,
        // which lowers the installed count until the check ends.
        const bool checking = it != readinessMap.end() && it->second.readiness == K::checking;
        (!checking && downloaded.contains(rawValue(c)) ? installed : missing).push_back(c);
        // Recorded in addition to the installed or missing list, not instead of it, so
        // modelSetSummary can pick the refused ones out of the missing.
        if (it != readinessMap.end() && (it->second.readiness == K::incompatible || it->second.readiness == K::incomplete))
            refused.push_back(c);
        downloadInProgress = downloadInProgress || companionDownloads.value(rawValue(c));
    }
    ImportedTranscriptionReadiness readiness = companions.importedTranscriptionReadiness(selected);
    // While the recognition model's check runs its copy counts as not there, yet it is
    // not missing: the notice says the check runs and offers nothing to download.
    if (primary && primary->readiness == K::checking)
        readiness = {ImportedTranscriptionReadiness::Kind::checking, {}};
    const bool checking = readiness.kind == ImportedTranscriptionReadiness::Kind::checking;
    std::optional<QString> primaryRefusal;
    // The store's own reason is preferred; an absent or empty one is replaced by a general text
    // for its kind. The text stays untranslated here because modelSetSummary translates it.
    if (!primaryInstalled && primary && (primary->readiness == K::incompatible || primary->readiness == K::incomplete))
        primaryRefusal = primary->failureReason && !primary->failureReason->isEmpty()
            ? *primary->failureReason
            : primary->readiness == K::incomplete ? QStringLiteral("下载未完成") : QStringLiteral("模型文件不完整或不兼容");
    const int installedCount = int(installed.size()) + (primaryInstalled ? 1 : 0);
    // With two companions required the total is 3. If the recognition model and one companion are
    // installed, the count is 2 of 3 and the notice is needed.
    const int requiredCount = int(required.size()) + 1;
    FileTranscriptionAttentionState state;
    // A running download keeps the notice up even when the count is already full, for instance
    // while an installed model is fetched again.
    state.needsAttention = installedCount < requiredCount || downloadInProgress;
    // Nothing is offered during a check, since the copy may turn out usable, or during a download,
    // which would be started twice.
    state.canDownload = installedCount < requiredCount && !downloadInProgress && !checking && isQwen3ASR(selected);
    // Only copies that failed their check to fetch: the remedy is a new download of them.
    const bool onlyRefused =
        (primaryRefusal || !refused.empty()) && (primaryInstalled || primaryRefusal) && missing.size() == refused.size();
    // Equal sizes stand for no companion being simply absent. With the recognition model
    // installed, one missing companion that was refused gives 1 and 1, so the button offers a new
    // download; a second, absent companion gives 2 and 1, so it offers a plain download.
    state.downloadTitle = L10n::translated(onlyRefused ? QStringLiteral("重新下载") : QStringLiteral("下载"));
    state.title = attentionTitle(selected, readiness, downloadInProgress, primaryRefusal.has_value());
    state.summary = modelSetSummary(readiness, installedCount, requiredCount, downloadInProgress, primaryInstalled, missing,
                                    refused, primaryRefusal);
    return state;
}

// Phase and caption are chosen by two separate chains, so a row can be in one phase while its
// caption tells of something else, such as an installed model with extra copies.
FileModelRowDisplay TranscriptFilesProjection::companionRow(bool downloading, double progress, const QString &status,
                                                            const std::optional<ManagedModelReadiness> &readiness,
                                                            bool downloaded, const std::optional<QString> &error)
{
    using P = FileModelRowDisplay::Phase;
    using K = ManagedModelReadinessKind;
    FileModelRowDisplay d;
    if (downloading) {
        d.phase = P::downloading;
        d.progress = progress;
        d.message = status;
    } else if (readiness && readiness->readiness == K::checking) {
        d.phase = P::checking;
    } else if (downloaded) {
        // Tested before the refused kinds: a companion the store counts as downloaded shows as
        // installed, and a doubtful readiness then appears in the caption alone.
        d.phase = P::installed;
    } else if (readiness && (readiness->readiness == K::incomplete || readiness->readiness == K::incompatible)) {
        d.phase = P::reinstall;
        d.incompatible = readiness->readiness == K::incompatible;
    } else if (readiness && readiness->readiness == K::legacyReady) {
        d.phase = P::migrateLegacy;
        d.message = readiness->failureReason.value_or(QString());
    } else {
        d.phase = P::offerDownload;
        // Stays false without a readiness entry: the download is offered, but absence is claimed
        // only when a check reported it.
        d.confirmedMissing = readiness && readiness->readiness == K::missing;
    }
    using S = FileModelRowDisplay::CaptionStyle;
    // A download error outranks every readiness caption, and an empty one counts as none. The
    // empty branch after it keeps the later tests from dereferencing an absent readiness.
    if (error && !error->isEmpty()) {
        d.captionStyle = S::destructive;
        d.caption = *error;
    } else if (!readiness) {
    } else if (readiness->readiness == K::ready && readiness->duplicateCount > 0) {
        d.captionStyle = S::secondary;
        d.caption = L10n::render(QStringLiteral("另有 {0} 个副本（已保留）"), {QString::number(readiness->duplicateCount)});
    } else if (readiness->readiness == K::legacyReady) {
        d.captionStyle = S::warning;
        d.caption = readiness->failureReason.value_or(L10n::translated(QStringLiteral("发现旧模型，迁移失败，可重试")));
    } else if (readiness->readiness == K::incomplete) {
        d.captionStyle = S::warning;
        d.caption = L10n::translated(QStringLiteral("下载未完成，重新下载"));
    } else if (readiness->readiness == K::incompatible) {
        // What the check found wrong with the files, where it said.
        d.captionStyle = S::warning;
        d.caption = readiness->failureReason && !readiness->failureReason->isEmpty()
            ? L10n::translated(*readiness->failureReason)
            : L10n::translated(QStringLiteral("版本不兼容，重新下载"));
    }
    return d;
}

// Unlike companionRow, this tests the refused and legacy kinds before isDownloaded, so a copy that
// failed its check offers a reinstall even when its files are there.
FileModelRowDisplay TranscriptFilesProjection::primaryCardDisplay(bool isDownloading, std::optional<double> progress,
                                                                  const std::optional<QString> &stateMessage,
                                                                  const std::optional<ManagedModelReadiness> &readiness,
                                                                  bool isDownloaded, const std::optional<QString> &downloadError)
{
    using P = FileModelRowDisplay::Phase;
    using K = ManagedModelReadinessKind;
    FileModelRowDisplay d;
    // An empty kind equals none of the enumerators, so each branch below that reads the readiness
    // is entered only when there is one.
    const auto kind = readiness ? std::optional(readiness->readiness) : std::nullopt;
    if (isDownloading) {
        d.phase = P::downloading;
        d.progress = progress.value_or(0);
        d.message = stateMessage.value_or(QString());
    } else if (kind == K::checking) {
        d.phase = P::checking;
    } else if (kind == K::incomplete || kind == K::incompatible) {
        d.phase = P::reinstall;
        d.incompatible = kind == K::incompatible;
    } else if (kind == K::legacyReady) {
        d.phase = P::migrateLegacy;
        d.message = readiness->failureReason.value_or(QString());
    } else if (kind == K::ready && readiness->failureReason) {
        // A ready model with a reason attached shows that text ahead of its duplicates; with both,
        // the duplicate count is left unset.
        d.phase = P::notice;
        d.message = *readiness->failureReason;
    } else if (kind == K::ready && readiness->duplicateCount > 0) {
        d.phase = P::duplicates;
        d.duplicateCount = readiness->duplicateCount;
    } else if (isDownloaded) {
        d.phase = P::installed;
    } else {
        d.phase = P::offerDownload;
        d.confirmedMissing = kind == K::missing;
    }
    // Set apart from the phase, so the message of a failed download stands beside whatever action
    // the phase offers.
    if (downloadError) {
        d.captionStyle = FileModelRowDisplay::CaptionStyle::destructive;
        d.caption = *downloadError;
    }
    return d;
}

FileModelRowDisplay TranscriptFilesProjection::primaryCardDisplay(TranscriptionModel model, const ModelManager &manager)
{
    // The download maps are keyed by this raw string, the readiness map by the enum value itself.
    const QString raw = rawValue(model);
    const auto progress = manager.downloadProgress();
    const auto states = manager.downloadStates();
    const auto errors = manager.downloadErrors();
    // The copy is held in a local so that the iterator and the end it is compared with belong to
    // the same map.
    const auto readinessMap = manager.modelReadiness();
    const auto it = readinessMap.find(model);
    // Absent entries are passed as no value. This matters for the error: a plain lookup would
    // yield an empty string, which primaryCardDisplay would take for an error and style as
    // destructive.
    return primaryCardDisplay(manager.isDownloading().value(raw),
                              progress.contains(raw) ? std::optional(progress.value(raw)) : std::nullopt,
                              states.contains(raw) ? std::optional(states.value(raw).message) : std::nullopt,
                              it == readinessMap.end() ? std::nullopt : std::optional(it->second), manager.isDownloaded(model),
                              errors.contains(raw) ? std::optional(errors.value(raw)) : std::nullopt);
}

FileModelRowDisplay TranscriptFilesProjection::companionRowDisplay(Companion companion,
                                                                   const FileTranscriptionModelManager &manager)
{
    const QString raw = rawValue(companion);
    const auto readinessMap = manager.modelReadiness();
    const auto it = readinessMap.find(companion);
    const auto errors = manager.downloadErrors();
    // Plain lookups are enough for progress and status: a missing key gives 0 or an empty text,
    // and companionRow uses them only while downloading.
    return companionRow(manager.isDownloading().value(raw), manager.downloadProgress().value(raw),
                        manager.downloadStatus().value(raw),
                        it == readinessMap.end() ? std::nullopt : std::optional(it->second), manager.isDownloaded(companion),
                        errors.contains(raw) ? std::optional(errors.value(raw)) : std::nullopt);
}

} // namespace brintovale
