/*
 * Declares the scanner front end that the recorder page reads its candidates and status text from.
 * It owns one platform scanner, created on demand, and uses the shared scheduler to end a scan
 * after its time limit.
 */
#pragma once
#include "Platform/Bluetooth/BleCentral.h"
#include "Services/Capture/CaptureScheduler.h"
#include "Services/RecorderDevice/DravikDevice.h"

namespace brintovale {

// The Bluetooth scan behind the recorder page: 10 s for peripherals advertising
// the recorder's service, at most 32, with one status line.
class DravikBluetoothBrowser : public DravikBluetoothScanning, public std::enable_shared_from_this<DravikBluetoothBrowser> {
public:
    static constexpr int maximumCandidates = 32;
    static constexpr double scanSeconds = 10;

    // The factory may be empty or return null, which scan() reports as missing Bluetooth LE
    // support. Hold the browser in a std::shared_ptr, since its callbacks reach it through
    // weak_from_this().
    DravikBluetoothBrowser(std::function<std::unique_ptr<BleScanner>()> makeScanner, std::shared_ptr<CaptureScheduler> scheduler);

    void scan() override;
    void stop() override;
    std::vector<DravikBluetoothCandidate> candidates() const override { return m_candidates; }
    QString state() const override { return m_state; }
    void watchRadio() override;
    std::optional<QString> availabilityIssue() const override;

private:
    void beginIfReady();
    void radioStateChanged(BleRadioState state);
    void discovered(const QUuid &peer, const QString &name);
    void setState(const QString &s);

    std::function<std::unique_ptr<BleScanner>()> m_makeScanner;
    std::shared_ptr<CaptureScheduler> m_scheduler;
    std::unique_ptr<BleScanner> m_scanner;
    std::vector<DravikBluetoothCandidate> m_candidates;
    QString m_state = QStringLiteral("尚未扫描");
    // Stays true while scan() waits for the radio, not just during the scan itself.
    bool m_requested = false;
    std::shared_ptr<ScheduledTask> m_deadline;
};

} // namespace brintovale
