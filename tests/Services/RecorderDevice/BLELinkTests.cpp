/*
 * Runs DravikDevice over DravikBLELink objects whose central comes from one scripted
 * FakePeripheral, so that frames pass through the link's own chunking, write timing and failure
 * handling. The fixture's factory builds a link for each connection and keeps it in bleLinks,
 * where a test can still read its failure kind and radio decision after the device has moved on.
 * Timing comes from the shared virtual clock, so scheduled work waits until run advances it. A
 * test sets the recorder's fields before connect, because the handshake uses them while connect
 * moves the clock.
 */
#include "Services/RecorderDevice/DravikBLELink.h"
#include "Services/RecorderDevice/DravikCaptureSession.h"
#include "tests/Services/RecorderDevice/DeviceFixture.h"
#include "tests/Services/RecorderDevice/FakePeripheral.h"
#include "tests/Support/TestSupport.h"

using namespace brintovale;
using namespace brintovale::test;

namespace {

// Samples and levels are dropped here: the capture test counts samples through the callback it
// gives makeCaptureSession, so the delegate has just the endings to record.
struct Delegate : DictationCaptureSessionDelegate {
    QStringList finished;
    std::vector<CaptureFailure> failures;
    void captureSessionDidCaptureSamples(const std::vector<float> &) override {}
    void captureSessionDidMeasureLevel(float) override {}
    void captureSessionDidFinish(const QString &url) override { finished << url; }
    void captureSessionDidFail(const CaptureFailure &f) override { failures.push_back(f); }
};

// The device model with real Bluetooth links over a scripted peripheral.
struct BLEFixture : DeviceFixture {
    FakePeripheral recorder{clock};
    // Shared ownership keeps a failed link readable after the device has replaced it. The newest
    // link is last.
    std::vector<std::shared_ptr<DravikBLELink>> bleLinks;

    void SetUp() override
    {
        // The base first builds a device over fake links. The device made below replaces it, so
        // the dependencies it needs are set again here; nothing carries over from the base's set.
        DeviceFixture::SetUp();
        DravikDevice::Dependencies d;
        d.scheduler = clock;
        d.portsProvider = [] { return QStringList(); };
        d.bluetoothLinkFactory = [this](const QUuid &peer) {
            auto link = std::make_shared<DravikBLELink>(peer, recorder.makeCentral(), clock);
            bleLinks.push_back(link);
            return link;
        };
        // Counting each peer as bonded lets connect invent a random one each time.
        d.isBonded = [](const QUuid &) { return true; };
        d.makeBrowser = [this] { return browser; };
        d.host.handleKeyDown = [this](DictationMode m) {
            keyDowns.push_back(m);
            return true;
        };
        device = std::make_unique<DravikDevice>(std::move(d));
        device->onConnectionLost = [this](DravikSessionProtocol p) { lost.push_back(p); };
    }
    // The links' centrals point at the recorder, which goes before the base's device.
    void TearDown() override { device.reset(); }
    void run(double seconds = 0.5) { clock->advance(seconds); }
    // The list is filled before the scan and the scan comes before the selection, since the device
    // refuses a peer it has not seen in a scan. Half a second of virtual time then carries the
    // handshake. The result is not checked here, because some callers expect the handshake to
    // fail.
    QUuid connect(const QByteArray &identity)
    {
        recorder.identity = identity;
        const QUuid peer = QUuid::createUuid();
        browser->list = {{peer, QStringLiteral("AI Dravik")}};
        device->scanBluetooth();
        device->connectBluetooth(peer);
        run();
        return peer;
    }
    DravikBLELink &ble() { return *bleLinks.back(); }
};

using RecorderBluetooth = BLEFixture;

} // namespace

TEST_F(RecorderBluetooth, HandshakesInChunksAndStartsTheHeartbeat)
{
    connect(guardedMultiRun);
    ASSERT_TRUE(device->isConnected()) << device->state().toStdString();
    const auto negotiation = recorder.framesOfType(DravikFrame::negotiate);
    ASSERT_EQ(negotiation.size(), 1u);
    EXPECT_EQ(negotiation[0].payload, QByteArray::fromHex("0502400100"));
    // These writes are examined before the clock runs on, as each later heartbeat would add to
    // them and spoil the count of two. A 29-byte frame cannot fit one write of 20 bytes.
    for (const QByteArray &w : recorder.writes)
        EXPECT_LE(w.size(), 20) << "a write longer than the peripheral takes";
    EXPECT_EQ(recorder.writes.size(), 2u) << "the 29-byte negotiation goes out as two writes";

    run(1.2);
    const auto beats = recorder.framesOfType(DravikFrame::status);
    // A lower bound is enough: it shows that the heartbeat repeats without fixing the moment it
    // starts.
    EXPECT_GE(beats.size(), 2u);
    EXPECT_EQ(beats.back().payload, QByteArray(1, 0));

    // A recorder announcing another identity, echoing wrongly, or unknown to the system.
    connect("AI-DRAVIK/BLE-IMA/9");
    // Only the first seven characters are compared, the length of the expected phrase, so further
    // text after it does not matter.
    EXPECT_EQ(device->state().left(7), QStringLiteral("设备身份不匹配"));
    // The first byte is 04 where the negotiation sent to this recorder carries 05, so the echo
    // differs from the request and the handshake is refused.
    recorder.echoOverride = QByteArray::fromHex("0402400100");
    connect(guardedMultiRun);
    EXPECT_TRUE(device->state().startsWith(QStringLiteral("蓝牙音频协议不匹配，请更新配套固件"))) << device->state().toStdString();
    // The override is cleared so that the next attempt can fail for just one reason, the recorder
    // being unknown.
    recorder.echoOverride.reset();
    recorder.known = false;
    connect(guardedMultiRun);
    EXPECT_TRUE(device->state().startsWith(QStringLiteral("系统未保存此 AI Dravik，请手动配对设备")));
    EXPECT_EQ(ble().failureKind(), DravikLinkFailureKind::terminal);
}

