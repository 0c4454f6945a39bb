#pragma once
#include <QByteArray>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

// The radio as a central sees it.
enum class BleRadioState { unknown, resetting, unsupported, unauthorized, poweredOff, poweredOn };

// Why a step failed, in the terms a link decides on.
struct BleError {
    enum class Kind { connectionTimeout, peripheralDisconnected, connectionFailed, other };
    Kind kind = Kind::other;
    QString text;
};

// A peer is named by its BlueZ address, carried in the node field of a UUID
// ("00000000-0000-0000-0000-AABBCCDDEEFF") so that it can be remembered as one.
inline QUuid blePeerFromAddress(quint64 address)
{
    auto b = [address](int i) { return uchar((address >> (8 * (5 - i))) & 0xFF); };
    return QUuid(0, 0, 0, 0, 0, b(0), b(1), b(2), b(3), b(4), b(5));
}

inline std::optional<quint64> bleAddressFromPeer(const QUuid &peer)
{
    if (peer.data1 != 0 || peer.data2 != 0 || peer.data3 != 0 || peer.data4[0] != 0 || peer.data4[1] != 0)
        return std::nullopt;
    quint64 address = 0;
    for (int i = 2; i < 8; ++i)
        address = (address << 8) | peer.data4[i];
    if (address == 0)
        return std::nullopt;
    return address;
}

// One connection from this computer to one peripheral offering the UART-style
// service the recorder uses (a write and a notify characteristic). Events come
// on the main thread, each after the request it answers.
class BleCentral {
public:
    struct Events {
        std::function<void(BleRadioState)> radioStateChanged;
        std::function<void()> connected;
        std::function<void(const std::optional<BleError> &)> connectFailed;
        std::function<void(const std::optional<BleError> &)> disconnected;
        std::function<void(bool found, const std::optional<BleError> &)> serviceDiscovered;
        // The write characteristic takes writes with response; the notify one notifies.
        std::function<void(bool writable, bool notifies, const std::optional<BleError> &)> characteristicsDiscovered;
        std::function<void(bool notifying, const std::optional<BleError> &)> notificationsChanged;
        std::function<void(const QByteArray &value, const std::optional<BleError> &)> valueUpdated;
        std::function<void(const std::optional<BleError> &)> writeCompleted;
        std::function<void()> serviceInvalidated;
    };
    virtual ~BleCentral() = default;
    // Starts reporting the radio state; nothing is connected yet.
    virtual void start(Events events) = 0;
    virtual BleRadioState radioState() const = 0;
    // The system knows the peripheral (bonded or seen), so it can be connected without a scan.
    virtual bool knowsPeripheral() const = 0;
    virtual void connectPeripheral() = 0;
    virtual void discoverService() = 0;
    virtual void discoverCharacteristics() = 0;
    virtual void enableNotifications() = 0;
    // Longest write with response the peripheral takes now; below 1 when unknown.
    virtual int maximumWriteLength() const = 0;
    virtual void write(const QByteArray &bytes) = 0;
    virtual void cancelConnection() = 0;
    // No further events are delivered.
    virtual void close() = 0;
};

using BleCentralFactory = std::function<std::unique_ptr<BleCentral>(const QUuid &peer)>;

// A scan for peripherals advertising a service, for a bounded time.
class BleScanner {
public:
    struct Events {
        std::function<void(BleRadioState)> radioStateChanged;
        std::function<void(const QUuid &peer, const QString &name)> discovered;
    };
    virtual ~BleScanner() = default;
    virtual void setEvents(Events events) = 0;
    virtual BleRadioState radioState() const = 0;
    virtual void startScan(const QString &serviceUuid) = 0;
    virtual void stopScan() = 0;
};

// The Qt Bluetooth (BlueZ) forms, from a module loaded on first use (Qt Bluetooth is
// not loaded at start). Without the module the radio reads as unsupported and a
// connection fails with the reason.
std::unique_ptr<BleCentral> makeQtBleCentral(const QUuid &peer, const QString &serviceUuid, const QString &writeUuid,
                                             const QString &notifyUuid);
std::unique_ptr<BleScanner> makeQtBleScanner();
// Whether BlueZ holds a bond (pairing) with the peer.
bool bleIsBonded(const QUuid &peer);

} // namespace brintovale
