/*
 * Drives recordings that come from the handheld device, from the start request through model
 * loading and arming to the first audio, and along the ways a start can end early. Unlike a
 * microphone start, the capture stays in arming until the device delivers non-empty samples. Tests
 * call startRecording, let queued work run, settle the model load and then step the virtual clock,
 * because admission notices changes on its polls. What the device was told, the recorder's state
 * and the HUD are then checked together.
 */
#include "tests/Services/Capture/RecorderFixture.h"
#include <QFileInfo>

namespace {
// A flat signal has an RMS equal to its size, which makes level checks exact: samples of 0.5 have
// a mean square of 0.25, whose root is 0.5.
std::vector<float> constant(float v, size_t n = 1600) { return std::vector<float>(n, v); }
} // namespace

struct RecorderHandheld : RecorderFixture {
    // Lets the admission's 0.1 s polls run on virtual time.
    void poll(double seconds)
    {
        // The small margin absorbs rounding in the repeated additions. Ten steps of 0.1 add up to
        // slightly less than 1.0, which would otherwise cause an eleventh step.
        for (double t = 0; t < seconds - 1e-9; t += AudioRecorder::dravikPreparationPollSeconds) {
            clock->advance(AudioRecorder::dravikPreparationPollSeconds);
            // Work released by one tick has to run before the next, or the clock would move past
            // polls that were not yet scheduled.
            test::drainEvents();
        }
    }
    // A start from the device whose model loads at once; it ends arming.
    void startArming()
    {
        // Compared with the count afterwards, so the helper also works for a second start in the
        // same test.
        const size_t before = device->sessions.size();
        ASSERT_TRUE(recorder->startRecording(AudioRecorder::InputSource::aiDravik));
        // On a first start the load promise exists only once the recorder has asked for it, so
        // events are drained before the load is finished.
        test::drainEvents();
        finishModelLoad();
        poll(0.1);
        ASSERT_EQ(device->sessions.size(), before + 1);
    }
    // Returns the newest session and needs at least one. Keep the pointer yourself if an older
    // session is still needed after another start.
    std::shared_ptr<FakeDravikSession> session() const { return device->sessions.back(); }
};

// Follows one capture from arming through its first audio to a failure caused by a changed model.
TEST_F(RecorderHandheld, ARecorderStartRecordsFromItsFirstAudio)
{
    permissionGranted = false; // the microphone prompt is never asked for the device
    startArming();
    EXPECT_EQ(recorder->dravikModel(), TranscriptionModel::qwen3ASR06B4Bit);
    EXPECT_EQ(recorder->machine().state, RecordingStateMachine::State::arming);
    EXPECT_TRUE(recorder->dravikArming());
    EXPECT_TRUE(recorder->isStartRequested()); // the gate is done, the arming capture still counts
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_TRUE(notifications.isEmpty());
    ASSERT_NE(recorder->backgroundChunkTranscriber(), nullptr); // exists before the first audio
    EXPECT_EQ(device->calls, (QStringList{QStringLiteral("prepare"), QStringLiteral("adopted")}));
    // Preparation and adoption must carry the same id, so the device can match them to one start.
    EXPECT_EQ(device->ids[0], device->ids[1]);
    using P = DravikPreparationPhase;
    // Checks only that each phase was begun, not the order or that it ended.
    for (P p : {P::permissionTask, P::modelPreparation, P::sessionStartup, P::archive, P::context, P::mute, P::captureStart})
        EXPECT_NE(std::find(device->phases.begin(), device->phases.end(), p), device->phases.end()) << int(p);

    session()->send({}); // an empty delivery changes nothing, not even the level
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->audioLevel(), 0.0f);

    session()->send(constant(0.5f));
    EXPECT_EQ(recorder->machine().state, RecordingStateMachine::State::recording);
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_FALSE(recorder->isStartRequested());
    EXPECT_EQ(notifications, QStringList{QStringLiteral("RecordingStarted")});
    EXPECT_EQ(hud.back().first, HUD::recording);
    EXPECT_FLOAT_EQ(recorder->audioLevel(), 0.5f); // plain RMS
    // 595 seconds gone and 5 left make 600, counted from the delivery just above.
    clock->advance(595); // the countdown runs from the first audio
    EXPECT_EQ(recorder->countdownRemaining(), 5);

    // The selection changed under the recording: both halves fail, the audio is kept.
    selected = TranscriptionModel::qwen3ASR17B4Bit;
    // The new selection is noticed when the next audio arrives. The recorder fails the session,
    // and the delegate must receive exactly one interruption with the same message.
    session()->send(constant(0.2f));
    const QString changed = QStringLiteral("录音期间模型已改变，已采集音频已保留");
    EXPECT_EQ(session()->failures, QStringList{changed});
    ASSERT_EQ(forwarder->interrupted.size(), 1u);
    EXPECT_EQ(forwarder->interrupted[0].message, changed);
    EXPECT_FALSE(recorder->isRecording());
}

// Cancelling an armed capture asks the session to stop rather than cancel, and the recorder stays
// in its stopping state. Audio arriving then may still move the level but must not turn into a
// recording.
TEST_F(RecorderHandheld, ACancelWhileArmingStopsTheDeviceAndLateAudioDoesNotStartARecording)
{
    startArming();
    recorder->cancelRecording();
    EXPECT_EQ(session()->stops, 1);
    EXPECT_EQ(session()->cancels, 0);
    EXPECT_FALSE(recorder->dravikArming());
    EXPECT_TRUE(recorder->dravikStopping());
    session()->send(constant(0.25f));
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_NE(recorder->machine().state, RecordingStateMachine::State::recording);
    EXPECT_FLOAT_EQ(recorder->audioLevel(), 0.25f); // still passed on
    EXPECT_FALSE(notifications.contains(QStringLiteral("RecordingStarted")));

    // The next capture ignores what the first one's session still sends.
    if (auto d = session()->delegate.lock()) d->captureSessionDidFinish(session()->url);
    test::drainEvents();
    recorder->clearDeliveredRunMetadata();
    recorder->setTranscribing(false);
    // Taken before the next start, after which session() returns the new one.
    auto first = session();
    startArming();
    first->send(constant(0.5f));
    EXPECT_TRUE(recorder->dravikArming());
    EXPECT_FALSE(recorder->isRecording());
}

