#include "App/AppDelegate.h"
#include "App/LaterServices.h"
#include "Platform/Logging/AppLog.h"
#include "Services/Capture/AudioRecorder.h"
#include "Platform/Bluetooth/BleCentral.h"
#include "Services/RecorderDevice/DravikBLELink.h"
#include "Services/RecorderDevice/DravikBluetoothBrowser.h"
#include "Services/RecorderDevice/DravikDevice.h"
#include "Services/RecorderDevice/DravikSerial.h"
#include "Services/Shortcuts/ShortcutManager.h"
#include "Views/RecorderDevice/DravikDeviceViewModel.h"

#include <QPointer>
#include <QTimer>

namespace brintovale {

namespace {

// Test-only: a port named in the environment is listed and connected at launch
// (the end-to-end tests' pseudo-terminal, which the lister does not scan).
QString environmentPort() { return qEnvironmentVariable("BRINTOVALE_DRAVIK_PORT"); }

// Test-only: a radio in the state the environment names ("off", "unauthorized",
// "unsupported") stands in for BlueZ's, so the page's radio lines can be seen
// without a Bluetooth adapter.
class EnvironmentRadioScanner : public BleScanner {
public:
    explicit EnvironmentRadioScanner(BleRadioState state) : m_state(state) {}
    void setEvents(Events) override {}
    BleRadioState radioState() const override { return m_state; }
    void startScan(const QString &) override {}
    void stopScan() override {}

private:
    BleRadioState m_state;
};

std::optional<BleRadioState> environmentRadio()
{
    const QString v = qEnvironmentVariable("BRINTOVALE_TEST_BLUETOOTH_RADIO");
    if (v == QLatin1String("off"))
        return BleRadioState::poweredOff;
    if (v == QLatin1String("unauthorized"))
        return BleRadioState::unauthorized;
    if (v == QLatin1String("unsupported"))
        return BleRadioState::unsupported;
    return std::nullopt;
}

} // namespace

RecorderDeviceSlot LaterServices::wireRecorderDevice(AppDelegate &app)
{
    QPointer<AppDelegate> self(&app);
    DravikDevice::Dependencies deps;
    deps.portsProvider = [] {
        QStringList ports = DravikSerialWorker::discoverPorts();
        const QString extra = environmentPort();
        if (!extra.isEmpty() && !ports.contains(extra))
            ports << extra;
        return ports;
    };
    const std::shared_ptr<CaptureScheduler> scheduler = CaptureScheduler::system();
    deps.scheduler = scheduler;
    // Bluetooth through BlueZ; only a peer BlueZ reports bonded is connected to.
    deps.bluetoothLinkFactory = [scheduler](const QUuid &peer) -> std::shared_ptr<DravikLink> {
        return std::make_shared<DravikBLELink>(
            peer, makeQtBleCentral(peer, DravikGATT::service(), DravikGATT::rx(), DravikGATT::tx()), scheduler);
    };
    deps.isBonded = [](const QUuid &peer) { return bleIsBonded(peer); };
    deps.makeBrowser = [scheduler]() -> std::shared_ptr<DravikBluetoothScanning> {
        if (const auto radio = environmentRadio()) {
            AppLog(QStringLiteral("DravikDevice")).warning(QStringLiteral("BRINTOVALE_TEST_BLUETOOTH_RADIO is set (test only)"));
            return std::make_shared<DravikBluetoothBrowser>(
                [state = *radio]() -> std::unique_ptr<BleScanner> { return std::make_unique<EnvironmentRadioScanner>(state); },
                scheduler);
        }
        return std::make_shared<DravikBluetoothBrowser>([] { return makeQtBleScanner(); }, scheduler);
    };
    deps.host.isRecording = [self] { return self && self->recorder().isRecording(); };
    deps.host.isStartRequested = [self] { return self && self->recorder().isStartRequested(); };
    deps.host.hasActiveAudioWork = [self] { return self && self->recorder().hasActiveAudioWork(); };
    deps.host.currentMode = [self] { return self ? self->recorder().currentMode() : DictationMode::dictate; };
    deps.host.handleKeyDown = [self](DictationMode mode) {
        return self && self->shortcutManager().handleKeyDown(mode, ShortcutManager::InputSource::aiDravik);
    };
    // The device lives as long as the application; the slot shares it.
    auto device = std::shared_ptr<DravikDevice>(new DravikDevice(std::move(deps)), [](DravikDevice *d) { d->deleteLater(); });
    const AppLog log(QStringLiteral("DravikDevice"));
    QObject::connect(device.get(), &DravikDevice::changed, device.get(), [raw = device.get(), log, last = QString()]() mutable {
        if (raw->state() == last)
            return;
        last = raw->state();
        log.info(QStringLiteral("dravik.state connected=%1 status=%2 text=%3")
                     .arg(raw->isConnected() ? QStringLiteral("true") : QStringLiteral("false"))
                     .arg(raw->hostStatus())
                     .arg(last));
    });

    RecorderDeviceSlot slot;
    slot.available = true;
    slot.device = device;
    slot.processingFinished = [device](const QString &url, bool failed) { device->processingFinished(url, failed); };
    slot.restoreBluetoothConnection = [device](const std::optional<QUuid> &peer,
                                               std::function<void(const std::optional<QUuid> &)> remember) {
        device->restoreBluetoothConnection(peer, std::move(remember));
    };
    slot.setConnectionNotices = [device](std::function<void(bool)> lost, std::function<void(bool)> ready) {
        device->onConnectionLost = [lost](DravikSessionProtocol p) {
            if (lost) lost(p == DravikSessionProtocol::bleAcceptedPrefix);
        };
        device->onConnectionReady = [ready](DravikSessionProtocol p) {
            if (ready) ready(p == DravikSessionProtocol::bleAcceptedPrefix);
        };
    };
    slot.makePageModel = [device](QObject *parent) -> QObject * {
        initRecorderDeviceViewResources();
        return new DravikDeviceViewModel(device.get(), parent);
    };
    if (const QString port = environmentPort(); !port.isEmpty()) {
        QTimer::singleShot(0, device.get(), [raw = device.get(), port, log] {
            log.warning(QStringLiteral("BRINTOVALE_DRAVIK_PORT is set (test only): dravik.connect path=") + port);
            raw->connect(port);
        });
    }
    return slot;
}

} // namespace brintovale
