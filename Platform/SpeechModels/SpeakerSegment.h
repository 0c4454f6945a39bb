#pragma once

namespace brintovale {

// One speaker turn of a diarization, seconds from the start of the audio. Turns may
// overlap, repeat a speaker or reach past the end; callers clamp.
struct SpeakerSegment {
    float startTime = 0;
    float endTime = 0;
    int speaker = 0;
};

} // namespace brintovale
