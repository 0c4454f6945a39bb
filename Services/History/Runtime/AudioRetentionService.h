#pragma once
#include "Models/AudioRetentionPeriod.h"
#include "Services/History/AudioArchive.h"
#include "Services/History/AudioRetentionSchedule.h"
#include "Services/History/AudioStorageService.h"
#include "Platform/Logging/AppLog.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace brintovale {

class AudioStorageAccess;
class DictationStatusModel;
class SerialExecutor;
class TranscriptionHistory;

// Keeps the archive within the retention period the user chose and tidies it
// after each dictation, never while a recording, a transcription or a job uses
// audio: a minute loop that runs a pass when one is due, a pass after every
// finished dictation, and a pass on request. The file work runs on a worker
// thread under the cleaning lease. Main thread.
class AudioRetentionService : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        DictationStatusModel *appState = nullptr;
        TranscriptionHistory *history = nullptr;
        AudioStorageAccess *access = nullptr; // absent: the shared lease
        QString archiveRoot;
        std::function<AudioRetentionPeriod()> period;         // absent: the audio preferences
        std::function<QDateTime()> now;                       // absent: the current time
        std::function<bool()> hasActiveAudioWork;             // the recorder's audio work
        int checkIntervalMs = 60'000;
    };

    explicit AudioRetentionService(Dependencies deps, QObject *parent = nullptr);
    ~AudioRetentionService() override;

    // Set by the creator; both answer false / 0 once their owner is gone.
    std::function<bool()> hasDictationTask;
    std::function<int()> activeJobCount;

    void scheduleMaintenanceIfNeeded();
    bool isMaintenanceScheduled() const { return m_timer != nullptr; }
    QCoro::Task<void> runScheduledRetention(bool onlyIfExpiryDue);
    bool canRunCleanup() const;
    // Nothing when the pass could not run (busy, cancelled, lease refused).
    QCoro::Task<std::optional<AudioStorageCleanupResult>> applyRetentionPolicyNow(bool includeExpired);

    const AudioRetentionSchedule &schedule() const { return m_schedule; }
    bool bufferMaintenancePending() const { return m_bufferMaintenancePending; }

Q_SIGNALS:
    void passFinished(bool ran);

private:
    Dependencies m_deps;
    AudioRetentionSchedule m_schedule;
    bool m_bufferMaintenancePending = false;
    bool m_loopBusy = false;
    QTimer *m_timer = nullptr;
    std::unique_ptr<SerialExecutor> m_worker;
    // Read and written on the worker only, one pass at a time.
    std::shared_ptr<AudioArchive::RetentionScan> m_scan = std::make_shared<AudioArchive::RetentionScan>();
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    AppLog m_log{QStringLiteral("App")};
};

} // namespace brintovale
