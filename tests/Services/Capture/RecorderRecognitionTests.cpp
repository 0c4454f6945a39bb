/*
 * Records through test-driven capture sessions and checks which request may collect the text that
 * background recognition produced, and what the recorder does when a start is refused or a
 * recording cancelled. A test pushes sample blocks into a session, drains the event loop so the
 * recorder and its transcriber handle them, then stops the recorder and finishes the session. The
 * finished run's artifact goes into a request, and consuming that request hands the result over at
 * most once. Work is queued on the event loop, so effects are checked only after a drain or a
 * wait.
 */
#include "tests/Services/Capture/RecorderFixture.h"
#include "Services/Capture/AudioRecorderRunStore.h"
#include "Services/DictationState/AudioRecorderEventForwarder.h"
#include "tests/Support/LiveLogCapture.h"
#include <QDir>
#include <QFileInfo>
#include <cmath>

namespace {

// Seven seconds of speech-like tone, then a second of silence: enough for one chunk.
std::vector<std::vector<float>> speechThenPause()
{
    std::vector<std::vector<float>> out;
    for (int block = 0; block < 16; ++block) {
        // Half a second at the 16000 Hz used in the sine, so blocks 0 to 13 give 7 s of tone and
        // blocks 14 and 15 give 1 s of zeros.
        std::vector<float> b(8000);
        // The phase counts samples from the start of the clip, so the tone runs on unbroken from
        // one block to the next.
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = block < 14 ? float(0.3 * std::sin(2 * M_PI * 220.0 * double(block * 8000 + i) / 16000.0)) : 0.0f;
        out.push_back(std::move(b));
    }
    return out;
}

// Sets the artifact alone and keeps the default origin; the retry test replaces the origin on top
// of this.
DictationRequest requestFor(const RecordingArtifact &artifact)
{
    DictationRequest r;
    r.artifact = artifact;
    return r;
}

} // namespace

struct RecorderRecognition : RecorderFixture {
    // Takes one recording from start to finished run. A failed ASSERT in here leaves this helper,
    // not the test that called it.
    void recordSpeechAndFinish()
    {
        startAndRecord();
        test::drainEvents(); // the background set-up runs after the start
        ASSERT_NE(recorder->backgroundChunkTranscriber(), nullptr);
        // sessions.back() is the capture just started, which lets a test call this helper more
        // than once.
        for (const auto &b : speechThenPause()) sessions.back()->samples(b);
        // The queued samples have to be handled while the recording still runs, so this drain
        // comes before the stop.
        test::drainEvents();
        recorder->stopRecording();
        // The session reports its end separately from the stop; the drain after it lets the
        // recorder deal with that before the caller looks at the run.
        sessions.back()->finish();
        test::drainEvents();
    }
};

// A request must match both the event id and the file of the recording. A mismatch is refused
// without using up the result, so the two refused requests can come before the one that succeeds.
TEST_F(RecorderRecognition, ChunksReachTheirOwnRecordingOnce)
{
    recordSpeechAndFinish();
    const RecordingArtifact artifact = artifactOfRun();

    RecordingArtifact otherEvent = artifact;
    otherEvent.sourceEventID = QUuid::createUuid();
    EXPECT_FALSE(consume(requestFor(otherEvent)));
    RecordingArtifact otherFile = artifact;
    otherFile.url += QStringLiteral(".copy");
    EXPECT_FALSE(consume(requestFor(otherFile)));

    // The same file reached through a symbolic link is the recording's own.
    const QString link = test::makeTempDir(QStringLiteral("link")) + QStringLiteral("/support");
    ASSERT_TRUE(QFile::link(support, link));
    RecordingArtifact viaLink = artifact;
    // Puts the link in place of the leading support directory: with support at /s and the link at
    // /l/support, /s/a.wav becomes /l/support/a.wav. The path text differs while the file is the
    // same.
    viaLink.url = link + artifact.url.mid(support.size());
    const auto got = consume(requestFor(viaLink));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->result.chunks.size(), 1);
    EXPECT_EQ(got->result.chunks[0].second, QStringLiteral("你好"));
    EXPECT_GT(got->result.processedUpToSample, 0);
    // The silent blocks count too: 16 blocks of 8000 make 128000 samples.
    EXPECT_EQ(got->result.totalSamplesBuffered, 16 * 8000);
    EXPECT_FALSE(got->result.failureMessage);
    // Handing over the result also releases the transcriber.
    EXPECT_EQ(recorder->backgroundChunkTranscriber(), nullptr);

    EXPECT_FALSE(consume(requestFor(artifact))); // handed out once
}

