// The Bluetooth module: the central and the scanner through Qt Bluetooth (BlueZ).
#include "Platform/Bluetooth/BluetoothModuleApi.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QPointer>

namespace brintovale {

namespace {

// Validity is tested first, because without a usable adapter the host mode means nothing. Every
// mode other than HostPoweredOff counts as on, so unknown, resetting and unauthorized never come
// from here.
BleRadioState radioOf(const QBluetoothLocalDevice &local)
{
    if (!local.isValid())
        return BleRadioState::unsupported;
    return local.hostMode() == QBluetoothLocalDevice::HostPoweredOff ? BleRadioState::poweredOff
                                                                     : BleRadioState::poweredOn;
}

// Only two controller errors keep a kind of their own and the rest become other; connectionTimeout
// is never produced here.
BleError errorOf(QLowEnergyController::Error e, const QString &text)
{
    switch (e) {
    case QLowEnergyController::ConnectionError: return {BleError::Kind::connectionFailed, text};
    case QLowEnergyController::RemoteHostClosedError: return {BleError::Kind::peripheralDisconnected, text};
    default: return {BleError::Kind::other, text};
    }
}

// One BlueZ connection through Qt's central controller. The events are queued
// through Qt's signals, so each arrives after the call that caused it returned.
class QtBleCentral : public QObject, public BleCentral {
public:
    // The names take the peripheral's side: it receives on rx, which this class writes, and sends
    // on tx, which notifies.
    QtBleCentral(const QUuid &peer, QString service, QString rx, QString tx)
        : m_peer(peer), m_serviceUuid(service), m_rxUuid(rx), m_txUuid(tx)
    {
    }
    // Runs close() while the members still exist; the controller and service are children of this
    // object and are deleted later by QObject's destructor.
    ~QtBleCentral() override { close(); }

