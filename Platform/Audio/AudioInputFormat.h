#pragma once
#include <QtGlobal>
#include <cmath>

namespace brintovale {

// The hardware format of an input: 32-bit float frames, interleaved channels.
struct AudioInputFormat {
    double sampleRate = 0;
    quint32 channelCount = 0;

    bool isUsable() const { return std::isfinite(sampleRate) && sampleRate > 0 && channelCount > 0; }
    bool operator==(const AudioInputFormat &) const = default;
};

} // namespace brintovale
