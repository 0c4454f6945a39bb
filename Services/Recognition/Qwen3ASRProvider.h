#pragma once
#include "Services/Recognition/ASREngineProvider.h"
#include "Services/Recognition/RecognitionEnvironment.h"
#include "Platform/Logging/AppLog.h"
#include <mutex>
#include <span>
#include <vector>

namespace brintovale {

class SpeechRecognitionModel;
class VoiceActivityModel;
class SpeakerDiarizationPipeline;
class ForcedAlignerModel;

// A quiet stretch of samples, end exclusive.
struct SilenceGap {
    qint64 startSample = 0;
    qint64 endSample = 0;
};

// One chunk of a chunked transcription that produced text.
struct ChunkedTranscriptionSegment {
    double startTime = 0;
    double endTime = 0;
    QString text;
};

// The Qwen3-ASR recognizer on the speech-model library: loads the model copy the model
// store names, reads recordings as 16 kHz mono samples, decodes them whole, in memory, or
// in chunks cut at pauses, and transcribes imported files per speaker.
//
// Thread-safety: any thread may call it. One mutex guards every call into the loaded
// models, so two decodes never run at once on one model (the engine does not queue
// file transcriptions behind in-memory chunks); a second mutex makes each load happen once.
class Qwen3ASRProvider : public ASREngineProvider {
public:
    static constexpr double kTranscriptionTimeout = 3600;
    static constexpr int kSampleRate = 16000;
    static constexpr int kDefaultMaxTokens = 448;
    // Speaker segments longer than this are cut with the chunker before decoding, so the
    // fixed token cap of one decode never drops text.
    static constexpr double kMaxSegmentSeconds = 30;

    Qwen3ASRProvider(TranscriptionModel model, RecognitionEnvironment environment);
    ~Qwen3ASRProvider() override;

    static const QString &defaultPrompt();

    bool isLoaded() const override;
    double transcriptionTimeout() const override { return kTranscriptionTimeout; }
    void prewarm() override;
    QString transcribe(const QString &audioPath, const RecognitionProgress &progress,
                       const CancellationToken &token) override;
    void unload() override;
    QString typeName() const override { return QStringLiteral("Qwen3ASRProvider"); }

    // Never fails: empty on any problem.
    QString transcribeInMemory(std::span<const float> pcm, const std::optional<QString> &context,
                               const std::optional<QString> &language);
    QString transcribeChunked(const QString &audioPath, double chunkSeconds, const RecognitionProgress &progress,
                              const CancellationToken &token);
    RecognitionResult transcribeChunkedStructured(const QString &audioPath, double chunkSeconds,
                                                  const RecognitionProgress &progress, const CancellationToken &token);
    RecognitionResult transcribeStructuredForImportedFile(const QString &audioPath, const RecognitionProgress &progress,
                                                          const CancellationToken &token);

    void ensureVADModel();
    void ensureDiarizationPipeline();
    void ensureForcedAligner();

    // The recording being captured, for the model's work ahead of its decode
    // (SpeechRecognitionModel::beginLive). Return at once, from any thread: they
    // do not wait for a decode in progress.
    void beginLive();
    void appendLive(std::span<const float> samples);
    void endLive();

    TranscriptionModel modelInfo() const { return m_modelInfo; }
    std::optional<QString> contextOverride() const;
    void setContextOverride(std::optional<QString> context);

    // Pure helpers.
    static std::vector<qint64> findChunkBoundaries(std::span<const float> audio, int sampleRate,
                                                   double targetChunkSeconds, double earlyChunkSeconds,
                                                   double longSilenceSeconds, double searchRadiusSeconds);
    static int decodeMaxTokens(double chunkDuration);
    static QString sanitizeTranscription(const QString &text);
    static QString resolvedAlignmentLanguage(const std::optional<QString> &preferredLanguage, const QString &text);

private:
    struct InferenceSettings {
        std::optional<QString> context;
        std::optional<QString> language;
    };
    // The context the next decode takes: the override, else the preference.
    std::optional<QString> nextContext() const;
    InferenceSettings consumeInferenceSettings();
    std::shared_ptr<SpeechRecognitionModel> loadedModel() const;
    std::vector<float> readAudioPCM(const QString &audioPath);
    QString decode(std::span<const float> samples, const std::optional<QString> &language, int maxTokens,
                   const std::optional<QString> &context);
    std::vector<ChunkedTranscriptionSegment> transcribeChunkedSegments(const QString &audioPath, double chunkSeconds,
                                                                       const RecognitionProgress &progress,
                                                                       const CancellationToken &token,
                                                                       std::optional<QString> &hint);
    RecognitionResult importedFileFallback(const QString &audioPath, const RecognitionProgress &progress,
                                           const InferenceSettings &settings, const CancellationToken &token);
    std::optional<RecognitionUtterance> transcribeSpeakerSegment(std::span<const float> samples, double segmentStart,
                                                                 double segmentEnd, int speaker,
                                                                 const InferenceSettings &settings,
                                                                 const std::function<void()> &aligning);

    const TranscriptionModel m_modelInfo;
    const RecognitionEnvironment m_env;
    const AppLog m_log{QStringLiteral("Qwen3ASRProvider")};

    mutable std::mutex m_stateMutex; // the fields below
    bool m_isLoaded = false;
    std::shared_ptr<SpeechRecognitionModel> m_model;
    std::shared_ptr<VoiceActivityModel> m_vadModel;
    std::shared_ptr<SpeakerDiarizationPipeline> m_diarizationPipeline;
    std::shared_ptr<ForcedAlignerModel> m_forcedAligner;
    std::optional<QString> m_contextOverride;

    std::mutex m_modelMutex; // every call into a loaded model
    std::mutex m_loadMutex;  // prewarm and the ensure loads
};

} // namespace brintovale
