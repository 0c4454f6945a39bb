/*
 * Turns a growing sample buffer into live preview text and, after stop(), into one final text for
 * the delivery handler. A timer loop starts passes; each copies a window of audio, decodes it
 * asynchronously, feeds the segments to DictationProjection and reports the new state through the
 * event sink. One pass runs at a time, so a stop() during a preview leaves a pending flag that
 * closePass() turns into the final pass. The terminal state leaves active once per run, and
 * callbacks arriving later check it and do nothing more. The expected order is start(),
 * appendAudioSamples() repeatedly, then stop() or cancel().
 */
#include "Services/Recognition/RealtimeDictationCoordinator.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/SpeechModels/StreamingSegment.h"
#include "Platform/Core/UnicodeText.h"
#include "Services/Delivery/DirectWriteAttemptResult.h"
#include "Platform/Logging/AppLogger.h"
#include "Services/Recognition/RealtimeDictationError.h"
#include "Services/Recognition/RealtimeSegmentSource.h"
#include "Services/Recognition/RecognitionErrorText.h"
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace brintovale {

namespace {

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

// Texts that must never surface as transcript: the recognition prompts a model may echo
// and the heading the vocabulary puts before its context block.
const QStringList &promptLeakMarkers()
{
    static const QStringList markers{TranscriptionPreferences::defaultQwen3ASRSystemPrompt,
                                     TranscriptionPreferences::defaultRealtimeQwen3ASRSystemPrompt,
                                     QStringLiteral("术语与上下文参考：")};
    return markers;
}

} // namespace

// Carries one pass from processSnapshot() to closePass(). The decode callbacks share ownership,
// which keeps the copied window alive until the result is handled while new audio goes on filling
// the buffer. Positions are sample indexes into the whole recording: windowStart is where
// window[0] lies, activeStart where uncommitted audio begins.
struct RealtimeDictationCoordinator::Pass {
    bool finalPass = false;
    qint64 total = 0;
    qint64 windowStart = 0;
    qint64 activeStart = 0;
    std::vector<float> window;
    std::optional<QString> context;
    QElapsedTimer elapsed;
    std::function<void()> done;
    std::vector<StreamingSegment> segments;
};

// An empty tuning provider or scheduler is replaced by the current run tuning and Qt timers, so
// both can be called later without a check. Delivery handler and event callbacks may stay empty
// and are tested before use.
RealtimeDictationCoordinator::RealtimeDictationCoordinator(DictationMode mode, RealtimeDictateEngine,
                                                           std::shared_ptr<RealtimeSegmentSource> transcriber,
                                                           RealtimeDictationEventSink eventSink, TuningProvider tuning,
                                                           DeliveryHandler deliveryHandler, Scheduler scheduler,
                                                           QObject *parent)
    : QObject(parent), m_mode(mode), m_transcriber(std::move(transcriber)), m_eventSink(std::move(eventSink)),
      m_tuningProvider(tuning ? std::move(tuning) : TuningProvider(&RealtimeRunTuning::current)),
      m_deliveryHandler(std::move(deliveryHandler)),
      m_scheduler(scheduler ? std::move(scheduler) : mainThreadScheduler()),
      m_snapshotDiagnostics(RealtimeSnapshotDiagnostics::empty())
{
    m_sessionState.sessionID = QUuid::createUuid();
}

// The timer callbacks capture this, so their handles are dropped before the members go away.
RealtimeDictationCoordinator::~RealtimeDictationCoordinator() { cancelAllTasks(); }

// The returned handle owns the timer: dropping it cancels a callback that hasn't fired, so callers
// must store it. The timer belongs to the thread that schedules it and needs that thread's event
// loop.
RealtimeDictationCoordinator::Scheduler RealtimeDictationCoordinator::mainThreadScheduler()
{
    return [](int ms, std::function<void()> fn) -> TimerHandle {
        auto *timer = new QTimer;
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer, [fn = std::move(fn)] { fn(); });
        timer->start(std::max(0, ms));
        // deleteLater: the handle may be dropped from inside the timer's own callback.
        return TimerHandle(timer, [](void *p) {
            auto *t = static_cast<QTimer *>(p);
            t->stop();
            t->deleteLater();
        });
    };
}

// Asks the provider on every call, so changed settings take effect within a run. Code that needs
// consistent values reads it once and keeps the copy.
RealtimeRunTuning RealtimeDictationCoordinator::tuning() const { return m_tuningProvider(); }

