#pragma once
#include "Models/DictationMode.h"
#include "Platform/Logging/AppLog.h"
#include "Services/Recognition/BackgroundASRResult.h"
#include "Services/Recognition/RecognitionEnvironment.h"
#include <QElapsedTimer>
#include <QFuture>
#include <QObject>
#include <qcoro/qcorotask.h>
#include <span>

namespace brintovale {

// Recognises a recording in chunks while it is still being recorded, so that at the stop
// only the tail is left to decode. It watches the energy of 100 ms windows, cuts a chunk at
// a long pause once enough audio has gathered (or at a hard cap) and sends one chunk at a
// time to the engine's in-memory decode. A failed chunk rolls the cursor back, so its
// audio goes out again with the next chunk or stays in the remainder. Main thread only.
class BackgroundChunkTranscriber : public QObject {
    Q_OBJECT
public:
    enum class State { idle, active, stopped, cancelled, abandoned };
    using TranscribeFunction = std::function<QFuture<std::optional<QString>>(
        std::vector<float> samples, std::optional<QString> context, std::optional<QString> language)>;

    static constexpr int kSampleRate = 16000;
    static constexpr qint64 kMaxBufferedSamples = 960000;

    // Without a function, chunks go to the shared engine's in-memory decode.
    explicit BackgroundChunkTranscriber(TranscribeFunction transcribe = {},
                                        RecognitionEnvironment environment = RecognitionEnvironment::standard(),
                                        QObject *parent = nullptr);
    ~BackgroundChunkTranscriber() override;

    void start(DictationMode mode, const std::optional<QString> &targetLanguage = std::nullopt);
    void appendSamples(std::span<const float> samples);
    QCoro::Task<std::optional<BackgroundASRResult>> finalize();
    std::optional<std::vector<float>> remainingPCM() const;
    void cancel();
    void fail(const QString &message);

    std::function<void()> onCapacityExceeded;

    State state() const { return m_state; }
    // The first failure or cancellation message, once there is one.
    const std::optional<QString> &terminalFailureMessage() const { return m_terminalFailureMessage; }
    const std::optional<QString> &asrContext() const { return m_asrContext; }
    const std::optional<QString> &asrLanguage() const { return m_asrLanguage; }
    bool hasChunkInFlight() const { return m_inFlight; }

    // How long finalize waits for the chunk in flight (15 s; tests shorten it).
    void setFinalizeWaitMilliseconds(int ms) { m_finalizeWaitMs = ms; }

private:
    void analyzeWindow(std::span<const float> window);
    void checkForChunkBoundary();
    void dispatchChunk(const QString &tier);
    void chunkFinished(quint64 generation, int index, qint64 start, qint64 end, double startSec, double endSec,
                       qint64 elapsedMs, std::optional<QString> text);
    void compactProcessedPCMBuffer();
    void disownInFlight();

    TranscribeFunction m_transcribeOverride;
    RecognitionEnvironment m_env;
    AppLog m_log{QStringLiteral("BackgroundChunkASR")};
    std::optional<TranscriptionModel> m_modelSnapshot;
    State m_state = State::idle;
    std::optional<QString> m_terminalFailureMessage;
    std::vector<float> m_pcmBuffer;
    std::vector<float> m_analysisPending;
    quint64 m_generation = 0;
    qint64 m_lastChunkEndSample = 0;
    qint64 m_discardedPrefixSampleCount = 0;
    QList<std::pair<int, QString>> m_completedChunks;
    int m_nextChunkIndex = 0;
    bool m_inFlight = false;
    QFuture<std::optional<QString>> m_inFlightFuture;
    qint64 m_inFlightChunkStart = 0;
    std::optional<QString> m_asrContext;
    std::optional<QString> m_asrLanguage;
    int m_consecutiveSilentWindows = 0;
    std::vector<float> m_recentEnergies;
    int m_consecutiveFailures = 0;
    qint64 m_pcmCountAtLastFailure = 0;
    int m_finalizeWaitMs = 15000;
};

} // namespace brintovale
