#pragma once
#include "Platform/SpeechModels/StreamingSegment.h"
#include <QFuture>
#include <QString>
#include <optional>
#include <vector>

namespace brintovale {

// What the realtime preview decodes through: one streaming transcription over the audio
// given (16 kHz mono), segments in the order the recognizer yielded them.
class RealtimeSegmentSource {
public:
    virtual ~RealtimeSegmentSource() = default;
    virtual QFuture<std::vector<StreamingSegment>> transcribe(std::vector<float> audio, std::optional<QString> context,
                                                              bool emitPartialResults, double partialResultInterval) = 0;
};

} // namespace brintovale
