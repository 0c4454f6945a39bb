/*
 * Refines a sentence by decoding its audio again on a dedicated serial executor, so the awaiting
 * thread is not blocked. refine() handles cancellation around the work, and refineBlocking()
 * decides between keeping the draft and returning the decoded text.
 */
#include "Services/TwoStageDictation/Run/LocalQwenSentenceRefiner.h"

#include "Platform/SpeechModels/SpeechRecognitionModel.h"

#include <qcoro/qcorofuture.h>

namespace brintovale {

LocalQwenSentenceRefiner::LocalQwenSentenceRefiner(std::shared_ptr<SpeechRecognitionModel> model)
    : m_model(std::move(model)), m_executor(std::make_unique<SerialExecutor>("two-stage-refiner"))
{
}

LocalQwenSentenceRefiner::~LocalQwenSentenceRefiner()
{
    // Work on the executor captures this and uses m_model, so the executor goes while m_model is
    // still alive.
    m_executor.reset();
}

QString LocalQwenSentenceRefiner::processorIdentifier() const
{
    return QStringLiteral("localQwen:") + (m_model ? m_model->repositoryID() : QString());
}

SentenceRefinementRecord::State LocalQwenSentenceRefiner::refineBlocking(const SentenceRefinementTask &task,
                                                                         const std::vector<float> &samples)
{
    if (task.draft.trimmed().isEmpty())
        return SentenceRefinementRecord::PreservedOriginal{QStringLiteral("emptyInput")};
    // At 16000 samples per second 4800 samples are 0.3 s: 4799 keep the draft, 4800 are decoded.
    if (int(samples.size()) < shortInputSamples)
        return SentenceRefinementRecord::PreservedOriginal{QStringLiteral("shortInput")};
    const QString text = m_model->decode(samples, task.audio.sampleRate, SpeechDecodeOptions{}).trimmed();
    if (text.isEmpty())
        return SentenceRefinementRecord::EmptyOutput{};
    return SentenceRefinementRecord::Candidate{text};
}

QCoro::Task<SentenceRefinementRecord::State> LocalQwenSentenceRefiner::refine(
    SentenceRefinementTask task, std::shared_ptr<const std::vector<float>> samples, CancellationToken cancellation)
{
    cancellation.throwIfCancelled();
    auto work = m_executor->run<SentenceRefinementRecord::State>(
        [this, task, samples] { return refineBlocking(task, *samples); });
    SentenceRefinementRecord::State state = co_await work;
    // refineBlocking() never sees the token, so a decode under way is not interrupted by it; a
    // cancellation meanwhile discards the result here.
    cancellation.throwIfCancelled();
    co_return state;
}

} // namespace brintovale
