#pragma once
#include "Models/DictationMode.h"
#include "Services/Capture/CaptureScheduler.h"
#include "Services/Capture/DravikRecorderDevice.h"
#include "Services/RecorderDevice/DravikLink.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace brintovale {

enum class DravikTheme : quint8 { light = 0, dark = 1 };

// A recorder found by the Bluetooth scan.
struct DravikBluetoothCandidate {
    QUuid id;
    QString name;
    bool operator==(const DravikBluetoothCandidate &) const = default;
};

// The scanner the device model asks for recorders (the Bluetooth LE browser).
class DravikBluetoothScanning {
public:
    virtual ~DravikBluetoothScanning() = default;
    virtual void scan() = 0;
    virtual void stop() = 0;
    virtual std::vector<DravikBluetoothCandidate> candidates() const = 0;
    virtual QString state() const = 0;
    // Starts following the radio without scanning, so its state is known before a scan.
    virtual void watchRadio() {}
    // Why the radio cannot be used (off, not authorised, not supported), if it cannot.
    virtual std::optional<QString> availabilityIssue() const { return std::nullopt; }
    // Told whenever the list or the state text changes.
    std::function<void()> onChanged;
};

// What the device model reads of the audio recorder and asks of the shortcuts.
struct DravikDeviceHost {
    std::function<bool()> isRecording;
    std::function<bool()> isStartRequested;
    std::function<bool()> hasActiveAudioWork;
    std::function<DictationMode()> currentMode;
    // The shortcut manager's key-down with the recorder as input source.
    std::function<bool(DictationMode)> handleKeyDown;
};

// The one main-thread model of the handheld recorder: connection and handshake,
// frame dispatch, buttons as hot-key presses, the host status shown on the
// recorder, one capture run at a time, and its display theme.
class DravikDevice : public QObject, public DravikRecorderDevice {
    Q_OBJECT
public:
    using LinkFactory = std::function<std::shared_ptr<DravikLink>(const QUuid &peer)>;
    using PortLinkFactory = std::function<std::shared_ptr<DravikLink>(const QString &path)>;

    struct Dependencies {
        std::function<QStringList()> portsProvider;
        PortLinkFactory usbLinkFactory;          // default: DravikSerialWorker
        LinkFactory bluetoothLinkFactory;        // none: Bluetooth is not available
        LinkFactory reconnectLinkFactory;        // none: the Bluetooth factory
        std::function<std::shared_ptr<DravikBluetoothScanning>()> makeBrowser;
        // Whether BlueZ holds a bond with the peer; a peer without one is refused.
        std::function<bool(const QUuid &peer)> isBonded;
        std::shared_ptr<CaptureScheduler> scheduler;
        DravikDeviceHost host;
    };

    static constexpr double usbHandshakeTimeout = 3;
    static constexpr double bluetoothHandshakeTimeout = 60;
    static constexpr double reconnectHandshakeTimeout = 15;
    static constexpr double themeTimeout = 3;

    explicit DravikDevice(Dependencies deps, QObject *parent = nullptr);
    ~DravikDevice() override;

    // Connection (the recorder page and the shell).
    void connect(const QString &path);
    void connectBluetooth(const QUuid &identifier);
    void scanBluetooth();
    void disconnect();
    void restoreBluetoothConnection(const std::optional<QUuid> &peer,
                                    std::function<void(const std::optional<QUuid> &)> remember);
    std::function<void(DravikSessionProtocol)> onConnectionLost;
    std::function<void(DravikSessionProtocol)> onConnectionReady;

    // Observable state.
    const QString &state() const { return m_state; }
    bool isConnectedNow() const { return m_isConnected; }
    quint8 hostStatus() const { return m_hostStatus; }
    const QString &selectedPath() const { return m_selectedPath; }
    std::optional<QUuid> selectedBluetoothID() const { return m_selectedBluetoothID; }
    DravikSessionProtocol connectionProtocol() const { return m_connectionProtocol; }
    std::optional<DravikTheme> confirmedTheme() const { return m_confirmedTheme; }
    bool isThemePending() const { return m_isThemePending; }
    std::optional<QString> themeError() const { return m_themeError; }
    bool hasLink() const { return m_worker != nullptr; }
    bool isWaitingForBluetooth() const;
    QString bluetoothState() const;
    // The page shows Bluetooth: the radio's state is followed from now on.
    void watchBluetoothRadio();
    std::optional<QString> bluetoothAvailabilityIssue() const;
    std::vector<DravikBluetoothCandidate> bluetoothCandidates() const;
    QStringList ports() const { return m_deps.portsProvider ? m_deps.portsProvider() : QStringList(); }
    std::optional<quint32> captureRun() const { return m_captureRun; }
    const QSet<QString> &processingURLs() const { return m_processingURLs; }
    std::optional<DravikBLERecordingCapability> recordingCapability() const { return m_recordingCapability; }
    QUuid generation() const { return m_generation; }

    // A capture run is current, or the audio recorder records or waits on a start.
    bool isBusy() const;

    // Theme.
    bool canChangeTheme() const;
    void requestTheme(DravikTheme theme);

