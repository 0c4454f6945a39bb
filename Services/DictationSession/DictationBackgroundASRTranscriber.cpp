#include "Services/DictationSession/DictationBackgroundASRTranscriber.h"

#include "Services/DictationSession/DictationSessionDependencies.h"

namespace brintovale {

using Point = DictationRunMachine::CancellationPoint;

QCoro::Task<QString> DictationBackgroundASRTranscriber::wholeFile(
    const QString &archivedURL, const QString &model, double duration, std::function<void(const QString &)> progress,
    const std::function<QCoro::Task<void>()> &restoreContext)
{
    if (restoreContext)
        co_await restoreContext();
    m_gate(Point::fullFileFallbackEntry);
    if (duration > longRecordingThreshold(model))
        co_return co_await m_deps.transcribeLong(archivedURL, model, std::move(progress));
    co_return co_await m_deps.transcribe(archivedURL, model, std::move(progress));
}

QCoro::Task<QString> DictationBackgroundASRTranscriber::transcribeBackgroundOrFallback(
    DictationBackgroundASRSnapshot snapshot, QString archivedURL, QString model, double duration,
    std::function<void(const QString &)> progress, std::function<QCoro::Task<void>()> restoreContext)
{
    const QString background = snapshot.chunks.join(QString()).trimmed();
    const bool hasTail = snapshot.remainingPCM && !snapshot.remainingPCM->empty();
    if (hasTail) {
        if (snapshot.remainingPCM->size() <= size_t(tailThresholdSamples)) {
            m_gate(Point::beforeTailFullFileFallback);
            co_return co_await wholeFile(archivedURL, model, duration, progress, restoreContext);
        }
        m_gate(Point::beforeTailTranscription);
        const std::optional<QString> tail =
            co_await m_deps.transcribeTail(*snapshot.remainingPCM, snapshot.context, snapshot.language, model);
        if (!tail)
            co_return co_await wholeFile(archivedURL, model, duration, progress, restoreContext);
        m_gate(Point::afterTailTranscription);
        const QString trimmedTail = tail->trimmed();
        if (!trimmedTail.isEmpty())
            co_return background + trimmedTail;
        co_return co_await wholeFile(archivedURL, model, duration, progress, restoreContext);
    }
    if (!background.isEmpty())
        co_return background;
    m_gate(Point::beforeMergedFullFileFallback);
    co_return co_await wholeFile(archivedURL, model, duration, progress, restoreContext);
}

} // namespace brintovale
