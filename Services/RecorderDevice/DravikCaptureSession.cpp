/*
 * Runs one recording from the recorder to a finished or failed end. Frames from the device go
 * through receive() into a DravikPipeline, which writes the audio sink and passes samples on.
 * stop() moves the session from recording to draining; over Bluetooth an accepted stop boundary
 * then moves it to awaitingCommit until the recorder's receipt arrives. One deadline at a time
 * guards the current wait. finish(), fail() and cancel() each do nothing once a final state is
 * reached, so a run ends once.
 */
#include "Services/RecorderDevice/DravikCaptureSession.h"
#include "Models/L10n.h"

#include "Services/Capture/CaptureScheduler.h"
#include "Services/Capture/DravikCaptureError.h"
#include "Services/RecorderDevice/DravikDevice.h"

#include <chrono>

namespace brintovale {

namespace {

// A steady clock ignores changes to the system time. Its values have no meaning of their own, so
// just differences between two readings are used.
quint64 monotonicMicros()
{
    using namespace std::chrono;
    return quint64(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

DravikCaptureSession::DravikCaptureSession(QString url, DravikDevice *device, DravikAudioSink::FileIO fileIO,
                                           std::function<void(const std::vector<float> &)> samples)
    : m_url(std::move(url)), m_device(device), m_samples(std::move(samples)), m_fileIO(std::move(fileIO))
{
    // The device must not be null here, while later methods check m_device before using it. The
    // protocol is read once, so the run keeps the same ending rules throughout.
    m_runID = device->allocateRunID();
    m_protocol = device->connectionProtocol();
}

DravikCaptureSession::~DravikCaptureSession() { cancelDeadline(); }

// Strips claims that audio was kept, because fail() adds its own ending based on what the sink can
// really recover. Otherwise a message could promise kept audio and then say that none is
// recoverable.
QString DravikCaptureSession::withoutKeptPhrases(QString message)
{
    // The phrases in both interface languages: the message may come in either.
    static const char *const phrases[] = {"，已采集音频已保留", "，已接收前缀已保留", "，已接收音频已保留",
                                          "，已接收音频会保留", "；已接收音频会保留", "，音频已保留",
                                          "，录音已保留"};
    for (const char *p : phrases) {
        const QString phrase = QString::fromUtf8(p);
        message.remove(phrase);
        QString english = L10n::translated(phrase, QStringLiteral("en"));
        // When the translation equals the phrase, the removal above has already covered it.
        if (english != phrase)
            message.remove(english);
    }
    return message;
}

// Must be called on a session owned by a std::shared_ptr. Throws when the device is gone, before
// any capture begins or a deadline is armed.
void DravikCaptureSession::start()
{
    const bool ble = m_protocol == DravikSessionProtocol::bleAcceptedPrefix;
    auto sink = std::make_unique<DravikAudioSink>(m_url, m_fileIO);
    // The session owns the pipeline that receives this callback, so a strong pointer in it could
    // keep the session alive.
    std::weak_ptr<DravikCaptureSession> weak = weak_from_this();
    auto onSamples = [weak, ble](const std::vector<float> &samples) {
        auto self = weak.lock();
        if (!self || !self->m_samples)
            return;
        if (!ble) {
            self->m_samples(samples);
            return;
        }
        // The samples callback may run code that deletes the device. The QPointer turns null in
        // that case and is tested again before the second timing is recorded.
        QPointer<DravikDevice> device = self->m_device;
        const quint32 run = self->m_runID;
        if (device) device->recordCaptureTiming(run, 6, 0);
        const quint64 began = monotonicMicros();
        self->m_samples(samples);
        if (device) device->recordCaptureTiming(run, 7, monotonicMicros() - began);
    };
    // The terminal type given here has to agree with the one receive() compares against, or the
    // run would not end. The pipeline is created before beginCapture(), because receive() drops
    // frames while there is none.
    m_pipeline = std::make_unique<DravikPipeline>(m_runID, ble ? DravikFrame::stopBoundary : DravikFrame::endOfRun,
                                                  std::move(sink), std::move(onSamples));
    if (!m_device)
        throw DravikCaptureError(DravikCaptureError::Case::unavailable);
    m_device->beginCapture(
        m_runID, m_url,
        [weak](const DravikFrame &frame) {
            if (auto self = weak.lock()) self->receive(frame);
        },
        [weak](const QString &message) {
            if (auto self = weak.lock()) self->fail(message);
        });
    armDeadline(deadlineSeconds, QStringLiteral("AI Dravik 未返回音频，已停止等待"));
}

// Handles frames in two phases. Up to the terminal frame they go through the pipeline; in
// awaitingCommit nothing more is written, and frames are just compared with the accepted boundary.
void DravikCaptureSession::receive(const DravikFrame &frame)
{
    if (isFinal() || !m_pipeline)
        return;
    auto keep = shared_from_this(); // a delegate may drop the session while it reports
    const bool ble = m_protocol == DravikSessionProtocol::bleAcceptedPrefix;
    if (m_state == State::awaitingCommit) {
        // A matching boundary is empty and names exactly the next sequence and sample offset after
        // the written audio. A repeated stop boundary that matches is ignored, and any other ends
        // the run as failed.
        const bool atBoundary = frame.payload.isEmpty() && frame.sequence == m_pipeline->writtenNextSequence() &&
                                frame.sampleOffset == m_pipeline->writtenSampleOffset();
        switch (frame.type) {
        case DravikFrame::audio: fail(QStringLiteral("停止边界后仍收到音频，已接收前缀已保留")); return;
        case DravikFrame::stopBoundary:
            if (!atBoundary) fail(QStringLiteral("设备重复停止边界不一致，音频已保留"));
            return;
        case DravikFrame::commitReceipt:
            if (!atBoundary) {
                fail(QStringLiteral("设备完成回执边界不一致，音频已保留"));
                return;
            }
            // The receipt and the confirmation of our own acknowledgement can come in either
            // order. Each side records its part, and the later one finishes the session.
            m_commitReceived = true;
            if (m_finalAckWritten) finish();
            return;
        default: fail(QStringLiteral("等待完成回执时收到无效数据，音频已保留")); return;
        }
    }
    quint64 arrived = 0;
    if (ble) {
        // Over Bluetooth a boundary is valid only after stop() has moved the session to draining.
        // The other protocol has no such check, so its end-of-run frame may also arrive while
        // recording.
        if (frame.type == DravikFrame::stopBoundary && m_state == State::recording) {
            fail(QStringLiteral("设备在未请求停止时返回边界，已接收前缀已保留"));
            return;
        }
        if (frame.type == DravikFrame::commitReceipt) {
            fail(QStringLiteral("设备在停止边界前返回完成回执，音频已保留"));
            return;
        }
        arrived = monotonicMicros();
    }
    const qint64 writtenBefore = m_pipeline->sink().writtenFrames();
    try {
        // The pipeline takes encoded bytes, so the frame is encoded again. A frame that cannot be
        // encoded takes the same failure path as one the pipeline rejects.
        const auto bytes = DravikProtocol::encode(frame);
        if (!bytes)
            throw DravikPipelineError(DravikPipelineError::Case::invalidFrame);
        m_pipeline->accept(*bytes);
    } catch (const std::exception &e) {
        fail(L10n::render(QStringLiteral("AI Dravik 音频不完整：{0}，已采集音频已保留"), {QString::fromUtf8(e.what())}));
        return;
    }
    if (ble && m_device)
        m_device->recordCaptureTiming(m_runID, 11, monotonicMicros() - arrived);
    // Accepting audio can run the samples callback, which may have ended the session.
    if (isFinal())
        return;
    // Only audio that adds written frames renews the deadline, so a stream without progress still
    // times out. Audio received while draining does not renew it, which limits the whole drain to
    // one deadline.
    if (frame.type == DravikFrame::audio && m_state == State::recording &&
        m_pipeline->sink().writtenFrames() > writtenBefore) {
        if (m_device) m_device->captureIsRecording(m_runID);
        if (isFinal()) return;
        armDeadline(deadlineSeconds, QStringLiteral("AI Dravik 音频超时，已采集音频已保留"));
    }
    const quint8 terminal = ble ? DravikFrame::stopBoundary : DravikFrame::endOfRun;
    if (frame.type == terminal && m_pipeline->isFinished()) {
        // A run that ended properly but wrote no samples counts as a failure.
        if (m_pipeline->writtenSampleOffset() == 0) {
            fail(QStringLiteral("AI Dravik 没有返回音频"));
            return;
        }
        if (!ble) {
            finish();
            return;
        }
        // Set before the acknowledgement is sent, because its completion ignores any other state
        // and may run during the call.
        m_state = State::awaitingCommit;
        armDeadline(deadlineSeconds, QStringLiteral("设备完成回执超时，已接收音频已保留"));
        std::weak_ptr<DravikCaptureSession> weak = weak_from_this();
        const bool queued = m_device && m_device->acknowledgeAcceptedBoundary(
                                            m_runID, m_pipeline->writtenNextSequence(), m_pipeline->writtenSampleOffset(),
                                            [weak](bool written) {
                                                auto self = weak.lock();
                                                if (!self || self->m_state != State::awaitingCommit) return;
                                                if (!written) {
                                                    self->fail(QStringLiteral("停止前缀确认写入失败，音频已保留"));
                                                    return;
                                                }
                                                self->m_finalAckWritten = true;
                                                if (self->m_commitReceived) self->finish();
                                            });
        // The completion may already have failed the session, so the state is checked again to
        // keep that first message.
        if (!queued && m_state == State::awaitingCommit)
            fail(QStringLiteral("无法发送停止前缀确认，音频已保留"));
    }
}

// Returns true just for the call that moves the session from recording to draining; repeated calls
// change nothing.
bool DravikCaptureSession::stop()
{
    if (m_state != State::recording)
        return false;
    auto keep = shared_from_this();
    m_state = State::draining;
    if (m_device)
        m_device->requestStop(m_runID);
    // requestStop() may already have moved the session on. Arming then would replace the deadline
    // of the newer state with the wrong one.
    if (m_state == State::draining)
        armDeadline(deadlineSeconds, QStringLiteral("AI Dravik 结束确认超时，已采集音频已保留"));
    return true;
}

// Ends the run without calling the delegate; the device alone is told. The state becomes final
// first, so frames or errors arriving during the following calls are ignored.
void DravikCaptureSession::cancel()
{
    if (isFinal())
        return;
    auto keep = shared_from_this();
    m_state = State::failed;
    cancelDeadline();
    if (m_device)
        m_device->requestStop(m_runID);
    if (m_pipeline) {
        // An error while closing the pipeline is swallowed so that captureEnded() is still
        // reached.
        try {
            m_pipeline->interrupt();
        } catch (const std::exception &) {
        }
    }
    if (m_device)
        m_device->captureEnded(m_runID, true, QStringLiteral("录音已取消"));
}

void DravikCaptureSession::finish()
{
    if (isFinal())
        return;
    auto keep = shared_from_this();
    m_state = State::finished;
    cancelDeadline();
    if (m_device)
        m_device->captureEnded(m_runID, false, std::nullopt);
    if (auto d = m_delegate.lock())
        d->captureSessionDidFinish(m_url);
}

// Ends the run, works out what audio survives, and reports one message to the device and the
// delegate. With recoverable audio and a Chinese interface, "AI Dravik 音频超时，已采集音频已保留" becomes "AI
// Dravik 音频超时，音频文件已保留，可重试识别".
void DravikCaptureSession::fail(const QString &message)
{
    if (isFinal())
        return;
    auto keep = shared_from_this();
    // Taken before the stop request, so the snapshot shows the link as it was at the failure.
    const std::optional<QString> diagnostics = m_device ? m_device->freezeAudioDiagnostics(m_runID) : std::nullopt;
    m_state = State::failed;
    cancelDeadline();
    if (m_device)
        m_device->requestStop(m_runID);
    CaptureFailure::Recovery recovery = CaptureFailure::Recovery::empty();
    QString suffix = L10n::translated(QStringLiteral("，没有可恢复音频，请检查输入设备和可用磁盘空间后重试"));
    if (m_pipeline) {
        try {
            m_pipeline->interrupt();
        } catch (const std::exception &) {
        }
        // Read after interrupt(), so it describes the file as the pipeline left it. Without a
        // pipeline the recovery stays empty.
        recovery = m_pipeline->sink().recovery();
        if (recovery.kind == CaptureFailure::Recovery::Kind::audio)
            suffix = L10n::translated(QStringLiteral("，音频文件已保留，可重试识别"));
        else if (recovery.kind == CaptureFailure::Recovery::Kind::unverifiedArtifact)
            suffix = L10n::translated(QStringLiteral("，原始文件已保留，但音频无法验证，请检查或导出文件"));
    }
    // In the interface's language: the message reaches the user as it stands.
    QString final = withoutKeptPhrases(L10n::translated(message)) + suffix;
    if (diagnostics)
        final += QLatin1Char(' ') + *diagnostics;
    if (m_device)
        m_device->captureEnded(m_runID, true, final);
    if (auto d = m_delegate.lock())
        d->captureSessionDidFail(CaptureFailure{m_url, final, recovery});
}

void DravikCaptureSession::cancelDeadline()
{
    if (m_deadline)
        m_deadline->cancel();
    m_deadline.reset();
}

// Replaces any earlier deadline, so one wait is active at a time. The scheduler belongs to the
// device, so without a device nothing is armed.
void DravikCaptureSession::armDeadline(double seconds, const QString &message)
{
    cancelDeadline();
    if (!m_device)
        return;
    std::weak_ptr<DravikCaptureSession> weak = weak_from_this();
    m_deadline = m_device->scheduler().after(seconds, [weak, message] {
        if (auto self = weak.lock()) self->deadlineExpired(message);
    });
}

// Fails the session unless the device names a radio deadline close ahead. Waiting for that gives
// the link time to tell whether the radio caused the silence, which makes a better message than a
// plain timeout.
void DravikCaptureSession::deadlineExpired(const QString &message)
{
    if (isFinal())
        return;
    auto keep = shared_from_this();
    const std::optional<double> radio = m_device ? m_device->radioEvidenceDeadline(m_runID) : std::nullopt;
    // Asking the device may itself have ended the session.
    if (isFinal())
        return;
    if (!m_deferredRadioDeadline && radio && m_device) {
        const double now = m_device->scheduler().uptime();
        // At uptime 100.0 a radio deadline of 100.6 gives 0.6 s more, while 101.4 or a time
        // already past fails at once. m_deferredRadioDeadline marks the extension as used, so the
        // next expiry fails.
        if (*radio > now && *radio - now <= 1.0) {
            m_deferredRadioDeadline = radio;
            armDeadline(*radio - now, message);
            return;
        }
    }
    fail(message);
}

} // namespace brintovale
