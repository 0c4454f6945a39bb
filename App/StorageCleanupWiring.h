#pragma once
#include "Services/History/AudioStorageService.h"

#include <functional>
#include <qcoro/qcorotask.h>

namespace brintovale {

class TranscriptionJobManager;

// The storage page's clean-up of the audio kept for finished file jobs: the one job
// manager of the run deletes it (none yet: nothing to delete).
std::function<QCoro::Task<AudioStorageCleanupResult>()>
terminalJobAudioCleanup(std::function<TranscriptionJobManager *()> jobManager);

} // namespace brintovale