TEST_F(RecorderRecognition, RetryAndCancelLeaveOnlyWhatTheSessionMayUse)
{
    // A retried request never gets chunks, and nothing is left behind for a later one.
    recordSpeechAndFinish();
    const RecordingArtifact first = artifactOfRun();
    DictationRequest retry = requestFor(first);
    // File and event still match here; the origin alone turns the request down. Unlike a mismatch,
    // this refusal discards the result, so the plain request that follows gets nothing either.
    retry.origin = DictationRequest::Origin::retry(QUuid::createUuid());
    EXPECT_FALSE(consume(retry));
    EXPECT_EQ(recorder->backgroundChunkTranscriber(), nullptr);
    EXPECT_FALSE(consume(requestFor(first)));
    // The delivered run is cleared before another recording starts. Tests that record again after
    // a normal stop all do this first; after a cancel they go straight on.
    recorder->clearDeliveredRunMetadata();

    // A cancelled transcriber reports its message once to its own recording.
    recordSpeechAndFinish();
    const RecordingArtifact second = artifactOfRun();
    // The recording is already finished but nobody has asked for its result yet. The cancel drops
    // the chunks and leaves a failure message to be collected in their place.
    recorder->cancelBackgroundASR();
    const auto failure = consume(requestFor(second));
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->result.chunks.isEmpty());
    EXPECT_EQ(failure->result.failureMessage, QStringLiteral("后台识别已取消，录音已保留"));
    EXPECT_FALSE(failure->remainingPCM);
    EXPECT_FALSE(consume(requestFor(second)));
}

TEST_F(RecorderRecognition, ADiscardingCancelDuringTheWaitYieldsTheSessionChangedFailure)
{
    // Shared between the test and the recognizer because QPromise cannot be copied. It must stay
    // alive: destroying an unfinished promise would cancel and finish its future, and the wait
    // would end for the wrong reason.
    auto inFlight = std::make_shared<QPromise<std::optional<QString>>>();
    inFlight->start();
    chunkRecognizer = [inFlight](std::vector<float>, std::optional<QString>, std::optional<QString>) {
        return inFlight->future(); // never answers
    };
    recordSpeechAndFinish();
    const RecordingArtifact artifact = artifactOfRun();
    ASSERT_TRUE(recorder->backgroundChunkTranscriber()->hasChunkInFlight());

    // Kept apart from the result, since an empty result would look the same as a wait that has not
    // ended.
    bool done = false;
    std::optional<BackgroundASRConsumption> got;
    // The lambda is a named variable because the coroutine reads its captures after it resumes; a
    // temporary would be gone by then.
    auto run = [&]() -> QCoro::Task<void> {
        auto task = recorder->consumeBackgroundASRResult(requestFor(artifact));
        got = co_await task;
        done = true;
    };
    // A QCoro task starts at once and runs to its first suspension, so the check after this line
    // already sees it waiting. Dropping the returned task does not stop it.
    run();
    EXPECT_FALSE(done); // waiting for the chunk in flight
    // The recognizer still has not answered, so it is the cancel that ends the wait, with no
    // chunks and a message about the changed session.
    recorder->cancelRecording();
    ASSERT_TRUE(test::waitUntil([&] { return done; }, 3000));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->result.chunks.isEmpty());
    EXPECT_EQ(got->result.failureMessage, QStringLiteral("录音会话已改变，音频已保留"));
}

TEST_F(RecorderRecognition, SetUpIsSkippedWhenTheEngineOrTheSessionIsNotThere)
{
    // One capture spans all three cases, so the last check also rules out an enabled line from the
    // first two.
    test::LiveLogCapture log;
    engineReady = false;
    startAndRecord();
    test::drainEvents();
    EXPECT_EQ(recorder->backgroundChunkTranscriber(), nullptr);
    EXPECT_EQ(log.matching(QStringLiteral("backgroundASR.skipped reason=modelNotReady model=Qwen3-ASR 0.6B (4-bit)")).size(), 1);
    recorder->cancelRecording();
    test::drainEvents();

    // Stopped before the engine answered.
    engineAnswer = std::make_shared<QPromise<bool>>();
    // Started but unfinished, the promise holds back the engine's answer until the recording has
    // been stopped.
    engineAnswer->start();
    startAndRecord();
    test::drainEvents();
    recorder->stopRecording();
    // The answer is yes but comes after the stop, so the set-up has to look at the session again
    // once its wait is over.
    engineAnswer->addResult(true);
    engineAnswer->finish();
    ASSERT_TRUE(test::waitUntil([&] { return !log.matching(QStringLiteral("reason=sessionChanged")).isEmpty(); }, 2000));
    EXPECT_EQ(recorder->backgroundChunkTranscriber(), nullptr);
    sessions.back()->finish();
    test::drainEvents();
    recorder->clearDeliveredRunMetadata();
    engineAnswer.reset();

    // A continuous round is recognised by the round queue, never in the background.
    recorder->continuousAdmissionHook = [](DictationMode, AudioRecorder::InputSource) {
        return ContinuousAdmissionDecision{ContinuousAdmissionDecision::Kind::admitted, {5, [] {}}};
    };
    startAndRecord();
    test::drainEvents();
    EXPECT_EQ(recorder->backgroundChunkTranscriber(), nullptr);
    EXPECT_TRUE(log.matching(QStringLiteral("backgroundASR.enabled")).isEmpty());
}

