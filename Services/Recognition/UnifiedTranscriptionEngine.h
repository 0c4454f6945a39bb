#pragma once
#include "Models/AudioSlice.h"
#include "Platform/Core/CancellationToken.h"
#include "Services/Recognition/ASREngineProvider.h"
#include "Services/Recognition/RecognitionEnvironment.h"
#include <QFuture>
#include <memory>
#include <optional>
#include <span>

class QThreadPool;

namespace brintovale {

// Owns the one loaded recognizer of an engine instance and every call into it: model
// initialisation (join, supersede, commit by model, stale discard), the one-shot
// recognition context, unloading, and the transcriptions that run on the committed
// recognizer with per-attempt time-out and retry.
//
// The blocking forms run on the calling thread (a worker); the QFuture forms run them on
// the engine's own worker pool and are what the application's coroutines await. State is
// guarded by one mutex and never held across a recognizer call, so a long transcription
// never blocks readiness queries, a model switch or an unload.
class UnifiedTranscriptionEngine {
public:
    using ProviderFactory = std::function<std::shared_ptr<ASREngineProvider>(TranscriptionModel)>;
    using Sleeper = std::function<void(double seconds, const CancellationToken &token)>;

    struct Ports {
        RecognitionEnvironment environment;
        ProviderFactory makeProvider; // default: Qwen3ASRProvider on the environment
        Sleeper sleep;                // default: a real sleep that ends early on cancellation
    };

    static constexpr TranscriptionModel kEffectiveModel = TranscriptionModel::qwen3ASR06B4Bit;
    static QString effectiveDisplayName();

    explicit UnifiedTranscriptionEngine(Ports ports);
    ~UnifiedTranscriptionEngine();
    UnifiedTranscriptionEngine(const UnifiedTranscriptionEngine &) = delete;
    UnifiedTranscriptionEngine &operator=(const UnifiedTranscriptionEngine &) = delete;

    // Dictation, warm-up, background chunks, model settings and diagnostics.
    static UnifiedTranscriptionEngine &shared();
    // File-transcription jobs.
    static UnifiedTranscriptionEngine &importedFile();

    bool isReady(TranscriptionModel model) const;
    void setQwen3ContextOverride(std::optional<QString> context);
    void unload();
    std::shared_ptr<ASREngineProvider> currentProvider() const;

    // The recording being captured, sample blocks in order, handed to the
    // committed recognizer as they arrive so that it can do the work ahead of
    // the recording's own decode (which gives the same text either way). For a
    // local model not loaded yet, begin starts its load (when a copy is there)
    // and the blocks wait until it commits, then go to it in order; a
    // recognizer replaced meanwhile never saw the begin and ignores the rest.
    // Cheap and never blocking: the capture's report calls these.
    void beginLiveRecognition(TranscriptionModel model);
    void appendLiveRecognition(std::span<const float> samples);
    void endLiveRecognition();

    void initializeEngineBlocking(TranscriptionModel model, const RecognitionProgress &progress,
                                  const CancellationToken &token = {});
    RecognitionResult transcribeStructuredWithRetryBlocking(const AudioSlice &slice, int index, int maxRetries,
                                                            bool useChunkedPlainTranscription, double plainChunkSeconds,
                                                            bool useImportedFileSegmentation,
                                                            const RecognitionProgress &progress,
                                                            const CancellationToken &token = {});
    QString transcribeChunkedWithFallbackBlocking(const QString &audioPath, double chunkSeconds, int maxRetries,
                                                  const RecognitionProgress &progress,
                                                  const CancellationToken &token = {});
    std::optional<QString> transcribeInMemoryChunkBlocking(std::span<const float> pcm,
                                                           const std::optional<QString> &context,
                                                           const std::optional<QString> &language,
                                                           std::optional<TranscriptionModel> expectedModel);
    // Loads the speaker-segmentation and alignment models ahead of a file job.
    void prewarmImportedFileModelsBlocking(const RecognitionProgress &progress);

    QFuture<void> initializeEngine(TranscriptionModel model, RecognitionProgress progress,
                                   CancellationToken token = {});
    QFuture<RecognitionResult> transcribeStructuredWithRetry(AudioSlice slice, int index, int maxRetries,
                                                             bool useChunkedPlainTranscription,
                                                             double plainChunkSeconds,
                                                             bool useImportedFileSegmentation,
                                                             RecognitionProgress progress,
                                                             CancellationToken token = {});
    QFuture<QString> transcribeChunkedWithFallback(QString audioPath, double chunkSeconds, int maxRetries,
                                                   RecognitionProgress progress, CancellationToken token = {});
    QFuture<std::optional<QString>> transcribeInMemoryChunk(std::vector<float> pcm, std::optional<QString> context,
                                                            std::optional<QString> language,
                                                            std::optional<TranscriptionModel> expectedModel);

    // Places a slice's utterance times on the source file's timeline.
    static RecognitionResult normalizeUtteranceTimes(const RecognitionResult &result, const AudioSlice &slice);

private:
    struct Impl;
    std::shared_ptr<Impl> d; // shared with initialisation threads, which may outlive a call
    std::unique_ptr<QThreadPool> m_pool;
};

} // namespace brintovale
