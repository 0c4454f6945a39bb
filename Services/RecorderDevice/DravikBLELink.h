/*
 * Declares the recorder's Bluetooth identifiers and the DravikLink implementation that talks to
 * it. The link owns its BleCentral, a parser for incoming bytes and a DravikBLEWriteQueue for
 * outgoing frames, and shares the scheduler behind its timers. Callers pass a frame handler and a
 * failure handler to start() and queue frames with send() or sendTheme(). The private members fall
 * into groups: radio evidence and held failure, connection progress, the write in progress, and
 * diagnostics. Failures carry a Stage and an optional BleError from the point of failure through
 * to the report.
 */
#pragma once
#include "Platform/Bluetooth/BleCentral.h"
#include "Services/Capture/CaptureScheduler.h"
#include "Services/RecorderDevice/DravikBLEDiagnostics.h"
#include "Services/RecorderDevice/DravikBLEWriteQueue.h"
#include "Services/RecorderDevice/DravikLink.h"

#include <memory>

namespace brintovale {

// The recorder's GATT layout (the UART-style service).
struct DravikGATT {
    // DravikBluetoothBrowser passes this same UUID to startScan(), so changing it also changes
    // which devices a scan can find.
    static QString service() { return QStringLiteral("6e400001-b5a3-f393-e0a9-e50e24dcca9e"); }
    static QString rx() { return QStringLiteral("6e400002-b5a3-f393-e0a9-e50e24dcca9e"); }
    static QString tx() { return QStringLiteral("6e400003-b5a3-f393-e0a9-e50e24dcca9e"); }
};

// The recorder link over Bluetooth LE: connects one known peripheral, turns its
// notifications into checked frames (decoding the active run's IMA audio),
// writes host frames one write with response at a time under a deadline, sends
// the host status every half second once negotiated, and reports its first
// failure once with how it failed. A write failure that the radio going away
// may explain is held for up to a second until the radio state tells.
class DravikBLELink : public DravikLink, public std::enable_shared_from_this<DravikBLELink> {
public:
    // Names the step at which a failure happened. fail(), quarantine(), report() and diagnostic()
    // all take it, so a new step needs a value here before its failures can be told apart.
    enum class Stage { transport, connect, services, characteristics, notify, read, write, writeSubmit, writeTimeout,
                       disconnect, servicesInvalidated };
    // Timeouts and intervals in this group are in seconds. The first write gets 60 s and later
    // ones 3 s, twenty times less.
    static constexpr double firstWriteTimeout = 60;
    static constexpr double writeTimeout = 3;
    static constexpr double heartbeatInterval = 0.5;
    // DravikCaptureSession::deadlineExpired() extends its own wait just for a radio deadline at
    // most 1.0 s ahead. This window has the same length, so the two values belong together when
    // either is changed.
    static constexpr double radioEvidenceWindow = 1;

    // The object has to be owned by a std::shared_ptr before weak_from_this() or
    // shared_from_this() can give a usable pointer, so neither works inside the constructor. The
    // central is taken over by the link, while the scheduler stays shared with its other users.
    DravikBLELink(QUuid identifier, std::unique_ptr<BleCentral> central, std::shared_ptr<CaptureScheduler> scheduler);
    ~DravikBLELink() override;

    DravikLinkFailureKind failureKind() const override { return m_failureKind; }
    std::optional<double> radioEvidenceDeadline() const override { return m_radioEvidenceDeadline; }
    void resolveExpiredRadioEvidence() override;
    // With this protocol DravikCaptureSession ends a run in three steps: it accepts a stop
    // boundary, acknowledges the accepted prefix, and waits for the recorder's commit receipt.
    // Other protocols finish directly on an end-of-run frame.
    DravikSessionProtocol sessionProtocol() const override { return DravikSessionProtocol::bleAcceptedPrefix; }
    QUuid peerIdentifier() const override { return m_identifier; }
    void whenConnected(std::function<void()> handler) override;
    void start(FrameHandler frame, FailureHandler failed) override;
    using DravikLink::send;
    // An override named send hides every base class function of that name, whatever its
    // parameters. The using-declaration above brings them back, so removing it could break callers
    // that use another overload.
    bool send(const DravikFrame &frame, Completion completion) override;
    bool sendTheme(const DravikFrame &frame, Completion completion) override;
    std::optional<QString> handshakeFailureSummary(bool deviceHello, bool negotiated) override;
    void recordPreparationPhase(quint8 phase, quint32 span, bool finished, quint64 microseconds) override;
    void recordCaptureTiming(quint8 stage, quint64 microseconds) override;
    std::optional<QString> freezeAudioDiagnostics() override;
    void negotiationCompleted() override;
    // Stores the byte and sends nothing itself. Setting it several times in a row leaves the last
    // value.
    void setStatus(quint8 status) override { m_status = status; }
    void cancel() override;