qint64 RealtimeDictationCoordinator::bufferedSampleCount() const
{
    std::lock_guard lock(m_sampleLock);
    return qint64(m_sampleBuffer.size());
}

qint64 RealtimeDictationCoordinator::signalSampleCount() const
{
    std::lock_guard lock(m_signalLock);
    return m_signalSampleCount;
}

qint64 RealtimeDictationCoordinator::inputFrameCount() const
{
    std::lock_guard lock(m_inputLock);
    return m_inputFrameCount;
}

QString RealtimeDictationCoordinator::displayText(const RealtimeDictationSessionState &state)
{
    return DictationProjection::displayText(state.stableText, state.unstableTail);
}

// Returns start and length of a preview. It reaches back before the uncommitted audio for context,
// then caps the length by moving the start forward. With a look-back of 16000, activeStart 80000
// and total 112000, the window is 64000 with length 48000; under a cap of 40000 it would start at
// 72000.
std::pair<qint64, qint64> RealtimeDictationCoordinator::previewWindow(qint64 total, qint64 activeStart,
                                                                      const RealtimeRunTuning &tuning)
{
    if (total <= 0)
        return {activeStart, 0};
    qint64 start = std::max<qint64>(0, activeStart - tuning.lookBackSamples());
    if (total - start > kMaxPreviewWindowSamples)
        start = std::max<qint64>(0, total - kMaxPreviewWindowSamples);
    return {start, total - start};
}

// Levenshtein distance over the characters UnicodeText yields, keeping a single row of the table.
// For "ab" and "ac" the row goes from 0,1,2 to 1,0,1 to 2,1,1, and the last cell gives 1. Time
// grows with the product of both lengths.
int RealtimeDictationCoordinator::editDistance(const QString &a, const QString &b)
{
    const QStringList x = UnicodeText::characters(a);
    const QStringList y = UnicodeText::characters(b);
    std::vector<int> row(size_t(y.size()) + 1);
    for (size_t j = 0; j < row.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= x.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= y.size(); ++j) {
            // Saves the previous row's value before it is overwritten; it becomes the diagonal for
            // the next column.
            const int above = row[size_t(j)];
            const int substitution = diagonal + (x[i - 1] == y[j - 1] ? 0 : 1);
            row[size_t(j)] = std::min({above + 1, row[size_t(j - 1)] + 1, substitution});
            diagonal = above;
        }
    }
    return row.back();
}

// ---- run control ----

void RealtimeDictationCoordinator::start()
{
    // Checked before anything is reset, so a rejected start leaves the existing state untouched.
    if (m_mode != DictationMode::dictate)
        throw RealtimeDictationError(RealtimeDictationError::Kind::unsupportedMode);
    // One start per coordinator is the contract; a repeated start still leaves no task of
    // the earlier run behind.
    cancelAllTasks();
    {
        std::lock_guard lock(m_sampleLock);
        m_sampleBuffer.clear();
    }
    {
        std::lock_guard lock(m_signalLock);
        m_signalSampleCount = 0;
    }
    {
        std::lock_guard lock(m_inputLock);
        m_inputFrameCount = 0;
    }
    m_projectionState = {};
    m_isProcessingSnapshot = m_pendingFinalPass = m_isStopped = false;
    m_hasDetectedInputFrames = m_hasProducedTranscriptOutput = m_hasLoggedFirstFinal = false;
    m_zeroSegmentRunCount = 0;
    m_terminalState = TerminalState::active;
    m_snapshotDiagnostics = RealtimeSnapshotDiagnostics::empty();
    m_lastPreviewText.clear();

    m_sessionState = {};
    m_sessionState.sessionID = QUuid::createUuid();
    // Runs start in fallback mode, which makes decodeFinished() report progress as
    // streamingFallback instead of streaming.
    m_sessionState.isFallbackMode = true;
    m_sessionState.fallbackReason = RealtimeFallbackReason::directWriteUnavailable;

    m_log.info(QStringLiteral("realtime.session.attach fallbackMode=true (HUD-only)"));
    if (m_eventSink.stateChanged)
        m_eventSink.stateChanged(RealtimeDictationPhase::listening, m_sessionState);

    // Counts frames, not loudness: a microphone delivering pure silence passes this check, one
    // delivering nothing degrades the run.
    m_startupWatchdog = m_scheduler(kStartupWatchdogMs, [this] {
        if (inputFrameCount() <= 0)
            degrade(RealtimeFallbackReason::noInputFrames);
    });
    // Must be set before the call below, which returns at once while the flag is false.
    m_previewLoopRunning = true;
    scheduleNextPreview();
}

