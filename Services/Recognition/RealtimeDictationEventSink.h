#pragma once
#include "Services/DictationState/RealtimeDictationDeliveryMethod.h"
#include "Services/Recognition/RealtimeDictationPhase.h"
#include "Services/Recognition/RealtimeDictationSessionState.h"
#include <functional>

namespace brintovale {

// Where a realtime preview reports; every callback is optional and runs on the main thread.
struct RealtimeDictationEventSink {
    std::function<void(RealtimeDictationPhase, const RealtimeDictationSessionState &)> stateChanged;
    std::function<void()> inputFrameDetected;
    std::function<void()> firstTranscriptOutput;
    std::function<void(const QString &text, RealtimeDictationDeliveryMethod)> completed;
    std::function<void(RealtimeFallbackReason)> degraded;
    std::function<void(const QString &message)> failed;
    std::function<void()> cancelled;
};

} // namespace brintovale