    bool isCancelled() const { return m_cancelled; }
    const DravikHandshakeObservations &observations() const { return m_observations; }
    // The trace and probe accessors return references to members, so a caller that may outlive the
    // link has to copy the value.
    const std::optional<DravikAudioTrace> &audioTrace() const { return m_audioTrace; }
    const std::optional<DravikAudioTrace> &controlTrace() const { return m_controlTrace; }
    const std::shared_ptr<DravikMainQueueProbe> &mainQueueProbe() const { return m_probe; }
    // The trace lines of the last export: the audio trace's, then the control trace's.
    const QStringList &exportedChunks() const { return m_exportedChunks; }
    bool isWireReady() const { return m_wireReady; }
    int radioDecision() const { return m_radioDecision; }

private:
    // Holds the same three values that fail(), quarantine() and report() take, so a failure can be
    // kept aside and reported later without losing its message, stage or radio error.
    struct HeldFailure {
        QString message;
        Stage stage;
        std::optional<BleError> error;
    };
    void radioStateChanged(BleRadioState state);
    void observeRadioState(BleRadioState state);
    void requestKnownConnection();
    void releasePendingConnection();
    void connected();
    void serviceDiscovered(bool found, const std::optional<BleError> &error);
    void characteristicsDiscovered(bool writable, bool notifies, const std::optional<BleError> &error);
    void notificationsChanged(bool notifying, const std::optional<BleError> &error);
    void disconnected(const std::optional<BleError> &error);
    void receiveBytes(const QByteArray &bytes);
    void completeWrite(const std::optional<BleError> &error);
    void pump();
    void fail(const QString &message, Stage stage, const std::optional<BleError> &error = std::nullopt);
    void quarantine(const QString &message, Stage stage, const std::optional<BleError> &error);
    void decide(bool recoverable, int decision);
    void report(const QString &message, Stage stage, const std::optional<BleError> &error);
    void scheduleHeartbeat();
    void cancelWriteDeadline();
    static QString diagnostic(Stage stage, const std::optional<BleError> &error);

    QUuid m_identifier;
    std::unique_ptr<BleCentral> m_central;
    std::shared_ptr<CaptureScheduler> m_scheduler;
    std::optional<double> m_radioEvidenceDeadline;
    std::shared_ptr<ScheduledTask> m_radioEvidenceTimer;
    std::optional<HeldFailure> m_pendingRadioFailure;
    bool m_negotiatedReconnect = false;
    bool m_requestedReconnect = false;
    BleRadioState m_lastRadioState = BleRadioState::unknown;
    std::optional<double> m_lastAvailabilityLoss;
    int m_radioDecision = 0;
    int m_diagnosticRadioState = 0;
    quint32 m_availabilityAgeMS = 0xFFFFFFFFu;
    // Starts as terminal, so failureKind() answers terminal until something sets another kind.
    DravikLinkFailureKind m_failureKind = DravikLinkFailureKind::terminal;

    bool m_started = false;
    bool m_connectionRequested = false;
    bool m_connectionEstablished = false;
    std::function<void()> m_connectedHandler;
    bool m_wireReady = false;
    std::optional<DravikFrame> m_pendingDeviceHello;
    bool m_cancelled = false;
    bool m_hasCompletedWrite = false;
    bool m_haveChannels = false;

    DravikParser m_parser;
    // Has its own cancelled state besides m_cancelled. Once the queue is cancelled it refuses new
    // frames for good, and a single failed write reported to didWrite() is enough to cancel it.
    DravikBLEWriteQueue m_writes;
    std::optional<QString> m_firstMessage;
    std::optional<QUuid> m_pendingThemeWriteID;
    std::optional<quint32> m_audioRunID;
    std::optional<DravikFrame> m_committedBoundary;
    // The queue gives each chunk a fresh id and ignores a result reported under another one, so a
    // late completion cannot advance the wrong chunk.
    std::optional<QUuid> m_pendingWriteID;
    std::shared_ptr<ScheduledTask> m_writeDeadline;
    std::shared_ptr<ScheduledTask> m_heartbeat;
    quint8 m_status = 0;

    // Diagnostics: observed only, never acted on.
    void traceWriteSubmitted(const DravikBLEWriteQueue::Write &write);
    void traceWriteCompleted();
    DravikHandshakeObservations m_observations;
    std::optional<DravikAudioTrace> m_audioTrace;
    std::optional<DravikAudioTrace> m_controlTrace;
    std::shared_ptr<DravikMainQueueProbe> m_probe;
    bool m_exported = false;
    quint64 m_diagnosticGeneration = 0;
    quint32 m_diagnosticSnapshot = 0;
    quint32 m_diagnosticWriteOrdinal = 0;
    // Describes one submitted chunk for the traces. A single optional slot is enough because the
    // queue hands out no second write while one is in flight.
    struct TracedWrite {
        quint8 type = 0;
        quint32 sequence = 0;
        quint32 ordinal = 0;
        quint64 submittedAt = 0;
        bool endsFrame = false;
        std::optional<DravikFrame> frame;
    };
    std::optional<TracedWrite> m_tracedWrite;
    QStringList m_exportedChunks;

    FrameHandler m_frameHandler;
    FailureHandler m_failureHandler;
};

} // namespace brintovale
