/*
 * Builds a real AudioRecorder whose ports lead back into the test, so recording runs without a
 * microphone, handheld device, sound output or recognition engine. SetUp fills the ports with
 * lambdas that read or update fixture members; a test changes a member to choose an answer and
 * reads others to see what the recorder did. The recorder obtains capture sessions through the
 * ports, and the test plays the hardware by pushing samples, a finish or a failure through them.
 * Results come back through the forwarder, the notification, HUD and lifecycle lists. Scheduler
 * and start gate share one virtual clock, so time moves only when a test or a gate sleep moves it.
 */
#pragma once
#include "Platform/Core/MainThread.h"
#include "Services/Capture/AudioRecorder.h"
#include "Services/DictationState/DictationRequest.h"
#include "Services/Capture/FakeCaptureScheduler.h"
#include "Services/Capture/DravikCapturing.h"
#include "Services/Capture/DravikRecorderDevice.h"
#include "Services/History/AudioArchive.h"
#include "Services/Recognition/BackgroundChunkTranscriber.h"
#include <QFuture>
#include <QPromise>
#include <qcoro/qcorofuture.h>
#include "tests/Support/ReadyFuture.h"
#include "tests/Support/TestSupport.h"
#include <QFile>
#include <gtest/gtest.h>

using namespace brintovale;
using HUD = RecordingHUDPort::State;

