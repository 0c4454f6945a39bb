#pragma once
#include "Platform/SpeechModels/ForcedAlignerModel.h"

#include <memory>

namespace brintovale {

namespace qwen3 {
class Qwen3ForcedAligner;
}

// A Qwen3 forced aligner behind the library's aligner interface. Trouble (a wrong
// sample rate, audio too long to place, an internal failure) gives no words, so
// the caller keeps its segment bounds.
class Qwen3ForcedAlignerModel : public ForcedAlignerModel {
public:
    explicit Qwen3ForcedAlignerModel(std::unique_ptr<qwen3::Qwen3ForcedAligner> aligner);
    ~Qwen3ForcedAlignerModel() override;

    std::vector<AlignedWord> align(std::span<const float> samples, const QString &text, int sampleRate,
                                   const QString &language) override;

private:
    std::unique_ptr<qwen3::Qwen3ForcedAligner> m_aligner;
};

} // namespace brintovale
