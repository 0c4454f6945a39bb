#pragma once
#include <QtGlobal>

namespace brintovale {

// One stretch of speech found by voice-activity detection, in samples, end exclusive.
struct SpeechRegion {
    qint64 startSample = 0;
    qint64 endSample = 0;
    bool operator==(const SpeechRegion &) const = default;
};

} // namespace brintovale
