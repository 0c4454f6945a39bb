/*
 * Carries a clean-up target from the busy check to a line of result text. perform hands a
 * retention change to the retention service, and puts the other targets through the guard and the
 * lease before performManual picks the backend operation. Recording history takes one more step,
 * in which files go before records. The running flag is up from the start of perform until its
 * text is ready. The live backend sends its own file deletions to one shared worker and leaves
 * records, menu and job audio to their owners.
 */
#include "Services/History/Runtime/AudioStorageCleanupCoordinator.h"
#include "Models/L10n.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Core/SerialExecutor.h"
#include "Services/History/AudioStorageAccess.h"
#include "Services/History/Runtime/AudioRetentionService.h"
#include "Services/History/TranscriptionHistory.h"

#include <QCoro/QCoroFuture>

namespace brintovale {

namespace {

// The work is taken by value and the callers capture their paths by value, because it runs on the
// worker after the calling lambda may have returned.
QCoro::Task<AudioStorageCleanupResult> offMain(std::function<AudioStorageCleanupResult()> work)
{
    // Created on first use and shared by all callers of this function, so the clean-ups do not
    // each start a worker.
    static SerialExecutor worker("storage-cleanup");
    QFuture<AudioStorageCleanupResult> running = worker.run<AudioStorageCleanupResult>(std::move(work));
    const AudioStorageCleanupResult result = co_await running;
    co_return result;
}

// The key is the displayed source text itself, so editing such a literal also changes what is
// looked up.
QString render(const char *key) { return L10n::translated(QString::fromUtf8(key)); }

} // namespace

AudioStorageCleanupBackend
AudioStorageCleanupBackend::live(std::function<void(RecordingHistoryCleanupKind)> clearRecentTranscriptions,
                                 std::function<QCoro::Task<AudioStorageCleanupResult>()> deleteTerminalJobAudio)
{
    AudioStorageCleanupBackend b;
    b.removeRecordingSidecars = [](RecordingHistoryCleanupKind kind) {
        const QString root = AppPaths::applicationSupportURL() + QStringLiteral("/AudioHistory");
        return offMain([=] { return AudioStorageService::removeRecordingHistoryContent(kind, root); });
    };
    b.removeRecordingMetadata = [](RecordingHistoryCleanupKind kind) {
        return TranscriptionHistory::shared().removeRecordingHistoryContent(kind);
    };
    b.clearRecentTranscriptionMenu = [clear = std::move(clearRecentTranscriptions)](RecordingHistoryCleanupKind kind) {
        if (clear)
            clear(kind);
    };
    b.removeImportedHistoryAudio = [] {
        const QString dir = AppPaths::applicationSupportURL() + QStringLiteral("/ImportedAudio");
        return offMain([=] { return AudioStorageService::removeAudioFiles(dir); });
    };
    b.clearImportCache = [] {
        const QString dir = AppPaths::applicationSupportURL() + QStringLiteral("/.AudioCache");
        return offMain([=] { return AudioStorageService::clearDirectoryContents(dir); });
    };
    // A lambda coroutine's captures live in the closure, not in the coroutine frame. Here jobs is
    // used only before the co_await; reading it afterwards would need the closure to outlive the
    // task.
    b.deleteTerminalJobAudio = [jobs = std::move(deleteTerminalJobAudio)]() -> QCoro::Task<AudioStorageCleanupResult> {
        // Without a job callback the answer is an empty result, not a failure.
        if (!jobs)
            co_return AudioStorageCleanupResult{};
        QCoro::Task<AudioStorageCleanupResult> running = jobs();
        const AudioStorageCleanupResult result = co_await running;
        co_return result;
    };
    return b;
}

bool AudioStorageCleanupPolicy::shortensRetention(AudioRetentionPeriod next, AudioRetentionPeriod current)
{
    // Forever is settled before the raw values are compared, so its own number never takes part.
    // With raw values 7 and 30, going from 30 to 7 shortens, 7 to 30 does not, and an unchanged
    // period does not either.
    if (next == AudioRetentionPeriod::forever)
        return false;
    return current == AudioRetentionPeriod::forever || rawValue(next) < rawValue(current);
}

std::optional<QString> AudioStorageCleanupPolicy::importCacheRefusal(std::optional<int> activeJobCount)
{
    // Only a known count of 0 lets the cache go; an absent count refuses just as a running job
    // does.
    if (activeJobCount && *activeJobCount == 0)
        return std::nullopt;
    return render("Agent 任务已开始，缓存未删除。任务结束后再试。");
}

AudioStorageCleanupCoordinator::AudioStorageCleanupCoordinator(Dependencies deps, QObject *parent)
    : QObject(parent), m_deps(std::move(deps))
{
    if (!m_deps.access)
        m_deps.access = &AudioStorageAccess::shared();
    if (!m_deps.formatBytes)
        m_deps.formatBytes = &AudioStorageCleanupCopy::formatBytes;
    // Without a retention service the default guard answers false, so manual clean-ups are
    // refused. The captured pointer is not owned and must stay valid as long as this coordinator
    // uses it.
    if (!m_deps.canRunCleanup)
        m_deps.canRunCleanup = [r = m_deps.retentionService] { return r && r->canRunCleanup(); };
    // Answers "no count" rather than 0, which makes both the import cache and the job audio
    // targets refuse.
    if (!m_deps.agentJobActiveCount)
        m_deps.agentJobActiveCount = [] { return std::optional<int>(); };
}

QString AudioStorageCleanupCoordinator::busyRefusal() { return render("录音或转录任务已开始，内容未删除。任务结束后再试。"); }

void AudioStorageCleanupCoordinator::setRunning(bool running)
{
    if (m_running == running)
        return;
    m_running = running;
    Q_EMIT isRunningCleanupChanged();
}

// Nothing means a clean-up may start; otherwise the text says why not. Ask before calling perform,
// which tests canRunCleanup again but not m_running.
std::optional<QString> AudioStorageCleanupCoordinator::manualGate() const
{
    if (!m_running && m_deps.canRunCleanup())
        return std::nullopt;
    return busyRefusal();
}

QCoro::Task<QString> AudioStorageCleanupCoordinator::perform(AudioStorageCleanupTarget target)
{
    setRunning(true);
    QString text;
    if (const auto *retention = std::get_if<AudioStorageCleanupTarget::Retention>(&target.value)) {
        // Stored before the pass, because applyRetentionPolicyNow asks for the period itself
        // instead of being handed it.
        if (m_deps.storeRetentionPeriod)
            m_deps.storeRetentionPeriod(retention->period);
        std::optional<AudioStorageCleanupResult> result;
        // No lease is taken in this branch: applyRetentionPolicyNow does its own busy check and
        // takes its own lease. If it could not run, the period stays stored and the text says that
        // cleaning comes later.
        if (m_deps.retentionService) {
            QCoro::Task<std::optional<AudioStorageCleanupResult>> pass = m_deps.retentionService->applyRetentionPolicyNow(true);
            result = co_await pass;
        }
        text = result ? AudioStorageCleanupCopy::summary(render("录音历史"), *result, m_deps.formatBytes)
                      : render("保留期限已保存；当前任务结束后自动清理。");
        setRunning(false);
        co_return text;
    }
    AudioStorageAccess::LeasePtr lease;
    // Work may have started since manualGate was asked, so the guard runs again here. beginCleanup
    // can still refuse, and either refusal ends in the busy text with nothing deleted.
    if (m_deps.canRunCleanup())
        lease = m_deps.access->beginCleanup();
    if (lease) {
        QCoro::Task<QString> work = performManual(target);
        text = co_await work;
        // Released only once performManual has finished, which also covers its early refusals.
        lease->release();
    } else {
        text = busyRefusal();
    }
    setRunning(false);
    co_return text;
}

// Expects perform to hold the lease for the whole run.
QCoro::Task<QString> AudioStorageCleanupCoordinator::performManual(AudioStorageCleanupTarget target)
{
    AudioStorageCleanupResult result;
    if (const auto *history = std::get_if<AudioStorageCleanupTarget::RecordingHistory>(&target.value)) {
        QCoro::Task<QString> clean = cleanRecordingHistory(history->kind);
        const QString text = co_await clean;
        co_return text;
    }
    if (std::holds_alternative<AudioStorageCleanupTarget::ImportCache>(target.value)) {
        if (auto refusal = AudioStorageCleanupPolicy::importCacheRefusal(m_deps.agentJobActiveCount()))
            co_return *refusal;
        QCoro::Task<AudioStorageCleanupResult> run = m_deps.backend.clearImportCache();
        result = co_await run;
        co_return AudioStorageCleanupCopy::summary(render("文件转录缓存"), result, m_deps.formatBytes);
    }
    if (std::holds_alternative<AudioStorageCleanupTarget::ImportedHistory>(target.value)) {
        QCoro::Task<AudioStorageCleanupResult> run = m_deps.backend.removeImportedHistoryAudio();
        result = co_await run;
        co_return AudioStorageCleanupCopy::summary(render("文件转录音频"), result, m_deps.formatBytes);
    }
    if (std::holds_alternative<AudioStorageCleanupTarget::AgentJobAudio>(target.value)) {
        const auto active = m_deps.agentJobActiveCount();
        // Same rule as for the import cache: 0 goes ahead, while 2 or an absent count refuses.
        if (!active || *active > 0)
            co_return render("仍有文件转录任务运行，任务恢复音频未删除。");
        QCoro::Task<AudioStorageCleanupResult> run = m_deps.backend.deleteTerminalJobAudio();
        result = co_await run;
        co_return AudioStorageCleanupCopy::summary(render("任务恢复音频"), result, m_deps.formatBytes);
    }
    // Reached only by a target that matches none of the branches above; perform has already dealt
    // with Retention.
    co_return render("保留期限已保存；当前任务结束后自动清理。");
}

QCoro::Task<QString> AudioStorageCleanupCoordinator::cleanRecordingHistory(RecordingHistoryCleanupKind kind)
{
    QCoro::Task<AudioStorageCleanupResult> sidecars = m_deps.backend.removeRecordingSidecars(kind);
    const AudioStorageCleanupResult files = co_await sidecars;
    // For kinds other than audio, a failed file stops the run before any record is removed, and 0
    // affected records are reported. An audio clean-up carries on to the records despite failed
    // files.
    if (files.failedItemCount > 0 && kind != RecordingHistoryCleanupKind::audio)
        co_return AudioStorageCleanupCopy::recordingSummary(kind, files, 0, m_deps.formatBytes);
    QCoro::Task<std::pair<qint64, qint64>> metadata = m_deps.backend.removeRecordingMetadata(kind);
    const auto [affected, failures] = co_await metadata;
    // Failures of both steps are added up: 2 files and 1 record make 3. The menu is cleared only
    // when the sum is 0, while the deleted count and the bytes come from the file step alone.
    const qint64 total = files.failedItemCount + failures;
    if (total == 0 && m_deps.backend.clearRecentTranscriptionMenu)
        m_deps.backend.clearRecentTranscriptionMenu(kind);
    co_return AudioStorageCleanupCopy::recordingSummary(kind, {files.deletedFileCount, files.reclaimedBytes, total},
                                                        affected, m_deps.formatBytes);
}

} // namespace brintovale