namespace brintovale::test {

// A microphone session worked by hand: samples, finish and fail pass straight to the delegate, and
// do nothing once the delegate is gone. stop() only counts and returns stopResult, so a test that
// wants the recording completed must call finish() itself.
struct FakeSession : DictationCapturing {
    std::weak_ptr<DictationCaptureSessionDelegate> delegate;
    QString url;
    bool startThrows = false;
    bool stopResult = true;
    int stops = 0, cancels = 0;
    void setDelegate(std::weak_ptr<DictationCaptureSessionDelegate> d) override { delegate = d; }
    void start() override
    {
        if (startThrows) throw std::runtime_error("disk is read-only");
        // Leaves an empty file at the url, so code that looks for the recording finds one; no
        // audio is ever written to it.
        QFile f(url);
        f.open(QIODevice::WriteOnly);
    }
    bool stop() override
    {
        ++stops;
        return stopResult;
    }
    void cancel() override { ++cancels; }
    void samples(const std::vector<float> &s)
    {
        if (auto d = delegate.lock()) d->captureSessionDidCaptureSamples(s);
    }
    void finish()
    {
        if (auto d = delegate.lock()) d->captureSessionDidFinish(url);
    }
    void fail(CaptureFailure::Recovery r)
    {
        if (auto d = delegate.lock()) d->captureSessionDidFail({url, QStringLiteral("boom"), r});
    }
};

// The handheld recorder's session: samples go straight to the recorder's handler.
struct FakeDravikSession : DravikCapturing {
    std::weak_ptr<DictationCaptureSessionDelegate> delegate;
    QString url;
    DravikRecorderDevice::SamplesHandler handler;
    int stops = 0, cancels = 0;
    QStringList failures;
    void setDelegate(std::weak_ptr<DictationCaptureSessionDelegate> d) override { delegate = d; }
    void start() override
    {
        QFile f(url);
        f.open(QIODevice::WriteOnly);
    }
    bool stop() override
    {
        ++stops;
        return true;
    }
    void cancel() override { ++cancels; }
    // Logs the message and reports the failure to the delegate within the same call, so the caller
    // must expect its own failure callback before fail() returns.
    void fail(const QString &message) override
    {
        failures << message;
        if (auto d = delegate.lock()) d->captureSessionDidFail({url, message, CaptureFailure::Recovery::audio(1600)});
    }
    // Skips the delegate and uses the handler this session was created with, so an older session
    // can still deliver audio after a newer one exists.
    void send(const std::vector<float> &s) { handler(s); }
};

// Logs what the recorder tells the device and hands out sessions that the test then drives. Each
// call goes through note(), which appends to calls and ids together, so ids[i] belongs to calls[i]
// until a test clears just one of the lists.
struct FakeDravikDevice : DravikRecorderDevice {
    bool connected = true;
    QStringList calls; // "prepare", "cancelled", "failed:<message>", "adopted"
    std::vector<QUuid> ids;
    std::vector<DravikPreparationPhase> phases;
    std::vector<std::shared_ptr<FakeDravikSession>> sessions;
    bool isConnected() const override { return connected; }
    void prepareToRecord(const QUuid &id) override { note(QStringLiteral("prepare"), id); }
    void preparationCancelled(const QUuid &id) override { note(QStringLiteral("cancelled"), id); }
    void preparationFailed(const QString &m, const QUuid &id) override { note(QStringLiteral("failed:") + m, id); }
    void captureAdopted(const QUuid &id) override { note(QStringLiteral("adopted"), id); }
    Stamp beginPreparationPhase(DravikPreparationPhase p) override
    {
        // The stamp is the list size after the append: the first phase gets 1, the second 2. Since
        // the end of a phase is ignored, phases shows what was begun and not what was completed.
        phases.push_back(p);
        return quint64(phases.size());
    }
    void endPreparationPhase(Stamp) override {}
    std::shared_ptr<DravikCapturing> makeCaptureSession(const QString &url, SamplesHandler samples) override
    {
        auto s = std::make_shared<FakeDravikSession>();
        s->url = url;
        s->handler = std::move(samples);
        sessions.push_back(s);
        return s;
    }
    void note(const QString &c, const QUuid &id)
    {
        calls << c;
        ids.push_back(id);
    }
};

// Collects how each recording ended. A finished one keeps its mode, an interrupted one only its
// failure, and a null projection means there is no realtime display to feed.
struct Forwarder : AudioRecorderDelegate {
    std::vector<std::pair<QString, DictationMode>> finished;
    std::vector<CaptureFailure> interrupted;
    void audioRecorderFinishedRecording(const QString &url, DictationMode m) override { finished.push_back({url, m}); }
    void audioRecorderProcessingCancellationReady(const QString &) override {}
    void audioRecorderRecordingInterrupted(const CaptureFailure &f, DictationMode) override { interrupted.push_back(f); }
    RealtimeDictationProjectionService *realtimeProjection() override { return nullptr; }
};

// Holds the recorder under test together with the answers it is given and the traces it leaves. A
// member that a port reads can be changed between steps, and the next call through that port sees
// the new value.
struct RecorderFixture : ::testing::Test {
    std::shared_ptr<FakeCaptureScheduler> clock = std::make_shared<FakeCaptureScheduler>();
    std::shared_ptr<Forwarder> forwarder = std::make_shared<Forwarder>();
    std::vector<std::shared_ptr<FakeSession>> sessions;
    QString support = test::makeTempDir(QStringLiteral("rec"));
    bool preservation = false;
    // Both environment functions read the fixture when called, so a test can switch preservation
    // midway. Pointing application support at a temporary directory keeps recordings out of the
    // user's real archive.
    AudioArchive archive{[this] {
        AudioArchive::Environment e = AudioArchive::defaultEnvironment();
        e.applicationSupport = [this] { return support; };
        e.isAudioPreservationEnabled = [this] { return preservation; };
        return e;
    }()};
    QStringList notifications;
    std::vector<std::pair<HUD, QString>> hud;
    int mutes = 0, unmutes = 0;
    // Copied into a FakeSession when it is made, so set it before the start it should break;
    // changing it later leaves existing sessions as they are.
    bool nextStartThrows = false;
    std::vector<CaptureLifecycleEvent> events;
    // Recognition: the engine's answer (held back while `engineAnswer` is set), the
    // chunk recogniser of every background transcriber, and the model loading.
    TranscriptionModel selected = TranscriptionModel::qwen3ASR06B4Bit;
    bool engineReady = true;
    // While null, readiness is answered at once from engineReady. When set, the recorder waits on
    // this promise, and the test must add a result before finishing it, because the result is read
    // right after the wait.
    std::shared_ptr<QPromise<bool>> engineAnswer;
    BackgroundChunkTranscriber::TranscribeFunction chunkRecognizer = [](std::vector<float>, std::optional<QString>,
                                                                        std::optional<QString>) {
        return readyFuture(std::optional<QString>(QStringLiteral("你好")));
    };
    // Plain pointers that own nothing: each is valid only while something else still holds the
    // shared transcriber.
    std::vector<BackgroundChunkTranscriber *> transcribers;
    std::shared_ptr<QPromise<void>> modelLoad; // pending until the test finishes it
    // Looked at only after the load has ended, so set it before calling finishModelLoad().
    std::optional<QString> modelLoadError;
    std::shared_ptr<FakeDravikDevice> device = std::make_shared<FakeDravikDevice>();
    QList<QUuid> askBegun, askCancelled;
    int micStatus = 2;
    int warmupReleases = 0;
    QStringList realtimeLabels;
    bool permissionGranted = true;
    QString triggerKey = QStringLiteral("Fn");
    std::unique_ptr<AudioRecorder> recorder;
    // The live recognition feed: begins (with the model), samples, ends, in order.
    QStringList live;
    size_t liveSamples = 0;

