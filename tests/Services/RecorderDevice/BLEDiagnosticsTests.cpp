// The Bluetooth link's diagnostic records on their own, and the export a failed
// Bluetooth capture writes once to the log and appends to its message.
#include "Services/RecorderDevice/DravikBLEDiagnostics.h"
#include "Services/RecorderDevice/DravikBLELink.h"
#include "Services/RecorderDevice/DravikCaptureSession.h"
#include "tests/Services/RecorderDevice/DeviceFixture.h"
#include "tests/Services/RecorderDevice/FakePeripheral.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/TestSupport.h"

#include <QRegularExpression>
#include <unistd.h>

using namespace brintovale;
using namespace brintovale::test;

TEST(RecorderBluetoothDiagnostics, TheTraceKeepsTheFirstSixteenAndTheNewestEvents)
{
    DravikAudioTrace empty(1000);
    EXPECT_EQ(empty.summary(), QStringLiteral("[AT N0 F0 AQ0 AS0 AC0 SQ0 SS0 SC0 OM0 HM0 AM0 WM0 OF0 HF0 AF0 Z0]"));
    // A trace without events still gives one line, numbered 1/1, so an export is never silent
    // about it.
    EXPECT_EQ(empty.chunks(3, 4, 1), QStringList{QStringLiteral("[PT P%1 G3 S4 K1 C1/1 N0 E ]").arg(::getpid())});

    DravikAudioTrace trace(0);
    trace.record(18, 1, 1, 1, 0); // out of range: nothing
    EXPECT_EQ(trace.total(), 0u);
    for (quint64 n = 0; n < 200; ++n)
        trace.record(n % 2 ? 7 : 5, n, 0, n + 1, (n + 1) * 1000);
    EXPECT_EQ(trace.total(), 200u);
    // 16 first and 112 newest events are kept: 200 - 128 = 72 dropped.
    EXPECT_EQ(trace.dropped(), 72u);
    const QStringList lines = trace.chunks(1, 1, 1);
    ASSERT_EQ(lines.size(), 16) << "16 + 112 events in groups of 8";
    // An event prints its number, its time divided by 1000, its kind and its three values. Event 1
    // was recorded as kind 7 with 1, 0, 2 at time 2000, which gives 1:2:7:1:0:2.
    EXPECT_TRUE(lines[0].contains(QStringLiteral("C1/16 N200 E 0:1:5:0:0:1,1:2:7:1:0:2,"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("E 8:")));
    // The first two lines hold events 0 to 15. The newest 112 of 200 start at 200 - 112 = 88, so
    // the numbering jumps here and the gap shows what was dropped.
    EXPECT_TRUE(lines[2].contains(QStringLiteral("E 88:89:5:88:0:89,"))) << lines[2].toStdString();
    EXPECT_TRUE(lines[15].endsWith(QStringLiteral("199:200:7:199:0:200]"))) << lines[15].toStdString();
    EXPECT_TRUE(trace.summary().contains(QStringLiteral(" OM200 HM199 ")));
    EXPECT_TRUE(trace.summary().contains(QStringLiteral(" OF2 HF1 ")));
    EXPECT_TRUE(trace.summary().endsWith(QStringLiteral(" Z72]")));

    // 20 events: 8, 8 and 4; saturation of a huge argument; a frozen trace records nothing.
    DravikAudioTrace twenty(0);
    for (int n = 0; n < 20; ++n)
        twenty.record(2, 0, 0, 0, 0);
    EXPECT_EQ(twenty.chunks(0, 0, 2).size(), 3);
    // Four events in the last group are parted by three commas.
    EXPECT_EQ(twenty.chunks(0, 0, 2)[2].count(u','), 3);
    // Five billion does not fit in 32 bits; it is held at 4294967295 instead of wrapping round to
    // a small, believable number.
    twenty.record(10, 5'000'000'000ull, 0, 5'000'000'000ull, 0);
    EXPECT_TRUE(twenty.summary().contains(QStringLiteral(" WM4294967295 ")));
    twenty.freeze();
    twenty.record(2);
    // 20 events and the huge one; the record after the freeze is not counted.
    EXPECT_EQ(twenty.total(), 21u);
}

TEST(RecorderBluetoothDiagnostics, HandshakeAndProbeTexts)
{
    DravikHandshakeObservations fresh;
    // A state that was not observed prints as a question mark, which keeps it apart from a 0 that
    // was seen.
    EXPECT_EQ(fresh.summary(false, false, false, false),
              QStringLiteral("[HS S0/0 C0/0 N0/0 I?/? V0 H0 P0 W0 Q0 T0 D0 DH0 E0] [GC O0 R0 T0 WR0 WW0 X0]"));
    DravikHandshakeObservations seen;
    seen.serviceRequest = seen.serviceCallback = seen.notifyRequest = true;
    seen.callbackNotifying = true;
    seen.helloCount = 2;
    seen.maxResponse = 244;
    EXPECT_EQ(seen.summary(true, false, true, false),
              QStringLiteral("[HS S1/1 C0/0 N1/0 I?/1 V0 H2 P1 W0 Q0 T0 D0 DH1 E0] [GC O0 R0 T0 WR244 WW0 X0]"));

    // The interval is kept between 1,000,000 and 1,000,000,000: zero is raised to the lower end,
    // five billion cut to the upper.
    EXPECT_EQ(DravikMainQueueProbe(0).interval(), 1000000u);
    EXPECT_EQ(DravikMainQueueProbe(5000000000ull).interval(), 1000000000u);
    auto probe = std::make_shared<DravikMainQueueProbe>(1000000, 0);
    EXPECT_EQ(probe->origin(), 0u);
    probe->start();
    probe->start(); // one timer
    ASSERT_TRUE(waitUntil([&] { return probe->snapshot().completed >= 3; }, 5000));
    const auto frozen = probe->freeze();
    // A second freeze returns the first one's figures, so they can be read again without changing.
    EXPECT_EQ(probe->freeze(), frozen);
    probe->start(); // a frozen probe stays frozen
    // Runs what was posted to the main thread before the freeze; the equal snapshot below shows
    // that late arrivals are not counted.
    drainEvents();
    EXPECT_EQ(probe->snapshot(), frozen);
    EXPECT_TRUE(frozen.summary().startsWith(QStringLiteral("[ML P")));
    EXPECT_TRUE(frozen.summary().contains(QStringLiteral(" TLA")));

    // A main-thread probe posted before a stop changes nothing when it runs.
    auto stopped = std::make_shared<DravikMainQueueProbe>(1000000);
    stopped->start();
    ASSERT_TRUE(waitUntil([&] { return stopped->snapshot().posted >= 1; }, 5000));
    stopped->stop();
    const auto before = stopped->snapshot();
    // Plays a probe that was posted before the stop and reaches the main thread after it. Draining
    // the events then runs real ones in the same position.
    stopped->enteredMain(0, dravikUptimeNanoseconds());
    drainEvents();
    EXPECT_EQ(stopped->snapshot().completed, before.completed);
}

namespace {

// Keeps the failures and ignores the other events, so a test can check that a capture fails
// exactly once and read the message.
struct FailureRecordingDelegate : DictationCaptureSessionDelegate {
    std::vector<CaptureFailure> failures;
    void captureSessionDidCaptureSamples(const std::vector<float> &) override {}
    void captureSessionDidMeasureLevel(float) override {}
    void captureSessionDidFinish(const QString &) override {}
    void captureSessionDidFail(const CaptureFailure &f) override { failures.push_back(f); }
};

// Replaces the fixture's device with one whose links are real DravikBLELink objects talking to a
// fake recorder. Time comes from the fixture's clock, so the handshake and capture move on as a
// test advances it.
struct TracedBluetooth : DeviceFixture {
    FakePeripheral recorder{clock};
    std::vector<std::shared_ptr<DravikBLELink>> bleLinks;
    void SetUp() override
    {
        DeviceFixture::SetUp();
        DravikDevice::Dependencies d;
        d.scheduler = clock;
        // No ports are offered, which leaves Bluetooth as the way to connect.
        d.portsProvider = [] { return QStringList(); };
        d.bluetoothLinkFactory = [this](const QUuid &peer) {
            auto link = std::make_shared<DravikBLELink>(peer, recorder.makeCentral(), clock);
            // Keeps a share of each link, so a test can still read its diagnostics after the
            // device has let go of it.
            bleLinks.push_back(link);
            return link;
        };
        d.isBonded = [](const QUuid &) { return true; };
        d.makeBrowser = [this] { return browser; };
        d.host.handleKeyDown = [](DictationMode) { return true; };
        device = std::make_unique<DravikDevice>(std::move(d));
    }
    // The device belongs to the base fixture, whose members are destroyed after those declared
    // here. Without this reset it would outlive the recorder and the link list that its link
    // factory refers to.
    void TearDown() override { device.reset(); }
};

} // namespace

TEST_F(TracedBluetooth, AFailedCaptureCarriesItsTraceAndLogsItOnce)
{
    // Opened before connecting, so the log is watched through the whole run.
    LiveLogCapture log;
    recorder.identity = guardedMultiRun;
    const QUuid peer = QUuid::createUuid();
    browser->list = {{peer, QStringLiteral("AI Dravik")}};
    device->scanBluetooth();
    device->connectBluetooth(peer);
    // Gives the handshake time to finish on the test clock; nothing here waits in real time.
    clock->advance(0.5);
    ASSERT_TRUE(device->isConnected());
    DravikBLELink &link = *bleLinks.back();
    EXPECT_TRUE(link.handshakeFailureSummary(true, true)->startsWith(QStringLiteral("[HS S1/1 C1/1 N1/1 I?/1 V")))
        << link.handshakeFailureSummary(true, true)->toStdString();
    EXPECT_TRUE(link.handshakeFailureSummary(true, true)->contains(QStringLiteral(" Q1 T1 D1 DH1 E1] [GC O1 R8 T16 WR20 WW20 X0] [RU M")));
    // Both recorders must already be there after the handshake, since the failure message below
    // also carries their parts.
    ASSERT_TRUE(link.controlTrace());
    ASSERT_TRUE(link.mainQueueProbe());

    auto delegate = std::make_shared<FailureRecordingDelegate>();
    auto session = device->makeCaptureSession(makeTempDir(QStringLiteral("ble")) + QStringLiteral("/rec.wav"),
                                              [](const std::vector<float> &) {});
    session->setDelegate(delegate);
    session->start();
    clock->advance(0.2);
    const auto begin = recorder.framesOfType(DravikFrame::beginCapture);
    ASSERT_EQ(begin.size(), 1u);
    for (int i = 0; i < 3; ++i)
        recorder.sendAudioBlock(begin[0].runID);
    clock->advance(0.2);
    ASSERT_TRUE(link.audioTrace());
    // The numbers 3, 5 and 11 are event kinds in the trace; each block should pass through all
    // three.
    EXPECT_EQ(link.audioTrace()->count(3), 3u) << "three audio frames";
    EXPECT_EQ(link.audioTrace()->count(5), 3u) << "three hand-offs";
    EXPECT_GE(link.audioTrace()->count(11), 3u) << "three accepted by the capture session";

    // Cuts the link in the middle of the capture, which must end in exactly one failure.
    recorder.powerOff();
    clock->advance(0.5);
    ASSERT_EQ(delegate->failures.size(), 1u);
    const QString message = delegate->failures[0].message;
    // The total number of events is left open, but F3 must match the three audio frames counted
    // above.
    EXPECT_TRUE(message.contains(QRegularExpression(QStringLiteral("\\[AT N\\d+ F3 "))));
    EXPECT_TRUE(message.contains(QStringLiteral("[AP T")));
    EXPECT_TRUE(message.contains(QStringLiteral("[CT O")));
    EXPECT_TRUE(message.contains(QStringLiteral("[ML P"))) << message.toStdString();
    EXPECT_EQ(log.matching(QStringLiteral("[AT N")).size(), 1) << log.lines().join(u'\n').toStdString();
    EXPECT_GE(log.matching(QStringLiteral("[PT P")).size(), 2) << "the audio and the control trace's lines";
    // The failed capture has already taken the export, so asking again gives nothing and, as the
    // next check shows, adds no second summary to the log.
    EXPECT_FALSE(link.freezeAudioDiagnostics()) << "written once";
    EXPECT_EQ(log.matching(QStringLiteral("[AT N")).size(), 1);
}
