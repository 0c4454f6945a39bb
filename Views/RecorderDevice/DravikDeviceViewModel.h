/*
 * Exposes recorder state to QML as read-only properties that share one notify signal, so a single
 * emission re-evaluates every binding. The page writes through the invokable methods instead,
 * which apply the rules before changing anything. Three picks and a port list are stored; the
 * remaining values are computed from the device when read.
 */
#pragma once
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUuid>
#include <QVariantList>
#include <optional>

namespace brintovale {

class DravikDevice;

// The recorder page's state and rules over the shared device model: which
// attachment, port or Bluetooth device is chosen, the one-line status, which
// controls are offered and enabled. The page itself only binds to it.
class DravikDeviceViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString connection READ connection NOTIFY changed)
    Q_PROPERTY(QString port READ port NOTIFY changed)
    Q_PROPERTY(QString bluetoothID READ bluetoothID NOTIFY changed)
    Q_PROPERTY(QVariantList portOptions READ portOptions NOTIFY changed)
    Q_PROPERTY(QVariantList bluetoothOptions READ bluetoothOptions NOTIFY changed)
    Q_PROPERTY(QString connectionStatus READ connectionStatus NOTIFY changed)
    Q_PROPERTY(QString deviceState READ deviceState NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool pickersEnabled READ pickersEnabled NOTIFY changed)
    Q_PROPERTY(bool showsDisconnect READ showsDisconnect NOTIFY changed)
    Q_PROPERTY(bool connectEnabled READ connectEnabled NOTIFY changed)
    Q_PROPERTY(bool themeKnown READ themeKnown NOTIFY changed)
    Q_PROPERTY(QString theme READ theme NOTIFY changed)
    Q_PROPERTY(bool themeEnabled READ themeEnabled NOTIFY changed)
    Q_PROPERTY(QString themeError READ themeError NOTIFY changed)
public:
    // The device is watched, not owned, and may be null.
    explicit DravikDeviceViewModel(DravikDevice *device, QObject *parent = nullptr);

    QString connection() const { return m_connection; }
    QString port() const { return m_port; }
    // Empty when nothing is picked, matching the placeholder entry of bluetoothOptions.
    QString bluetoothID() const { return m_bluetoothID ? m_bluetoothID->toString(QUuid::WithoutBraces) : QString(); }
    QVariantList portOptions() const;
    QVariantList bluetoothOptions() const;
    QString connectionStatus() const;
    QString deviceState() const;
    bool busy() const;
    bool pickersEnabled() const;
    bool showsDisconnect() const;
    bool connectEnabled() const;
    bool themeKnown() const;
    QString theme() const;
    bool themeEnabled() const;
    QString themeError() const;

    Q_INVOKABLE void appear();
    Q_INVOKABLE void chooseConnection(const QString &value);
    Q_INVOKABLE void choosePort(const QString &path);
    Q_INVOKABLE void chooseBluetooth(const QString &id);
    Q_INVOKABLE void pairNew();
    Q_INVOKABLE void disconnectDevice();
    Q_INVOKABLE void refreshPorts();
    Q_INVOKABLE void connectDevice();
    Q_INVOKABLE void chooseTheme(const QString &value);

Q_SIGNALS:
    void changed();

private:
    // Clears itself when the device is destroyed, which is why the methods test it before each
    // use.
    QPointer<DravikDevice> m_device;
    QString m_port;
    // Compared with "usb" and "ble"; the port pick counts for the first, the Bluetooth id for the
    // second.
    QString m_connection = QStringLiteral("usb");
    std::optional<QUuid> m_bluetoothID;
    // A snapshot from the last appear, chooseConnection or refreshPorts; ports plugged in later
    // are not in it until one of these runs again.
    QStringList m_ports;
};

// Has to run before the page's compiled-in QML is loaded; further calls have no effect.
void initRecorderDeviceViewResources();

} // namespace brintovale
