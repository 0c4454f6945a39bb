#pragma once
#include "Services/History/AudioStorageService.h"
#include "Services/History/Runtime/AudioRetentionService.h"
#include "Services/History/Runtime/AudioStorageCleanupCoordinator.h"

#include <functional>
#include <qcoro/qcorotask.h>

namespace brintovale {

class TranscriptionJobManager;

// The storage page's clean-up of the audio kept for finished file jobs: the one job
// manager of the run deletes it (none yet: nothing to delete).
std::function<QCoro::Task<AudioStorageCleanupResult>()>
terminalJobAudioCleanup(std::function<TranscriptionJobManager *()> jobManager);

// What the shell is busy with: the clean-up and the retention loop both wait for it.
struct ShellBusyAnswers {
    std::function<bool()> hasActiveAudioWork; // a capture is starting or open
    std::function<bool()> hasDictationTask;   // a run, a hand-off or queued rounds
    std::function<int()> activeFileJobCount;  // queued and running file jobs
};

struct StorageMaintenance {
    AudioRetentionService *retention = nullptr;
    AudioStorageCleanupCoordinator *coordinator = nullptr;
};

// The run's one retention service and the one clean-up coordinator over it, so the
// storage page's clean-up is guarded by the same busy answers as the retention loop.
StorageMaintenance makeStorageMaintenance(AudioRetentionService::Dependencies retentionDeps, ShellBusyAnswers busy,
                                          AudioStorageCleanupCoordinator::Dependencies cleanupDeps, QObject *parent);

} // namespace brintovale
