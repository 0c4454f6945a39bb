#pragma once
#include "Services/RecorderDevice/DravikProtocol.h"

#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

namespace brintovale {

// Which recording protocol a connection speaks.
enum class DravikSessionProtocol {
    usb,               // a run ends with endOfRun; audio is PCM16
    bleAcceptedPrefix, // a run ends with stopBoundary, acceptedPrefix and commitReceipt; audio is IMA
};

// How a link failed: a terminal failure is never retried.
enum class DravikLinkFailureKind { terminal, transport, unavailable };

// What a Bluetooth recorder announced in its hello.
struct DravikBLERecordingCapability {
    enum class Kind { singleRun, guardedMultiRun, recoverable };
    Kind kind = Kind::singleRun;
    QByteArray token; // 12 bytes for recoverable, else empty

    static std::optional<DravikBLERecordingCapability> fromIdentity(const QByteArray &identity);
    QByteArray payload() const;
    bool operator==(const DravikBLERecordingCapability &) const = default;
};

// The transport to one recorder: the USB serial worker or the Bluetooth LE link.
// Every call is made on the main thread, and the link calls back on it.
class DravikLink {
public:
    using FrameHandler = std::function<void(const DravikFrame &)>;
    using FailureHandler = std::function<void(const QString &message)>;
    using Completion = std::function<void(bool written)>;

    virtual ~DravikLink() = default;
    virtual DravikLinkFailureKind failureKind() const = 0;
    // System-uptime second until which a radio loss is still being judged.
    virtual std::optional<double> radioEvidenceDeadline() const = 0;
    virtual void resolveExpiredRadioEvidence() = 0;
    virtual DravikSessionProtocol sessionProtocol() const = 0;
    virtual QUuid peerIdentifier() const = 0;
    virtual void whenConnected(std::function<void()> handler) = 0;
    virtual void start(FrameHandler frame, FailureHandler failed) = 0;
    // False: not accepted and `completion` is never called.
    virtual bool send(const DravikFrame &frame, Completion completion) = 0;
    bool send(const DravikFrame &frame) { return send(frame, {}); }
    virtual bool sendTheme(const DravikFrame &frame, Completion completion) = 0;
    virtual std::optional<QString> handshakeFailureSummary(bool deviceHello, bool negotiated) = 0;
    virtual void recordPreparationPhase(quint8 phase, quint32 span, bool finished, quint64 microseconds) = 0;
    virtual void recordCaptureTiming(quint8 stage, quint64 microseconds) = 0;
    virtual std::optional<QString> freezeAudioDiagnostics() = 0;
    virtual void negotiationCompleted() = 0;
    virtual void setStatus(quint8 status) = 0;
    virtual void cancel() = 0;
};

} // namespace brintovale