void RealtimeDictationCoordinator::appendAudioSamples(std::span<const float> samples)
{
    // Samples arriving after stop() are dropped, so the final pass works on a recording that no
    // longer grows.
    if (m_terminalState != TerminalState::active || m_isStopped || samples.empty())
        return;
    if (!m_hasDetectedInputFrames) {
        m_hasDetectedInputFrames = true;
        if (m_eventSink.inputFrameDetected)
            m_eventSink.inputFrameDetected();
    }
    const qint64 count = qint64(samples.size());
    {
        std::lock_guard lock(m_inputLock);
        m_inputFrameCount += count;
    }
    {
        std::lock_guard lock(m_sampleLock);
        // Nothing is trimmed after a preview, because the final pass decodes the recording again
        // from its first sample.
        m_sampleBuffer.insert(m_sampleBuffer.end(), samples.begin(), samples.end());
    }
    // Root mean square of the chunk; squaring keeps positive and negative samples from cancelling
    // out. Samples 0.1, -0.1, 0.1, -0.1 sum to 0.04 squared, average 0.01 and give a level of 0.1.
    // A chunk counts as signal in full or not at all, and decodeFinished() uses that total to tell
    // silence from a recognizer that returns nothing.
    double sum = 0;
    for (float s : samples)
        sum += double(s) * double(s);
    if (std::sqrt(sum / double(count)) > kSignalLevel) {
        std::lock_guard lock(m_signalLock);
        m_signalSampleCount += count;
    }
}

void RealtimeDictationCoordinator::stop()
{
    if (m_terminalState != TerminalState::active || m_isStopped)
        return;
    m_isStopped = true;
    m_startupWatchdog.reset();
    // Armed before the check for a running preview, so the limit covers the wait for that preview
    // as well as the final decode.
    m_finalizingTimeout = m_scheduler(kFinalizingTimeoutMs, [this] { degrade(RealtimeFallbackReason::finalizingTimeout); });
    if (m_isProcessingSnapshot) {
        // Two decodes must not overlap; closePass() sees this flag when the preview ends and
        // starts the final pass.
        m_pendingFinalPass = true;
        return;
    }
    cancelPreviewLoop();
    startFinalPassTask();
}

void RealtimeDictationCoordinator::cancel(bool emittingCancelledEvent)
{
    if (m_terminalState != TerminalState::active)
        return;
    // Set before the tasks are cancelled. A decode already under way isn't interrupted; its
    // callback finds the state no longer active and discards the result.
    m_terminalState = TerminalState::cancelled;
    cancelAllTasks();
    if (emittingCancelledEvent && m_eventSink.cancelled)
        m_eventSink.cancelled();
}

// Ends the run with a reason the receiver can act on. The first terminal state wins, so a timeout
// firing after completion or cancellation has no effect. The unstable tail is cleared while the
// stable text stays in the session state.
void RealtimeDictationCoordinator::degrade(RealtimeFallbackReason reason)
{
    if (m_terminalState != TerminalState::active)
        return;
    m_terminalState = TerminalState::degraded;
    cancelAllTasks();
    m_isStopped = true;
    m_sessionState.unstableTail.clear();
    m_sessionState.fallbackReason = reason;
    AppLogger::shared().setLatestRealtimeSnapshotSummary(m_snapshotDiagnostics.summary());
    if (m_eventSink.degraded)
        m_eventSink.degraded(reason);
}

// The end of a run whose decode threw; unlike degrade() it passes on a message and leaves the
// session texts as they are.
void RealtimeDictationCoordinator::fail(const QString &message)
{
    if (m_terminalState != TerminalState::active)
        return;
    m_terminalState = TerminalState::failed;
    cancelAllTasks();
    m_isStopped = true;
    if (m_eventSink.failed)
        m_eventSink.failed(message);
}

// ---- tasks ----

