/*
 * Follows capture runs through DravikCaptureSession over fake links, from the begin frame to a
 * finish, a failure or a cancel. Over USB an end-of-run frame closes the run. Over Bluetooth the
 * session answers the stop boundary with an acknowledgement, and finishes once that write has
 * completed and the receipt has come. The tests play the recorder by delivering frames under the
 * session's own run ID, and move the virtual clock past its deadlines. Failures are judged by
 * their message, by the samples the file still holds and by how often the delegate hears of them.
 */
#include "Services/RecorderDevice/DravikCaptureSession.h"
#include "tests/Services/RecorderDevice/DeviceFixture.h"
#include "tests/Services/RecorderDevice/SimulatedRecorder.h"
#include "tests/Support/TestSupport.h"

using namespace brintovale;
using namespace brintovale::test;

namespace {

// Finishes and failures are kept in separate lists, so a test can check both which ending came and
// that it came once.
struct CaptureSessionDelegate : DictationCaptureSessionDelegate {
    QStringList finished;
    std::vector<CaptureFailure> failures;
    void captureSessionDidCaptureSamples(const std::vector<float> &) override {}
    void captureSessionDidMeasureLevel(float) override {}
    void captureSessionDidFinish(const QString &url) override { finished << url; }
    void captureSessionDidFail(const CaptureFailure &f) override { failures.push_back(f); }
};

// Which ending a failure message gets depends on whether samples reached the file: this one when
// there are some, emptySuffix when there are none.
const QString keptSuffix = QStringLiteral("，音频文件已保留，可重试识别");
const QString emptySuffix = QStringLiteral("，没有可恢复音频，请检查输入设备和可用磁盘空间后重试");

struct CaptureFixture : DeviceFixture {
    // Tests put a new delegate here before begin, which hands it to the session; a delegate set
    // here later would not reach a running one.
    std::shared_ptr<CaptureSessionDelegate> delegate = std::make_shared<CaptureSessionDelegate>();
    std::shared_ptr<DravikCapturing> session;
    // Borrowed from session to reach runID, which the tests read from the concrete class. It is
    // valid until the next begin replaces the session.
    DravikCaptureSession *raw = nullptr;
    QString url;
    size_t samplesSeen = 0;

    // Each run gets its own directory, so no run can find an earlier run's file. The delegate is
    // set before start so that nothing reported from there on is missed.
    void begin()
    {
        url = makeTempDir(QStringLiteral("cap")) + QStringLiteral("/rec.wav");
        session = device->makeCaptureSession(url, [this](const std::vector<float> &s) { samplesSeen += s.size(); });
        raw = static_cast<DravikCaptureSession *>(session.get());
        session->setDelegate(delegate);
        session->start();
    }
    quint32 run() const { return raw->runID(); }
    // Delivers frames of 320 samples each, shifted to begin at firstSeq. sendAudio(1, 3) sends one
    // frame with sequence 3 and sample offset 3 x 320 = 960, which continues directly after
    // sendAudio(3).
    void sendAudio(int frames, quint32 firstSeq = 0)
    {
        for (const DravikFrame &f : audioFrames(run(), std::vector<qint16>(size_t(frames) * 320, 100)))
            link().deliver(DravikFrame{f.type, f.runID, f.sequence + firstSeq, f.sampleOffset + firstSeq * 320, f.payload});
    }
    // For a run that adds up, seq is the number of audio frames sent and offset the number of
    // samples, so two frames close with 2 and 640.
    void terminal(quint8 type, quint32 seq, quint32 offset) { link().deliver(DravikFrame{type, run(), seq, offset, {}}); }
};

using RecorderCaptureUSB = CaptureFixture;
using RecorderCaptureBLE = CaptureFixture;

} // namespace