    // Recording preparation (DravikRecorderDevice, called by the audio recorder).
    bool isConnected() const override { return m_isConnected; }
    void prepareToRecord(const QUuid &requestID) override;
    void preparationCancelled(const QUuid &requestID) override;
    void preparationFailed(const QString &message, const QUuid &requestID) override;
    void captureAdopted(const QUuid &requestID) override;
    Stamp beginPreparationPhase(DravikPreparationPhase phase) override;
    void endPreparationPhase(Stamp stamp) override;
    std::shared_ptr<DravikCapturing> makeCaptureSession(const QString &url, SamplesHandler samples) override;

    // Capture control (the capture session of the current run).
    quint32 allocateRunID();
    void beginCapture(quint32 runID, const QString &url, std::function<void(const DravikFrame &)> onFrame,
                      std::function<void(const QString &)> onFailure); // throws DravikCaptureError
    void captureIsRecording(quint32 runID);
    bool acknowledgeAcceptedBoundary(quint32 runID, quint32 nextSequence, quint32 sampleOffset,
                                     std::function<void(bool)> completion);
    void requestStop(quint32 runID);
    void captureEnded(quint32 runID, bool interrupted, const std::optional<QString> &failureMessage);
    std::optional<double> radioEvidenceDeadline(quint32 runID);
    std::optional<QString> freezeAudioDiagnostics(quint32 runID);
    void recordCaptureTiming(quint32 runID, quint8 stage, quint64 microseconds);
    // The dictation of a recorder recording has ended.
    void processingFinished(const QString &url, bool failed);

    bool requiresDeviceRestart() const;
    QString prototypeLimitMessage() const;
    CaptureScheduler &scheduler() const { return *m_deps.scheduler; }

    // Process-wide peer bookkeeping (kept for the whole application run).
    static QSet<QUuid> &usedBluetoothPeers();
    static QSet<QUuid> &failedBluetoothPeers();
    static QSet<QUuid> &reconnectCapablePeers();
    static std::map<QUuid, QByteArray> &readyTokens();

    // Only for tests: the next run identifier.
    void setNextRunID(quint32 id) { m_nextRunID = id; }

Q_SIGNALS:
    void changed();

private:
    void ensureBluetoothBrowser();
    void connectLink(std::shared_ptr<DravikLink> link, double timeout);
    void receive(const DravikFrame &frame, const QUuid &generation);
    void fail(const QString &message, const QUuid &generation);
    void markConnected();
    void handleButton(const DravikFrame &frame);
    void publishStatus(quint8 status);
    void receiveTheme(const DravikFrame &frame);
    void finishThemeRequest(quint32 sequence, const QUuid &generation, const std::optional<QString> &error);
    void resetTheme();
    bool hostRecordingOrStarting() const;
    bool refuseUnbonded(const QUuid &peer);
    LinkFactory reconnectFactory() const;

    template <typename T> void set(T &field, const T &value)
    {
        if (field == value) return;
        field = value;
        Q_EMIT changed();
    }
    void setState(const QString &s) { set(m_state, s); }

    Dependencies m_deps;
    QString m_selectedPath;
    QString m_state = QStringLiteral("未连接");
    bool m_isConnected = false;
    quint8 m_hostStatus = 0;
    std::optional<QString> m_captureURL;
    QSet<QString> m_processingURLs;
    bool m_stopping = false;
    std::optional<DravikTheme> m_confirmedTheme;
    bool m_isThemePending = false;
    std::optional<QString> m_themeError;
    std::optional<QByteArray> m_themeNonce;
    quint32 m_themeRevision = 0;
    quint32 m_themeSequence = 0;
    std::optional<std::pair<quint32, QUuid>> m_pendingTheme;
    std::shared_ptr<ScheduledTask> m_themeDeadline;
    quint32 m_diagnosticPhaseSerial = 0;
    std::optional<QUuid> m_preparingRequestID;
    std::shared_ptr<DravikLink> m_worker;
    std::function<void(const std::optional<QUuid> &)> m_rememberBluetoothPeer;
    DravikSessionProtocol m_connectionProtocol = DravikSessionProtocol::usb;
    bool m_helloReceived = false;
    std::optional<DravikBLERecordingCapability> m_recordingCapability;
    std::optional<QUuid> m_connectedBluetoothPeer;
    std::optional<QUuid> m_retryPeer;
    bool m_recoveryPermitted = false;
    std::shared_ptr<DravikBluetoothScanning> m_bluetoothBrowser;
    std::optional<QUuid> m_selectedBluetoothID;
    QUuid m_generation = QUuid::createUuid();
    std::optional<quint32> m_lastButtonSequence;
    std::shared_ptr<ScheduledTask> m_handshakeDeadline;
    std::function<void(const DravikFrame &)> m_frameHandler;
    std::function<void(const QString &)> m_failureHandler;
    std::optional<quint32> m_captureRun;
    std::optional<std::pair<quint32, QUuid>> m_notifyingRetiredCapture;
    quint32 m_nextRunID;

    struct PreparationStamp {
        QUuid generation;
        DravikPreparationPhase phase;
        quint32 span;
        quint64 began;
    };
    std::map<quint64, PreparationStamp> m_stamps;
    quint64 m_nextStamp = 1;
};

// The raw value a preparation phase is recorded under.
quint8 dravikPhaseRawValue(DravikPreparationPhase phase);

} // namespace brintovale