struct RecorderAdmission : RecorderFixture {};

TEST_F(RecorderAdmission, PermissionRefusalShowsTheHintOnlyWhenTheMicrophoneIsRefused)
{
    permissionGranted = false;
    // Both statuses end the start in the same way. Status 2 shows the hint and logs the status,
    // while status 3 shows nothing and logs the other message.
    for (const int status : {2, 3}) {
        test::LiveLogCapture log;
        micStatus = status;
        // The recorder and its records carry over from the first round, so they are emptied here;
        // the log capture is new in each round.
        hud.clear();
        events.clear();
        // The start is accepted first and refused later, so true is expected here and the refusal
        // shows in the start request going away.
        EXPECT_TRUE(recorder->startRecording(AudioRecorder::InputSource::computerMicrophone));
        ASSERT_TRUE(test::waitUntil([&] { return !recorder->isStartRequested(); }, 2000));
        test::drainEvents();
        EXPECT_EQ(recorder->machine().state, RecordingStateMachine::State::idle);
        // A start that never became a recording still closes its pending phase, exactly once.
        EXPECT_EQ(count(CaptureLifecycleEvent::Kind::pendingEnded), 1);
        if (status == 3) {
            EXPECT_TRUE(hud.empty());
            EXPECT_EQ(log.matching(QStringLiteral("denied or incomplete for model qwen3-asr-0.6b-4bit")).size(), 1);
        } else {
            ASSERT_EQ(hud.size(), 1u);
            EXPECT_EQ(hud[0].second, QStringLiteral("请在系统设置中允许麦克风访问，然后重试。"));
            EXPECT_EQ(log.matching(QStringLiteral("microphone not granted for model qwen3-asr-0.6b-4bit status=2")).size(), 1);
        }
    }
}

TEST_F(RecorderAdmission, AskAnythingRecordingRegistersAndCancelsItsAnswerRequest)
{
    recorder->applyModeUpgradeFromShortcut(DictationMode::askAnything);
    startAndRecord();
    // One id links the archive entry, the answer request and its cancellation. It is copied before
    // the cancel so the last check does not depend on the run's metadata.
    const auto id = recorder->currentRunMetadata().vocabularySourceEventID;
    ASSERT_TRUE(id);
    EXPECT_EQ(askBegun, QList<QUuid>{*id});
    EXPECT_EQ(*id, recorder->currentRunMetadata().archiveID);
    recorder->cancelRecording();
    EXPECT_EQ(askCancelled, QList<QUuid>{*id});
}

// The real forwarder claims the finished file through the run store; the request it
// starts is the one background recognition was tied to.
TEST_F(RecorderRecognition, TheForwardersRequestReceivesTheRecordingsChunks)
{
    std::vector<DictationRequest> started;
    AudioRecorderEventForwarder::OwnerHooks hooks;
    // Stores each request by value, so the test can use it after the hook has returned.
    hooks.startDictation = [&](const DictationRequest &r, const QString &) { started.push_back(r); };
    AudioRecorderEventForwarder::RecorderPort port;
    port.setDelegate = [this](AudioRecorderDelegate *d) { recorder->setDelegate(d); };
    AudioRecorderEventForwarder real(hooks, std::make_shared<AudioRecorderRunStore>(*recorder), port);
    // The delegate in place is dropped before install; the port above is the forwarder's way to
    // set another.
    recorder->delegate.reset();
    real.install({}, {});

    recordSpeechAndFinish();
    ASSERT_EQ(started.size(), 1u);
    const DictationRequest &request = started[0];
    EXPECT_EQ(request.artifact.url, sessions[0]->url);
    ASSERT_TRUE(request.artifact.directArchive);
    // Consuming matches on the event id, so the forwarder must carry the archive's id into the
    // request unchanged.
    EXPECT_EQ(request.artifact.sourceEventID, request.artifact.directArchive->id);
    EXPECT_FALSE(recorder->captureHandoffPending()); // claimed: a new start is possible
    EXPECT_FALSE(recorder->currentRunMetadata().recordingURL);
    EXPECT_EQ(count(CaptureLifecycleEvent::Kind::ended), 1);

    // Uses the request the forwarder built, not one put together by the test, so its file and
    // event id must both fit the recording.
    const auto got = consume(request);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result.chunks.size(), 1);
}