TEST_F(RecorderCaptureUSB, ARunEndsWithItsEndOfRunAndLandsAsAFile)
{
    connectUSB();
    begin();
    EXPECT_EQ(link().sentOfType(DravikFrame::beginCapture).at(0).runID, run());
    sendAudio(3);
    EXPECT_EQ(device->hostStatus(), 2);
    EXPECT_EQ(samplesSeen, 960u);
    // Audio every 2 s keeps it alive.
    clock->advance(2);
    sendAudio(1, 3);
    // Four seconds have now passed since the first audio, more than the 3 s limit, but only two
    // since the last frame, so the run goes on.
    clock->advance(2);
    EXPECT_TRUE(delegate->failures.empty());
    EXPECT_TRUE(session->stop());
    // A second stop is refused and sends no further frame, which the count below confirms.
    EXPECT_FALSE(session->stop());
    EXPECT_EQ(link().sentOfType(DravikFrame::stop).size(), 1u);
    // The totals match what was sent: 3 + 1 frames, and 4 x 320 = 1280 samples.
    terminal(DravikFrame::endOfRun, 4, 1280);
    EXPECT_EQ(delegate->finished, QStringList{url});
    EXPECT_EQ(device->hostStatus(), 5);
    // The finished file now waits for recognition, which is why the host status is 5 and not idle.
    EXPECT_EQ(device->processingURLs().size(), 1);
    clock->advance(10);
    EXPECT_TRUE(delegate->failures.empty()) << "no deadline after the finish";
    EXPECT_EQ(DravikAudioSink::FileIO::standard().openForReading(url)->length(), 1280);
}

