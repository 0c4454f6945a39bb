#pragma once
#include "Platform/Core/SerialExecutor.h"
#include "Services/TwoStageDictation/Run/SentenceRefinementScheduler.h"

#include <memory>

namespace brintovale {

class SpeechRecognitionModel;

// The second stage on the device: the full speech model re-reads each sentence's
// audio, which its streaming draft only previewed.
class LocalQwenSentenceRefiner : public SentenceRefining {
public:
    static constexpr int shortInputSamples = 4800; // under 0.3 s the draft stands

    explicit LocalQwenSentenceRefiner(std::shared_ptr<SpeechRecognitionModel> model);
    ~LocalQwenSentenceRefiner() override;

    QString processorIdentifier() const override;
    QCoro::Task<SentenceRefinementRecord::State> refine(SentenceRefinementTask task,
                                                        std::shared_ptr<const std::vector<float>> samples,
                                                        CancellationToken cancellation) override;

    // The decision on the calling thread.
    SentenceRefinementRecord::State refineBlocking(const SentenceRefinementTask &task, const std::vector<float> &samples);

private:
    std::shared_ptr<SpeechRecognitionModel> m_model;
    std::unique_ptr<SerialExecutor> m_executor;
};

} // namespace brintovale