void RealtimeDictationCoordinator::scheduleNextPreview()
{
    if (!m_previewLoopRunning)
        return;
    // The next pause begins when the previous pass reports done, so slow decodes stretch the
    // interval instead of piling up. With a pause of 300 ms and a decode of 500 ms, passes start
    // about 800 ms apart. A pass that finds too little audio also calls done and keeps the loop
    // alive.
    m_previewLoopTimer = m_scheduler(tuning().previewPauseMilliseconds(), [this] {
        processSnapshot(false, [this] { scheduleNextPreview(); });
    });
}

void RealtimeDictationCoordinator::cancelPreviewLoop()
{
    // Dropping the timer isn't enough: during a pass it has already fired, and the pass's done
    // callback would schedule another. The flag stops that.
    m_previewLoopRunning = false;
    m_previewLoopTimer.reset();
}

// Drops the timers and scheduled passes but not a running decode, and leaves the pending-final
// flag alone; closePass() therefore tests the terminal state before acting on it.
void RealtimeDictationCoordinator::cancelAllTasks()
{
    cancelPreviewLoop();
    m_startupWatchdog.reset();
    m_finalizingTimeout.reset();
    m_finalPassTask.reset();
}

void RealtimeDictationCoordinator::startFinalPassTask()
{
    // Goes through the scheduler even without a delay. With the default one, the caller returns
    // before the pass begins, and the stored handle still allows cancelling it.
    m_finalPassTask = m_scheduler(0, [this] { processSnapshot(true, {}); });
}

// ---- decode passes ----

void RealtimeDictationCoordinator::processSnapshot(bool finalPass, std::function<void()> done)
{
    // Usable until done is moved into the pass; from there on pass->done must be called instead.
    auto finish = [&done] {
        if (done)
            done();
    };
    // Once stopped, previews are turned away and just the final pass gets through. Done is still
    // called, so the preview loop hears back on early exits too.
    if (m_terminalState != TerminalState::active || (m_isStopped && !finalPass))
        return finish();
    if (m_isProcessingSnapshot) {
        if (finalPass)
            m_pendingFinalPass = true;
        return finish();
    }

    auto pass = std::make_shared<Pass>();
    pass->finalPass = finalPass;
    pass->done = std::move(done);
    // A preview copies only its window, so its cost stays flat however long the recording
    // grows; the final pass takes the whole buffer.
    const qint64 committed = m_projectionState.activeSegmentStartSampleCount;
    // Read before the lock is taken, so the provider doesn't run while m_sampleLock is held and
    // appending audio isn't held up by it.
    const std::optional<RealtimeRunTuning> previewTuning = finalPass ? std::nullopt : std::optional(tuning());
    {
        std::lock_guard lock(m_sampleLock);
        pass->total = qint64(m_sampleBuffer.size());
        // Clamped so that the active start can't lie beyond the end of the buffer.
        pass->activeStart = std::min(pass->total, committed);
        if (finalPass) {
            pass->windowStart = m_sampleBuffer.empty() ? pass->activeStart : 0;
            pass->window = m_sampleBuffer;
        } else if (pass->total - committed >= previewTuning->minimumUncommittedSamples()) {
            // Reached when enough new audio has gathered. With a minimum of 8000, 48000 samples
            // committed and 52000 buffered, the 4000 new ones fall short and the window stays
            // empty.
            const auto [start, length] = previewWindow(pass->total, pass->activeStart, *previewTuning);
            pass->windowStart = start;
            pass->window.assign(m_sampleBuffer.begin() + start, m_sampleBuffer.begin() + start + length);
        }
    }
    // Too little new audio (or an empty window): this preview pass has nothing to do.
    if (!finalPass && pass->window.empty()) {
        if (pass->done)
            pass->done();
        return;
    }

    // Stays set across the asynchronous decode; closePass() clears it. Each path out of decode(),
    // including errors and late results, must end there, or no further pass could start.
    m_isProcessingSnapshot = true;
    pass->elapsed.start();
    // Records the first decode's figures once per run; decodeFinished() overwrites the sizes later
    // but leaves the start time.
    if (!m_snapshotDiagnostics.firstSnapshotStartedAt) {
        m_snapshotDiagnostics.firstSnapshotStartedAt = QDateTime::currentDateTimeUtc();
        m_snapshotDiagnostics.totalBufferedSampleCount = pass->total;
        m_snapshotDiagnostics.decodeWindowSampleCount = qint64(pass->window.size());
        m_snapshotDiagnostics.activeSegmentStartSampleCount = pass->activeStart;
        m_snapshotDiagnostics.zeroSegmentRunCount = m_zeroSegmentRunCount;
    }
    m_log.info(QStringLiteral("realtime.snapshot.begin total=%1 window=%2 start=%3 activeStart=%4 zeroSegmentRuns=%5 "
                              "finalPass=%6")
                   .arg(pass->total)
                   .arg(qint64(pass->window.size()))
                   .arg(pass->windowStart)
                   .arg(pass->activeStart)
                   .arg(m_zeroSegmentRunCount)
                   .arg(boolText(finalPass)));
    pass->context = finalPass ? tuning().finalDecodeContext : tuning().previewDecodeContext;

    decode(pass, [this, pass](std::vector<StreamingSegment> segments) {
        // An empty final result gets one more decode of the same window and context. The second
        // answer is accepted even if empty, so this can't loop. A run that has ended meanwhile
        // skips the retry.
        if (pass->finalPass && segments.empty() && m_terminalState == TerminalState::active) {
            m_log.info(QStringLiteral("realtime.snapshot.retry finalPass=true window=%1 start=%2")
                           .arg(qint64(pass->window.size()))
                           .arg(pass->windowStart));
            decode(pass, [this, pass](std::vector<StreamingSegment> again) {
                pass->segments = std::move(again);
                decodeFinished(pass);
            });
            return;
        }
        pass->segments = std::move(segments);
        decodeFinished(pass);
    });
}

