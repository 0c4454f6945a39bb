/*
 * Drives one Bluetooth connection to a recorder, from radio power-on through connect, service and
 * characteristic discovery to notifications, after which frames flow both ways. Incoming bytes are
 * parsed, checked and handed to the frame handler; outgoing frames are queued, and pump() submits
 * one write at a time, each completion starting the next. Problems meet in fail(), which reports
 * at once or holds a write failure until the radio state or a deadline settles its kind. Reporting
 * ends in cancel(), which is final. The link must be owned by a shared_ptr before start(), and it
 * has no lock of its own.
 */
#include "Services/RecorderDevice/DravikBLELink.h"

#include "Platform/Logging/AppLog.h"
#include "Services/RecorderDevice/DravikPipeline.h"

#include <limits>

namespace brintovale {

namespace {

// A missing error is not disconnect-like; callers treat a clean disconnect separately.
bool isDisconnectLike(const std::optional<BleError> &e)
{
    return e && (e->kind == BleError::Kind::connectionTimeout || e->kind == BleError::Kind::peripheralDisconnected);
}

// These numbers appear after M in the [RU ...] part of handshakeFailureSummary(), so changing them
// changes how logs read.
int radioCode(BleRadioState s)
{
    switch (s) {
    case BleRadioState::unknown: return 0;
    case BleRadioState::resetting: return 1;
    case BleRadioState::unsupported: return 2;
    case BleRadioState::unauthorized: return 3;
    case BleRadioState::poweredOff: return 4;
    case BleRadioState::poweredOn: return 5;
    }
    return 0;
}

// Only these two states count as a temporary loss of the radio. Unsupported and unauthorized end a
// held failure as terminal instead.
bool radioGone(BleRadioState s) { return s == BleRadioState::resetting || s == BleRadioState::poweredOff; }

const char *stageName(DravikBLELink::Stage s)
{
    using S = DravikBLELink::Stage;
    switch (s) {
    case S::transport: return "transport";
    case S::connect: return "connect";
    case S::services: return "services";
    case S::characteristics: return "characteristics";
    case S::notify: return "notify";
    case S::read: return "read";
    case S::write: return "write";
    case S::writeSubmit: return "writeSubmit";
    case S::writeTimeout: return "writeTimeout";
    case S::disconnect: return "disconnect";
    case S::servicesInvalidated: return "servicesInvalidated";
    }
    return "";
}

} // namespace

DravikBLELink::DravikBLELink(QUuid identifier, std::unique_ptr<BleCentral> central,
                             std::shared_ptr<CaptureScheduler> scheduler)
    : m_identifier(identifier), m_central(std::move(central)), m_scheduler(std::move(scheduler))
{
}

// cancel() must therefore never call shared_from_this(), which throws once the last owner is gone.
DravikBLELink::~DravikBLELink() { cancel(); }

// A write error with the text "busy" gives "[BLE write busy]"; without text only the stage name is
// shown.
QString DravikBLELink::diagnostic(Stage stage, const std::optional<BleError> &error)
{
    QString out = QStringLiteral("[BLE ") + QString::fromLatin1(stageName(stage));
    if (error && !error->text.isEmpty())
        out += QStringLiteral(" ") + error->text;
    return out + QStringLiteral("]");
}

// Most useful inside the failure handler: report() calls that before cancel(), which clears the
// held hello and the wire-ready flag printed here. The [RU ...] values are set by quarantine() and
// decide(), so they describe a held failure.
std::optional<QString> DravikBLELink::handshakeFailureSummary(bool deviceHello, bool negotiated)
{
    return m_observations.summary(m_pendingDeviceHello.has_value(), m_wireReady, deviceHello, negotiated)
           + QStringLiteral(" [RU M%1 A%2 D%3]").arg(m_diagnosticRadioState).arg(m_availabilityAgeMS).arg(m_radioDecision);
}

// MARK: diagnostics

void DravikBLELink::recordPreparationPhase(quint8 phase, quint32 span, bool finished, quint64 microseconds)
{
    if (phase < 1 || phase > 9 || !m_controlTrace)
        return;
    // The finished flag shares a number with the span: span 5 is stored as 10 at its start and 11
    // at its end. Widening to 64 bits first keeps the shift from losing the top bit, and the trace
    // then saturates the result.
    m_controlTrace->record(0, phase, (quint64(span) << 1) | (finished ? 1 : 0), finished ? microseconds : 0);
}

void DravikBLELink::recordCaptureTiming(quint8 stage, quint64 microseconds)
{
    // The accepted stages double as trace event codes. Stage 6 is only a mark, so its duration is
    // dropped; 7 and 11 feed the maxima and first values of the audio summary.
    if ((stage == 6 || stage == 7 || stage == 11) && m_audioTrace)
        m_audioTrace->record(stage, 0, 0, stage == 6 ? 0 : microseconds);
}

void DravikBLELink::traceWriteSubmitted(const DravikBLEWriteQueue::Write &write)
{
    // One reading serves all events of this write, so they carry the same time in each trace
    // relative to its origin.
    const quint64 now = dravikUptimeNanoseconds();
    if (m_diagnosticWriteOrdinal < 0xFFFFFFFFu)
        ++m_diagnosticWriteOrdinal;
    // The value is present only on the write that ends a frame, so the events for a whole frame,
    // 12 and 14, are not repeated for each of its fragments.
    const bool endsFrame = write.completesFrameIfSubmitted.has_value();
    m_tracedWrite = TracedWrite{write.frameType, write.frameSequence, m_diagnosticWriteOrdinal, now, endsFrame,
                                write.completesFrameIfSubmitted};
    if (m_audioTrace)
        m_audioTrace->record(9, write.frameType, write.frameSequence, quint64(write.data.size()), now);
    // The control trace stores the write's ordinal where the audio trace stores the frame
    // sequence, which lets writes be followed across all frame types.
    if (m_controlTrace)
        m_controlTrace->record(9, write.frameType, m_diagnosticWriteOrdinal, quint64(write.data.size()), now);
    if (write.frameType == DravikFrame::negotiate)
        m_observations.negotiateSubmitted = true;
    if (endsFrame && m_audioTrace) {
        if (write.frameType == DravikFrame::beginCapture)
            m_audioTrace->record(12, 0, 0, 0, now);
        else if (write.frameType == DravikFrame::acceptedPrefix)
            m_audioTrace->record(14, write.completesFrameIfSubmitted->sequence, write.completesFrameIfSubmitted->sampleOffset, 0, now);
    }
}

// Called for successful writes only. After a failed one m_tracedWrite stays set, so the [AP ...]
// line can still name the write and its age.
void DravikBLELink::traceWriteCompleted()
{
    if (!m_tracedWrite)
        return;
    const TracedWrite w = *m_tracedWrite;
    m_tracedWrite.reset();
    const quint64 now = dravikUptimeNanoseconds();
    const quint32 took = dravikMicroseconds(w.submittedAt, now);
    // A capture's trace may be created while an earlier write is in flight, so it can hold a
    // completion with no matching submission.
    if (m_audioTrace)
        m_audioTrace->record(10, w.type, w.sequence, took, now);
    if (m_controlTrace)
        m_controlTrace->record(10, w.type, w.ordinal, took, now);
    if (w.type == DravikFrame::negotiate && w.endsFrame)
        m_observations.negotiateCompleted = true;
    if (w.endsFrame && m_audioTrace) {
        if (w.type == DravikFrame::beginCapture)
            m_audioTrace->record(13, 0, 0, 0, now);
        else if (w.type == DravikFrame::acceptedPrefix)
            m_audioTrace->record(15, w.frame ? w.frame->sequence : 0, 0, 0, now);
    }
}

// Exports once per capture: m_exported blocks repeats until send() queues another beginCapture.
// Returns the summary line, or nothing if already exported or if no trace exists. Freezing the
// probe waits for its timer thread to end.
std::optional<QString> DravikBLELink::freezeAudioDiagnostics()
{
    if (m_exported || (!m_audioTrace && !m_controlTrace))
        return std::nullopt;
    const quint64 now = dravikUptimeNanoseconds();
    // Type, sequence, age in microseconds and held queue size; the first three are 0 when no write
    // is being traced.
    const QString writeLine = QStringLiteral("[AP T%1 S%2 U%3 Q%4]")
                                  .arg(m_tracedWrite ? m_tracedWrite->type : 0)
                                  .arg(m_tracedWrite ? m_tracedWrite->sequence : 0)
                                  .arg(m_tracedWrite ? dravikMicroseconds(m_tracedWrite->submittedAt, now) : 0)
                                  .arg(m_writes.held());
    const QString probe = m_probe ? m_probe->freeze().summary() : DravikMainQueueProbe::absentSummary();
    const QString control = QStringLiteral("[CT O%1 Z%2]")
                                .arg(m_diagnosticWriteOrdinal)
                                .arg(m_controlTrace ? m_controlTrace->dropped() : 0);
    QStringList pieces;
    if (m_audioTrace)
        pieces << m_audioTrace->summary();
    pieces << writeLine << control << probe;
    const QString line = pieces.join(u' ');
    // From here record() ignores new events, so the exported chunks remain the final content of
    // both traces.
    if (m_audioTrace)
        m_audioTrace->freeze();
    if (m_controlTrace)
        m_controlTrace->freeze();
    m_exported = true;
    if (m_diagnosticSnapshot < 0xFFFFFFFFu)
        ++m_diagnosticSnapshot;
    m_exportedChunks.clear();
    // The last argument tells the streams apart in the log: 1 for the audio trace, 2 for the
    // control trace.
    if (m_audioTrace)
        m_exportedChunks << m_audioTrace->chunks(m_diagnosticGeneration, m_diagnosticSnapshot, 1);
    if (m_controlTrace)
        m_exportedChunks << m_controlTrace->chunks(m_diagnosticGeneration, m_diagnosticSnapshot, 2);
    const AppLog trace(QStringLiteral("DravikBLETrace"));
    trace.error(line);
    for (const QString &chunk : m_exportedChunks)
        trace.error(chunk);
    return line;
}

// Must be called before the connection is made: a later handler is dropped, not run. The first one
// registered stays.
void DravikBLELink::whenConnected(std::function<void()> handler)
{
    if (m_cancelled || m_connectionEstablished || m_connectedHandler)
        return;
    m_connectedHandler = std::move(handler);
}

// Works once per link. The handlers are stored before the central starts, so that an event raised
// during its start already finds them.
void DravikBLELink::start(FrameHandler frame, FailureHandler failed)
{
    if (m_started || m_cancelled || !m_central)
        return;
    m_started = true;
    m_frameHandler = std::move(frame);
    m_failureHandler = std::move(failed);
    std::weak_ptr<DravikBLELink> weak = weak_from_this();
    // Wraps a member function so that it runs only on a live, uncancelled link. The locked pointer
    // also keeps the link alive for the whole call, even if a handler lets go of it.
    auto guard = [weak](auto fn) {
        return [weak, fn](auto &&...args) {
            if (auto self = weak.lock(); self && !self->m_cancelled)
                (self.get()->*fn)(std::forward<decltype(args)>(args)...);
        };
    };
    BleCentral::Events e;
    e.radioStateChanged = guard(&DravikBLELink::radioStateChanged);
    e.connected = guard(&DravikBLELink::connected);
    e.connectFailed = [weak](const std::optional<BleError> &error) {
        if (auto self = weak.lock(); self && !self->m_cancelled)
            self->fail(QStringLiteral("AI Dravik 蓝牙连接或配对失败，请重试"), Stage::connect, error);
    };
    e.disconnected = guard(&DravikBLELink::disconnected);
    e.serviceDiscovered = guard(&DravikBLELink::serviceDiscovered);
    e.characteristicsDiscovered = guard(&DravikBLELink::characteristicsDiscovered);
    e.notificationsChanged = guard(&DravikBLELink::notificationsChanged);
    e.valueUpdated = [weak](const QByteArray &value, const std::optional<BleError> &error) {
        auto self = weak.lock();
        if (!self || self->m_cancelled)
            return;
        // Counted before the error check, so the diagnostics include notifications that arrived as
        // errors.
        if (self->m_observations.notifyCount < 255) ++self->m_observations.notifyCount;
        if (self->m_audioTrace)
            self->m_audioTrace->record(2);
        if (error) {
            self->fail(QStringLiteral("读取蓝牙音频失败，已接收音频会保留"), Stage::read, error);
            return;
        }
        self->receiveBytes(value);
    };
    e.writeCompleted = guard(&DravikBLELink::completeWrite);
    e.serviceInvalidated = [weak] {
        auto self = weak.lock();
        if (!self || self->m_cancelled)
            return;
        if (self->m_observations.invalidations < 255) ++self->m_observations.invalidations;
        // The wire state is cleared before fail() so that a failure handler calling send() is
        // refused. If a write failure is already held, this call ends its wait as terminal.
        self->m_wireReady = false;
        self->m_haveChannels = false;
        self->m_audioRunID.reset();
        self->m_committedBoundary.reset();
        self->fail(QStringLiteral("设备蓝牙服务已失效，请重新连接；已接收音频会保留"), Stage::servicesInvalidated);
    };
    m_central->start(std::move(e));
}

// MARK: connection

void DravikBLELink::radioStateChanged(BleRadioState state)
{
    // Runs first because the new state may settle a held failure, which cancels the link. If the
    // failure is still held afterwards, the state must not start or drop a connection.
    observeRadioState(state);
    if (m_cancelled || m_pendingRadioFailure)
        return;
    switch (state) {
    case BleRadioState::poweredOn: requestKnownConnection(); break;
    case BleRadioState::resetting:
    case BleRadioState::poweredOff:
        // Before a connection exists, losing the radio is no failure: the request is withdrawn and
        // the next poweredOn makes a new one.
        if (!m_connectionEstablished && !m_wireReady) {
            releasePendingConnection();
        } else {
            // Set beforehand because fail() does not classify a transport failure that has no
            // error.
            m_failureKind = DravikLinkFailureKind::unavailable;
            fail(QStringLiteral("蓝牙暂不可用，已接收音频会保留"), Stage::transport);
        }
        break;
    case BleRadioState::unsupported: fail(QStringLiteral("此电脑不支持蓝牙低功耗"), Stage::transport); break;
    case BleRadioState::unauthorized:
        fail(QStringLiteral("蓝牙访问未授权，请在系统设置中允许 Brintovale 使用蓝牙"), Stage::transport);
        break;
    case BleRadioState::unknown: break;
    }
}

void DravikBLELink::observeRadioState(BleRadioState state)
{
    // Evidence that comes after the window is too late: the failure is settled as terminal before
    // the new state is looked at, even if the timer has not fired yet.
    if (m_radioEvidenceDeadline && *m_radioEvidenceDeadline <= m_scheduler->uptime())
        decide(false, 3);
    if (m_cancelled)
        return;
    m_lastRadioState = state;
    if (radioGone(state)) {
        // Noted before decide(), which computes the age of the loss from it. A poweredOn during
        // the wait settles nothing; the deadline still applies.
        m_lastAvailabilityLoss = m_scheduler->uptime();
        if (m_pendingRadioFailure)
            decide(true, 2);
    } else if (state == BleRadioState::unsupported || state == BleRadioState::unauthorized) {
        if (m_pendingRadioFailure)
            decide(false, 4);
    }
}

void DravikBLELink::requestKnownConnection()
{
    if (m_cancelled || m_connectionRequested || m_connectionEstablished)
        return;
    m_connectionRequested = true;
    if (!m_central->knowsPeripheral()) {
        // Reported as it is: a peripheral the system does not know is never retried.
        m_failureKind = DravikLinkFailureKind::terminal;
        // Goes straight to report() because fail() would change a connect failure without an error
        // from terminal to unavailable.
        report(QStringLiteral("系统未保存此 AI Dravik，请手动配对设备"), Stage::connect, std::nullopt);
        return;
    }
    m_central->connectPeripheral();
}

void DravikBLELink::releasePendingConnection()
{
    if (!m_connectionRequested)
        return;
    // Clearing the flag is what lets requestKnownConnection() act again.
    m_connectionRequested = false;
    m_central->cancelConnection();
}

void DravikBLELink::connected()
{
    if (m_connectionEstablished)
        return;
    m_connectionEstablished = true;
    // Moved out so that it runs at most once. It may cancel the link, which is why m_cancelled is
    // tested again before discovery starts.
    auto handler = std::move(m_connectedHandler);
    m_connectedHandler = nullptr;
    if (handler)
        handler();
    if (m_cancelled)
        return;
    m_observations.serviceRequest = true;
    m_central->discoverService();
}

void DravikBLELink::serviceDiscovered(bool found, const std::optional<BleError> &error)
{
    m_observations.serviceCallback = true;
    // A discovery that ends without an error but finds no service is a failure too.
    if (error || !found) {
        fail(QStringLiteral("设备缺少 AI Dravik 蓝牙服务"), Stage::services, error);
        return;
    }
    m_observations.characteristicRequest = true;
    m_central->discoverCharacteristics();
}

void DravikBLELink::characteristicsDiscovered(bool writable, bool notifies, const std::optional<BleError> &error)
{
    m_observations.characteristicCallback = true;
    m_observations.capabilitiesObserved = true;
    // BlueZ reports no property bits here: write (0x08) and notify (0x10) as found.
    m_observations.rxProperties = writable ? 0x08 : 0;
    m_observations.txProperties = notifies ? 0x10 : 0;
    // The central offers one length, so both maxima show it. A negative result is recorded as 0
    // and then fails the check below.
    const int length = m_central->maximumWriteLength();
    m_observations.maxResponse = length > 0 ? quint32(length) : 0;
    m_observations.maxCommand = m_observations.maxResponse;
    if (error || !writable || !notifies || m_central->maximumWriteLength() <= 0) {
        fail(QStringLiteral("设备蓝牙读写能力不匹配"), Stage::characteristics, error);
        return;
    }
    // pump() submits nothing until this is set.
    m_haveChannels = true;
    m_observations.notifyRequest = true;
    m_central->enableNotifications();
}

void DravikBLELink::notificationsChanged(bool notifying, const std::optional<BleError> &error)
{
    m_observations.notifyCallback = true;
    m_observations.callbackNotifying = notifying;
    if (error || !notifying) {
        fail(QStringLiteral("无法订阅设备音频，请完成系统蓝牙配对后重试"), Stage::notify, error);
        return;
    }
    // A repeated confirmation must not deliver the hello again.
    if (m_wireReady)
        return;
    // Set before the hello is delivered, so the handler can answer it with send() straight away.
    m_wireReady = true;
    if (auto hello = std::move(m_pendingDeviceHello)) {
        // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
        m_pendingDeviceHello.reset();
        if (m_frameHandler)
            m_frameHandler(*hello);
    }
}

void DravikBLELink::disconnected(const std::optional<BleError> &error)
{
    const QString message = QStringLiteral("AI Dravik 蓝牙已断开，已接收音频会保留");
    if (error) {
        // Before the connection is established, a timeout or a remote disconnect is ignored, as is
        // a clean disconnect below. Other errors are reported at any time.
        if (!m_connectionEstablished && isDisconnectLike(error))
            return;
        fail(message, Stage::disconnect, error);
        return;
    }
    if (m_connectionEstablished)
        fail(message, Stage::disconnect);
}

// To be called by the owner once its negotiation is done. Takes over what the last negotiate frame
// asked for, which opens sendTheme() and the holding of write failures; the running heartbeat
// prevents a second setup.
void DravikBLELink::negotiationCompleted()
{
    m_negotiatedReconnect = m_requestedReconnect;
    if (m_cancelled || !m_wireReady || m_heartbeat)
        return;
    // A new connection's diagnostics: the control trace and the main-thread probe.
    m_controlTrace.emplace();
    if (m_diagnosticGeneration < std::numeric_limits<quint64>::max())
        ++m_diagnosticGeneration;
    // Ticks every 100 ms and shares the control trace's origin, so the times in both can be
    // compared directly.
    m_probe = std::make_shared<DravikMainQueueProbe>(100000000ull, m_controlTrace->origin());
    m_probe->start();
    scheduleHeartbeat();
}

// Each timer fires once and arms the next after its beat, so a cancelled link stops the chain.
void DravikBLELink::scheduleHeartbeat()
{
    std::weak_ptr<DravikBLELink> weak = weak_from_this();
    m_heartbeat = m_scheduler->after(heartbeatInterval, [weak] {
        auto self = weak.lock();
        if (!self || self->m_cancelled)
            return;
        // send() refuses frames while a failure is held, and that refusal would otherwise be taken
        // for a full queue.
        if (!self->m_pendingRadioFailure) {
            DravikFrame beat;
            beat.type = DravikFrame::status;
            beat.payload = QByteArray(1, char(self->m_status));
            if (!self->send(beat)) {
                self->fail(QStringLiteral("蓝牙控制队列已满，已接收音频会保留"), Stage::transport);
                return;
            }
        }
        if (!self->m_cancelled)
            self->scheduleHeartbeat();
    });
}

// MARK: receive

void DravikBLELink::receiveBytes(const QByteArray &bytes)
{
    if (m_cancelled || m_pendingRadioFailure)
        return;
    // The counter is compared around append(): if any frame in these bytes is rejected, the link
    // fails and the good frames parsed with it are not delivered.
    const qint64 rejected = m_parser.rejectedFrames();
    const std::vector<DravikFrame> frames = m_parser.append(bytes);
    if (m_parser.rejectedFrames() != rejected) {
        fail(QStringLiteral("蓝牙音频校验失败，已接收音频会保留"), Stage::transport);
        return;
    }
    if (frames.empty())
        return;
    // Checks the whole batch before delivering any of it. For the current run, a receipt followed
    // by audio fails with neither handed on, while audio followed by two equal receipts passes.
    // Frames of other runs are skipped.
    if (m_audioRunID) {
        // A working copy: m_committedBoundary itself changes only when the receipt is delivered
        // below.
        std::optional<DravikFrame> boundary = m_committedBoundary;
        for (const DravikFrame &f : frames) {
            if (f.runID != *m_audioRunID)
                continue;
            if (boundary && f.type != DravikFrame::commitReceipt) {
                fail(QStringLiteral("设备完成回执后仍收到数据，已接收前缀已保留"), Stage::transport);
                return;
            }
            if (f.type == DravikFrame::commitReceipt) {
                if (boundary && !(*boundary == f)) {
                    fail(QStringLiteral("设备完成回执不一致，音频已保留"), Stage::transport);
                    return;
                }
                boundary = f;
            }
        }
    }
    auto keep = shared_from_this(); // the owner may drop the link while it handles a frame
    // Copied because decoding replaces the payload.
    for (DravikFrame frame : frames) {
        if (m_cancelled)
            return;
        if (frame.type == DravikFrame::hello) {
            if (m_observations.helloCount < 255) ++m_observations.helloCount;
            // A hello may come before the subscription is confirmed. It is held for
            // notificationsChanged(); equal repeats are accepted, a different one fails the link.
            // Once the wire is ready, a hello goes to the handler like other frames.
            if (!m_wireReady) {
                if (m_pendingDeviceHello && !(*m_pendingDeviceHello == frame)) {
                    fail(QStringLiteral("设备就绪握手不一致"), Stage::transport);
                    return;
                }
                m_pendingDeviceHello = frame;
                continue;
            }
        } else if (!m_wireReady) {
            fail(QStringLiteral("设备就绪握手前收到非握手数据"), Stage::transport);
            return;
        } else if (frame.type == DravikFrame::audio && m_audioRunID && frame.runID == *m_audioRunID) {
            if (m_audioTrace)
                m_audioTrace->record(3, frame.sequence, frame.sampleOffset);
            const quint64 decodeStart = dravikUptimeNanoseconds();
            try {
                frame.payload = DravikIMADecoder::decode(frame.payload);
            } catch (const DravikIMAError &) {
                fail(QStringLiteral("蓝牙压缩音频格式无效，已接收音频已保留"), Stage::transport);
                return;
            }
            if (m_frameHandler)
                m_frameHandler(frame);
            // The span covers decoding and the handler together. It is skipped if the handler
            // cancelled the link.
            if (m_audioTrace && !m_cancelled)
                m_audioTrace->record(5, frame.sequence, 0, dravikMicroseconds(decodeStart, dravikUptimeNanoseconds()));
            continue;
        } else if (frame.type == DravikFrame::commitReceipt && m_audioRunID && frame.runID == *m_audioRunID) {
            // Later batches are checked against this receipt. Equal repeats still reach the
            // handler, so it must tolerate them.
            m_committedBoundary = frame;
        }
        if (m_frameHandler)
            m_frameHandler(frame);
    }
}

// MARK: send

bool DravikBLELink::send(const DravikFrame &frame, Completion completion)
{
    if (frame.type == DravikFrame::acceptedPrefix && frame.payload == QByteArray(1, char(0)))
        return false;
    if (m_cancelled || m_pendingRadioFailure || !m_wireReady)
        return false;
    if (!m_writes.enqueue(frame, std::move(completion)))
        return false;
    if (frame.type == DravikFrame::negotiate)
        m_observations.negotiateQueued = true;
    if (frame.type == DravikFrame::beginCapture) {
        // A capture run's own trace; its first event is marked in the connection's too.
        m_audioTrace.emplace();
        m_exported = false;
        m_audioTrace->record(1);
        if (m_controlTrace)
            m_controlTrace->record(1);
    }
    if (frame.type == DravikFrame::acceptedPrefix && m_audioTrace)
        m_audioTrace->record(8, frame.sequence, frame.sampleOffset);
    if (frame.type == DravikFrame::negotiate)
        m_requestedReconnect = frame.payload.size() == 17 && frame.payload.startsWith(QByteArray::fromHex("0602400100"));
    if (frame.type == DravikFrame::beginCapture) {
        // Set before pump() so that the run is known before its first write goes out. Dropping the
        // old receipt keeps it from being held against the new run.
        m_audioRunID = frame.runID;
        m_committedBoundary.reset();
    }
    // pump() can fail the link, and the failure handler may release the last reference to it.
    auto keep = shared_from_this();
    pump();
    return !m_cancelled;
}

// Needs a negotiated reconnect as well as a ready wire. A refusal only returns false and does not
// fail the link.
bool DravikBLELink::sendTheme(const DravikFrame &frame, Completion completion)
{
    if (m_cancelled || !m_wireReady || !m_negotiatedReconnect || m_pendingRadioFailure)
        return false;
    if (!m_writes.enqueueTheme(frame, m_central ? m_central->maximumWriteLength() : 0, std::move(completion)))
        return false;
    auto keep = shared_from_this();
    pump();
    return !m_cancelled;
}

// Keeps at most one write outstanding: a set m_pendingWriteID makes this return, and
// completeWrite() clears it and calls here again. A held failure stops new writes.
void DravikBLELink::pump()
{
    if (m_cancelled || m_pendingRadioFailure || !m_haveChannels || m_pendingWriteID)
        return;
    const int length = m_central->maximumWriteLength();
    if (length < 1) {
        fail(QStringLiteral("蓝牙写入长度无效"), Stage::writeSubmit);
        return;
    }
    const auto write = m_writes.nextWrite(length);
    if (!write)
        return;
    // The ID and the trace entry are set before write(), so a completion raised during the call
    // can be matched and its duration includes the call itself.
    m_pendingWriteID = write->id;
    m_pendingThemeWriteID = write->bestEffortTheme ? std::optional<QUuid>(write->id) : std::nullopt;
    traceWriteSubmitted(*write);
    m_central->write(write->data);
    if (m_cancelled)
        return;
    cancelWriteDeadline();
    std::weak_ptr<DravikBLELink> weak = weak_from_this();
    const QUuid id = write->id;
    // Until a first write has completed, the separate firstWriteTimeout applies; the message
    // allows for pairing going on at that time. Comparing IDs keeps an old deadline from failing a
    // later write.
    m_writeDeadline = m_scheduler->after(m_hasCompletedWrite ? writeTimeout : firstWriteTimeout, [weak, id] {
        auto self = weak.lock();
        if (self && !self->m_cancelled && self->m_pendingWriteID == id)
            self->fail(QStringLiteral("蓝牙写入或配对超时，已接收音频会保留"), Stage::writeTimeout);
    });
}

void DravikBLELink::cancelWriteDeadline()
{
    if (m_writeDeadline)
        m_writeDeadline->cancel();
    m_writeDeadline.reset();
}

void DravikBLELink::completeWrite(const std::optional<BleError> &error)
{
    // A completion with no write outstanding is ignored.
    if (!m_pendingWriteID)
        return;
    const QUuid id = *m_pendingWriteID;
    // Must be cleared before pump(), which would otherwise see a write in flight and return.
    m_pendingWriteID.reset();
    cancelWriteDeadline();
    auto keep = shared_from_this();
    if (error) {
        // BlueZ gives no protocol codes: a failed theme write is the recorder
        // refusing a best-effort frame and only drops it.
        if (m_pendingThemeWriteID == id) {
            m_pendingThemeWriteID.reset();
            // If the queue does not accept the rejection, the error falls through and is treated
            // like that of any other write.
            if (m_writes.rejectThemeWrite(id)) {
                pump();
                return;
            }
        }
        fail(QStringLiteral("蓝牙写入失败，已接收音频会保留"), Stage::write, error);
        return;
    }
    m_pendingThemeWriteID.reset();
    m_hasCompletedWrite = true;
    // Has to come before pump(), which overwrites m_tracedWrite with the next write.
    traceWriteCompleted();
    m_writes.didWrite(id, true);
    pump();
}

// MARK: failures

void DravikBLELink::fail(const QString &message, Stage stage, const std::optional<BleError> &error)
{
    if (m_cancelled)
        return;
    // While a failure is held, the same failure again or a plain disconnect adds nothing and the
    // wait goes on. Anything else rules out a passing radio loss: the wait ends as terminal, and
    // the held message is reported, not this one.
    if (m_pendingRadioFailure) {
        const HeldFailure &held = *m_pendingRadioFailure;
        const bool repeat = held.stage == stage && bool(held.error) == bool(error) &&
                            (!error || held.error->kind == error->kind);
        if (repeat)
            return;
        if (stage == Stage::disconnect && (!error || isDisconnectLike(error)))
            return;
        decide(false, 4);
        return;
    }
    // A control write that fails on a recorder able to resume may be the radio
    // going away: wait for the radio state before judging it.
    if (m_negotiatedReconnect && stage == Stage::write && error && error->kind == BleError::Kind::other) {
        quarantine(message, stage, error);
        return;
    }
    // Sorts the failure for the owner. The disconnect-like test comes before the connect one, so a
    // timeout while connecting counts as transport, not unavailable. When no branch fits, the kind
    // set earlier stands.
    if (stage == Stage::disconnect && !error)
        m_failureKind = DravikLinkFailureKind::transport;
    else if (isDisconnectLike(error))
        m_failureKind = DravikLinkFailureKind::transport;
    else if (stage == Stage::connect && (!error || error->kind == BleError::Kind::connectionFailed))
        m_failureKind = DravikLinkFailureKind::unavailable;
    report(message, stage, error);
}

// Only the first failure gets out. The kind must be set before the call, because the handler runs
// here and the link is cancelled right after it.
void DravikBLELink::report(const QString &message, Stage stage, const std::optional<BleError> &error)
{
    if (m_firstMessage)
        return;
    m_firstMessage = message + QLatin1Char(' ') + diagnostic(stage, error);
    // A local copy, since a handler that calls cancel() empties the member while it is still
    // running.
    auto handler = m_failureHandler;
    auto keep = shared_from_this();
    if (handler)
        handler(*m_firstMessage);
    cancel();
}

void DravikBLELink::quarantine(const QString &message, Stage stage, const std::optional<BleError> &error)
{
    // The moment of the failure is what the trace should show, not what the wait adds.
    freezeAudioDiagnostics();
    // From here send(), pump() and receiveBytes() do nothing until decide() clears it.
    m_pendingRadioFailure = HeldFailure{message, stage, error};
    // Asks the central directly, because the radio's state event may not have arrived yet. If the
    // radio is already gone, the failure is settled at once.
    const BleRadioState state = m_central ? m_central->radioState() : m_lastRadioState;
    m_diagnosticRadioState = radioCode(state);
    if (m_heartbeat)
        m_heartbeat->cancel();
    m_heartbeat.reset();
    cancelWriteDeadline();
    if (radioGone(state)) {
        m_lastRadioState = state;
        m_lastAvailabilityLoss = m_scheduler->uptime();
        decide(true, 1);
        return;
    }
    const double deadline = m_scheduler->uptime() + radioEvidenceWindow;
    m_radioEvidenceDeadline = deadline;
    std::weak_ptr<DravikBLELink> weak = weak_from_this();
    // The deadline is compared as well, so a timer left from an earlier wait cannot end a later
    // one.
    m_radioEvidenceTimer = m_scheduler->after(radioEvidenceWindow, [weak, deadline] {
        auto self = weak.lock();
        if (self && self->m_radioEvidenceDeadline == deadline)
            self->decide(false, 3);
    });
}

// Lets the owner settle an overdue wait without depending on the timer having fired. Does nothing
// before the deadline or when none is set.
void DravikBLELink::resolveExpiredRadioEvidence()
{
    if (m_radioEvidenceDeadline && *m_radioEvidenceDeadline <= m_scheduler->uptime())
        decide(false, 3);
}

// Ends the wait, and a second call finds nothing held. Decision 1 means the radio was gone at the
// failure, 2 that it went during the wait, 3 that the window ran out, 4 that other evidence
// contradicted a radio loss. Only 1 and 2 are passed as recoverable.
void DravikBLELink::decide(bool recoverable, int decision)
{
    if (m_cancelled || !m_pendingRadioFailure)
        return;
    // Copied because the member is cleared before report() uses the contents.
    const HeldFailure held = *m_pendingRadioFailure;
    m_pendingRadioFailure.reset();
    if (m_radioEvidenceTimer)
        m_radioEvidenceTimer->cancel();
    m_radioEvidenceTimer.reset();
    m_radioEvidenceDeadline.reset();
    m_radioDecision = decision;
    m_diagnosticRadioState = radioCode(m_lastRadioState);
    if (m_lastAvailabilityLoss) {
        // Seconds become milliseconds: a loss 0.25 s ago gives 250. The limits keep the conversion
        // to 32 bits within range.
        const double age = std::max(0.0, (m_scheduler->uptime() - *m_lastAvailabilityLoss) * 1000);
        m_availabilityAgeMS = quint32(std::min(age, 4294967295.0));
    }
    m_failureKind = recoverable ? DravikLinkFailureKind::unavailable : DravikLinkFailureKind::terminal;
    report(held.message, held.stage, held.error);
}

// Final and silent: the frame and failure handlers are dropped without being called, and nothing
// here makes the link usable again. Repeated calls return at once.
void DravikBLELink::cancel()
{
    if (m_cancelled)
        return;
    // Set first, so that events raised while the central is being closed are dropped by the
    // callbacks' own checks.
    m_cancelled = true;
    m_wireReady = false;
    m_pendingDeviceHello.reset();
    m_pendingRadioFailure.reset();
    if (m_radioEvidenceTimer)
        m_radioEvidenceTimer->cancel();
    m_radioEvidenceTimer.reset();
    m_radioEvidenceDeadline.reset();
    m_haveChannels = false;
    m_audioRunID.reset();
    m_committedBoundary.reset();
    if (m_heartbeat)
        m_heartbeat->cancel();
    m_heartbeat.reset();
    cancelWriteDeadline();
    m_connectedHandler = nullptr;
    if (m_central) {
        // A connection that was requested but never completed has to be withdrawn too.
        if (m_connectionRequested || m_connectionEstablished)
            m_central->cancelConnection();
        m_central->close();
    }
    m_connectionRequested = false;
    m_frameHandler = nullptr;
    m_failureHandler = nullptr;
    m_pendingWriteID.reset();
    m_pendingThemeWriteID.reset();
    m_writes.cancel();
    if (m_probe)
        m_probe->stop();
}

} // namespace brintovale