// Runs each refusal on the same recorder, so every row also shows that the one before left it able
// to start again.
TEST_F(RecorderHandheld, PreparationRefusalsEndTheStartWithTheDevicesMessage)
{
    struct Row {
        const char *name;
        std::function<void(RecorderHandheld &)> during; // while the model loads
        QString message;
    };
    const Row rows[] = {
        {"disconnected", [](RecorderHandheld &f) { f.device->connected = false; }, QStringLiteral("AI Dravik 尚未连接，无法开始录音")},
        {"timeout", [](RecorderHandheld &f) { f.poll(60.2); }, QStringLiteral("操作超时")},
        {"engineError",
         [](RecorderHandheld &f) {
             // The error is set before the load ends because loadModelTask() reads it as soon as
             // it resumes.
             f.modelLoadError = QStringLiteral("模型文件损坏");
             f.finishModelLoad();
         },
         QStringLiteral("模型文件损坏")},
        {"modelChanged",
         [](RecorderHandheld &f) {
             f.selected = TranscriptionModel::qwen3ASR17B8Bit;
             f.finishModelLoad();
         },
         QStringLiteral("录音准备期间模型已改变，请重试")},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        device->calls.clear();
        hud.clear();
        events.clear();
        // Makes the next start create its own pending load. Destroying an unfinished QPromise
        // cancels and finishes its future, so a load left hanging by the previous row ends here
        // too.
        modelLoad.reset();
        modelLoadError.reset();
        selected = TranscriptionModel::qwen3ASR06B4Bit;
        device->connected = true;
        ASSERT_TRUE(recorder->startRecording(AudioRecorder::InputSource::aiDravik));
        test::drainEvents();
        // The timeout row spends 602 steps of 0.1 s here without ever finishing the load.
        r.during(*this);
        // One more poll lets admission notice rows that only change a value, such as the dropped
        // connection.
        poll(0.1);
        EXPECT_EQ(device->calls.last(), QStringLiteral("failed:") + r.message);
        ASSERT_FALSE(hud.empty());
        EXPECT_EQ(hud.back(), std::make_pair(HUD::error, r.message));
        EXPECT_FALSE(recorder->isStartRequested());
        EXPECT_EQ(recorder->machine().state, RecordingStateMachine::State::idle);
        EXPECT_EQ(count(CaptureLifecycleEvent::Kind::pendingEnded), 1);
        // The session list is not cleared between rows, so this covers all starts so far.
        EXPECT_TRUE(device->sessions.empty());
    }

    // Not connected at all: refused after the storage wait, before any model loads.
    device->connected = false;
    // Cleared so that a null pointer afterwards proves no load was requested.
    modelLoad.reset();
    ASSERT_TRUE(recorder->startRecording(AudioRecorder::InputSource::aiDravik));
    test::drainEvents();
    EXPECT_FALSE(modelLoad);
    EXPECT_EQ(device->calls.last(), QStringLiteral("failed:AI Dravik 尚未连接，无法开始录音"));
}

// The session appears after draining events alone, with no load to finish and no clock step.
TEST_F(RecorderHandheld, AContinuousRoundLoadsNoModelAndRecognisesNothingInTheBackground)
{
    int releases = 0;
    recorder->continuousAdmissionHook = [&](DictationMode, AudioRecorder::InputSource source) {
        EXPECT_EQ(source, AudioRecorder::InputSource::aiDravik);
        // Admits the round with token 9 and a release callback. The recorder must hold that token,
        // and the release count stays at 0 while the capture is open.
        return ContinuousAdmissionDecision{ContinuousAdmissionDecision::Kind::admitted, {9, [&] { ++releases; }}};
    };
    ASSERT_TRUE(recorder->startRecording(AudioRecorder::InputSource::aiDravik));
    test::drainEvents();
    ASSERT_EQ(device->sessions.size(), 1u);
    EXPECT_FALSE(modelLoad);
    EXPECT_EQ(recorder->backgroundChunkTranscriber(), nullptr);
    EXPECT_EQ(recorder->continuousReservationToken(), 9u);
    EXPECT_EQ(releases, 0);
}

TEST_F(RecorderHandheld, ACancelDuringModelPreparationTellsTheDeviceAndStartsNothing)
{
    ASSERT_TRUE(recorder->startRecording(AudioRecorder::InputSource::aiDravik));
    test::drainEvents();
    ASSERT_TRUE(modelLoad); // loading
    recorder->cancelRecording();
    EXPECT_EQ(device->calls, (QStringList{QStringLiteral("prepare"), QStringLiteral("cancelled")}));
    finishModelLoad();
    // Three polls give the late load a chance to act; the device must hear nothing more and no
    // session may appear.
    poll(0.3);
    EXPECT_EQ(device->calls.size(), 2);
    EXPECT_TRUE(device->sessions.empty());
    EXPECT_EQ(recorder->machine().state, RecordingStateMachine::State::idle);
    EXPECT_EQ(hud.back().first, HUD::cancelled);
    EXPECT_TRUE(recorder->startRecording(AudioRecorder::InputSource::aiDravik)); // nothing left held
}