void RealtimeDictationCoordinator::decode(const std::shared_ptr<Pass> &pass,
                                          std::function<void(std::vector<StreamingSegment>)> onSegments)
{
    // Answers synchronously without touching the transcriber, which happens when the final pass
    // finds no recorded audio.
    if (pass->window.empty())
        return onSegments({});
    // Partial hypotheses help only the preview; the final pass reads final segments.
    QFuture<std::vector<StreamingSegment>> future = m_transcriber->transcribe(
        pass->window, pass->context, !pass->finalPass, tuning().partialResultIntervalSeconds());
    // Parented to the coordinator: a coordinator released meanwhile hears nothing back.
    auto *watcher = new QFutureWatcher<std::vector<StreamingSegment>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, pass, onSegments = std::move(onSegments)] {
        watcher->deleteLater();
        QFuture<std::vector<StreamingSegment>> f = watcher->future();
        std::exception_ptr error;
        std::vector<StreamingSegment> segments;
        try {
            // Rethrows an exception stored in the future. A future that finished without a result,
            // as a cancelled one does, is turned into an exception so both take the same error
            // path.
            f.waitForFinished();
            if (f.resultCount() > 0)
                segments = f.result();
            else
                throw std::runtime_error("realtime decode ended without a result");
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // An error after the run has ended is neither logged nor reported, yet the pass is
            // still closed.
            if (m_terminalState == TerminalState::active) {
                const QString message = recognitionErrorText(error);
                m_log.error(QStringLiteral("Realtime dictation failed: ") + message);
                fail(message);
            }
            return closePass(pass);
        }
        onSegments(std::move(segments));
    });
    // Set after connecting, so the finished signal can't be missed when the future is already
    // done.
    watcher->setFuture(future);
}

