#pragma once
#include "Platform/Core/SerialExecutor.h"
#include "Services/Recognition/RealtimeSegmentSource.h"
#include "Services/Recognition/RecognitionEnvironment.h"
#include <memory>

namespace brintovale {

class SpeechRecognitionModel;
class VoiceActivityModel;

// Owns the streaming recognizer of the realtime preview (the Qwen3-ASR model paired with
// the voice-activity model), loaded on first use and kept for the transcriber's life.
// Loads and decodes run one at a time on its own worker thread.
class RealtimeStreamingTranscriber : public RealtimeSegmentSource {
public:
    RealtimeStreamingTranscriber(TranscriptionModel model, const QString &modelID,
                                 RecognitionEnvironment environment = RecognitionEnvironment::standard());
    ~RealtimeStreamingTranscriber() override;

    QFuture<void> preload();
    QFuture<std::vector<StreamingSegment>> transcribe(std::vector<float> audio, std::optional<QString> context,
                                                      bool emitPartialResults, double partialResultInterval) override;

    // The same work on the calling thread (for callers already on a worker).
    void preloadBlocking();
    std::vector<StreamingSegment> transcribeBlocking(const std::vector<float> &audio, const std::optional<QString> &context,
                                                     bool emitPartialResults, double partialResultInterval);

    TranscriptionModel modelInfo() const { return m_modelInfo; }

private:
    void ensureLoaded();

    const TranscriptionModel m_modelInfo;
    const RecognitionEnvironment m_env;
    std::mutex m_mutex; // the recognizer: one load or decode at a time
    std::shared_ptr<SpeechRecognitionModel> m_model;
    std::shared_ptr<VoiceActivityModel> m_vad;
    std::unique_ptr<SerialExecutor> m_executor;
};

} // namespace brintovale
