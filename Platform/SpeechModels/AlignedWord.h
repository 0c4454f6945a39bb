#pragma once
#include <QString>

namespace brintovale {

// One word of a forced alignment, seconds from the start of the aligned samples.
struct AlignedWord {
    QString text;
    float startTime = 0;
    float endTime = 0;
};

} // namespace brintovale