void RealtimeDictationCoordinator::decodeFinished(const std::shared_ptr<Pass> &pass)
{
    if (m_terminalState != TerminalState::active)
        return closePass(pass);

    const auto &segments = pass->segments;
    const qint64 finalCount = std::count_if(segments.begin(), segments.end(), [](const auto &s) { return s.isFinal; });
    const qint64 segmentCount = qint64(segments.size());
    const qint64 duration = pass->elapsed.elapsed();
    // Counts consecutive empty decodes: passes with 0, 0, 3 and 0 segments give 1, 2, 0 and 1.
    m_zeroSegmentRunCount = segments.empty() ? m_zeroSegmentRunCount + 1 : 0;
    m_snapshotDiagnostics.lastSnapshotDurationMs = duration;
    m_snapshotDiagnostics.lastSegmentCount = segmentCount;
    m_snapshotDiagnostics.totalBufferedSampleCount = pass->total;
    m_snapshotDiagnostics.decodeWindowSampleCount = qint64(pass->window.size());
    m_snapshotDiagnostics.activeSegmentStartSampleCount = pass->activeStart;
    m_snapshotDiagnostics.zeroSegmentRunCount = m_zeroSegmentRunCount;
    AppLogger::shared().setLatestRealtimeSnapshotSummary(m_snapshotDiagnostics.summary());

    // Must run before the branches below, since it updates hasProducedPartial and the displayed
    // text they test.
    const DictationProjection::ApplyMetrics metrics =
        applySegments(segments, pass->windowStart, pass->total, pass->finalPass);
    m_log.info(QStringLiteral("realtime.snapshot.end total=%1 window=%2 start=%3 durationMs=%4 segmentCount=%5 "
                              "partialCount=%6 finalCount=%7 zeroSegmentRuns=%8 stableChars=%9 unstableChars=%10 "
                              "punctuationCount=%11 dedupedRepeats=%12")
                   .arg(pass->total)
                   .arg(qint64(pass->window.size()))
                   .arg(pass->windowStart)
                   .arg(duration)
                   .arg(segmentCount)
                   .arg(segmentCount - finalCount)
                   .arg(finalCount)
                   .arg(m_zeroSegmentRunCount)
                   .arg(metrics.stableCharacterCount)
                   .arg(metrics.unstableCharacterCount)
                   .arg(metrics.punctuationCount)
                   .arg(metrics.dedupedRepeatCount));

    // A preview gives up when three things hold together: no partial so far, enough audio above
    // the signal level, and enough empty decodes in a row. Silence alone therefore doesn't end a
    // run.
    if (pass->finalPass) {
        finishFinalPass();
    } else if (!m_sessionState.hasProducedPartial && signalSampleCount() >= kNoPartialSignalSamples
               && m_zeroSegmentRunCount >= kNoPartialEmptyDecodes) {
        m_log.warning(QStringLiteral("realtime.degrade reason=noPartialOutput zeroSegmentRuns=%1 window=%2")
                          .arg(m_zeroSegmentRunCount)
                          .arg(qint64(pass->window.size())));
        degrade(RealtimeFallbackReason::noPartialTimeout);
    } else if (!displayText(m_sessionState).isEmpty() && m_eventSink.stateChanged) {
        m_eventSink.stateChanged(m_sessionState.isFallbackMode ? RealtimeDictationPhase::streamingFallback
                                                               : RealtimeDictationPhase::streaming,
                                 m_sessionState);
    }
    closePass(pass);
}

void RealtimeDictationCoordinator::closePass(const std::shared_ptr<Pass> &pass)
{
    m_isProcessingSnapshot = false;
    if (m_pendingFinalPass && m_terminalState == TerminalState::active) {
        m_pendingFinalPass = false;
        // Comes before done() below, so the preview loop finds its flag cleared and doesn't
        // schedule a pass alongside the final one.
        cancelPreviewLoop();
        startFinalPassTask();
    }
    if (auto done = std::move(pass->done))
        done();
}

