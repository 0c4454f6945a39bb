/*
 * Builds a DravikDevice whose ports, bonds, browser and host answers are fields a test can change
 * at any time, because the callbacks read them when called. Each connection creates a FakeLink,
 * and the test speaks as the recorder through the newest one. connectUSB needs just a hello, while
 * connectBLE also scans, selects the peer and echoes the negotiation. What the device reports back
 * collects in keyDowns, ready and lost for the test to compare.
 */
#pragma once
#include "Services/Capture/FakeCaptureScheduler.h"
#include "Services/RecorderDevice/DravikDevice.h"
#include "tests/Services/RecorderDevice/FakeLink.h"

#include <gtest/gtest.h>

namespace brintovale::test {

inline const QByteArray usbIdentity("AI-DRAVIK/1");
inline const QByteArray singleRun("AI-DRAVIK/BLE-IMA/2");
inline const QByteArray guardedMultiRun("AI-DRAVIK/BLE-IMA/3");
// The session is cut or padded with x to exactly 8 bytes, and the counter follows as 4 bytes,
// lowest first. recoverable("ble-run", 1) thus ends in ble-runx and the bytes 01 00 00 00.
inline QByteArray recoverable(const QByteArray &session, quint32 counter)
{
    QByteArray token = session.leftJustified(8, 'x', true);
    for (int i = 0; i < 4; ++i)
        token.append(char((counter >> (8 * i)) & 0xFF));
    return QByteArray("AI-DRAVIK/BLE-IMA/4") + token;
}

// A device model on virtual time whose links are fakes the test speaks through.
struct DeviceFixture : ::testing::Test {
    std::shared_ptr<FakeCaptureScheduler> clock = std::make_shared<FakeCaptureScheduler>();
    // Old links stay here after the device drops them, so a test can check that they were
    // cancelled or let them speak too late.
    std::vector<std::shared_ptr<FakeLink>> links;
    QStringList portList{QStringLiteral("/dev/ttyACM0")};
    QSet<QUuid> bonded;
    bool recording = false, startRequested = false, activeWork = false, acceptKeys = true;
    DictationMode mode = DictationMode::dictate;
    std::vector<DictationMode> keyDowns;
    std::vector<DravikSessionProtocol> ready, lost;
    // Filled by the callback some tests pass to restoreBluetoothConnection. An empty entry means
    // that the recorder was forgotten.
    std::vector<std::optional<QUuid>> remembered;
    std::unique_ptr<DravikDevice> device;

    void SetUp() override
    {
        DravikDevice::Dependencies d;
        d.scheduler = clock;
        d.portsProvider = [this] { return portList; };
        d.usbLinkFactory = [this](const QString &) { return makeLink(DravikSessionProtocol::usb, {}); };
        d.bluetoothLinkFactory = [this](const QUuid &peer) { return makeLink(DravikSessionProtocol::bleAcceptedPrefix, peer); };
        d.isBonded = [this](const QUuid &peer) { return bonded.contains(peer); };
        d.makeBrowser = [this] { return browser; };
        d.host.isRecording = [this] { return recording; };
        d.host.isStartRequested = [this] { return startRequested; };
        // Recording and a requested start count as work too, so a test need not set activeWork
        // beside them.
        d.host.hasActiveAudioWork = [this] { return activeWork || recording || startRequested; };
        d.host.currentMode = [this] { return mode; };
        d.host.handleKeyDown = [this](DictationMode m) {
            keyDowns.push_back(m);
            return acceptKeys;
        };
        device = std::make_unique<DravikDevice>(std::move(d));
        device->onConnectionReady = [this](DravikSessionProtocol p) { ready.push_back(p); };
        device->onConnectionLost = [this](DravikSessionProtocol p) { lost.push_back(p); };
    }

    std::shared_ptr<FakeLink> makeLink(DravikSessionProtocol p, const QUuid &peer)
    {
        auto link = std::make_shared<FakeLink>();
        link->protocol = p;
        link->peer = peer;
        // The order of creation matters: link() takes the last entry as the current connection.
        links.push_back(link);
        return link;
    }
    FakeLink &link() { return *links.back(); }

    // Returns void because ASSERT_TRUE leaves by a plain return. That ends this helper alone, not
    // the test that called it.
    void connectUSB()
    {
        device->connect(QStringLiteral("/dev/ttyACM0"));
        link().hello(usbIdentity);
        ASSERT_TRUE(device->isConnected());
    }

    // Shows whatever the test put into list; scanning is counted but changes nothing.
    struct Browser : DravikBluetoothScanning {
        std::vector<DravikBluetoothCandidate> list;
        int scans = 0;
        void scan() override { ++scans; }
        void stop() override {}
        std::vector<DravikBluetoothCandidate> candidates() const override { return list; }
        QString state() const override { return QStringLiteral("扫描中"); }
        std::optional<QString> issue;
        int watches = 0;
        void watchRadio() override { ++watches; }
        std::optional<QString> availabilityIssue() const override { return issue; }
    };
    std::shared_ptr<Browser> browser = std::make_shared<Browser>();

    // A bonded Bluetooth recorder found by a scan, connected and negotiated.
    QUuid connectBLE(const QByteArray &identity, QUuid peer = QUuid::createUuid())
    {
        // The bond, the list entry and the scan all come before the selection, since the device
        // turns away a peer that lacks a bond or was not scanned.
        bonded.insert(peer);
        browser->list = {{peer, QStringLiteral("AI Dravik")}};
        device->scanBluetooth();
        device->connectBluetooth(peer);
        // EXPECT is used here because the ASSERT macros cannot be used in a function that returns
        // a value.
        EXPECT_FALSE(links.empty());
        link().hello(identity);
        const auto caps = link().sentOfType(DravikFrame::negotiate);
        EXPECT_EQ(caps.size(), 1u);
        // Sending back the device's own frame makes the echo match whatever capability the
        // identity led it to ask for.
        if (!caps.empty()) link().deliver(caps[0]); // the recorder echoes it
        return peer;
    }
};

} // namespace brintovale::test
