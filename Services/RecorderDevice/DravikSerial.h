#pragma once
#include "Services/RecorderDevice/DravikLink.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <stdexcept>

namespace brintovale {

// Errors of the serial port; the text is the case name, with the errno in
// parentheses where there is one: "openFailed(2)", "ioFailed(5)", "timeout".
class DravikSerialError : public std::runtime_error {
public:
    enum class Case { openFailed, setupFailed, ioFailed, timeout, closed };
    explicit DravikSerialError(Case c, int code = 0);
    Case errorCase;
    int code;
};

// One raw terminal descriptor with deadline-bounded writes and polled reads.
class DravikSerial {
public:
    explicit DravikSerial(const QString &path); // throws DravikSerialError
    ~DravikSerial();
    DravikSerial(const DravikSerial &) = delete;
    DravikSerial &operator=(const DravikSerial &) = delete;

    void write(const QByteArray &data, int timeoutMilliseconds);
    QByteArray read(int timeoutMilliseconds);
    void close();
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// The USB link: runs the whole conversation with the port on a thread of its own
// and hands every frame, and its single failure report, to the main thread,
// waiting for each to be handled.
class DravikSerialWorker : public DravikLink {
public:
    static constexpr int commandCapacity = 32;
    static constexpr int writeTimeoutMs = 500;
    static constexpr int readTimeoutMs = 50;
    static constexpr double statusInterval = 0.5;

    explicit DravikSerialWorker(QString path);
    ~DravikSerialWorker() override;

    DravikLinkFailureKind failureKind() const override { return DravikLinkFailureKind::terminal; }
    std::optional<double> radioEvidenceDeadline() const override { return std::nullopt; }
    void resolveExpiredRadioEvidence() override {}
    DravikSessionProtocol sessionProtocol() const override { return DravikSessionProtocol::usb; }
    QUuid peerIdentifier() const override { return QUuid(); }
    void whenConnected(std::function<void()> handler) override
    {
        if (handler) handler();
    }
    void start(FrameHandler frame, FailureHandler failed) override;
    using DravikLink::send;
    bool send(const DravikFrame &frame, Completion completion) override;
    bool sendTheme(const DravikFrame &frame, Completion) override { return send(frame, {}); }
    std::optional<QString> handshakeFailureSummary(bool, bool) override { return std::nullopt; }
    void recordPreparationPhase(quint8, quint32, bool, quint64) override {}
    void recordCaptureTiming(quint8, quint64) override {}
    std::optional<QString> freezeAudioDiagnostics() override { return std::nullopt; }
    void negotiationCompleted() override {}
    void setStatus(quint8 status) override;
    void cancel() override;

    const QString &path() const { return m_path; }

    // Candidate ports: "/dev/ttyACM*" and the links in "/dev/serial/by-id", each
    // group in ascending order of the names.
    static QStringList discoverPorts();
    static QStringList discoverPortsIn(const QString &devFolder, const QString &byIdFolder);

    struct Shared;

private:
    QString m_path;
    std::shared_ptr<Shared> m_shared;
    bool m_started = false;
};

} // namespace brintovale
