/*
 * Decodes audio for the realtime preview with a recognition model and a voice-activity model that
 * are loaded on demand. The calls returning a future queue a job on the serial executor; the job
 * calls the matching blocking method, which takes the mutex, makes sure both models are loaded and
 * does the work. Blocking methods may also be called directly from another thread, so the
 * executor's ordering alone would not protect the models.
 */
#include "Services/Recognition/RealtimeStreamingTranscriber.h"
#include "Platform/SpeechModels/SpeechModelLibrary.h"
#include "Platform/SpeechModels/SpeechRecognitionModel.h"
#include "Platform/SpeechModels/VoiceActivityModel.h"

namespace brintovale {

RealtimeStreamingTranscriber::RealtimeStreamingTranscriber(TranscriptionModel model, const QString &,
                                                           RecognitionEnvironment environment)
    : m_modelInfo(model), m_env(std::move(environment)),
      m_executor(std::make_unique<SerialExecutor>("realtime-asr"))
{
}

// Queued jobs reach the mutex and the models through a raw this, so the executor is torn down
// while those members still exist.
RealtimeStreamingTranscriber::~RealtimeStreamingTranscriber() { m_executor.reset(); }

// The caller must hold m_mutex, because this both tests and writes the two model pointers.
void RealtimeStreamingTranscriber::ensureLoaded()
{
    if (m_model && m_vad)
        return;
    // Runs before either load so that the loaders find the endpoints already set. This port may be
    // empty; the location port below is called without such a test.
    if (m_env.applyModelDownloadEnvironment)
        m_env.applyModelDownloadEnvironment();
    const QwenModelLocation location = m_env.loadableQwenModelLocation(m_modelInfo);
    auto model = m_env.library->loadRecognitionModel({location.directory, location.repositoryID});
    auto vad = m_env.library->loadVoiceActivityModel({});
    // Stored only when both loaded, so a failure is retried in full next time.
    m_model = std::move(model);
    // From here on the early return above applies, so later calls keep these two models.
    m_vad = std::move(vad);
}

void RealtimeStreamingTranscriber::preloadBlocking()
{
    std::lock_guard lock(m_mutex);
    ensureLoaded();
}

std::vector<StreamingSegment> RealtimeStreamingTranscriber::transcribeBlocking(const std::vector<float> &audio,
                                                                               const std::optional<QString> &context,
                                                                               bool emitPartialResults,
                                                                               double partialResultInterval)
{
    std::lock_guard lock(m_mutex);
    ensureLoaded();
    StreamingTranscriptionConfig config;
    config.maxSegmentSeconds = 12.0;
    config.maxTokens = 448;
    config.emitPartialResults = emitPartialResults;
    config.partialResultInterval = partialResultInterval;
    config.context = context;
    // Each pass's regions mostly begin where the last pass's did, with more audio.
    config.keepWork = true;
    std::vector<StreamingSegment> segments;
    m_env.library->transcribeStreaming(*m_model, *m_vad, audio, 16000, config,
                                       [&](const StreamingSegment &s) { segments.push_back(s); });
    return segments;
}

QFuture<void> RealtimeStreamingTranscriber::preload()
{
    return m_executor->run<void>([this] { preloadBlocking(); });
}

QFuture<std::vector<StreamingSegment>> RealtimeStreamingTranscriber::transcribe(std::vector<float> audio,
                                                                                std::optional<QString> context,
                                                                                bool emitPartialResults,
                                                                                double partialResultInterval)
{
    // The samples move into the job, which owns them until it has run. It holds this as a raw
    // pointer and does not keep the transcriber alive.
    return m_executor->run<std::vector<StreamingSegment>>(
        [this, audio = std::move(audio), context, emitPartialResults, partialResultInterval] {
            return transcribeBlocking(audio, context, emitPartialResults, partialResultInterval);
        });
}

} // namespace brintovale
