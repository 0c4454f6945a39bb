/*
 * Works out what a recorder page shows from two sources: the device, asked afresh on each read,
 * and the picks and port list kept here. The choose methods record a pick, and connectDevice acts
 * on it after asking connectEnabled once more. appear should run before the user picks anything,
 * since it overwrites the picks with the device's own selection. After that, changes reach
 * bindings through the one changed signal, whether they start here, in the device or with a
 * language switch.
 */
#include "Views/RecorderDevice/DravikDeviceViewModel.h"
#include "Models/Settings.h"
#include "Models/InterfacePreferences.h"

#include "Models/L10n.h"
#include "Services/RecorderDevice/DravikDevice.h"

// At global scope: the resource initialiser is declared where it is used.
static void initResourcesOnce()
{
    // The initialiser of a function-local static runs once, even when first calls overlap, so
    // later calls cost nothing and register nothing again.
    static const bool once = [] {
        Q_INIT_RESOURCE(recorder_device_views);
        Q_INIT_RESOURCE(qmlcache_recorder_device_views);
        return true;
    }();
    (void)once;
}

namespace brintovale {

void initRecorderDeviceViewResources() { initResourcesOnce(); }

namespace {
QString tr_(const char *text) { return L10n::render(QString::fromUtf8(text), {}); }
} // namespace

DravikDeviceViewModel::DravikDeviceViewModel(DravikDevice *device, QObject *parent) : QObject(parent), m_device(device)
{
    // A null device is accepted: every read then falls back to an empty, false or "not connected"
    // answer, and the actions return early.
    if (device)
        connect(device, &DravikDevice::changed, this, &DravikDeviceViewModel::changed);
    // The device's state lines are looked up when read: a language switch re-reads them.
    if (Settings *settings = Settings::existing())
        connect(settings->interface.get(), &InterfacePreferences::appLanguageChanged, this, &DravikDeviceViewModel::changed);
}

bool DravikDeviceViewModel::busy() const { return m_device && m_device->isBusy(); }

QVariantList DravikDeviceViewModel::portOptions() const
{
    // The leading entry carries an empty value, which is also what port() returns with nothing
    // picked, so a picker can match it.
    QVariantList out{QVariantMap{{QStringLiteral("text"), tr_("选择设备")}, {QStringLiteral("value"), QString()}}};
    for (const QString &p : m_ports)
        out << QVariantMap{{QStringLiteral("text"), p}, {QStringLiteral("value"), p}};
    return out;
}

QVariantList DravikDeviceViewModel::bluetoothOptions() const
{
    QVariantList out{QVariantMap{{QStringLiteral("text"), tr_("选择设备")}, {QStringLiteral("value"), QString()}}};
    if (!m_device)
        return out;
    for (const auto &c : m_device->bluetoothCandidates()) {
        const QString id = c.id.toString(QUuid::WithoutBraces);
        // Eight characters of the id tell apart devices that share a name: id 3f2a91bc-… gives
        // "Name · 3F2A91BC". The value stays the full id without braces, the same form
        // bluetoothID() returns.
        const QString label = c.name + QStringLiteral(" · ") + id.left(8).toUpper();
        out << QVariantMap{{QStringLiteral("text"), label}, {QStringLiteral("value"), id}};
    }
    return out;
}

// The first matching case wins, so the order is the priority: an established connection hides
// every problem, a Bluetooth availability issue hides the waiting and connecting texts, and
// failure shows only when no link is open. USB without a link ends at "not connected"; Bluetooth
// falls back to the device's own state text.
QString DravikDeviceViewModel::connectionStatus() const
{
    if (!m_device)
        return tr_("未连接");
    if (m_device->isConnected())
        return tr_("已连接");
    if (m_connection == QLatin1String("ble"))
        if (const auto issue = m_device->bluetoothAvailabilityIssue())
            return L10n::translated(*issue);
    if (m_device->isWaitingForBluetooth())
        return tr_("正在等待设备上线…");
    if (m_device->hasLink())
        return tr_("正在连接…");
    if (m_device->hostStatus() == 4)
        return tr_("连接失败，请重试");
    if (m_connection != QLatin1String("ble"))
        return tr_("未连接");
    return L10n::translated(m_device->bluetoothState());
}

QString DravikDeviceViewModel::deviceState() const { return m_device ? L10n::translated(m_device->state()) : QString(); }

bool DravikDeviceViewModel::pickersEnabled() const
{
    // A link still being set up locks the pickers just as a finished connection does, so a pick
    // cannot drift away from the attachment in use.
    return m_device && !busy() && !m_device->isConnected() && !m_device->hasLink();
}

bool DravikDeviceViewModel::showsDisconnect() const { return m_device && (m_device->isConnected() || m_device->hasLink()); }

bool DravikDeviceViewModel::connectEnabled() const
{
    if (!m_device || busy())
        return false;
    // The port is checked against the list last read, not the live one, so refreshPorts decides
    // when a vanished port stops counting.
    if (m_connection == QLatin1String("usb"))
        return m_ports.contains(m_port) && !m_port.isEmpty();
    // Bluetooth is checked against the device's current candidates instead. The id is dereferenced
    // only after the test that it is set.
    const auto list = m_device->bluetoothCandidates();
    return m_bluetoothID && std::any_of(list.begin(), list.end(), [&](const auto &c) { return c.id == *m_bluetoothID; });
}

bool DravikDeviceViewModel::themeKnown() const { return m_device && m_device->confirmedTheme().has_value(); }

QString DravikDeviceViewModel::theme() const
{
    if (!m_device || !m_device->confirmedTheme())
        return {};
    return *m_device->confirmedTheme() == DravikTheme::dark ? QStringLiteral("dark") : QStringLiteral("light");
}

bool DravikDeviceViewModel::themeEnabled() const { return m_device && m_device->canChangeTheme(); }

QString DravikDeviceViewModel::themeError() const
{
    return m_device && m_device->themeError() ? L10n::translated(*m_device->themeError()) : QString();
}

void DravikDeviceViewModel::appear()
{
    if (!m_device)
        return;
    m_ports = m_device->ports();
    m_port = m_device->selectedPath();
    m_bluetoothID = m_device->selectedBluetoothID();
    // An open link dictates the attachment shown; without one, the earlier choice stays. This has
    // to be settled before the Bluetooth test below.
    if (m_device->isConnected() || m_device->hasLink())
        m_connection = m_device->connectionProtocol() == DravikSessionProtocol::bleAcceptedPrefix ? QStringLiteral("ble")
                                                                                                 : QStringLiteral("usb");
    if (m_connection == QLatin1String("ble"))
        m_device->watchBluetoothRadio();
    Q_EMIT changed();
}

void DravikDeviceViewModel::chooseConnection(const QString &value)
{
    // Choosing the attachment already in use returns here, before the disconnect that would drop
    // its link.
    if (!m_device || busy() || value == m_connection)
        return;
    m_device->disconnect();
    m_connection = value;
    m_ports = m_device->ports();
    // The device's remembered path is offered again only if that port is still present; otherwise
    // the user starts with no pick.
    m_port = m_ports.contains(m_device->selectedPath()) ? m_device->selectedPath() : QString();
    m_bluetoothID.reset();
    if (m_connection == QLatin1String("ble"))
        m_device->watchBluetoothRadio();
    Q_EMIT changed();
}

void DravikDeviceViewModel::choosePort(const QString &path)
{
    if (!pickersEnabled())
        return;
    m_port = path;
    Q_EMIT changed();
}

void DravikDeviceViewModel::chooseBluetooth(const QString &id)
{
    if (!pickersEnabled())
        return;
    const QUuid u(id);
    // An empty or malformed id parses to a null UUID, so choosing the placeholder entry clears the
    // pick.
    m_bluetoothID = u.isNull() ? std::nullopt : std::optional<QUuid>(u);
    Q_EMIT changed();
}

void DravikDeviceViewModel::pairNew()
{
    if (!m_device || busy())
        return;
    m_device->disconnect();
    // The old pick is dropped along with its link, so connectEnabled stays false for Bluetooth
    // until a candidate is chosen.
    m_bluetoothID.reset();
    m_device->scanBluetooth();
    Q_EMIT changed();
}

void DravikDeviceViewModel::disconnectDevice()
{
    if (!m_device || busy())
        return;
    // Emits nothing itself; the page is updated through the device's changed signal, relayed by
    // the constructor.
    m_device->disconnect();
}

void DravikDeviceViewModel::refreshPorts()
{
    if (!m_device)
        return;
    m_ports = m_device->ports();
    if (!m_ports.contains(m_port))
        m_port.clear();
    Q_EMIT changed();
}

void DravikDeviceViewModel::connectDevice()
{
    if (!connectEnabled())
        return;
    if (m_connection == QLatin1String("usb"))
        m_device->connect(m_port);
    else if (m_bluetoothID)
        m_device->connectBluetooth(*m_bluetoothID);
}

void DravikDeviceViewModel::chooseTheme(const QString &value)
{
    // Anything but "dark" requests the light theme. theme() keeps reporting the confirmed theme,
    // so it moves only once the device's confirmed value does.
    if (m_device)
        m_device->requestTheme(value == QLatin1String("dark") ? DravikTheme::dark : DravikTheme::light);
}

} // namespace brintovale
