#pragma once
#include "Models/DictationMode.h"
#include "Models/RealtimeDictateEngine.h"
#include "Services/DictationState/DictationProjection.h"
#include "Platform/Logging/AppLog.h"
#include "Services/Recognition/RealtimeDictationEventSink.h"
#include "Services/Recognition/RealtimeRunTuning.h"
#include "Services/Recognition/RealtimeSnapshotDiagnostics.h"
#include <QFuture>
#include <QObject>
#include <exception>
#include <memory>
#include <mutex>
#include <span>

namespace brintovale {

class RealtimeSegmentSource;
struct DirectWriteAttemptResult;
struct StreamingSegment;

// Runs one realtime dictation preview over a growing recording: it buffers the samples,
// decodes a short window behind the committed point every few hundred milliseconds,
// projects the segments into a stable text and a settled tail, and after the stop decodes
// the whole recording once more and hands the text to its owner's delivery handler. No
// audio within 0.8 s, no text from enough voiced audio, or a final pass slower than 4 s
// degrades the run; a recognizer error fails it. It never writes a file or into a field.
// One coordinator serves one run. Main thread. Event callbacks run inside the
// coordinator's own work: an owner that drops it from a callback uses deleteLater().
class RealtimeDictationCoordinator : public QObject {
    Q_OBJECT
public:
    using TuningProvider = std::function<RealtimeRunTuning()>;
    using DirectWrite = std::function<DirectWriteAttemptResult()>;
    using DeliveryHandler =
        std::function<QFuture<RealtimeDictationDeliveryMethod>(const QString &text, DirectWrite directWrite)>;
    // Runs fn once after ms on the main thread; dropping the handle cancels it.
    using TimerHandle = std::shared_ptr<void>;
    using Scheduler = std::function<TimerHandle(int ms, std::function<void()> fn)>;

    enum class TerminalState { active, completed, degraded, failed, cancelled };

    static constexpr int kSampleRate = 16000;
    static constexpr int kStartupWatchdogMs = 800;
    static constexpr int kFinalizingTimeoutMs = 4000;
    static constexpr qint64 kMaxPreviewWindowSamples = 96000;
    static constexpr float kSignalLevel = 0.02f;
    static constexpr qint64 kNoPartialSignalSamples = 48000;
    static constexpr int kNoPartialEmptyDecodes = 3;

    // The engine is accepted for the record and not kept. Without a tuning provider the
    // preferences are read at every use; without a scheduler, main-thread timers run.
    RealtimeDictationCoordinator(DictationMode mode, RealtimeDictateEngine engine,
                                 std::shared_ptr<RealtimeSegmentSource> transcriber, RealtimeDictationEventSink eventSink,
                                 TuningProvider tuning, DeliveryHandler deliveryHandler, Scheduler scheduler = {},
                                 QObject *parent = nullptr);
    ~RealtimeDictationCoordinator() override;

    // Throws RealtimeDictationError (unsupportedMode) for any mode but dictate.
    void start();
    void appendAudioSamples(std::span<const float> samples);
    void stop();
    void cancel(bool emittingCancelledEvent);

    TerminalState terminalState() const { return m_terminalState; }
    bool isStopped() const { return m_isStopped; }
    const RealtimeDictationSessionState &sessionState() const { return m_sessionState; }
    const RealtimeSnapshotDiagnostics &snapshotDiagnostics() const { return m_snapshotDiagnostics; }
    const QString &lastPreviewText() const { return m_lastPreviewText; }
    qint64 bufferedSampleCount() const;
    qint64 signalSampleCount() const;
    qint64 inputFrameCount() const;

    // The main-thread timers the coordinator uses unless given another scheduler.
    static Scheduler mainThreadScheduler();
    // What the user sees for a session state's texts.
    static QString displayText(const RealtimeDictationSessionState &state);
    // Preview decode window over total buffered samples: (start, length).
    static std::pair<qint64, qint64> previewWindow(qint64 total, qint64 activeStart, const RealtimeRunTuning &tuning);
    // Levenshtein distance over user-perceived characters.
    static int editDistance(const QString &a, const QString &b);

private:
    struct Pass;

    RealtimeRunTuning tuning() const;
    void scheduleNextPreview();
    void cancelPreviewLoop();
    void cancelAllTasks();
    void startFinalPassTask();
    void processSnapshot(bool finalPass, std::function<void()> done);
    void decode(const std::shared_ptr<Pass> &pass, std::function<void(std::vector<StreamingSegment>)> onSegments);
    void decodeFinished(const std::shared_ptr<Pass> &pass);
    void closePass(const std::shared_ptr<Pass> &pass);
    DictationProjection::ApplyMetrics applySegments(const std::vector<StreamingSegment> &segments, qint64 windowStart,
                                                    qint64 total, bool finalPass);
    void finishFinalPass();
    void degrade(RealtimeFallbackReason reason);
    void fail(const QString &message);

    const DictationMode m_mode;
    const std::shared_ptr<RealtimeSegmentSource> m_transcriber;
    const RealtimeDictationEventSink m_eventSink;
    const TuningProvider m_tuningProvider;
    const DeliveryHandler m_deliveryHandler;
    const Scheduler m_scheduler;
    const AppLog m_log{QStringLiteral("RealtimeDictation")};

    mutable std::mutex m_sampleLock;
    std::vector<float> m_sampleBuffer;
    mutable std::mutex m_signalLock;
    qint64 m_signalSampleCount = 0;
    mutable std::mutex m_inputLock;
    qint64 m_inputFrameCount = 0;

    DictationProjection::SessionState m_projectionState;
    bool m_previewLoopRunning = false;
    TimerHandle m_previewLoopTimer;
    TimerHandle m_startupWatchdog;
    TimerHandle m_finalizingTimeout;
    TimerHandle m_finalPassTask;
    bool m_isProcessingSnapshot = false;
    bool m_pendingFinalPass = false;
    bool m_isStopped = false;
    bool m_hasDetectedInputFrames = false;
    bool m_hasProducedTranscriptOutput = false;
    bool m_hasLoggedFirstFinal = false;
    qint64 m_zeroSegmentRunCount = 0;
    TerminalState m_terminalState = TerminalState::active;
    RealtimeSnapshotDiagnostics m_snapshotDiagnostics;
    QString m_lastPreviewText;
    RealtimeDictationSessionState m_sessionState;
};

} // namespace brintovale
