#include "tests/Services/Capture/RecorderFixture.h"
#include "tests/Support/LiveLogCapture.h"
#include <QDir>
#include <algorithm>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>


TEST_F(RecorderFixture, StartStopFinishHandsTheFileOnOnce)
{
    startAndRecord();
    EXPECT_EQ(recorder->machine().state, RecordingStateMachine::State::recording);
    EXPECT_EQ(notifications, QStringList{QStringLiteral("RecordingStarted")});
    EXPECT_EQ(mutes, 1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(recorder->activeCaptureGeneration()->description(), QStringLiteral("capture#1"));
    EXPECT_FALSE(recorder->startRecording(AudioRecorder::InputSource::computerMicrophone) &&
                 recorder->machine().isStartRequested);

    recorder->stopRecording();
    EXPECT_TRUE(recorder->isTranscribing());
    EXPECT_EQ(unmutes, 1);
    EXPECT_EQ(notifications.last(), QStringLiteral("RecordingStopped"));
    sessions[0]->finish();
    test::drainEvents();
    ASSERT_EQ(forwarder->finished.size(), 1u);
    EXPECT_EQ(forwarder->finished[0].first, sessions[0]->url);
    EXPECT_TRUE(recorder->captureHandoffPending());
    EXPECT_EQ(recorder->machine().state, RecordingStateMachine::State::idle);
    sessions[0]->finish(); // duplicate: ignored
    test::drainEvents();
    EXPECT_EQ(forwarder->finished.size(), 1u);
    EXPECT_FALSE(recorder->startRecording(AudioRecorder::InputSource::computerMicrophone)); // hand-off pending

    const auto meta = recorder->currentRunMetadata();
    EXPECT_EQ(meta.captureGeneration, 1u);
    recorder->clearDeliveredRunMetadata();
    EXPECT_FALSE(recorder->currentRunMetadata().recordingURL);
    startAndRecord();
    EXPECT_EQ(recorder->activeCaptureGeneration()->description(), QStringLiteral("capture#2"));
}

TEST_F(RecorderFixture, FailureKindsDecideWhatIsKeptAndTheReservationIsReleasedOnce)
{
    struct Row {
        CaptureFailure::Recovery recovery;
        bool fileKept;
        int releases;
        int ended;
        bool forwarded;
    };
    const Row rows[] = {
        {CaptureFailure::Recovery::audio(480), true, 0, 0, true},
        {CaptureFailure::Recovery::unverifiedArtifact(), true, 1, 1, true},
        {CaptureFailure::Recovery::empty(), false, 1, 2, false},
    };
    for (const Row &r : rows) {
        int releases = 0;
        recorder->continuousAdmissionHook = [&](DictationMode, AudioRecorder::InputSource) {
            return ContinuousAdmissionDecision{ContinuousAdmissionDecision::Kind::admitted, {7, [&] { ++releases; }}};
        };
        events.clear();
        forwarder->interrupted.clear();
        const int unmutesBefore = unmutes;
        startAndRecord();
        auto session = sessions.back();
        const QString folder = QFileInfo(session->url).absolutePath();
        session->fail(r.recovery);
        test::drainEvents();
        EXPECT_EQ(QFileInfo::exists(session->url), r.fileKept) << r.recovery.description().toStdString();
        EXPECT_EQ(QFileInfo::exists(folder), r.fileKept);
        EXPECT_EQ(releases, r.releases);
        EXPECT_EQ(count(CaptureLifecycleEvent::Kind::ended), r.ended);
        EXPECT_EQ(forwarder->interrupted.size(), r.forwarded ? 1u : 0u);
        EXPECT_EQ(unmutes, unmutesBefore + 1);
        EXPECT_FALSE(recorder->isRecording());
        EXPECT_EQ(recorder->captureHandoffPending(), r.recovery.isAudio());
        // A late report of the ended capture changes nothing.
        session->fail(r.recovery);
        test::drainEvents();
        EXPECT_EQ(releases, r.releases);
        recorder->clearDeliveredRunMetadata();
        recorder->setTranscribing(false);
        test::drainEvents();
    }
}

TEST_F(RecorderFixture, CancelDiscardsAndAFailedStartRollsBack)
{
    startAndRecord();
    const QString url = sessions[0]->url;
    recorder->cancelRecording();
    test::drainEvents();
    EXPECT_EQ(sessions[0]->cancels, 1);
    EXPECT_FALSE(QFileInfo::exists(url));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(url).absolutePath())); // only the "v1" marker was there
    EXPECT_EQ(recorder->machine().state, RecordingStateMachine::State::idle);
    EXPECT_EQ(hud.back().first, HUD::cancelled);
    EXPECT_EQ(unmutes, 1);

    nextStartThrows = true;
    events.clear();
    ASSERT_TRUE(recorder->startRecording(AudioRecorder::InputSource::computerMicrophone));
    ASSERT_TRUE(test::waitUntil([&] { return count(CaptureLifecycleEvent::Kind::failed) == 1; }, 2000));
    EXPECT_EQ(count(CaptureLifecycleEvent::Kind::ended), 1);
    auto failed = std::find_if(events.begin(), events.end(), [](auto &e) { return e.kind == CaptureLifecycleEvent::Kind::failed; });
    EXPECT_EQ(failed->message, QStringLiteral("未能开始录音：disk is read-only。请检查麦克风连接和可用磁盘空间，然后重试。"));
    EXPECT_EQ(recorder->machine().state, RecordingStateMachine::State::idle);
    EXPECT_FALSE(recorder->activeCaptureGeneration());
    EXPECT_EQ(unmutes, 2);
}