    // The recorder is constructed last because it takes the finished set of ports.
    void SetUp() override
    {
        AudioRecorderPorts ports;
        ports.liveRecognition.begin = [this](TranscriptionModel m) {
            // Notes how many samples had been fed before this begin. The total is never reset, so
            // a feed begun before any audio logs "after 0", and one begun after 1600 samples logs
            // "after 1600".
            live << QStringLiteral("begin %1 after %2").arg(int(m)).arg(liveSamples);
        };
        ports.liveRecognition.append = [this](const std::vector<float> &s) { liveSamples += s.size(); };
        ports.liveRecognition.end = [this] { live << QStringLiteral("end"); };
        ports.hud.present = [this](HUD s, const QString &t) { hud.push_back({s, t}); };
        ports.makeMicrophoneSession = [this](const QString &url, std::shared_ptr<EarlyMicrophone>) {
            auto s = std::make_shared<FakeSession>();
            s->url = url;
            s->startThrows = nextStartThrows;
            sessions.push_back(s);
            return s;
        };
        ports.createArchivePath = [this](DictationMode m) {
            auto p = archive.createArchivePath(m, QStringLiteral("wav"));
            return std::make_tuple(p.url, p.id, p.folderURL);
        };
        ports.muteWhenDictating = [] { return true; };
        ports.muteSystemOutput = [this] { ++mutes; };
        ports.unmuteSystemOutput = [this] { ++unmutes; };
        ports.postNotification = [this](const QString &n) { notifications << n; };
        ports.triggerKeyName = [this] { return triggerKey; };
        ports.selectedModel = [this] { return selected; };
        // Forwards to a member coroutine instead of being one. A lambda coroutine that suspends
        // finds its captures in the closure object, which may be gone when it resumes; a member
        // coroutine keeps its this pointer in its own frame.
        ports.isEngineReady = [this](TranscriptionModel) -> QCoro::Task<bool> { return engineReadyTask(); };
        ports.makeBackgroundTranscriber = [this] {
            auto t = std::make_shared<BackgroundChunkTranscriber>(chunkRecognizer, RecognitionEnvironment{});
            t->setFinalizeWaitMilliseconds(200);
            transcribers.push_back(t.get());
            return t;
        };
        ports.initializeEngine = [this](TranscriptionModel) -> QCoro::Task<void> { return loadModelTask(); };
        ports.dravikDevice = device;
        ports.answerWindow.beginRequest = [this](const QUuid &id) { askBegun << id; };
        ports.answerWindow.cancelPendingRequest = [this](const QUuid &id) { askCancelled << id; };
        ports.microphoneAuthorizationStatus = [this] { return micStatus; };
        ports.releaseRealtimeWarmup = [this] { ++warmupReleases; };
        ports.publishRealtimeStatus = [this](const QString &l) { realtimeLabels << l; };
        ports.requestPermission = [this](std::function<void(bool)> answer) {
            // permissionGranted is read when the answer runs, not when the permission is
            // requested.
            runOnMain([this, answer] { answer(permissionGranted); });
        };
        // A gate sleep takes no real time: it moves now forward and completes at once, so a 100 ms
        // sleep adds 0.1. It does not call advance(). As it never suspends, using its capture
        // inside a coroutine is fine here.
        auto sleep = [this](QUuid, std::chrono::nanoseconds d) -> QCoro::Task<bool> {
            clock->now += std::chrono::duration<double>(d).count();
            co_return true;
        };
        recorder = std::make_unique<AudioRecorder>(
            ports, clock,
            std::make_unique<RecordingStartGate>(AudioStorageAccess::shared(),
                                                 [this] { return std::chrono::nanoseconds(qint64(clock->now * 1e9)); }, sleep));
        recorder->delegate = forwarder;
        recorder->onCaptureLifecycle = [this](const CaptureLifecycleEvent &e) { events.push_back(e); };
    }

