#include "Services/History/Runtime/AudioRetentionService.h"
#include "Models/AudioPreferences.h"
#include "Models/Settings.h"
#include "Platform/Core/FreedMemory.h"
#include "Platform/Core/SerialExecutor.h"
#include "Services/DictationState/DictationStatusModel.h"
#include "Services/History/AudioArchive.h"
#include "Services/History/AudioStorageAccess.h"
#include "Services/History/RecordingLibrary.h"
#include "Services/History/TranscriptionHistory.h"

#include <QCoro/QCoroFuture>
#include <QTimer>

namespace brintovale {

AudioRetentionService::AudioRetentionService(Dependencies deps, QObject *parent)
    : QObject(parent), m_deps(std::move(deps)), m_worker(std::make_unique<SerialExecutor>("retention"))
{
    if (!m_deps.access)
        m_deps.access = &AudioStorageAccess::shared();
    if (!m_deps.period)
        m_deps.period = [] { return Settings::shared().audio->audioRetentionPeriod(); };
    if (!m_deps.now)
        m_deps.now = [] { return QDateTime::currentDateTimeUtc(); };
}

AudioRetentionService::~AudioRetentionService() { *m_alive = false; }

void AudioRetentionService::scheduleMaintenanceIfNeeded()
{
    if (m_timer)
        return;
    m_timer = new QTimer(this);
    m_timer->setInterval(m_deps.checkIntervalMs);
    auto tick = [this] {
        if (m_loopBusy)
            return; // a pass still running counts for this minute
        m_loopBusy = true;
        [](AudioRetentionService *self, std::weak_ptr<bool> alive) -> QCoro::Task<void> {
            QCoro::Task<void> pass = self->runScheduledRetention(true);
            co_await pass;
            if (alive.lock())
                self->m_loopBusy = false;
        }(this, m_alive);
    };
    connect(m_timer, &QTimer::timeout, this, tick);
    m_timer->start();
    // The first check runs as soon as the loop gets control.
    QTimer::singleShot(0, this, tick);
}

bool AudioRetentionService::canRunCleanup() const
{
    if (!m_deps.access->isIdle())
        return false;
    if (m_deps.hasActiveAudioWork && m_deps.hasActiveAudioWork())
        return false;
    if (hasDictationTask && hasDictationTask())
        return false;
    if (activeJobCount && activeJobCount() != 0)
        return false;
    const PipelineStatus status = m_deps.appState->currentStatus();
    return status == PipelineStatus::idle || status == PipelineStatus::complete || status == PipelineStatus::error;
}

QCoro::Task<void> AudioRetentionService::runScheduledRetention(bool onlyIfExpiryDue)
{
    if (!onlyIfExpiryDue)
        m_bufferMaintenancePending = true;
    const bool due = m_schedule.isDue(m_deps.period(), m_deps.now());
    if (!m_bufferMaintenancePending && !due)
        co_return;
    std::weak_ptr<bool> alive = m_alive;
    // Awaited through locals: GCC 12 mishandles temporaries inside co_await.
    QCoro::Task<std::optional<AudioStorageCleanupResult>> pass = applyRetentionPolicyNow(due);
    const std::optional<AudioStorageCleanupResult> result = co_await pass;
    if (!alive.lock())
        co_return;
    if (result)
        m_bufferMaintenancePending = result->failedItemCount > 0;
    if (due)
        m_schedule.recordPass(result && result->failedItemCount == 0, m_deps.now());
    if (result && result->failedItemCount >= 1)
        m_log.warning(QStringLiteral("Recording retention failed for ") + QString::number(result->failedItemCount) +
                      QStringLiteral(" item(s); retrying in one minute"));
    Q_EMIT passFinished(result.has_value());
}

QCoro::Task<std::optional<AudioStorageCleanupResult>> AudioRetentionService::applyRetentionPolicyNow(bool includeExpired)
{
    const int days = includeExpired ? rawValue(m_deps.period()) : 0;
    if (!canRunCleanup())
        co_return std::nullopt;
    auto lease = m_deps.access->beginCleanup();
    if (!lease)
        co_return std::nullopt;
    const QString root = m_deps.archiveRoot;
    const QSet<QUuid> active = m_deps.history->activeRecordIDs();
    QSet<QUuid> terminal;
    for (const auto &r : m_deps.history->records)
        if (r.state == TranscriptionRecord::RecordState::delivered)
            terminal.insert(r.id);
    const QDateTime now = m_deps.now();
    // A pass after a dictation reads only what changed since the last one; a pass
    // that may expire audio, the first, and one a day read the whole archive.
    const std::shared_ptr<AudioArchive::RetentionScan> scan = m_scan;
    // The folder is tidied in the same pass, under the same lease, so nothing reads
    // a recording while its folder moves.
    QFuture<std::pair<AudioStorageCleanupResult, int>> purge = m_worker->run<std::pair<AudioStorageCleanupResult, int>>(
        [=] {
            if (includeExpired || !scan->wholeAt.isValid() || scan->wholeAt.secsTo(QDateTime::currentDateTime()) > 86400)
                scan->complete = false;
            const QDateTime changedSince = scan->changedSince();
            AudioStorageCleanupResult purged = AudioArchive::purgeExpired(root, days, active, terminal, now, scan.get());
            const int putOff = RecordingLibrary::organize(root, changedSince);
            // What a pass leaves is small now, but a whole pass still peaks with the
            // archive's size: give it back rather than keep it resident.
            returnFreedMemory();
            return std::make_pair(purged, putOff);
        });
    const std::pair<AudioStorageCleanupResult, int> result = co_await purge;
    lease->release();
    if (result.second > 0)
        m_log.warning(QStringLiteral("Recording history organisation put off for ") + QString::number(result.second) +
                      QStringLiteral(" item(s)"));
    co_return result.first;
}

} // namespace brintovale