    void start(Events events) override
    {
        m_events = std::move(events);
        QObject::connect(&m_local, &QBluetoothLocalDevice::hostModeStateChanged, this, [this] {
            if (m_events.radioStateChanged) m_events.radioStateChanged(radioOf(m_local));
        });
        // The first report is queued, so start() has returned before the handler runs; later ones
        // follow adapter mode changes.
        QMetaObject::invokeMethod(this, [this] {
            if (m_events.radioStateChanged) m_events.radioStateChanged(radioOf(m_local));
        }, Qt::QueuedConnection);
    }
    BleRadioState radioState() const override { return radioOf(m_local); }
    // Only a pairing counts here, not a device merely seen in a scan. A peer that holds no address
    // gives false before the optional is dereferenced.
    bool knowsPeripheral() const override
    {
        const auto address = bleAddressFromPeer(m_peer);
        return address && m_local.isValid() && m_local.pairingStatus(QBluetoothAddress(*address)) != QBluetoothLocalDevice::Unpaired;
    }
    void connectPeripheral() override
    {
        const auto address = bleAddressFromPeer(m_peer);
        // A UUID not in the address form, or with a zero address, gets no controller; the failure
        // is queued like any other event.
        if (!address) {
            QMetaObject::invokeMethod(this, [this] {
                if (m_events.connectFailed) m_events.connectFailed(BleError{BleError::Kind::other, QStringLiteral("no address")});
            }, Qt::QueuedConnection);
            return;
        }
        // Built from the address alone, as no scan result is at hand, so the Low Energy flag has
        // to be set by hand.
        QBluetoothDeviceInfo info(QBluetoothAddress(*address), QString(), 0);
        info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
        m_controller = QLowEnergyController::createCentral(info, this);
        QObject::connect(m_controller, &QLowEnergyController::connected, this, [this] {
            if (m_events.connected) m_events.connected();
        });
        // Passes on the last error kept by the handler below, or an empty optional when none was
        // recorded.
        QObject::connect(m_controller, &QLowEnergyController::disconnected, this, [this] {
            if (m_events.disconnected) m_events.disconnected(m_lastError);
        });
        // Splits errors by phase. Before the first connection, an error while connecting or
        // unconnected is a failed attempt and is reported at once. Otherwise it is stored as the
        // reason for a later disconnected event: a RemoteHostClosedError on a live link becomes
        // peripheralDisconnected in m_lastError and reaches the caller from there.
        QObject::connect(m_controller, &QLowEnergyController::errorOccurred, this, [this](QLowEnergyController::Error e) {
            const BleError error = errorOf(e, m_controller->errorString());
            if (m_controller->state() == QLowEnergyController::ConnectingState ||
                m_controller->state() == QLowEnergyController::UnconnectedState) {
                if (!m_connectedOnce) {
                    if (m_events.connectFailed) m_events.connectFailed(error);
                    return;
                }
            }
            m_lastError = error;
        });
        // Qt runs slots in the order they were connected, so this flag is set after the connected
        // event above has been delivered. It is never cleared again.
        QObject::connect(m_controller, &QLowEnergyController::connected, this, [this] { m_connectedOnce = true; });
        // Success is judged by the service list: a finished discovery without the wanted UUID
        // reports found as false, with no error.
        QObject::connect(m_controller, &QLowEnergyController::discoveryFinished, this, [this] {
            const bool found = m_controller->services().contains(QBluetoothUuid(m_serviceUuid));
            if (m_events.serviceDiscovered) m_events.serviceDiscovered(found, std::nullopt);
        });
        m_controller->connectToDevice();
    }
    void discoverService() override
    {
        if (m_controller) m_controller->discoverServices();
    }
    // Call after serviceDiscovered has reported the service as found: Qt makes a service object
    // only for a service it has already discovered. A null result is reported as neither writable
    // nor notifying.
    void discoverCharacteristics() override
    {
        m_service = m_controller ? m_controller->createServiceObject(QBluetoothUuid(m_serviceUuid), this) : nullptr;
        if (!m_service) {
            QMetaObject::invokeMethod(this, [this] {
                if (m_events.characteristicsDiscovered) m_events.characteristicsDiscovered(false, false, std::nullopt);
            }, Qt::QueuedConnection);
            return;
        }
        QObject::connect(m_service, &QLowEnergyService::stateChanged, this, [this](QLowEnergyService::ServiceState s) {
            // m_detailsReported lets the characteristics be reported once, and it makes
            // InvalidService count as a loss only after that report.
            if (s == QLowEnergyService::RemoteServiceDiscovered && !m_detailsReported) {
                m_detailsReported = true;
                const auto rx = m_service->characteristic(QBluetoothUuid(m_rxUuid));
                const auto tx = m_service->characteristic(QBluetoothUuid(m_txUuid));
                // Write is the flag for writes with response; a characteristic offering only
                // WriteNoResponse counts as not writable. Likewise, one offering only indications
                // does not count as notifying.
                const bool writable = rx.isValid() && (rx.properties() & QLowEnergyCharacteristic::Write);
                const bool notifies = tx.isValid() && (tx.properties() & QLowEnergyCharacteristic::Notify);
                if (m_events.characteristicsDiscovered) m_events.characteristicsDiscovered(writable, notifies, std::nullopt);
            } else if (s == QLowEnergyService::InvalidService && m_detailsReported) {
                if (m_events.serviceInvalidated) m_events.serviceInvalidated();
            }
        });
        QObject::connect(m_service, &QLowEnergyService::characteristicChanged, this,
                         [this](const QLowEnergyCharacteristic &c, const QByteArray &value) {
                             if (c.uuid() == QBluetoothUuid(m_txUuid) && m_events.valueUpdated)
                                 m_events.valueUpdated(value, std::nullopt);
                         });
        // Qt emits this signal only for writes with response, so writeCompleted depends on the
        // mode chosen in write().
        QObject::connect(m_service, &QLowEnergyService::characteristicWritten, this,
                         [this](const QLowEnergyCharacteristic &c, const QByteArray &) {
                             if (c.uuid() == QBluetoothUuid(m_rxUuid) && m_events.writeCompleted)
                                 m_events.writeCompleted(std::nullopt);
                         });
        // The notifying flag comes from the value written: the enable pattern gives true, anything
        // else false.
        QObject::connect(m_service, &QLowEnergyService::descriptorWritten, this,
                         [this](const QLowEnergyDescriptor &d, const QByteArray &value) {
                             if (d.type() == QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration &&
                                 m_events.notificationsChanged)
                                 m_events.notificationsChanged(value == QLowEnergyCharacteristic::CCCDEnableNotification,
                                                               std::nullopt);
                         });
        // Each error goes to the event that answers the failed kind of request; other service
        // errors raise no event.
        QObject::connect(m_service, &QLowEnergyService::errorOccurred, this, [this](QLowEnergyService::ServiceError e) {
            const BleError error{BleError::Kind::other, QStringLiteral("service error %1").arg(int(e))};
            if (e == QLowEnergyService::CharacteristicWriteError && m_events.writeCompleted)
                m_events.writeCompleted(error);
            else if (e == QLowEnergyService::DescriptorWriteError && m_events.notificationsChanged)
                m_events.notificationsChanged(false, error);
            else if (e == QLowEnergyService::CharacteristicReadError && m_events.valueUpdated)
                m_events.valueUpdated({}, error);
        });
        // Started last, so that the handlers above are in place before the state changes it
        // causes.
        m_service->discoverDetails();
    }
    // Needs the service object from discoverCharacteristics(). The outcome arrives through the
    // descriptorWritten or errorOccurred handler; a characteristic without the configuration
    // descriptor is reported as not notifying.
    void enableNotifications() override
    {
        if (!m_service) return;
        const auto tx = m_service->characteristic(QBluetoothUuid(m_txUuid));
        const auto cccd = tx.descriptor(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration);
        if (!cccd.isValid()) {
            QMetaObject::invokeMethod(this, [this] {
                if (m_events.notificationsChanged) m_events.notificationsChanged(false, std::nullopt);
            }, Qt::QueuedConnection);
            return;
        }
        m_service->writeDescriptor(cccd, QLowEnergyCharacteristic::CCCDEnableNotification);
    }
    int maximumWriteLength() const override
    {
        // The ATT payload of a write: the link's MTU less its 3-byte header.
        const int mtu = m_controller ? m_controller->mtu() : 23;
        // An MTU of 247 gives 244 bytes. Without a controller, or when Qt reports -1 for an
        // unknown MTU, the Bluetooth LE default of 23 gives 20.
        return std::max(0, (mtu > 0 ? mtu : 23) - 3);
    }
    // The bytes are passed on whole; keeping them within maximumWriteLength() is left to the
    // caller. Nothing is sent before the service object exists.
    void write(const QByteArray &bytes) override
    {
        if (!m_service) return;
        const auto rx = m_service->characteristic(QBluetoothUuid(m_rxUuid));
        m_service->writeCharacteristic(rx, bytes, QLowEnergyService::WriteWithResponse);
    }
    void cancelConnection() override
    {
        if (m_controller) m_controller->disconnectFromDevice();
    }
    // The order matters: handlers are cleared first so queued lambdas find nothing to call, and
    // signals are cut before the link is dropped so that the resulting disconnect is not reported.
    // It may run twice, since the destructor calls it again.
    void close() override
    {
        m_events = {};
        if (m_controller) {
            m_controller->disconnect(this);
            m_controller->disconnectFromDevice();
        }
        if (m_service) m_service->disconnect(this);
        m_local.disconnect(this);
    }

private:
    QUuid m_peer;
    QString m_serviceUuid, m_rxUuid, m_txUuid;
    QBluetoothLocalDevice m_local;
    // QPointer turns null if Qt deletes the object, which the null checks in the methods rely on.
    QPointer<QLowEnergyController> m_controller;
    QPointer<QLowEnergyService> m_service;
    Events m_events;
    std::optional<BleError> m_lastError;
    bool m_connectedOnce = false;
    bool m_detailsReported = false;
};

// Reports Low Energy devices that advertise the wanted service. Unlike the central, it sends no
// initial radio state, only changes, so callers read radioState() for the first value.
class QtBleScanner : public QObject, public BleScanner {
public:
    QtBleScanner()
    {
        // In milliseconds: a scan ends by itself after ten seconds unless stopScan() comes first.
        m_agent.setLowEnergyDiscoveryTimeout(10000);
        QObject::connect(&m_agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this,
                         [this](const QBluetoothDeviceInfo &info) {
                             // Devices whose advertised data does not list the service are skipped
                             // silently. The others are named by a UUID built from their address,
                             // the form makeCentral() and isBonded() take.
                             if (!info.serviceUuids().contains(QBluetoothUuid(m_service))) return;
                             if (m_events.discovered)
                                 m_events.discovered(blePeerFromAddress(info.address().toUInt64()), info.name());
                         });
        QObject::connect(&m_local, &QBluetoothLocalDevice::hostModeStateChanged, this, [this] {
            if (m_events.radioStateChanged) m_events.radioStateChanged(radioOf(m_local));
        });
    }
    void setEvents(Events events) override { m_events = std::move(events); }
    BleRadioState radioState() const override { return radioOf(m_local); }
    void startScan(const QString &serviceUuid) override
    {
        // Set before the agent starts, as the discovery handler compares against it. A running
        // scan is stopped first, because Qt ignores start() on an active agent.
        m_service = serviceUuid;
        m_agent.stop();
        m_agent.start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    }
    void stopScan() override { m_agent.stop(); }

private:
    QBluetoothLocalDevice m_local;
    QBluetoothDeviceDiscoveryAgent m_agent;
    QString m_service;
    Events m_events;
};

std::unique_ptr<BleCentral> makeCentral(const QUuid &peer, const QString &serviceUuid, const QString &writeUuid,
                                        const QString &notifyUuid)
{
    return std::make_unique<QtBleCentral>(peer, serviceUuid, writeUuid, notifyUuid);
}

std::unique_ptr<BleScanner> makeScanner() { return std::make_unique<QtBleScanner>(); }

// Uses an adapter object of its own, so a bond can be checked without a central. No address or no
// adapter means not bonded.
bool isBonded(const QUuid &peer)
{
    const auto address = bleAddressFromPeer(peer);
    if (!address)
        return false;
    QBluetoothLocalDevice local;
    return local.isValid() && local.pairingStatus(QBluetoothAddress(*address)) != QBluetoothLocalDevice::Unpaired;
}

// Filled by position, so the order must match the fields of BluetoothModuleApi.
const BluetoothModuleApi kApi{BluetoothModuleApi::kVersion, &makeCentral, &makeScanner, &isBonded};

} // namespace

} // namespace brintovale

// C linkage keeps the symbol name equal to the string the loader looks up, and default visibility
// exports it. The table is static, so the pointer stays valid while the module is loaded.
extern "C" __attribute__((visibility("default"))) const brintovale::BluetoothModuleApi *brintovale_bluetooth_module()
{
    return &brintovale::kApi;
}
