#pragma once
#include <QString>

namespace brintovale {

// One segment of a streaming transcription, seconds from the start of the decoded audio.
// A final segment is never revised; partial hypotheses of one segment share its index.
struct StreamingSegment {
    QString text;
    float startTime = 0;
    float endTime = 0;
    bool isFinal = false;
    int index = 0;
};

} // namespace brintovale
