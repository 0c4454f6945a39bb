#pragma once
#include <QString>
#include <optional>

namespace brintovale {

struct StreamingTranscriptionConfig {
    double maxSegmentSeconds = 12.0;
    std::optional<QString> language;
    int maxTokens = 448;
    bool emitPartialResults = false;
    double partialResultInterval = 1.0;
    std::optional<QString> context;
    // Passes over a growing recording: the regions' decodes may keep their work
    // for the next pass (SpeechDecodeOptions::keepWork).
    bool keepWork = false;
};

} // namespace brintovale