// Escape a second into a round whose input has not delivered a sample yet: the
// capture ends with nothing to keep, which is the user's cancel, not a fault of
// the microphone. The same end without a cancel is still reported as a fault.
TEST_F(RecorderFixture, AnEmptyEndAfterTheUsersCancelShowsACancel)
{
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "not cancelled");
        LiveLogCapture log;
        int releases = 0;
        recorder->continuousAdmissionHook = [&](DictationMode, AudioRecorder::InputSource) {
            return ContinuousAdmissionDecision{ContinuousAdmissionDecision::Kind::admitted, {5, [&] { ++releases; }}};
        };
        hud.clear();
        startAndRecord();
        auto session = sessions.back();
        if (cancelled) {
            ASSERT_TRUE(recorder->cancelContinuousCapture(*recorder->activeCaptureGeneration()));
        }
        session->fail(CaptureFailure::Recovery::empty());
        test::drainEvents();
        EXPECT_EQ(recorder->machine().state, RecordingStateMachine::State::idle);
        EXPECT_EQ(releases, 1);
        EXPECT_TRUE(forwarder->interrupted.empty());
        EXPECT_EQ(log.matching(QStringLiteral("Recording cancelled and discarded (no audio yet)")).size(), cancelled ? 1 : 0);
        EXPECT_EQ(log.matching(QStringLiteral("boom")).size(), cancelled ? 0 : 1);
        const bool showsCancel = !hud.empty() && hud.back().first == HUD::cancelled;
        EXPECT_EQ(showsCancel, cancelled);
        if (cancelled) {
            EXPECT_TRUE(std::none_of(hud.begin(), hud.end(), [](const auto &h) { return h.first == HUD::error; }));
        }
        recorder->clearDeliveredRunMetadata();
        test::drainEvents();
    }
}

TEST_F(RecorderFixture, StopWithoutASessionReachesIdleUnmutedAndReleasesTheRound)
{
    int releases = 0;
    recorder->continuousAdmissionHook = [&](DictationMode, AudioRecorder::InputSource) {
        return ContinuousAdmissionDecision{ContinuousAdmissionDecision::Kind::admitted, {3, [&] { ++releases; }}};
    };
    startAndRecord();
    recorder->perform(RecordingStateMachine::Command(RecordingStateMachine::Command::Kind::dropCaptureSession));
    recorder->stopRecording();
    test::drainEvents();
    EXPECT_EQ(recorder->machine().state, RecordingStateMachine::State::idle);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(unmutes, 1);
    EXPECT_EQ(releases, 1);
    EXPECT_FALSE(recorder->continuousReservationToken());
    EXPECT_TRUE(recorder->startRecording(AudioRecorder::InputSource::computerMicrophone));
}

TEST_F(RecorderFixture, CapStopsAt600WithCountdownFrom590)
{
    std::vector<int> countdown;
    // Re-create with a countdown observer.
    startAndRecord();
    QObject::connect(recorder.get(), &AudioRecorder::countdownRemainingChanged,
                     [&] { countdown.push_back(recorder->countdownRemaining()); });
    clock->advance(589.5);
    EXPECT_TRUE(countdown.empty());
    clock->advance(1.0); // 590.5
    ASSERT_EQ(countdown.size(), 1u);
    EXPECT_EQ(countdown[0], 10);
    EXPECT_TRUE(recorder->isRecording());
    clock->advance(9.0); // 599.5: shows 1
    EXPECT_EQ(recorder->countdownRemaining(), 1);
    EXPECT_EQ(sessions[0]->stops, 0);
    clock->advance(1.0); // 600.5: stopped through the normal stop path
    EXPECT_EQ(sessions[0]->stops, 1);
    EXPECT_TRUE(recorder->isTranscribing());
    EXPECT_EQ(recorder->countdownRemaining(), 0);
    EXPECT_EQ(clock->pendingCount(), 0);
}

