#pragma once
#include "Services/History/AudioStorageCleanupCopy.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <functional>
#include <optional>

namespace brintovale {

class AudioRetentionService;
class AudioStorageAccess;

// The operations a user-started storage clean-up calls; each runs its file work
// off the main thread.
struct AudioStorageCleanupBackend {
    std::function<QCoro::Task<AudioStorageCleanupResult>(RecordingHistoryCleanupKind)> removeRecordingSidecars;
    // (affected records, failures)
    std::function<QCoro::Task<std::pair<qint64, qint64>>(RecordingHistoryCleanupKind)> removeRecordingMetadata;
    std::function<void(RecordingHistoryCleanupKind)> clearRecentTranscriptionMenu;
    std::function<QCoro::Task<AudioStorageCleanupResult>()> removeImportedHistoryAudio;
    std::function<QCoro::Task<AudioStorageCleanupResult>()> clearImportCache;
    std::function<QCoro::Task<AudioStorageCleanupResult>()> deleteTerminalJobAudio;

    // Over the application folder and the shared history; the recent-transcriptions
    // menu and the job audio come from the shell (absent: nothing to do).
    static AudioStorageCleanupBackend live(std::function<void(RecordingHistoryCleanupKind)> clearRecentTranscriptions,
                                           std::function<QCoro::Task<AudioStorageCleanupResult>()> deleteTerminalJobAudio);
};

struct AudioStorageCleanupPolicy {
    static bool shortensRetention(AudioRetentionPeriod next, AudioRetentionPeriod current);
    static std::optional<QString> importCacheRefusal(std::optional<int> activeJobCount);
};

// The one way the storage settings free disk space: refuses while recording,
// transcription or jobs run, holds the cleaning lease while files go, and
// answers one line of text for the user. Main thread.
class AudioStorageCleanupCoordinator : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunningCleanup READ isRunningCleanup NOTIFY isRunningCleanupChanged)
public:
    struct Dependencies {
        AudioRetentionService *retentionService = nullptr;
        AudioStorageCleanupBackend backend;
        std::function<bool()> canRunCleanup;                 // absent: the retention service's guard
        std::function<std::optional<int>()> agentJobActiveCount; // absent: no job manager
        AudioStorageAccess *access = nullptr;                // absent: the shared lease
        AudioStorageCleanupCopy::FormatBytes formatBytes;    // absent: the standard byte count
        std::function<void(AudioRetentionPeriod)> storeRetentionPeriod;
    };

    explicit AudioStorageCleanupCoordinator(Dependencies deps, QObject *parent = nullptr);

    bool isRunningCleanup() const { return m_running; }
    std::optional<QString> manualGate() const;
    QCoro::Task<QString> perform(AudioStorageCleanupTarget target);

    static QString busyRefusal();

Q_SIGNALS:
    void isRunningCleanupChanged();

private:
    void setRunning(bool running);
    QCoro::Task<QString> performManual(AudioStorageCleanupTarget target);
    QCoro::Task<QString> cleanRecordingHistory(RecordingHistoryCleanupKind kind);

    Dependencies m_deps;
    bool m_running = false;
};

} // namespace brintovale
