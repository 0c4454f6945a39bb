#pragma once
#include "Platform/Core/SerialExecutor.h"
#include "Services/TwoStageDictation/Run/TwoStageStreamingDecoding.h"

#include <QSet>
#include <QString>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace brintovale {

class SpeechModelLibrary;

// The handle-based recognizer library the first pass runs on: a recognizer made
// once from configuration strings, a stream per session that takes samples and
// yields the text of what it holds since its last reset.
class StreamingRecognizerLibrary {
public:
    using Handle = void *;
    virtual ~StreamingRecognizerLibrary() = default;
    // Null when the recognizer cannot be made.
    virtual Handle createRecognizer(const std::vector<const char *> &configuration) = 0;
    virtual void destroyRecognizer(Handle recognizer) = 0;
    virtual Handle createStream(Handle recognizer) = 0;
    virtual void destroyStream(Handle stream) = 0;
    virtual void acceptWaveform(Handle stream, const float *samples, int count) = 0;
    virtual QString decode(Handle recognizer, Handle stream) = 0;
    virtual void reset(Handle recognizer, Handle stream) = 0;
};

// The library over the application's own speech models: the stream keeps the
// open sentence's samples and every decode re-reads them whole (prefix
// re-decoding), since the Qwen3 engine has no incremental state of its own.
std::shared_ptr<StreamingRecognizerLibrary> makeSpeechModelStreamingLibrary(std::shared_ptr<SpeechModelLibrary> models);

// The library handles a decoder owns; released stream first, then recognizer,
// then the configuration strings, each once.
class ZipformerNativeState {
public:
    explicit ZipformerNativeState(std::shared_ptr<StreamingRecognizerLibrary> library) : library(std::move(library)) {}
    ~ZipformerNativeState() { unload(); }
    ZipformerNativeState(const ZipformerNativeState &) = delete;
    ZipformerNativeState &operator=(const ZipformerNativeState &) = delete;
    void unload();

    std::shared_ptr<StreamingRecognizerLibrary> library;
    StreamingRecognizerLibrary::Handle recognizer = nullptr;
    StreamingRecognizerLibrary::Handle stream = nullptr;
    std::vector<char *> strings;
};

// The first-stage recognizer of a two-stage run: one session at a time over
// 16 kHz samples, cutting sentences at endpoints found by frame energy and
// reporting each sentence's growing draft. Every call runs on its own worker.
class ZipformerStreamingDecoder : public TwoStageStreamingDecoding {
public:
    using Event = StreamingDecoderEvent;

    struct ModelFiles {
        QString directory;
    };
    struct EndpointConfiguration {
        float silenceWithoutSpeech = 2.4f;
        float silenceWithSpeech = 0.8f;
        float maximumSentenceSeconds = 20.0f;
    };

    class Failure : public std::exception {
    public:
        enum class Kind {
            modelFileUnavailable,
            invalidPCM,
            discontinuity,
            invalidModelDirectory,
            invalidEndpointConfiguration,
            invalidSampleRange,
            noActiveSession,
            sessionMismatch,
            reusedSessionID,
            invalidFinishPadding,
            nativeCreationFailed,
            nativeResultUnavailable
        };
        explicit Failure(Kind kind) : kind(kind) {}
        Kind kind;
        QString url;
        int index = 0;
        qint64 expected = 0;
        qint64 received = 0;
        const char *what() const noexcept override;
        friend bool operator==(const Failure &a, const Failure &b)
        {
            return a.kind == b.kind && a.url == b.url && a.index == b.index && a.expected == b.expected
                && a.received == b.received;
        }
    };

    static constexpr int sampleRate = 16000;
    static constexpr int frameSamples = 160;       // 10 ms energy frames
    static constexpr float speechRMS = 0.01f;      // above this a frame counts as speech
    static constexpr int draftIntervalSamples = 8000; // a new draft every half second of speech
    static constexpr int maxFinishPadding = sampleRate * 2;

    ZipformerStreamingDecoder(ModelFiles files, EndpointConfiguration endpoint,
                              std::shared_ptr<StreamingRecognizerLibrary> library);
    ~ZipformerStreamingDecoder() override;

    QCoro::Task<> start(QUuid sessionID, qint64 absoluteStartSample) override;
    QCoro::Task<std::vector<Event>> append(std::shared_ptr<const std::vector<float>> samples, qint64 startSample,
                                           QUuid sessionID) override;
    QCoro::Task<std::vector<Event>> finish(QUuid sessionID, int paddingSamples) override;
    QCoro::Task<> cancel(QUuid sessionID) override;

    // The same operations on the calling thread.
    void startBlocking(const QUuid &sessionID, qint64 absoluteStartSample);
    std::vector<Event> appendBlocking(const std::vector<float> &samples, qint64 startSample, const QUuid &sessionID);
    std::vector<Event> finishBlocking(const QUuid &sessionID, int paddingSamples);
    void cancelBlocking(const QUuid &sessionID);
    void unload();

    std::optional<QUuid> activeSession() const { return m_sessionID; }
    QString draft() const { return m_draft; }

private:
    struct Handles {
        StreamingRecognizerLibrary::Handle recognizer;
        StreamingRecognizerLibrary::Handle stream;
    };
    Handles handles(const QUuid &sessionID) const;
    void closeSentence(Event::Kind kind, int padding, std::vector<Event> &out);
    void endFrame(std::vector<Event> &out);

    ModelFiles m_files;
    EndpointConfiguration m_endpoint;
    std::shared_ptr<ZipformerNativeState> m_native;
    std::optional<QUuid> m_sessionID;
    QSet<QUuid> m_usedSessionIDs;
    qint64 m_nextSample = 0;
    qint64 m_sentenceStart = 0;
    int m_sentenceSequence = 0;
    int m_revision = 0;
    QString m_draft;
    // Endpointing of the open sentence.
    bool m_speechSeen = false;
    qint64 m_trailingSilence = 0;
    qint64 m_sinceDraft = 0;
    double m_frameEnergy = 0;
    int m_frameFill = 0;
    std::unique_ptr<SerialExecutor> m_executor;
};

} // namespace brintovale
