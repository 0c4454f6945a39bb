/*
 * Sends requests for a central, a scanner or a bond check to a Bluetooth module loaded at run
 * time. The three public functions share one module table and ask it again on each call. When it
 * yields nothing, the factories return substitutes that report an unsupported radio, and the bond
 * check answers false.
 */
#include "Platform/Bluetooth/BluetoothModuleApi.h"
#include "Platform/Core/LoadableModule.h"
#include "Platform/Logging/AppLog.h"

#include <QObject>

namespace brintovale {

namespace {

// Qt Bluetooth is loaded with the first central, scan or bond check, not at start.
const BluetoothModuleApi *bluetoothModule(QString *why)
{
    // Built on the first call and shared by the later ones; C++ makes this initialisation
    // thread-safe.
    static ModuleTable<BluetoothModuleApi> table("libbrintovale-bluetooth.so", BRINTOVALE_BLUETOOTH_MODULE_ENTRY,
                                                 "Bluetooth");
    const BluetoothModuleApi *api = table.get(why);
    // The reason is read back for the log, so callers must pass a valid pointer.
    if (!api)
        AppLog(QStringLiteral("Bluetooth")).error(*why);
    return api;
}

// Without the module: no radio, and a connection fails with the reason. Events are
// queued, as the real central's are.
class UnavailableBleCentral : public QObject, public BleCentral {
public:
    explicit UnavailableBleCentral(QString reason) : m_reason(std::move(reason)) {}
    void start(Events events) override
    {
        m_events = std::move(events);
        post([this] {
            if (m_events.radioStateChanged) m_events.radioStateChanged(BleRadioState::unsupported);
        });
    }
    BleRadioState radioState() const override { return BleRadioState::unsupported; }
    bool knowsPeripheral() const override { return false; }
    void connectPeripheral() override
    {
        post([this] {
            if (m_events.connectFailed) m_events.connectFailed(BleError{BleError::Kind::other, m_reason});
        });
    }
    void discoverService() override {}
    void discoverCharacteristics() override {}
    void enableNotifications() override {}
    int maximumWriteLength() const override { return 0; }
    void write(const QByteArray &) override
    {
        post([this] {
            if (m_events.writeCompleted) m_events.writeCompleted(BleError{BleError::Kind::other, m_reason});
        });
    }
    void cancelConnection() override {}
    // Queued lambdas look at m_events only when they run, so clearing it also silences events
    // already posted.
    void close() override { m_events = {}; }

private:
    // With this as the context object, Qt drops a queued call whose target has been destroyed, so
    // the lambdas may capture this.
    template <class F>
    void post(F f) { QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection); }

    QString m_reason;
    Events m_events;
};

class UnavailableBleScanner : public BleScanner {
public:
    void setEvents(Events) override {}
    BleRadioState radioState() const override { return BleRadioState::unsupported; }
    void startScan(const QString &) override {}
    void stopScan() override {}
};

} // namespace

std::unique_ptr<BleCentral> makeQtBleCentral(const QUuid &peer, const QString &serviceUuid, const QString &writeUuid,
                                             const QString &notifyUuid)
{
    QString why;
    if (const BluetoothModuleApi *api = bluetoothModule(&why))
        return api->makeCentral(peer, serviceUuid, writeUuid, notifyUuid);
    // The reason is rendered once here; failed connections and failed writes both repeat it.
    return std::make_unique<UnavailableBleCentral>(LoadableModule::unavailable(why).rendered());
}

std::unique_ptr<BleScanner> makeQtBleScanner()
{
    QString why;
    if (const BluetoothModuleApi *api = bluetoothModule(&why))
        return api->makeScanner();
    return std::make_unique<UnavailableBleScanner>();
}

bool bleIsBonded(const QUuid &peer)
{
    QString why;
    const BluetoothModuleApi *api = bluetoothModule(&why);
    return api && api->isBonded(peer);
}

} // namespace brintovale