// Follows a whole run over the air: begin, three audio blocks, stop, boundary, acknowledgement,
// receipt, file. Each block holds 320 samples, so the callback, the acknowledgement and the file
// must all arrive at 3 x 320 = 960.
TEST_F(RecorderBluetooth, ARunDecodesImaAndClosesWithBoundaryAcknowledgementAndReceipt)
{
    connect(recoverable("ble-run", 1));
    ASSERT_TRUE(device->isConnected());
    auto delegate = std::make_shared<Delegate>();
    const QString url = makeTempDir(QStringLiteral("ble")) + QStringLiteral("/rec.wav");
    size_t samples = 0;
    auto session = device->makeCaptureSession(url, [&](const std::vector<float> &s) { samples += s.size(); });
    session->setDelegate(delegate);
    session->start();
    run(0.2);
    const auto begin = recorder.framesOfType(DravikFrame::beginCapture);
    ASSERT_EQ(begin.size(), 1u);
    // The blocks carry the run ID taken from the begin frame, which ties them to the session under
    // test.
    for (int i = 0; i < 3; ++i)
        recorder.sendAudioBlock(begin[0].runID);
    run(0.2);
    EXPECT_EQ(samples, 960u);
    EXPECT_EQ(device->hostStatus(), 2);
    EXPECT_TRUE(session->stop());
    // stop only opens the closing exchange. The boundary, the written acknowledgement and the
    // receipt need the clock to move before the session can finish.
    run(1);
    const auto acks = recorder.framesOfType(DravikFrame::acceptedPrefix);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].sequence, 3u);
    EXPECT_EQ(acks[0].sampleOffset, 960u);
    EXPECT_EQ(delegate->finished, QStringList{url}) << (delegate->failures.empty() ? "" : delegate->failures[0].message.toStdString());
    EXPECT_EQ(DravikAudioSink::FileIO::standard().openForReading(url)->length(), 960);
    EXPECT_EQ(device->hostStatus(), 5);
}

TEST_F(RecorderBluetooth, TheRecorderConfirmsAThemeChange)
{
    // The theme payload is 10 bytes, twice that of the negotiation, whose frame already needs two
    // writes at the usual limit of 20.
    recorder.maximumWriteLength = 64; // a theme frame must fit one write
    connect(recoverable("theme", 1));
    // A report of 15 bytes: a leading 1, theme 0 for light, status 0, the eight nonce bytes, then
    // revision 1 with its low byte first.
    QByteArray report = QByteArray::fromHex("010000") + QByteArray::fromHex("a1a2a3a4a5a6a7a8") + QByteArray::fromHex("01000000");
    // Sequence 0 marks a report the recorder sends unasked. It has to come first, because the
    // device sends no theme request before it has one.
    recorder.notify(DravikFrame{DravikFrame::themeAck, 0, 0, 0, report});
    run();
    ASSERT_EQ(device->confirmedTheme(), DravikTheme::light);
    device->requestTheme(DravikTheme::dark);
    EXPECT_TRUE(device->isThemePending());
    run(1);
    EXPECT_FALSE(device->isThemePending());
    EXPECT_EQ(device->confirmedTheme(), DravikTheme::dark);
    EXPECT_FALSE(device->themeError());
}