TEST(AudioRecorderFolders, EmptyFolderRemovedOnlyWithExactMarkers)
{
    struct Row { QByteArray content; bool extra; bool removed; };
    const Row rows[] = {{"v1", false, true}, {"v1\n", false, false}, {"v1", true, false}};
    for (const Row &r : rows) {
        const QString dir = test::makeTempDir(QStringLiteral("f")) + QStringLiteral("/rec");
        QDir().mkpath(dir);
        QFile m(dir + QStringLiteral("/.recovery-buffer"));
        m.open(QIODevice::WriteOnly);
        m.write(r.content);
        m.close();
        if (r.extra) {
            QFile x(dir + QStringLiteral("/other.txt"));
            x.open(QIODevice::WriteOnly);
        }
        AudioRecorder::removeEmptyRecordingFolder(dir);
        EXPECT_EQ(!QFileInfo::exists(dir), r.removed) << r.content.toStdString();
        if (!r.removed) {
            EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("/.recovery-buffer")));
        }
    }
    EXPECT_EQ(AudioRecorder::inputSourceFromRawValue(QStringLiteral("ai-dravik")), AudioRecorder::InputSource::aiDravik);
    EXPECT_FALSE(AudioRecorder::inputSourceFromRawValue(QStringLiteral("AI-DRAVIK")));
}

TEST_F(RecorderFixture, EveryMemberTheShellReadsNotifiesOnChange)
{
    QSignalSpy mode(recorder.get(), &AudioRecorder::currentModeChanged);
    QSignalSpy target(recorder.get(), &AudioRecorder::overrideTargetLanguageChanged);
    QSignalSpy url(recorder.get(), &AudioRecorder::currentRecordingURLChanged);
    QSignalSpy generation(recorder.get(), &AudioRecorder::activeCaptureGenerationChanged);
    QSignalSpy handoff(recorder.get(), &AudioRecorder::captureHandoffPendingChanged);
    QSignalSpy archive(recorder.get(), &AudioRecorder::currentArchiveIDChanged);
    QSignalSpy source(recorder.get(), &AudioRecorder::currentVocabularySourceEventIDChanged);
    QSignalSpy pending(recorder.get(), &AudioRecorder::currentPendingStartRequestIDChanged);
    QSignalSpy stopInstant(recorder.get(), &AudioRecorder::lastStopInstantChanged);
    QSignalSpy startedAt(recorder.get(), &AudioRecorder::recordingStartedAtChanged);

    recorder->applyModeUpgradeFromShortcut(DictationMode::translate);
    recorder->applyModeUpgradeFromShortcut(DictationMode::translate); // equal: silent
    EXPECT_EQ(mode.count(), 1);
    recorder->setOverrideTargetLanguage(QStringLiteral("English"));
    recorder->setOverrideTargetLanguage(QStringLiteral("English"));
    EXPECT_EQ(target.count(), 1);

    startAndRecord();
    EXPECT_EQ(url.count(), 1);
    EXPECT_EQ(generation.count(), 1);
    EXPECT_EQ(archive.count(), 1);
    EXPECT_EQ(source.count(), 1);
    EXPECT_GE(pending.count(), 2); // set while admitted, cleared once the capture runs
    EXPECT_FALSE(recorder->currentPendingStartRequestID());
    EXPECT_EQ(startedAt.count(), 1);

    recorder->stopRecording();
    EXPECT_EQ(stopInstant.count(), 1);
    sessions[0]->finish();
    test::drainEvents();
    EXPECT_EQ(handoff.count(), 1);
    recorder->clearDeliveredRunMetadata();
    EXPECT_EQ(handoff.count(), 2);
    EXPECT_FALSE(recorder->captureHandoffPending());
    EXPECT_EQ(url.count(), 2);
    EXPECT_EQ(target.count(), 2);
    EXPECT_FALSE(recorder->overrideTargetLanguage());
}

TEST_F(RecorderFixture, DelegateLinkLapsesWhenTheDelegateIsDestroyed)
{
    recorder->delegate.reset();
    auto plain = std::make_unique<Forwarder>();
    recorder->setDelegate(plain.get());
    EXPECT_EQ(recorder->currentDelegate().get(), plain.get());
    plain.reset();
    EXPECT_EQ(recorder->currentDelegate(), nullptr);

    // A finished recording with no delegate left is simply not handed on.
    startAndRecord();
    recorder->stopRecording();
    sessions[0]->finish();
    test::drainEvents();
    EXPECT_TRUE(forwarder->finished.empty());
}

TEST_F(RecorderFixture, StorageTimeOutNamesTheConfiguredTriggerKey)
{
    triggerKey = QStringLiteral("Right Ctrl");
    auto cleanup = AudioStorageAccess::shared().beginCleanup();
    ASSERT_TRUE(recorder->startRecording(AudioRecorder::InputSource::computerMicrophone));
    ASSERT_TRUE(test::waitUntil([&] { return !recorder->machine().isStartRequested; }, 5000));
    cleanup.reset();
    ASSERT_FALSE(hud.empty());
    EXPECT_EQ(hud.back().first, HUD::error);
    EXPECT_EQ(hud.back().second, QStringLiteral("尚未开始录音。音频存储仍在整理，请稍后按 Right Ctrl 重试。"));
    EXPECT_TRUE(sessions.empty());
}