// Each case ends a run differently and expects one failure that names the cause and the exact
// number of samples kept.
TEST_F(RecorderCaptureUSB, FailuresSayWhatTheFileHolds)
{
    struct Case {
        const char *name;
        std::function<void(CaptureFixture &)> act;
        QString message;
        CaptureFailure::Recovery recovery;
    };
    const Case cases[] = {
        {"no audio in 3 s", [](CaptureFixture &f) { f.clock->advance(3.01); },
         QStringLiteral("AI Dravik 未返回音频，已停止等待") + emptySuffix, CaptureFailure::Recovery::empty()},
        {"audio gap of 3 s",
         [](CaptureFixture &f) {
             // Two frames reach the file before the silence, so 640 samples are recoverable.
             f.sendAudio(2);
             f.clock->advance(3.01);
         },
         QStringLiteral("AI Dravik 音频超时") + keptSuffix, CaptureFailure::Recovery::audio(640)},
        {"terminal without audio", [](CaptureFixture &f) { f.terminal(DravikFrame::endOfRun, 0, 0); },
         QStringLiteral("AI Dravik 没有返回音频") + emptySuffix, CaptureFailure::Recovery::empty()},
        {"bad sequence",
         [](CaptureFixture &f) {
             f.sendAudio(1);
             // Sequence 2 follows 0, so one frame is missing. The run fails, but the 320 samples
             // of the first frame stay in the file.
             f.sendAudio(1, 2);
         },
         QStringLiteral("AI Dravik 音频不完整：invalidFrame") + keptSuffix, CaptureFailure::Recovery::audio(320)},
        {"stop never confirmed",
         [](CaptureFixture &f) {
             f.sendAudio(1);
             f.session->stop();
             f.sendAudio(1, 1); // audio while stopping does not extend the wait
             f.clock->advance(3.01);
         },
         QStringLiteral("AI Dravik 结束确认超时") + keptSuffix, CaptureFailure::Recovery::audio(640)},
        {"recogniser falls behind",
         [](CaptureFixture &f) {
             f.sendAudio(1);
             // The text passed in already says that the recording was kept. The session removes
             // that phrase and adds its own ending, based on what the file holds.
             f.session->fail(QStringLiteral("识别处理未能跟上采音，录音已保留，请重试"));
         },
         QStringLiteral("识别处理未能跟上采音，请重试") + keptSuffix, CaptureFailure::Recovery::audio(320)},
        {"recorder reports failure",
         [](CaptureFixture &f) {
             f.sendAudio(1);
             // The status frame carries this run's ID, which makes it a failure of the run and not
             // of some other one.
             f.link().deliver(DravikFrame{DravikFrame::status, f.run(), 0, 0, "\x04"});
         },
         QStringLiteral("AI Dravik 采音或传输失败") + keptSuffix, CaptureFailure::Recovery::audio(320)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        delegate = std::make_shared<CaptureSessionDelegate>();
        // Starts each case on a new link, whatever the previous case left behind.
        device->disconnect();
        connectUSB();
        begin();
        c.act(*this);
        ASSERT_EQ(delegate->failures.size(), 1u);
        EXPECT_EQ(delegate->failures[0].message, c.message);
        EXPECT_EQ(delegate->failures[0].recovery, c.recovery);
        EXPECT_EQ(delegate->failures[0].url, url);
        session->cancel(); // after a failure: nothing
        EXPECT_EQ(delegate->failures.size(), 1u);
    }
    // Without recovery the connection is dropped.
    EXPECT_FALSE(device->isConnected());
}

// A cancelled run ends silently for the delegate: the recorder is told to stop, and a failure
// raised afterwards is swallowed.
TEST_F(RecorderCaptureUSB, CancelStopsTheRecorderWithoutTellingTheDelegate)
{
    connectUSB();
    begin();
    sendAudio(1);
    session->cancel();
    EXPECT_EQ(link().sentOfType(DravikFrame::stop).size(), 1u);
    session->fail(QStringLiteral("x"));
    EXPECT_TRUE(delegate->failures.empty());
    EXPECT_TRUE(delegate->finished.empty());
    EXPECT_EQ(device->state(), QStringLiteral("录音已取消，请重新连接"));
}

// Shows the closing exchange on three runs: a boundary that comes too early, a full exchange, and
// an acknowledgement that could not be written.
TEST_F(RecorderCaptureBLE, ARunEndsWhenReceiptAndAcknowledgementAreBothIn)
{
    connectBLE(recoverable("ble-run", 1));
    begin();
    sendAudio(2);
    terminal(DravikFrame::stopBoundary, 2, 640);
    ASSERT_EQ(delegate->failures.size(), 1u) << "a boundary before the stop request";
    EXPECT_TRUE(delegate->failures[0].message.startsWith(QStringLiteral("设备在未请求停止时返回边界")));

    // A terminal link failure is not retried: connect again for the next run.
    connectBLE(recoverable("ble-run2", 1));
    delegate = std::make_shared<CaptureSessionDelegate>();
    begin();
    sendAudio(2);
    session->stop();
    terminal(DravikFrame::stopBoundary, 2, 640);
    terminal(DravikFrame::stopBoundary, 2, 640); // a repeat
    const auto acks = link().sentOfType(DravikFrame::acceptedPrefix);
    // The repeated boundary must not lead to a second acknowledgement. The one sent names the same
    // prefix as the boundary, 2 frames and 640 samples.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].sequence, 2u);
    EXPECT_EQ(acks[0].sampleOffset, 640u);
    EXPECT_EQ(acks[0].payload, QByteArray(1, 1));
    // The receipt arrives first on purpose: it must be remembered until the pending write is
    // reported complete, as either of the two may come last.
    terminal(DravikFrame::commitReceipt, 2, 640);
    EXPECT_TRUE(delegate->finished.isEmpty()) << "the acknowledgement is not written yet";
    link().complete(true);
    EXPECT_EQ(delegate->finished, QStringList{url});

    delegate = std::make_shared<CaptureSessionDelegate>();
    // The finished run left the connection usable, so this one starts without connecting again.
    begin();
    sendAudio(1);
    session->stop();
    terminal(DravikFrame::stopBoundary, 1, 320);
    // Even with all audio received, a failed acknowledgement write ends the run as a failure, with
    // the file kept.
    link().complete(false);
    ASSERT_EQ(delegate->failures.size(), 1u);
    EXPECT_EQ(delegate->failures[0].message, QStringLiteral("停止前缀确认写入失败") + keptSuffix);
}

TEST_F(RecorderCaptureBLE, ARadioDeadlineDefersTheFailureOnce)
{
    connectBLE(recoverable("radio", 1));
    begin();
    sendAudio(1);
    link().radioDeadline = clock->now + 3.5; // 0.5 s after the audio deadline
    // The audio deadline falls 3 s after the frame and the radio deadline at 3.5 s. At 3.01 s the
    // session therefore still holds the failure back.
    clock->advance(3.01);
    EXPECT_TRUE(delegate->failures.empty());
    link().radioDeadline = clock->now + 0.9; // a new one is not waited for again
    // The clock now stands at 3.51 s, past the first radio deadline but before the new one at 3.91
    // s. The failure must come now.
    clock->advance(0.5);
    ASSERT_EQ(delegate->failures.size(), 1u);

    delegate = std::make_shared<CaptureSessionDelegate>();
    connectBLE(recoverable("radio2", 1));
    link().radioDeadline.reset();
    begin();
    sendAudio(1);
    link().radioDeadline = clock->now + 5; // 2 s past the deadline: not waited for
    clock->advance(3.01);
    EXPECT_EQ(delegate->failures.size(), 1u);
}

// Both phrases about kept audio go and the rest of the message stays. Otherwise a failure could
// promise a recording before the session has looked at what the file holds.
TEST(RecorderCaptureText, KeptPhrasesAreReplacedByTheVerifiedSuffix)
{
    EXPECT_EQ(DravikCaptureSession::withoutKeptPhrases(QStringLiteral("蓝牙校验失败，已接收音频会保留，录音已保留，请重试")),
              QStringLiteral("蓝牙校验失败，请重试"));
}