TEST_F(RecorderBluetooth, AHeldWriteFailureIsJudgedByTheRadio)
{
    // The radio goes off within the second: recoverable, and the recorder is reconnected.
    connect(recoverable("radio-a", 1));
    ASSERT_TRUE(device->isConnected());
    // One queued error is used up by one write, here the next heartbeat; writes after it are not
    // affected.
    recorder.writeErrors.push_back(BleError{BleError::Kind::other, QStringLiteral("write failed")});
    run(0.6); // the first heartbeat fails
    EXPECT_TRUE(device->isConnected()) << "held, not reported";
    EXPECT_TRUE(ble().radioEvidenceDeadline());
    // The count is taken before the radio goes off, because reconnecting appends a link. Index
    // before - 1 then still names the link that failed.
    const size_t before = bleLinks.size();
    recorder.powerOff();
    run(0.1);
    // The two halves of this test pin the decision values: 2 when the radio went off while the
    // failure was held, 3 when the second passed without that.
    EXPECT_EQ(bleLinks[before - 1]->radioDecision(), 2);
    EXPECT_EQ(bleLinks[before - 1]->failureKind(), DravikLinkFailureKind::unavailable);
    EXPECT_EQ(bleLinks.size(), before + 1) << "a recoverable recorder is reconnected at once";

    // No radio evidence within the second: terminal.
    recorder.radio = BleRadioState::poweredOn;
    connect(recoverable("radio-b", 1));
    ASSERT_TRUE(device->isConnected());
    recorder.writeErrors.push_back(BleError{BleError::Kind::other, QStringLiteral("write failed")});
    run(0.6);
    EXPECT_TRUE(device->isConnected());
    // The failure has been held since some point in the last 0.6 s, so 1.1 s more is bound to pass
    // the one-second hold.
    run(1.1);
    EXPECT_FALSE(device->isConnected());
    EXPECT_EQ(bleLinks.back()->radioDecision(), 3);
    EXPECT_EQ(bleLinks.back()->failureKind(), DravikLinkFailureKind::terminal);
}

// Each case breaks a working connection in its own way and checks the text, the kind and a single
// loss report. The recorders announce guardedMultiRun, because a recoverable one would be
// reconnected after the power-off case and the state text would move on.
TEST_F(RecorderBluetooth, TransportFailuresAreReportedOnceWithTheirKind)
{
    struct Case {
        const char *name;
        std::function<void(BLEFixture &)> act;
        QString message;
        DravikLinkFailureKind kind;
    };
    const Case cases[] = {
        {"power off", [](BLEFixture &f) { f.recorder.powerOff(); }, QStringLiteral("蓝牙暂不可用，已接收音频会保留"),
         DravikLinkFailureKind::unavailable},
        {"corrupt notification",
         [](BLEFixture &f) {
             // The frame is encoded properly first and one bit is flipped afterwards, so its
             // length is right but its check no longer matches.
             QByteArray bytes = *DravikProtocol::encode(DravikFrame{DravikFrame::button, 0, 1, 0, {}});
             bytes[9] = char(bytes[9] ^ 1);
             f.recorder.notifyBytes(bytes);
         },
         QStringLiteral("蓝牙音频校验失败，已接收音频会保留"), DravikLinkFailureKind::terminal},
        {"write never completes",
         [](BLEFixture &f) {
             f.recorder.swallowWrites = true;
             // A heartbeat must first start the write that hangs, so the wait is longer than the 3
             // s limit alone.
             f.run(3.5);
         },
         QStringLiteral("蓝牙写入或配对超时，已接收音频会保留"), DravikLinkFailureKind::terminal},
        {"service lost", [](BLEFixture &f) { f.recorder.events.serviceInvalidated(); },
         QStringLiteral("设备蓝牙服务已失效，请重新连接；已接收音频会保留"), DravikLinkFailureKind::terminal},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning to the member resets its settings but keeps its address, which the links'
        // centrals point at.
        recorder = FakePeripheral(clock);
        connect(guardedMultiRun);
        ASSERT_TRUE(device->isConnected());
        QStringList reports;
        // This refers to the link object, which bleLinks keeps alive, and not to a slot in the
        // vector, so it would survive the vector growing.
        auto &link = ble();
        c.act(*this);
        run(0.5);
        EXPECT_FALSE(device->isConnected());
        EXPECT_TRUE(device->state().startsWith(c.message)) << device->state().toStdString();
        EXPECT_EQ(link.failureKind(), c.kind);
        EXPECT_TRUE(link.isCancelled());
        // The subtraction gives the index of the case. lost is not cleared between cases, so after
        // the third one, index 2, it must hold exactly 3 entries.
        EXPECT_EQ(lost.size(), size_t(&c - cases + 1)) << "told once per lost connection";
    }
}

TEST_F(RecorderBluetooth, TheFirstWriteWaitsForPairingLaterOnesThreeSeconds)
{
    recorder.maximumWriteLength = 64; // the negotiation in one write
    recorder.writeDelay = 30;         // the system's pairing dialog holds the first write
    connect(guardedMultiRun);
    // The wire is ready while the device is not yet connected, since the negotiation is still
    // unwritten and so has no echo.
    EXPECT_TRUE(ble().isWireReady());
    EXPECT_FALSE(device->isConnected());
    // With the half second spent in connect this makes 30.5 s, just past the delay of 30. The
    // delay stays in force, so the next heartbeat hangs as well.
    run(30);
    ASSERT_TRUE(device->isConnected()) << device->state().toStdString();
    // Once a write has completed, a heartbeat that hangs for more than 3 s fails the link.
    run(4);
    EXPECT_FALSE(device->isConnected());
    EXPECT_TRUE(device->state().startsWith(QStringLiteral("蓝牙写入或配对超时，已接收音频会保留"))) << device->state().toStdString();
}
