#pragma once
#include "Services/DictationState/RecoveryRecording.h"

#include <functional>

namespace brintovale {

// The one channel through which the tray popover and its rows act outside
// themselves; the shell binds each closure. Called on the main thread.
struct MenuActions {
    std::function<void()> importFiles;
    std::function<void()> openOutputFolder;
    std::function<void()> openAudioHistoryFolder;
    std::function<void()> openSettings;
    std::function<void()> cancelProcessing;
    std::function<void()> clearRecentTranscriptions;
    std::function<void(const RecoveryRecording &)> retryRecording;
    std::function<void(const RecoveryRecording &)> dismissRecoveryRecording;
    std::function<void()> openFileTranscription;
    std::function<void(const RecoveryRecording &)> viewRetainedText;
    std::function<void(const RecoveryRecording &)> copyRetainedText;
};

} // namespace brintovale
