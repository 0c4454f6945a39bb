/*
 * Checks DravikBluetoothBrowser against a scanner that counts calls and lets the test play the
 * radio by firing its events by hand. The browser gets its scanner from a factory, so a test's raw
 * pointer stays null until the browser has asked for one. Scan time is virtual, which lets the
 * ten-second limit be crossed at once. A separate test covers the mapping between a 48-bit address
 * and a peer identifier.
 */
#include "Services/Capture/FakeCaptureScheduler.h"
#include "Services/RecorderDevice/DravikBluetoothBrowser.h"

#include <gtest/gtest.h>

using namespace brintovale;

namespace {

struct FakeScanner : BleScanner {
    // Changing this field tells the browser nothing. A test that wants a change noticed without a
    // new scan must also fire radioStateChanged.
    BleRadioState radio = BleRadioState::poweredOn;
    Events events;
    int starts = 0, stops = 0;
    QString service;
    void setEvents(Events e) override { events = std::move(e); }
    BleRadioState radioState() const override { return radio; }
    void startScan(const QString &uuid) override
    {
        ++starts;
        service = uuid;
    }
    void stopScan() override { ++stops; }
};

} // namespace

TEST(RecorderBluetoothBrowser, ScansTenSecondsListsEachRecorderOnceAndReportsTheRadio)
{
    auto clock = std::make_shared<FakeCaptureScheduler>();
    FakeScanner *scanner = nullptr;
    auto browser = std::make_shared<DravikBluetoothBrowser>(
        [&] {
            auto s = std::make_unique<FakeScanner>();
            // The pointer is borrowed before ownership passes to the browser, so it is valid just
            // as long as the browser keeps this scanner.
            scanner = s.get();
            return s;
        },
        clock);
    EXPECT_EQ(browser->state(), QStringLiteral("尚未扫描"));
    EXPECT_FALSE(browser->availabilityIssue());

    browser->scan();
    ASSERT_NE(scanner, nullptr);
    EXPECT_EQ(scanner->service, QStringLiteral("6e400001-b5a3-f393-e0a9-e50e24dcca9e"));
    EXPECT_EQ(browser->state(), QStringLiteral("正在扫描 AI Dravik…"));
    const QUuid a = blePeerFromAddress(0xA1B2C3D4E5F6ull);
    // An empty name is shown as the default one, and the second discovery of the same peer neither
    // adds an entry nor renames the first.
    scanner->events.discovered(a, {});
    scanner->events.discovered(a, QStringLiteral("renamed"));
    for (quint64 i = 1; i <= 40; ++i)
        scanner->events.discovered(blePeerFromAddress(i), QStringLiteral("R%1").arg(i));
    // 41 different peers were announced, one here and 40 in the loop, but the list stops at 32 and
    // keeps the first one in front.
    ASSERT_EQ(browser->candidates().size(), 32u);
    EXPECT_EQ(browser->candidates()[0].name, QStringLiteral("AI Dravik"));
    clock->advance(10.01);
    EXPECT_EQ(browser->state(), QStringLiteral("扫描完成，请选择设备"));
    scanner->events.discovered(blePeerFromAddress(99), {}); // after the scan: ignored
    EXPECT_EQ(browser->candidates().size(), 32u);

    browser->scan();
    EXPECT_TRUE(browser->candidates().empty());
    browser->stop();
    // This goes past the ten seconds of the stopped scan, so a completion timer left running would
    // show up in the state.
    clock->advance(11);
    EXPECT_EQ(browser->state(), QStringLiteral("正在扫描 AI Dravik…")) << "a stopped scan shows no completion";

    scanner->radio = BleRadioState::poweredOff;
    browser->scan();
    EXPECT_EQ(browser->state(), QStringLiteral("蓝牙已关闭，请在系统设置中开启"));
    scanner->radio = BleRadioState::poweredOn;
    // The count is read after the refused scan, so the comparison below covers only what powering
    // on does.
    const int starts = scanner->starts;
    scanner->events.radioStateChanged(BleRadioState::poweredOn);
    EXPECT_EQ(browser->state(), QStringLiteral("尚未扫描"));
    EXPECT_EQ(scanner->starts, starts) << "powering on does not resume a refused scan";
}

TEST(RecorderBluetoothBrowser, APeerIsItsBlueZAddress)
{
    // The address fills the last 48 bits, the final group of the identifier, and the rest stays
    // zero.
    const QUuid peer = blePeerFromAddress(0xA1B2C3D4E5F6ull);
    EXPECT_EQ(peer.toString(QUuid::WithoutBraces).toUpper(), QStringLiteral("00000000-0000-0000-0000-A1B2C3D4E5F6"));
    EXPECT_EQ(bleAddressFromPeer(peer), 0xA1B2C3D4E5F6ull);
    // A random identifier has version and variant bits set above those 48 bits, so it cannot pass
    // for an address. The null identifier also yields none, rather than address zero.
    EXPECT_FALSE(bleAddressFromPeer(QUuid::createUuid())) << "a host-assigned identifier names no address";
    EXPECT_FALSE(bleAddressFromPeer(QUuid()));
}

TEST(RecorderBluetoothBrowser, FollowsTheRadioBeforeAnyScan)
{
    auto clock = std::make_shared<FakeCaptureScheduler>();
    FakeScanner *scanner = nullptr;
    auto browser = std::make_shared<DravikBluetoothBrowser>(
        [&] {
            auto s = std::make_unique<FakeScanner>();
            // The radio is off before the browser receives the scanner, because the test fires no
            // event before it expects the issue to be known.
            s->radio = BleRadioState::poweredOff;
            scanner = s.get();
            return s;
        },
        clock);
    int changes = 0;
    browser->onChanged = [&] { ++changes; };
    browser->watchRadio();
    ASSERT_NE(scanner, nullptr);
    EXPECT_EQ(browser->availabilityIssue(), QStringLiteral("蓝牙已关闭，请在系统设置中开启"));
    EXPECT_EQ(browser->state(), QStringLiteral("蓝牙已关闭，请在系统设置中开启"));
    EXPECT_EQ(scanner->starts, 0) << "following the radio does not scan";
    EXPECT_GE(changes, 1);
    scanner->radio = BleRadioState::poweredOn;
    scanner->events.radioStateChanged(BleRadioState::poweredOn);
    EXPECT_FALSE(browser->availabilityIssue());
    EXPECT_EQ(browser->state(), QStringLiteral("尚未扫描"));
    EXPECT_EQ(scanner->starts, 0);
}
