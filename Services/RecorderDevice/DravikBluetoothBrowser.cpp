/*
 * Finds nearby recorders and keeps the status text and candidate list for the interface. scan()
 * records the request and creates the scanner on first use; beginIfReady() then starts scanning
 * once the radio is on, either at once or from a later radio state event. Discoveries add
 * candidates until the deadline or stop() ends the request. m_requested links these paths: while
 * it is false, discoveries are ignored and radio events change just the status text.
 */
#include "Services/RecorderDevice/DravikBluetoothBrowser.h"
#include "Models/L10n.h"

#include "Services/RecorderDevice/DravikBLELink.h"

namespace brintovale {

DravikBluetoothBrowser::DravikBluetoothBrowser(std::function<std::unique_ptr<BleScanner>()> makeScanner,
                                               std::shared_ptr<CaptureScheduler> scheduler)
    : m_makeScanner(std::move(makeScanner)), m_scheduler(std::move(scheduler))
{
}

// Gives nothing before a scanner exists, and nothing while the radio is on or its state is
// undecided.
std::optional<QString> DravikBluetoothBrowser::availabilityIssue() const
{
    if (!m_scanner)
        return std::nullopt;
    switch (m_scanner->radioState()) {
    case BleRadioState::unsupported: return L10n::translated(QStringLiteral("此电脑不支持蓝牙低功耗"));
    case BleRadioState::unauthorized: return L10n::translated(QStringLiteral("蓝牙访问未授权，请在系统设置中允许 Brintovale 使用蓝牙"));
    case BleRadioState::poweredOff: return L10n::translated(QStringLiteral("蓝牙已关闭，请在系统设置中开启"));
    default: return std::nullopt;
    }
}

void DravikBluetoothBrowser::setState(const QString &s)
{
    if (m_state == s)
        return;
    m_state = s;
    if (onChanged) onChanged();
}

void DravikBluetoothBrowser::scan()
{
    m_requested = true;
    m_candidates.clear();
    // Set directly rather than through setState(), which stays silent when the text is unchanged.
    // The candidates were just cleared, so listeners need the notification either way.
    m_state = QStringLiteral("正在请求蓝牙访问…");
    if (onChanged) onChanged();
    watchRadio();
    // The factory gave no scanner. m_scanner stays null, so the next scan() asks the factory
    // again.
    if (!m_scanner) {
        setState(QStringLiteral("此电脑不支持蓝牙低功耗"));
        m_requested = false;
        return;
    }
    beginIfReady();
}

// Can be called without scanning, to show a radio problem early. The scanner is created once and
// then kept across scans.
void DravikBluetoothBrowser::watchRadio()
{
    if (m_scanner)
        return;
    m_scanner = m_makeScanner ? m_makeScanner() : nullptr;
    if (!m_scanner)
        return;
    // The browser owns the scanner and the scanner gets these callbacks, so a strong pointer here
    // could keep both alive forever.
    std::weak_ptr<DravikBluetoothBrowser> weak = weak_from_this();
    BleScanner::Events e;
    e.radioStateChanged = [weak](BleRadioState s) {
        if (auto self = weak.lock()) self->radioStateChanged(s);
    };
    e.discovered = [weak](const QUuid &peer, const QString &name) {
        if (auto self = weak.lock()) self->discovered(peer, name);
    };
    m_scanner->setEvents(std::move(e));
    if (!m_requested)
        setState(availabilityIssue().value_or(m_state));
}

// Runs from scan() and after each radio event. While the radio state is undecided the request
// stays open, so a later event can still start the scan.
void DravikBluetoothBrowser::beginIfReady()
{
    if (!m_requested || !m_scanner)
        return;
    switch (m_scanner->radioState()) {
    case BleRadioState::poweredOn: {
        setState(QStringLiteral("正在扫描 AI Dravik…"));
        m_scanner->startScan(DravikGATT::service());
        // Without this, the timer of an earlier scan could cut the new one short.
        if (m_deadline) m_deadline->cancel();
        std::weak_ptr<DravikBluetoothBrowser> weak = weak_from_this();
        m_deadline = m_scheduler->after(scanSeconds, [weak] {
            auto self = weak.lock();
            if (!self) return;
            // stop() leaves the candidates in place, so the text can be chosen from them
            // afterwards.
            self->stop();
            self->setState(self->m_candidates.empty() ? QStringLiteral("未发现设备，请确认设备正在广播")
                                                      : QStringLiteral("扫描完成，请选择设备"));
        });
        break;
    }
    case BleRadioState::unsupported:
    case BleRadioState::unauthorized:
    case BleRadioState::poweredOff:
        // These are the three states for which availabilityIssue() returns a text. stop() also
        // drops the request, so switching Bluetooth on again does not resume the scan; the user
        // has to start a new one.
        setState(*availabilityIssue());
        stop();
        break;
    default: setState(QStringLiteral("正在等待蓝牙就绪…")); break;
    }
}

// Ignores its argument and reads the state from the scanner. With no request open, beginIfReady()
// returns without doing anything.
void DravikBluetoothBrowser::radioStateChanged(BleRadioState)
{
    if (!m_requested)
        setState(availabilityIssue().value_or(QStringLiteral("尚未扫描")));
    beginIfReady();
}

// Results that arrive after stop() are dropped, as are new devices once 32 are listed. A device
// seen again keeps its first entry, including the fallback name it got if it was nameless then.
void DravikBluetoothBrowser::discovered(const QUuid &peer, const QString &name)
{
    if (!m_requested || int(m_candidates.size()) >= maximumCandidates)
        return;
    for (const auto &c : m_candidates)
        if (c.id == peer) return;
    m_candidates.push_back({peer, name.isEmpty() ? QStringLiteral("AI Dravik") : name});
    if (onChanged) onChanged();
}

// Leaves the status text alone, so callers that want another one set it themselves. Calling it
// again is harmless to the candidate list.
void DravikBluetoothBrowser::stop()
{
    m_requested = false;
    if (m_deadline) m_deadline->cancel();
    m_deadline.reset();
    if (m_scanner) m_scanner->stopScan();
}

} // namespace brintovale
