#pragma once
#include "Services/Recognition/BackgroundASRResult.h"
#include <optional>
#include <vector>

namespace brintovale {

// What background recognition of a recording hands to the dictation of that
// recording: the result, the audio the chunks do not cover, and the context and
// language the chunks were recognised with.
struct BackgroundASRConsumption {
    BackgroundASRResult result;
    std::optional<std::vector<float>> remainingPCM;
    std::optional<QString> capturedContext;
    std::optional<QString> capturedLanguage;
};

} // namespace brintovale