TEST_F(RecorderRecognition, AnOlderCapturesSamplesNeverReachTheNewTranscriber)
{
    // Counts recognizer calls. Each full pass of speechThenPause adds one, which makes a stray
    // chunk visible.
    int recognized = 0;
    chunkRecognizer = [&recognized](std::vector<float>, std::optional<QString>, std::optional<QString>) {
        ++recognized;
        return readyFuture(std::optional<QString>(QStringLiteral("你好")));
    };
    recordSpeechAndFinish();
    ASSERT_EQ(recognized, 1);
    recorder->clearDeliveredRunMetadata();
    // Taken before the next start, after which sessions.back() is the new capture.
    auto old = sessions.back();
    startAndRecord();
    test::drainEvents();
    // The second transcriber must exist before the late samples arrive, or there would be nothing
    // for them to reach by mistake.
    ASSERT_EQ(transcribers.size(), 2u);
    for (const auto &b : speechThenPause()) old->samples(b); // late reports of capture#1
    test::drainEvents();
    // The late blocks hold enough speech for a whole chunk, so the count would be 2 had they got
    // through.
    EXPECT_EQ(recognized, 1);
    for (const auto &b : speechThenPause()) sessions.back()->samples(b);
    test::drainEvents();
    EXPECT_EQ(recognized, 2);
}

TEST_F(RecorderAdmission, EveryRealtimeConfigurationChangeLeavesThePreviewDisabled)
{
    test::drainEvents(); // the preparation queued at creation
    EXPECT_EQ(warmupReleases, 1);
    // Each of the two posts queues one preparation of its own: 1 release before them, 3 after the
    // drain, with one label for each.
    NotificationCenter::shared().post(QStringLiteral("RealtimeDictationConfigChanged"));
    NotificationCenter::shared().post(QStringLiteral("ModelDirectoryChanged"));
    EXPECT_EQ(warmupReleases, 1); // later, on the main loop
    test::drainEvents();
    EXPECT_EQ(warmupReleases, 3);
    EXPECT_EQ(realtimeLabels, QStringList(3, QStringLiteral("未启用")));
    EXPECT_EQ(recorder->machine().realtimeStartupStatus, RealtimeStartupStatus::disabled);
}

// The engine's live feed: begun for the selected model before the first block,
// ended by a cancel; a second recording begins afresh, gets every block in
// order and keeps its feed after a normal stop (the recording's decode uses it);
// a round's recording, decoded later by the round queue, is fed the same way.
TEST_F(RecorderRecognition, TheLiveFeedGetsEveryBlockFromTheFirstAndEndsOnCancel)
{
    const QString begin = QStringLiteral("begin %1 after 0").arg(int(selected));
    startAndRecord();
    sessions.back()->samples(std::vector<float>(4000, 0.1f));
    test::drainEvents(); // the samples reach the recorder on its thread before the cancel
    recorder->cancelRecording();
    test::drainEvents();
    // A cancel adds the end entry. After the normal stop further down the list grows by a begin
    // alone.
    EXPECT_EQ(live, (QStringList{begin, QStringLiteral("end")}));
    EXPECT_EQ(liveSamples, size_t(4000));

    // Restarts the count so the next total covers the second recording alone, 16 * 8000 = 128000,
    // without the 4000 from before the cancel.
    liveSamples = 0;
    recordSpeechAndFinish();
    EXPECT_EQ(live, (QStringList{begin, QStringLiteral("end"), begin}));
    EXPECT_EQ(liveSamples, size_t(16 * 8000));

    recorder->clearDeliveredRunMetadata();
    recorder->continuousAdmissionHook = [](DictationMode, AudioRecorder::InputSource) {
        return ContinuousAdmissionDecision{ContinuousAdmissionDecision::Kind::admitted, {5, [] {}}};
    };
    liveSamples = 0;
    startAndRecord();
    sessions.back()->samples(std::vector<float>(4000, 0.1f));
    test::drainEvents();
    // The round's begin follows the previous one with no end between them, as that recording was
    // stopped normally.
    EXPECT_EQ(live, (QStringList{begin, QStringLiteral("end"), begin, begin}));
    EXPECT_EQ(liveSamples, size_t(4000));
}
