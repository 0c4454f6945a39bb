#pragma once
#include "Platform/SpeechModels/AlignedWord.h"
#include <QString>
#include <span>
#include <vector>

namespace brintovale {

// A loaded forced aligner: times the words of a known text within its audio.
class ForcedAlignerModel {
public:
    virtual ~ForcedAlignerModel() = default;

    // Blocking. language is an English language name. Returns the words in order, or
    // nothing on trouble rather than failing.
    virtual std::vector<AlignedWord> align(std::span<const float> samples, const QString &text,
                                           int sampleRate, const QString &language) = 0;
};

} // namespace brintovale