DictationProjection::ApplyMetrics RealtimeDictationCoordinator::applySegments(
    const std::vector<StreamingSegment> &segments, qint64 windowStart, qint64 total, bool finalPass)
{
    // Read before the projection replaces its state, because freshness is judged against what was
    // committed until now.
    const qint64 committed = m_projectionState.activeSegmentStartSampleCount;
    // Seconds from the window's start to the end of committed audio, plus a 50 ms margin. At 16000
    // samples per second, a window from 32000 with 48000 committed gives 1.05, so a final segment
    // ending at 1.00 is old and one ending at 1.40 is fresh. The count drives the first-final log
    // and timestamp, not the projection.
    const double committedOffset = double(std::max<qint64>(0, committed - windowStart)) / kSampleRate + 0.05;
    const qint64 freshFinalCount = std::count_if(segments.begin(), segments.end(), [&](const StreamingSegment &s) {
        return s.isFinal && (finalPass || double(s.endTime) > committedOffset);
    });

    const RealtimeRunTuning t = tuning();
    DictationProjection::Input input;
    input.segments.reserve(segments.size());
    for (const StreamingSegment &s : segments)
        input.segments.push_back({s.text, s.endTime, s.isFinal, s.index});
    input.windowStartSample = windowStart;
    input.totalSampleCount = total;
    input.finalPass = finalPass;
    input.punctuationMode = t.punctuationMode;
    input.previewAggressiveness = t.previewAggressiveness;
    input.promptLeakMarkers = promptLeakMarkers();
    // The projection takes the old state and returns a complete new one; the session fields below
    // are copies of it for the event sink.
    const DictationProjection::Output output = DictationProjection::apply(input, m_projectionState);
    m_projectionState = output.state;

    m_sessionState.stableText = m_projectionState.stableText;
    m_sessionState.unstableTail = m_projectionState.unstableTail;
    m_sessionState.hasProducedPartial = m_projectionState.hasProducedPartial;
    const QString shown = displayText(m_sessionState);
    // Remembers preview text alone, so finishFinalPass() can log how far the final text moved from
    // what was last shown.
    if (!finalPass)
        m_lastPreviewText = shown;
    // Reported once per run, by whichever pass first yields visible text, which may be the final
    // one.
    if (!m_hasProducedTranscriptOutput && !shown.isEmpty()) {
        m_hasProducedTranscriptOutput = true;
        if (!m_snapshotDiagnostics.firstPartialAt)
            m_snapshotDiagnostics.firstPartialAt = QDateTime::currentDateTimeUtc();
        m_log.info(QStringLiteral("realtime.partial.first textLength=%1").arg(UnicodeText::characterCount(shown)));
        if (m_eventSink.firstTranscriptOutput)
            m_eventSink.firstTranscriptOutput();
    }
    if (!m_hasLoggedFirstFinal && freshFinalCount > 0) {
        m_hasLoggedFirstFinal = true;
        if (!m_snapshotDiagnostics.firstFinalAt)
            m_snapshotDiagnostics.firstFinalAt = QDateTime::currentDateTimeUtc();
        m_log.info(QStringLiteral("realtime.final.first segmentCount=%1").arg(freshFinalCount));
    }
    m_sessionState.fallbackReason = m_sessionState.isFallbackMode
        ? std::optional<RealtimeFallbackReason>(RealtimeFallbackReason::directWriteUnavailable)
        : std::nullopt;
    return output.metrics;
}

void RealtimeDictationCoordinator::finishFinalPass()
{
    // The result is in, so the limit on finalizing no longer applies; delivery isn't bound by it.
    m_finalizingTimeout.reset();
    const QString text = UnicodeText::trimmedWhitespaceExceptTab(displayText(m_sessionState));
    // Whitespace alone counts as no text: the run degrades and the delivery handler isn't called.
    if (text.isEmpty()) {
        m_log.warning(QStringLiteral("realtime.degrade reason=noPartialOutput"));
        degrade(RealtimeFallbackReason::noPartialTimeout);
        return;
    }
    if (m_terminalState != TerminalState::active)
        return;
    // Set before delivery starts, so a cancel() or degrade() from here on returns at once and
    // can't report a second outcome.
    m_terminalState = TerminalState::completed;
    m_log.info(QStringLiteral("realtime.finalize textLength=%1 previewDistance=%2")
                   .arg(UnicodeText::characterCount(text))
                   .arg(editDistance(m_lastPreviewText, text)));
    // Without a handler the run ends as completed but sends no completed event, as there is no
    // delivery method to report.
    if (!m_deliveryHandler)
        return;
    // Nothing is written here: whether the text goes into the field, by a paste or to the
    // clipboard is the handler's decision, reported by the method it returns.
    DirectWrite directWrite = [] { return DirectWriteAttemptResult::notAttempted(); };
    QFuture<RealtimeDictationDeliveryMethod> delivery = m_deliveryHandler(text, std::move(directWrite));
    auto *watcher = new QFutureWatcher<RealtimeDictationDeliveryMethod>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, text] {
        watcher->deleteLater();
        QFuture<RealtimeDictationDeliveryMethod> f = watcher->future();
        try {
            f.waitForFinished();
            // Checked before result(), which needs a stored value.
            if (f.resultCount() == 0)
                return m_log.warning(QStringLiteral("realtime.deliver ended without a method"));
            const RealtimeDictationDeliveryMethod method = f.result();
            if (m_eventSink.completed)
                m_eventSink.completed(text, method);
        } catch (...) {
            // Just logged: the terminal state is already completed, so fail() would return without
            // doing anything.
            m_log.error(QStringLiteral("realtime.deliver failed: ") + recognitionErrorText(std::current_exception()));
        }
    });
    watcher->setFuture(delivery);
}

} // namespace brintovale