    QCoro::Task<bool> engineReadyTask()
    {
        if (engineAnswer) {
            auto f = engineAnswer->future();
            co_await f;
            co_return f.result();
        }
        co_return engineReady;
    }
    // The first request creates the promise and later ones wait on the same one, so a load that
    // has been finished stays finished for later starts until a test resets modelLoad. A null
    // modelLoad therefore also shows that no load was requested.
    QCoro::Task<void> loadModelTask()
    {
        if (!modelLoad) {
            modelLoad = std::make_shared<QPromise<void>>();
            modelLoad->start();
        }
        auto f = modelLoad->future();
        co_await f;
        if (modelLoadError) throw std::runtime_error(modelLoadError->toStdString());
    }
    // Does nothing before a load has been requested, so let the recorder reach its request first;
    // finishing early is not remembered.
    void finishModelLoad()
    {
        if (modelLoad) modelLoad->finish();
    }
    // Fields the current run lacks become an empty path or a null id, so check them when a test
    // depends on them.
    RecordingArtifact artifactOfRun() const
    {
        const auto meta = recorder->currentRunMetadata();
        RecordingArtifact a;
        a.url = meta.recordingURL.value_or(QString());
        a.sourceEventID = meta.vocabularySourceEventID.value_or(QUuid());
        return a;
    }

    // Runs the recorder's background hand-off to its end.
    std::optional<BackgroundASRConsumption> consume(const DictationRequest &request)
    {
        bool done = false;
        std::optional<BackgroundASRConsumption> out;
        // The task object is dropped and the coroutine carries on by itself, writing through
        // references to the locals above. It stores out before setting done, so the result is
        // complete once the wait sees done.
        auto run = [&]() -> QCoro::Task<void> {
            auto task = recorder->consumeBackgroundASRResult(request);
            out = co_await task;
            done = true;
        };
        run();
        EXPECT_TRUE(test::waitUntil([&] { return done; }, 5000));
        return out;
    }

    // Returns void because ASSERT macros leave the enclosing function with a plain return. A
    // failure here ends the helper only, and the calling test continues.
    void startAndRecord()
    {
        ASSERT_TRUE(recorder->startRecording(AudioRecorder::InputSource::computerMicrophone));
        ASSERT_TRUE(test::waitUntil([&] { return recorder->isRecording(); }, 2000));
    }
    // Counts since the events list was last cleared, so clear it first to count a single start.
    int count(CaptureLifecycleEvent::Kind k) const
    {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [k](auto &e) { return e.kind == k; }));
    }
};

} // namespace brintovale::test

using namespace brintovale::test;
