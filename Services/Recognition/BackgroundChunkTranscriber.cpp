/*
 * Cuts 16 kHz audio into chunks at pauses and has them recognised one at a time while more audio
 * arrives. appendSamples moves full windows into the PCM buffer, measures them and looks for a
 * cut; the text of a dispatched chunk comes back on the main thread through chunkFinished.
 * Positions are relative to the buffer, which loses its front after a success, so the discarded
 * count is added to place them in the recording. A generation number tells late answers from valid
 * ones. At the end, finalize must complete before remainingPCM is read.
 */
#include "Services/Recognition/BackgroundChunkTranscriber.h"
#include "Services/Recognition/UnifiedTranscriptionEngine.h"
#include "Platform/Core/ContinueOnMain.h"
#include <QPointer>
#include <algorithm>
#include <qcoro/qcorotimer.h>

namespace brintovale {

namespace {

constexpr qint64 kWindow = 1600;             // 100 ms
constexpr size_t kMaxEnergyHistory = 300;    // 30 s of windows
// Compared with a mean square, not an amplitude: a steady level of 0.02 gives 0.0004 and counts as
// silent.
constexpr float kFallbackSilenceThreshold = 0.0005f;
constexpr int kMaxFailureBackoff = 2;
constexpr double kFailureBackoffSecondsPerStep = 4.0;
constexpr double kEarlyChunkSeconds = 6.0;
constexpr double kHardCapSeconds = 20.0;
constexpr double kLongSilenceSeconds = 0.8;

QString oneDecimal(double v) { return QString::number(v, 'f', 1); }
QString secondsText(qint64 ms) { return QString::number(double(ms) / 1000.0, 'f', 3) + QStringLiteral(" seconds"); }

} // namespace

BackgroundChunkTranscriber::BackgroundChunkTranscriber(TranscribeFunction transcribe, RecognitionEnvironment environment,
                                                       QObject *parent)
    : QObject(parent), m_transcribeOverride(std::move(transcribe)), m_env(std::move(environment))
{
}

BackgroundChunkTranscriber::~BackgroundChunkTranscriber() = default;

// Works once per object, since no path leads back to idle. Model and language are read here and
// kept, so a settings change during the recording does not mix chunks.
void BackgroundChunkTranscriber::start(DictationMode mode, const std::optional<QString> &)
{
    if (m_state != State::idle)
        return;
    m_state = State::active;
    m_modelSnapshot = m_env.selectedModel ? m_env.selectedModel() : TranscriptionModel::qwen3ASR06B4Bit;
    m_pcmBuffer.reserve(size_t(kMaxBufferedSamples));
    m_asrLanguage = m_env.languageHint ? m_env.languageHint() : std::nullopt;
    m_log.info(QStringLiteral("backgroundASR.started mode=%1 directInjection=false").arg(rawValue(mode)));
}

// Takes any number of samples. Full windows are handled at once and the rest waits: 2000 samples
// give one window and leave 400 for the next call.
void BackgroundChunkTranscriber::appendSamples(std::span<const float> samples)
{
    if (m_state != State::active)
        return;
    // The limit is 60 s of audio held, not recorded, because recognised chunks leave the buffer.
    // Samples that would exceed it are not stored.
    if (qint64(m_pcmBuffer.size() + m_analysisPending.size() + samples.size()) > kMaxBufferedSamples) {
        if (onCapacityExceeded) {
            // Set before cancel, which puts in its general message only when there is none.
            m_terminalFailureMessage = QStringLiteral("后台识别缓存已满，录音已保留，请稍后重试");
            cancel();
            onCapacityExceeded();
        } else {
            // Without a callback the texts and audio are dropped, and finalize then returns
            // nothing.
            m_state = State::abandoned;
            ++m_generation;
            m_inFlight = false;
            m_inFlightFuture = {};
            m_pcmBuffer.clear();
            m_analysisPending.clear();
            m_completedChunks.clear();
            m_log.info(QStringLiteral("backgroundASR.abandoned reason=capacityExceeded fallback=durableFile"));
        }
        return;
    }
    m_analysisPending.insert(m_analysisPending.end(), samples.begin(), samples.end());
    size_t taken = 0;
    while (m_analysisPending.size() - taken >= size_t(kWindow) && m_state == State::active) {
        const auto window = std::span<const float>(m_analysisPending).subspan(taken, size_t(kWindow));
        m_pcmBuffer.insert(m_pcmBuffer.end(), window.begin(), window.end());
        taken += size_t(kWindow);
        analyzeWindow(window);
        checkForChunkBoundary();
    }
    m_analysisPending.erase(m_analysisPending.begin(), m_analysisPending.begin() + std::ptrdiff_t(taken));
}

// Marks the window silent or not and counts the current silent run. The threshold follows the
// background noise, at ten times the level near the bottom of the recent windows.
void BackgroundChunkTranscriber::analyzeWindow(std::span<const float> window)
{
    double sum = 0;
    for (float s : window)
        sum += double(s) * s;
    const float energy = float(sum / double(window.size()));
    m_recentEnergies.push_back(energy);
    if (m_recentEnergies.size() > kMaxEnergyHistory)
        m_recentEnergies.erase(m_recentEnergies.begin(), m_recentEnergies.end() - std::ptrdiff_t(kMaxEnergyHistory));
    bool silent = false;
    // From 3 s of windows on, the floor is the value at 5% of the sorted history: index 1 of 30,
    // index 15 of 300. A floor of 0.00002 gives a threshold of 0.0002.
    if (m_recentEnergies.size() >= 30) {
        std::vector<float> sorted = m_recentEnergies;
        std::sort(sorted.begin(), sorted.end());
        const float floor = sorted[sorted.size() / 20];
        const float threshold = 10.0f * floor > 0.0000001f ? 10.0f * floor : 0.0000001f;
        silent = energy < threshold;
    } else {
        silent = energy < kFallbackSilenceThreshold;
    }
    m_consecutiveSilentWindows = silent ? m_consecutiveSilentWindows + 1 : 0;
}

// Without failures, a cut needs a pause of 0.8 s from 6 s of waiting audio, 0.2 s from 17 s, and
// none at 20 s. The pause is the silent run at the end of the buffer.
void BackgroundChunkTranscriber::checkForChunkBoundary()
{
    if (m_inFlight)
        return;
    const qint64 length = qint64(m_pcmBuffer.size());
    const double pending = double(length - m_lastChunkEndSample) / kSampleRate;
    const int failures = m_consecutiveFailures;
    const int steps = std::min(failures, kMaxFailureBackoff);
    // A retry needs new audio past the failed end: 4 s, or 20 s from the third failure in a row. A
    // first chunk that failed at 7 s is retried at 11 s at the earliest, though the backoff below
    // alone would allow 10 s.
    if (failures > 0) {
        const double fresh = double(length - m_pcmCountAtLastFailure) / kSampleRate;
        if (fresh < (failures >= 3 ? 20.0 : 4.0))
            return;
    }
    const double earliest = kEarlyChunkSeconds + kFailureBackoffSecondsPerStep * steps;
    if (pending < kHardCapSeconds && pending < earliest)
        return;
    const double silence = m_consecutiveSilentWindows * 0.1;
    if (pending >= earliest && silence >= kLongSilenceSeconds - 1e-9)
        dispatchChunk(failures >= 1 ? QStringLiteral("longSilence-backoff") + QString::number(steps)
                                    : QStringLiteral("longSilence"));
    else if (pending >= 17.0 && silence >= 0.2 - 1e-9)
        dispatchChunk(QStringLiteral("nearTarget"));
    else if (pending >= kHardCapSeconds)
        dispatchChunk(QStringLiteral("hardCap"));
}

// Sends everything after the cursor and moves the cursor to the end at once; chunkFinished or
// disownInFlight moves it back if no text comes. A failed chunk uses up its index too, so the
// indexes of completed chunks can have gaps.
void BackgroundChunkTranscriber::dispatchChunk(const QString &tier)
{
    const qint64 start = m_lastChunkEndSample;
    const qint64 end = qint64(m_pcmBuffer.size());
    if (start >= end)
        return;
    std::vector<float> chunk(m_pcmBuffer.begin() + std::ptrdiff_t(start), m_pcmBuffer.begin() + std::ptrdiff_t(end));
    const int index = m_nextChunkIndex++;
    m_inFlightChunkStart = start;
    m_lastChunkEndSample = end;
    m_consecutiveSilentWindows = 0;
    const double startSec = double(start + m_discardedPrefixSampleCount) / kSampleRate;
    const double endSec = double(end + m_discardedPrefixSampleCount) / kSampleRate;
    m_log.info(QStringLiteral("backgroundASR.chunk %1 dispatched tier=%2: %3-%4s (%5 samples)")
                   .arg(index + 1)
                   .arg(tier, oneDecimal(startSec), oneDecimal(endSec))
                   .arg(qint64(chunk.size())));

    const quint64 generation = m_generation;
    QFuture<std::optional<QString>> future;
    if (m_transcribeOverride)
        future = m_transcribeOverride(std::move(chunk), m_asrContext, m_asrLanguage);
    else
        future = UnifiedTranscriptionEngine::shared().transcribeInMemoryChunk(std::move(chunk), m_asrContext,
                                                                              m_asrLanguage, m_modelSnapshot);
    m_inFlight = true;
    m_inFlightFuture = future;
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    QPointer<BackgroundChunkTranscriber> self(this);
    continueOnMain(this, future, [self, generation, index, start, end, startSec, endSec, timer](QFuture<std::optional<QString>> f) {
        if (!self)
            return;
        std::optional<QString> text;
        try {
            if (f.resultCount() > 0)
                text = f.result();
        } catch (...) {
            text.reset();
        }
        self->chunkFinished(generation, index, start, end, startSec, endSec, timer->elapsed(), text);
    });
}

void BackgroundChunkTranscriber::chunkFinished(quint64 generation, int index, qint64 start, qint64 end,
                                               double startSec, double endSec, qint64 elapsedMs,
                                               std::optional<QString> text)
{
    // Stopped is accepted as well, because finalize is then waiting for this answer.
    if (generation != m_generation || (m_state != State::active && m_state != State::stopped))
        return;
    if (text && !text->isEmpty()) {
        m_completedChunks.append({index, *text});
        m_consecutiveFailures = 0;
        compactProcessedPCMBuffer();
        m_log.info(QStringLiteral("backgroundASR.chunk %1 completed: %2 %3 chars (completedAt=rec+%4s)")
                       .arg(index + 1)
                       .arg(secondsText(elapsedMs))
                       .arg(text->size())
                       .arg(oneDecimal(endSec + double(elapsedMs) / 1000.0)));
    } else {
        // Back to the chunk's start, so its audio is sent again. The failure mark is the chunk's
        // end, not the buffer's present end, so audio that arrived during the decode counts as
        // new.
        m_lastChunkEndSample = start;
        ++m_consecutiveFailures;
        m_pcmCountAtLastFailure = end;
        m_log.warning(QStringLiteral("backgroundASR.chunk %1 empty/failed: %2 fails=%3 — cursor rolled back to %4s")
                          .arg(index + 1)
                          .arg(secondsText(elapsedMs))
                          .arg(m_consecutiveFailures)
                          .arg(oneDecimal(startSec)));
    }
    // Cleared before the check below, which would otherwise return at once and leave audio
    // gathered during the decode waiting for the next window.
    m_inFlight = false;
    m_inFlightFuture = {};
    if (m_state == State::active)
        checkForChunkBoundary();
}

// Shifts the buffer positions by the removed length, so that position plus discarded count stays
// the same. With the cursor at 112000 of 150000 samples, 38000 remain, the cursor becomes 0 and
// the discarded count grows by 112000.
void BackgroundChunkTranscriber::compactProcessedPCMBuffer()
{
    const qint64 d = std::min(m_lastChunkEndSample, qint64(m_pcmBuffer.size()));
    m_pcmBuffer.erase(m_pcmBuffer.begin(), m_pcmBuffer.begin() + std::ptrdiff_t(d));
    m_discardedPrefixSampleCount += d;
    m_lastChunkEndSample = std::max<qint64>(0, m_lastChunkEndSample - d);
    m_inFlightChunkStart = std::max<qint64>(0, m_inFlightChunkStart - d);
    m_pcmCountAtLastFailure = std::max<qint64>(0, m_pcmCountAtLastFailure - d);
}

// Gives the chunk's audio back to the remainder. Dropping the future does not stop the decode, so
// the callers also raise the generation to have its answer ignored.
void BackgroundChunkTranscriber::disownInFlight()
{
    if (!m_inFlight)
        return;
    m_lastChunkEndSample = m_inFlightChunkStart;
    m_inFlight = false;
    m_inFlightFuture = {};
}

QCoro::Task<std::optional<BackgroundASRResult>> BackgroundChunkTranscriber::finalize()
{
    if (m_state == State::idle || m_state == State::stopped || m_state == State::abandoned)
        co_return std::nullopt;
    if (m_state == State::active)
        m_state = State::stopped;

    QPointer<BackgroundChunkTranscriber> self(this);
    QElapsedTimer waited;
    waited.start();
    // Sleeping returns control to the event loop, so chunkFinished or cancel can run and end the
    // wait. The object may be destroyed meanwhile, hence the pointer test before members are read.
    while (self && m_inFlight && waited.elapsed() < m_finalizeWaitMs && m_state != State::cancelled)
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    if (!self)
        co_return std::nullopt;

    const bool cancelled = m_state == State::cancelled;
    bool timedOut = false;
    if (m_inFlight) {
        ++m_generation;
        disownInFlight();
        timedOut = !cancelled;
    }
    // The last samples, too few for a window, still belong to the remainder and the total.
    m_pcmBuffer.insert(m_pcmBuffer.end(), m_analysisPending.begin(), m_analysisPending.end());
    m_analysisPending.clear();

    BackgroundASRResult result;
    result.chunks = m_completedChunks;
    result.processedUpToSample = m_lastChunkEndSample + m_discardedPrefixSampleCount;
    result.totalSamplesBuffered = m_discardedPrefixSampleCount + qint64(m_pcmBuffer.size());
    if (m_terminalFailureMessage)
        result.failureMessage = m_terminalFailureMessage;
    else if (cancelled)
        result.failureMessage = QStringLiteral("后台识别已取消，录音已保留");
    else if (timedOut)
        result.failureMessage = QStringLiteral("后台识别超时，录音已保留，请稍后重试");
    // Applies to a cancelled run too, so that remainingPCM hands out its audio.
    m_state = State::stopped;
    m_log.info(QStringLiteral("backgroundASR.finalized chunks=%1 processedSec=%2 totalSec=%3")
                   .arg(m_completedChunks.size())
                   .arg(oneDecimal(double(result.processedUpToSample) / kSampleRate),
                        oneDecimal(double(result.totalSamplesBuffered) / kSampleRate)));
    co_return result;
}

// Copies the audio after the cursor; nothing if all of it was recognised. While finalize is still
// waiting, the state is already stopped but the cursor stands past the chunk in flight, so that
// chunk would be left out.
std::optional<std::vector<float>> BackgroundChunkTranscriber::remainingPCM() const
{
    if (m_state != State::stopped || m_lastChunkEndSample >= qint64(m_pcmBuffer.size()))
        return std::nullopt;
    return std::vector<float>(m_pcmBuffer.begin() + std::ptrdiff_t(m_lastChunkEndSample), m_pcmBuffer.end());
}

// Accepts stopped as well, so it can end a waiting finalize. Completed chunks and buffered audio
// are kept.
void BackgroundChunkTranscriber::cancel()
{
    if (m_state != State::active && m_state != State::stopped && m_state != State::abandoned)
        return;
    m_state = State::cancelled;
    if (!m_terminalFailureMessage)
        m_terminalFailureMessage = QStringLiteral("后台识别已取消，录音已保留");
    ++m_generation;
    disownInFlight();
    m_log.info(QStringLiteral("backgroundASR.cancelled chunks=%1").arg(m_completedChunks.size()));
}

// The first message wins: stored before cancel, it keeps the general one out, and later failures
// do not replace it.
void BackgroundChunkTranscriber::fail(const QString &message)
{
    if (m_state == State::idle)
        return;
    if (!m_terminalFailureMessage)
        m_terminalFailureMessage = message;
    cancel();
}

} // namespace brintovale
