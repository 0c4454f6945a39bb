/*
 * Drives the import pipeline from real audio files to saved transcripts or errors, with a scripted
 * recogniser in place of a speech model. The fixture builds dependencies whose engine and output
 * are shared pointers that the test also holds, so a test scripts the engine before a run and
 * reads its counters afterwards. Some tests call the pipeline directly and read its future through
 * the error helpers; others put a job manager in front, whose runner forwards to the pipeline, and
 * judge the job's snapshot. Dependencies have to be adjusted before the pipeline is built from
 * them, and the engine's plain list is read once the run has finished. The last two tests exercise
 * the timeout wrapper and the working file cleanup without a pipeline.
 */
#include "Errors/PipelineError.h"
#include "Errors/TranscriptionError.h"
#include "Platform/Core/AppPaths.h"
#include "Services/FileJobs/Pipeline.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/FileJobs/WithTimeout.h"
#include "Services/History/AudioStorageAccess.h"
#include "Services/History/AudioStorageBusyError.h"
#include "tests/Support/SpeechModelFixtures.h"
#include "tests/Support/TestSupport.h"
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;
using S = ImportedTranscriptionJobStatus;
using K = ImportedPipelinePresentation::Kind;

namespace {

// Recognition scripted per slice; records the calls it gets.
struct ScriptedEngine : ImportedFileTranscribing {
    // Left empty, it gives each slice the same fixed text. It is read without the lock, so set it
    // before a run starts.
    std::function<RecognitionResult(const AudioSlice &, bool chunked, const Progress &, const CancellationToken &)> onSlice;
    std::atomic<int> unloads{0};
    std::atomic<int> prewarms{0};
    // Holds one entry per recognition call, in call order, so its size is also the number of
    // slices attempted.
    QList<bool> chunkedCalls;
    std::mutex lock;

    void initializeEngine(TranscriptionModel, const Progress &progress, const CancellationToken &) override
    {
        progress(QStringLiteral("Loading"));
    }
    void prewarmImportedFileModels(const Progress &progress, const CancellationToken &) override
    {
        ++prewarms;
        progress(QStringLiteral("辅助模型加载完成"));
    }
    RecognitionResult transcribeStructuredWithRetry(const AudioSlice &slice, int, int, bool chunked, double, bool,
                                                    const Progress &progress, const CancellationToken &token) override
    {
        {
            // The inner scope drops the lock before the script runs: scripts here may block for a
            // long time, and the lock is needed just for the list.
            std::lock_guard g(lock);
            chunkedCalls.append(chunked);
        }
        // The call is already recorded at this point, so a slice whose script throws or overruns
        // its time still counts as attempted.
        if (onSlice)
            return onSlice(slice, chunked, progress, token);
        return RecognitionResult::fromText(QStringLiteral("你好，世界"));
    }
    void unload() override { ++unloads; }
};

// Records presentations (any thread).
struct RecordingOutput : ImportedTranscriptionOutput {
    // Guards both lists, which are appended to while a run is under way. A test that reads a list
    // directly takes this lock itself.
    std::mutex lock;
    QList<ImportedPipelinePresentation> shown;
    QList<ImportedTranscriptionEvent> events;
    void emitEvent(const ImportedTranscriptionEvent &e) override
    {
        std::lock_guard g(lock);
        events.append(e);
    }
    void present(const ImportedPipelinePresentation &p) override
    {
        std::lock_guard g(lock);
        shown.append(p);
    }
    bool wasStalled() override { return false; }
    bool has(K kind)
    {
        std::lock_guard g(lock);
        return std::any_of(shown.cbegin(), shown.cend(), [&](const auto &p) { return p.kind == kind; });
    }
};

// Turns a run's outcome into a value: null for success, otherwise the stored exception. Because
// the future is taken by value and its result stays readable, the same run can be asked twice,
// once for the check and once for the failure message.
template <typename T>
std::exception_ptr errorOf(QFuture<T> f)
{
    // A run slower than 20 s records a test failure but does not stop here; the result call below
    // then blocks until the run ends.
    EXPECT_TRUE(waitUntil([&] { return f.isFinished(); }, 20000));
    try {
        f.result();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Gives an empty string for a null pointer, so it can be used in a failure message whether or not
// there was an error. The text is read as UTF-8, which keeps the Chinese messages comparable.
QString describe(std::exception_ptr e)
{
    try {
        // Rethrowing is how the exception behind the pointer is reached; one not derived from
        // std::exception would pass through to the caller.
        if (e)
            std::rethrow_exception(e);
    } catch (const std::exception &x) {
        return QString::fromUtf8(x.what());
    }
    return {};
}

// Member order matters: the outputs path is computed from root, so root has to be declared, and
// thus initialised, first.
struct PipelineFixture {
    QString root = freshTestRoot();
    QString outputs = QDir(root).filePath(QStringLiteral("File Transcripts"));
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::shared_ptr<RecordingOutput> appOutput = std::make_shared<RecordingOutput>();

    // Each call returns a new set of dependencies around the same engine and output, so two
    // pipelines made from one fixture add to the same counters.
    Pipeline::Dependencies deps()
    {
        Pipeline::Dependencies d;
        // The number is the slice length in minutes: 30 keeps the short files here in one slice,
        // while tests that need several return 1 to get 60 s slices.
        d.audioSlicer = std::make_shared<AudioSlicer>(AudioSlicer::Ports{[] { return qint64(30); }, {}, {}});
        d.transcriptStore = std::make_shared<TranscriptStore>(outputs, TranscriptStore::Ports{{}, [] {
                                                                  return QStringLiteral("Qwen3-ASR 0.6B (4-bit)");
                                                              }});
        // The providers capture the shared pointers by value, so the engine and output stay alive
        // as long as a pipeline holds the providers.
        d.importedEngineProvider = [e = engine] { return e; };
        d.applicationOutput = [o = appOutput] { return o; };
        return d;
    }
    // Writes a tone for the first half and silence for the second, so 2 seconds gives 1 s of each,
    // and returns the path to submit.
    QString wav(const QString &name, double seconds)
    {
        const QString path = QDir(root).filePath(name);
        writeFloatWav(path, concat({tone(seconds * 0.5), silence(seconds * 0.5)}));
        return path;
    }
};

} // namespace

TEST(ImportPipeline, submittedWavEndsCompletedWithMarkdownAndJson)
{
    PipelineFixture fx;
    Pipeline pipeline(fx.deps());
    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = QDir(fx.root).filePath(QStringLiteral("AgentJobs/Audio"));
    // Passes two lists: the audio path the manager supplies, and the user's own file, which is the
    // name the transcript should show. The pipeline is captured by reference, so it is declared
    // before the manager and outlives it on the way out of the test.
    config.runner = [&pipeline](const QString &audio, const ImportedTranscriptionRequest &request,
                                TranscriptionJobManager::EventCallback onEvent) {
        return pipeline.runImportedFilesReturningOutput({audio}, {request.sourceURL}, request.options, onEvent);
    };
    config.cancelRunner = [&pipeline] { pipeline.cancel(); };
    TranscriptionJobManager manager(config);
    ImportedTranscriptionRequest request;
    request.sourceURL = fx.wav(QStringLiteral("meeting.wav"), 2);
    request.options.includeTimestamps = true;
    auto submitted = manager.submit(request);
    ASSERT_TRUE(waitUntil([&] { return submitted.isFinished(); }));
    const QUuid id = submitted.result().operationID;
    // The future from submit yields the job's id, not its outcome, so the end of the job has to be
    // polled for separately.
    ASSERT_TRUE(waitUntil([&] { return isTerminal(manager.job(id)->status); }, 30000));
    const JobSnapshot job = *manager.job(id);
    ASSERT_EQ(job.status, S::completed) << job.error.value_or(QString()).toStdString();
    // Both paths are optional; stopping here keeps the dereferences below valid.
    ASSERT_TRUE(job.outputMarkdownPath && job.outputJSONPath);
    EXPECT_TRUE(job.outputMarkdownPath->startsWith(fx.outputs));
    QFile md(*job.outputMarkdownPath);
    ASSERT_TRUE(md.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(md.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("  - meeting.wav"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("**[0:00]** 你好，世界"))) << text.toStdString();
    ASSERT_TRUE(job.result);
    // The scripted text carries no times of its own. The whole 2 s file is one slice, so its
    // utterance takes the slice's range and ends at 2.0.
    EXPECT_DOUBLE_EQ(job.result->utterances.first().endTime, 2.0);
    EXPECT_FALSE(job.result->speakerCount) << "speakers were not asked for: no claim about them";
    EXPECT_EQ(job.totalSlices, 1);
    EXPECT_EQ(job.completedSlices, 1);
    EXPECT_EQ(fx.engine->unloads.load(), 1);
    EXPECT_EQ(fx.engine->chunkedCalls, QList<bool>{false}) << "a 2 s slice is recognised in one pass";
    // The working copy was filed under ImportedAudio and the working cache is gone.
    QDirIterator archived(QDir(AppPaths::applicationSupportURL()).filePath(QStringLiteral("ImportedAudio")),
                          {QStringLiteral("recording.wav")}, QDir::Files, QDirIterator::Subdirectories);
    EXPECT_TRUE(archived.hasNext());
    QDirIterator cache(QDir(AppPaths::applicationSupportURL()).filePath(QStringLiteral(".AudioCache")), QDir::Files,
                       QDirIterator::Subdirectories);
    EXPECT_FALSE(cache.hasNext());
}

// A job sent while the models are still being checked waits for the check and then
// runs; a job that asks for no speakers needs only what plainReadiness answers for,
// while one that asks for them is refused by the full answer.
TEST(ImportPipeline, aJobWaitsForTheModelCheckAndNeedsOnlyTheModelsItUses)
{
    using R = ImportedTranscriptionReadiness;
    PipelineFixture fx;
    // Atomic because the test changes it while a run is waiting on the answers that read it.
    std::atomic<bool> checking{true};
    std::atomic<int> asked{0};
    Pipeline::Dependencies deps = fx.deps();
    deps.readiness = [&](TranscriptionModel) {
        ++asked;
        // Once the check is over, this answer blocks while the plain one below is ready. A run
        // without speakers that consulted this one would fail with the speaker message, so its
        // success shows which answer it used.
        return checking ? R{R::Kind::checking, {}} : R{R::Kind::blocked, QStringLiteral("speaker models missing")};
    };
    deps.plainReadiness = [&](TranscriptionModel) {
        ++asked;
        return checking ? R{R::Kind::checking, {}} : R{R::Kind::ready, {}};
    };
    Pipeline pipeline(std::move(deps));
    ImportedFileTranscriptionOptions plain;
    QFuture<QString> waiting = pipeline.runImportedFilesReturningOutput({fx.wav(QStringLiteral("a.wav"), 1)}, {}, plain, {});
    // At least four questions have been asked by now, which shows the run keeps polling rather
    // than asking once and giving up.
    ASSERT_TRUE(waitUntil([&] { return asked > 3; }));
    EXPECT_FALSE(waiting.isFinished()) << "the run waits while the check is under way";
    // Changes both answers at once, so the waiting run finds the plain one ready at its next poll.
    checking = false;
    EXPECT_EQ(errorOf(waiting), nullptr) << describe(errorOf(waiting)).toStdString();
    EXPECT_EQ(fx.engine->chunkedCalls.size(), 1);

    // The check ends and another pass starts at once: the run goes by the answer its
    // wait ended on, and does not fail on a "still checking" read a moment later.
    std::atomic<int> polls{0};
    Pipeline::Dependencies flipping = fx.deps();
    // Polls one and two say checking, the third says ready, and the fourth onwards say checking
    // again. A run that asked once more after its wait would therefore see an unfinished check.
    flipping.plainReadiness = [&](TranscriptionModel) {
        return ++polls == 3 ? R{R::Kind::ready, {}} : R{R::Kind::checking, {}};
    };
    Pipeline again(std::move(flipping));
    const auto flipped = errorOf(again.runImportedFilesReturningOutput({fx.wav(QStringLiteral("c.wav"), 1)}, {}, plain, {}));
    EXPECT_EQ(flipped, nullptr) << describe(flipped).toStdString();

    ImportedFileTranscriptionOptions speakers;
    speakers.identifySpeakers = true;
    // Reuses the first pipeline, whose check is over by now, so the run meets the blocked answer
    // rather than waiting.
    const auto refused = errorOf(pipeline.runImportedFilesReturningOutput({fx.wav(QStringLiteral("b.wav"), 1)}, {}, speakers, {}));
    EXPECT_TRUE(describe(refused).contains(QStringLiteral("speaker models missing"))) << describe(refused).toStdString();
}

// The engine's own fraction of a slice moves the run between slice ends (two slices:
// half of the second is three quarters of the run); a repeated attempt that starts
// over never moves it back.
TEST(ImportPipeline, theEnginesFractionOfASliceMovesTheRunsProgress)
{
    PipelineFixture fx;
    Pipeline::Dependencies deps = fx.deps();
    // With 60 s slices, the 90 s file below splits into two, each worth half of the run.
    deps.audioSlicer = std::make_shared<AudioSlicer>(AudioSlicer::Ports{[] { return qint64(1); }, {}, {}});
    Pipeline pipeline(deps);
    fx.engine->onSlice = [](const AudioSlice &, bool, const ImportedFileTranscribing::Progress &progress,
                            const CancellationToken &) {
        // The drop from 0.5 to 0.2 and 0.0 imitates an attempt that starts over. In the first
        // slice these would map to 0.1 and 0 of the run, below the 0.25 already reached, so they
        // must not appear in the expected lists.
        for (double f : {0.5, 0.2, 0.0, 1.0})
            progress.done(f);
        progress(QStringLiteral("Pyannote 分析 1/1 窗口"));
        return RecognitionResult::fromText(QStringLiteral("你好"));
    };
    ImportedFileTranscriptionOptions options;
    options.identifySpeakers = true;
    auto run = pipeline.runImportedFilesReturningOutput({fx.wav(QStringLiteral("talk.wav"), 90)}, {}, options, {});
    ASSERT_EQ(errorOf(run), nullptr);
    std::vector<double> fractions, shown;
    {
        std::lock_guard g(fx.appOutput->lock);
        for (const ImportedTranscriptionEvent &e : fx.appOutput->events)
            if (e.phase == ImportedTranscriptionPhase::transcribing && e.fraction)
                fractions.push_back(*e.fraction);
        // Progress shown before the slices are planned belongs to earlier stages, so collecting
        // starts at that presentation.
        bool planned = false;
        for (const ImportedPipelinePresentation &p : fx.appOutput->shown) {
            planned = planned || p.kind == K::slicesPlanned;
            if (planned && (p.kind == K::progress || p.kind == K::sliceCompleted))
                shown.push_back(p.progress);
        }
    }
    // For the first slice 0.5 gives 0.5 / 2 = 0.25 and 1.0 gives 0.5; for the second they give (1
    // + 0.5) / 2 = 0.75 and 1. The slice boundaries are reported twice, hence the pairs. These
    // fractions are exact in binary, so comparing doubles for equality is sound.
    EXPECT_EQ(fractions, (std::vector<double>{0, 0.25, 0.5, 0.5, 0.75, 1, 1}));
    EXPECT_EQ(shown, (std::vector<double>{0.25, 0.5, 0.5, 0.75, 1, 1}));
}

TEST(ImportPipeline, speakerModeTimeoutFailsThatSliceAndSavesNothing)
{
    PipelineFixture fx;
    auto deps = fx.deps();
    // Applies to each slice of a run with speakers. Slice 0 returns at once and stays well within
    // it; slice 1 outlasts it.
    deps.speakerSliceTimeLimitSeconds = 0.2;
    deps.audioSlicer = std::make_shared<AudioSlicer>(AudioSlicer::Ports{[] { return qint64(1); }, {}, {}});
    Pipeline pipeline(deps);
    int calls = 0;
    fx.engine->onSlice = [&](const AudioSlice &slice, bool, const auto &, const CancellationToken &token) {
        ++calls;
        // Waits for the token and then returns a normal result, so the error checked below has to
        // come from the time limit and not from the script.
        if (slice.index == 1)
            while (!token.isCancelled())
                QThread::msleep(5);
        return RecognitionResult::fromText(QStringLiteral("x"));
    };
    auto output = std::make_shared<RecordingOutput>();
    ImportedFileTranscriptionOptions options;
    options.identifySpeakers = true;
    const QString source = fx.wav(QStringLiteral("long.wav"), 150); // three 60 s slices
    auto run = pipeline.runImportedFilesReturningOutput({source}, {}, options,
                                                        [output](const auto &e) { output->emitEvent(e); });
    const auto error = errorOf(run);
    try {
        std::rethrow_exception(error);
    } catch (const TranscriptionError &e) {
        // The index counts from 0 while the message counts from 1, so index 1 reads as slice 2.
        EXPECT_EQ(e.sliceIndex(), 1);
        EXPECT_EQ(e.localizedDescription(), QStringLiteral("切片 2 转写失败: 文件转录长时间无进展，请重试或改用更快模型。"));
    } catch (...) {
        FAIL() << describe(error).toStdString();
    }
    // Slices 0 and 1 were attempted; the failure ended the run before the third.
    EXPECT_EQ(calls, 2);
    // The speaker models are warmed once for the run, not once for each slice.
    EXPECT_EQ(fx.engine->prewarms.load(), 1);
    // Holds both when the output folder was not created and when it exists but is empty.
    EXPECT_FALSE(QDir(fx.outputs).exists() && !QDir(fx.outputs).isEmpty());
    // A failed run has to release the engine too, exactly once.
    EXPECT_EQ(fx.engine->unloads.load(), 1);
}

TEST(ImportPipeline, watchdogCancelsAStalledRunAndTheJobReadsPipelineCancelled)
{
    PipelineFixture fx;
    auto deps = fx.deps();
    // With a look every 20 ms and a limit of 150 ms without a sign of progress, the silent engine
    // below is cancelled soon after 150 ms.
    deps.stallThreshold = std::chrono::milliseconds(150);
    deps.watchdogInterval = std::chrono::milliseconds(20);
    Pipeline pipeline(deps);
    fx.engine->onSlice = [&](const AudioSlice &, bool, const auto &, const CancellationToken &token) {
        while (!token.isCancelled())
            QThread::msleep(5); // no heartbeat at all
        throw CancellationError();
        // Not reached, but it gives the lambda its return type. Without it the type would be
        // deduced as void and the lambda would not fit onSlice.
        return RecognitionResult{};
    };
    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = QDir(fx.root).filePath(QStringLiteral("AgentJobs/Audio"));
    config.runner = [&pipeline](const QString &audio, const ImportedTranscriptionRequest &request,
                                TranscriptionJobManager::EventCallback onEvent) {
        return pipeline.runImportedFilesReturningOutput({audio}, {request.sourceURL}, request.options, onEvent);
    };
    TranscriptionJobManager manager(config);
    ImportedTranscriptionRequest request;
    request.sourceURL = fx.wav(QStringLiteral("a.wav"), 1);
    request.options.identifySpeakers = true;
    auto submitted = manager.submit(request);
    ASSERT_TRUE(waitUntil([&] { return submitted.isFinished(); }));
    const QUuid id = submitted.result().operationID;
    ASSERT_TRUE(waitUntil([&] { return isTerminal(manager.job(id)->status); }, 20000));
    // Nobody asked for this cancellation, so the job ends as failed, with an error code that names
    // the cancelled pipeline, and not as a cancelled job.
    EXPECT_EQ(manager.job(id)->status, S::failed);
    EXPECT_EQ(manager.job(id)->errorCode, "pipeline_cancelled");
}

// Files without readable audio fail as such, named by the user's file, with nothing to
// retry from; the page's row says so in the interface language, without internal paths.
TEST(ImportPipeline, filesWithoutReadableAudioFailAsUnreadableWithoutARetry)
{
    PipelineFixture fx;
    Pipeline pipeline(fx.deps());
    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = QDir(fx.root).filePath(QStringLiteral("AgentJobs/Audio"));
    config.runner = [&pipeline](const QString &audio, const ImportedTranscriptionRequest &request,
                                TranscriptionJobManager::EventCallback onEvent) {
        return pipeline.runImportedFilesReturningOutput({audio}, {request.sourceURL}, request.options, onEvent);
    };
    TranscriptionJobManager manager(config);
    const QString wav = fx.wav(QStringLiteral("whole.wav"), 2);
    QFile whole(wav);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    struct Case {
        const char *name;
        QByteArray content;
    };
    // Three ways to be unreadable behind a media extension: no bytes at all, a WAV cut off inside
    // its header, which takes at least 44 bytes, and 4096 bytes of one letter. The extension alone
    // must not be enough to accept a file.
    const Case cases[] = {{"empty.m4a", {}}, {"cut.mp4", bytes.left(30)}, {"noise.mp3", QByteArray(4096, 'z')}};
    // The same manager and pipeline serve the three files in turn, so each failure also has to
    // leave them able to take the next job.
    for (const Case &c : cases) {
        const QString path = QDir(fx.root).filePath(QString::fromLatin1(c.name));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.content);
        // Closing flushes the bytes to disk before the job reads the file.
        f.close();
        ImportedTranscriptionRequest request;
        request.sourceURL = path;
        auto submitted = manager.submit(request);
        ASSERT_TRUE(waitUntil([&] { return submitted.isFinished(); }));
        const QUuid id = submitted.result().operationID;
        ASSERT_TRUE(waitUntil([&] { return isTerminal(manager.job(id)->status); }, 20000)) << c.name;
        const JobSnapshot job = *manager.job(id);
        EXPECT_EQ(job.status, S::failed) << c.name;
        EXPECT_EQ(job.errorCode, "unsupported_media") << c.name;
        // The message has to end with the name the user gave, not with that of a working copy.
        EXPECT_TRUE(job.error->endsWith(QString::fromLatin1(c.name))) << job.error->toStdString();
        EXPECT_FALSE(job.recoveryFilePath) << c.name;
    }
}

// A long silent recording finishes with an empty transcript: its MP3 announces a little
// more than it holds, and the empty tail past the last slice is no failure.
TEST(ImportPipeline, aSilentRecordingFinishesWithAnEmptyTranscript)
{
    BRINTOVALE_REQUIRE_SERVICE("ffmpeg program", !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty());
    PipelineFixture fx;
    Pipeline::Dependencies deps = fx.deps();
    deps.audioSlicer = std::make_shared<AudioSlicer>(AudioSlicer::Ports{[] { return qint64(1); }, {}, {}});
    // Empty text for each slice must count as a valid result and not as a failed recognition.
    fx.engine->onSlice = [](const AudioSlice &, bool, const auto &, const auto &) { return RecognitionResult::fromText({}); };
    Pipeline pipeline(std::move(deps));
    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = QDir(fx.root).filePath(QStringLiteral("AgentJobs/Audio"));
    config.runner = [&pipeline](const QString &audio, const ImportedTranscriptionRequest &request,
                                TranscriptionJobManager::EventCallback onEvent) {
        return pipeline.runImportedFilesReturningOutput({audio}, {request.sourceURL}, request.options, onEvent);
    };
    TranscriptionJobManager manager(config);
    const QString mp3 = QDir(fx.root).filePath(QStringLiteral("quiet-hour.mp3"));
    // Writes 120 s of silence. The nostdin option keeps ffmpeg from reading the test's own input,
    // and the last number allows the program 120000 ms.
    ASSERT_EQ(runProgram(QStringLiteral("ffmpeg"),
                         {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t",
                          "120", "-c:a", "libmp3lame", mp3},
                         120000),
              0);
    ImportedTranscriptionRequest request;
    request.sourceURL = mp3;
    auto submitted = manager.submit(request);
    ASSERT_TRUE(waitUntil([&] { return submitted.isFinished(); }));
    const QUuid id = submitted.result().operationID;
    ASSERT_TRUE(waitUntil([&] { return isTerminal(manager.job(id)->status); }, 60000));
    const JobSnapshot job = *manager.job(id);
    ASSERT_EQ(job.status, S::completed) << job.error.value_or(QString()).toStdString();
    // 120 s in 60 s slices makes exactly two; the little extra the MP3 announces must not become a
    // third.
    EXPECT_EQ(job.totalSlices, 2);
    ASSERT_TRUE(job.outputMarkdownPath);
    QFile md(*job.outputMarkdownPath);
    ASSERT_TRUE(md.open(QIODevice::ReadOnly));
    // An empty transcript is still saved as a file that names its source.
    EXPECT_TRUE(QString::fromUtf8(md.readAll()).contains(QStringLiteral("quiet-hour.mp3")));
}

// Holds the first run inside the engine, then tries a second run before and after cancelling the
// first. Before, it is refused; after, it is accepted but must not enter the engine until the
// first has left it.
TEST(ImportPipeline, supervisionRefusesASecondRunAndWaitsForACancelledOnesCleanUp)
{
    PipelineFixture fx;
    Pipeline pipeline(fx.deps());
    std::atomic<bool> release{false};
    std::atomic<int> active{0};
    std::atomic<int> overlap{0};
    fx.engine->onSlice = [&](const AudioSlice &, bool, const auto &, const CancellationToken &) {
        // Active counts the calls now inside the engine, so a value above 1 means two runs are
        // using it together.
        if (++active > 1)
            ++overlap;
        while (!release)
            QThread::msleep(5); // ignores cancellation, as a slow engine may
        --active;
        return RecognitionResult::fromText(QStringLiteral("x"));
    };
    const QString a = fx.wav(QStringLiteral("a.wav"), 1);
    const QString b = fx.wav(QStringLiteral("b.wav"), 1);
    auto first = pipeline.runImportedFilesReturningOutput({a}, {}, {}, [](const auto &) {});
    // The first run must be inside the engine before the next request, or the refusal would depend
    // on timing.
    ASSERT_TRUE(waitUntil([&] { return active.load() == 1; }, 10000));
    auto refused = pipeline.runImportedFilesReturningOutput({b}, {}, {}, [](const auto &) {});
    EXPECT_EQ(describe(errorOf(refused)), QStringLiteral("无效的处理状态"));

    pipeline.cancel();
    auto second = pipeline.runImportedFilesReturningOutput({b}, {}, {}, [](const auto &) {});
    QThread::msleep(50);
    // A run blocked inside the engine would also be unfinished here. The overlap count checked
    // below is what tells waiting outside from running alongside.
    EXPECT_FALSE(second.isFinished());
    // Stays true from here on, so the first run's call returns and the second run's call passes
    // straight through.
    release = true;
    EXPECT_TRUE(errorOf(first)) << "the cancelled run ends with its cancellation";
    EXPECT_FALSE(errorOf(second)) << "the next run completes on its own";
    EXPECT_EQ(overlap.load(), 0);
    // One unload for the cancelled run and one for the run after it; the refused request adds
    // none.
    EXPECT_EQ(fx.engine->unloads.load(), 2);

    // While storage cleanup holds its lease, a new run has to end with the busy error instead of
    // touching the audio files.
    auto lease = AudioStorageAccess::shared().beginCleanup();
    ASSERT_TRUE(lease);
    auto busy = pipeline.runImportedFilesReturningOutput({b}, {}, {}, [](const auto &) {});
    EXPECT_EQ(describe(errorOf(busy)), QString::fromUtf8(AudioStorageBusyError().what()));
    // The lease comes from a shared object, so it is given back here; otherwise later runs in the
    // same process could still find the storage busy.
    lease->release();
}

TEST(ImportPipeline, plainChunkingThresholdAndTimestampEnsuring)
{
    // A slice covering seconds 10 to 40 of its source, so times given to untimed text must start
    // at 10, not at 0.
    AudioSlice thirty{QStringLiteral("/s"), QStringLiteral("/o"), 0, 10, 40};
    const auto timed = Pipeline::ensureSliceTimestamps(RecognitionResult::fromText(QStringLiteral("hi")), thirty);
    EXPECT_DOUBLE_EQ(timed.utterances.first().startTime, 10);
    EXPECT_DOUBLE_EQ(timed.utterances.first().endTime, 40);
    // Blank text gets no span: the end stays 0 instead of becoming 40.
    EXPECT_EQ(Pipeline::ensureSliceTimestamps(RecognitionResult::fromText(QStringLiteral("  ")), thirty).utterances.first().endTime, 0);

    PipelineFixture fx;
    Pipeline pipeline(fx.deps());
    // Sits on both sides of the limit: exactly 30 s is still recognised in one pass, while 30.5 s
    // is chunked.
    for (double seconds : {30.0, 30.5}) {
        auto run = pipeline.runImportedFilesReturningOutput({fx.wav(QStringLiteral("c%1.wav").arg(seconds), seconds)},
                                                            {}, {}, [](const auto &) {});
        EXPECT_FALSE(errorOf(run));
    }
    // The loop waits for each run to finish before the next one starts, so the order of the
    // entries matches the order of the lengths.
    EXPECT_EQ(fx.engine->chunkedCalls, (QList<bool>{false, true}));
}

TEST(ImportPipeline, withTimeoutWaitsForAnOperationThatIgnoresCancellation)
{
    std::atomic<bool> ended{false};
    // The limit passes after 50 ms but the operation runs for 200 ms and ignores its token.
    // Finding the flag set after the throw shows the wrapper waited for the operation to end;
    // returning earlier would let it write to variables the caller may already have destroyed.
    EXPECT_THROW(withTimeout(0.05, {}, [&](const CancellationToken &) {
                     QThread::msleep(200);
                     ended = true;
                 }),
                 TimeoutError);
    EXPECT_TRUE(ended.load());
}

TEST(ImportPipeline, cleanupRemovesTheCopyAndItsSlicesInEitherLayoutAndKeepsOtherCopiesSlices)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString job = dir.filePath(QStringLiteral("job"));
    const QString copy = job + QStringLiteral("/original/cached.wav");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(copy).path())); // the slicer finds its folder from the copy's
    const QString ownFolder = AudioSlicer::sourceSliceFolder(copy);
    // The flat layout puts slices straight into the shared folder, tied to their copy by its base
    // name followed by an underscore.
    const QString flatSlice = job + QStringLiteral("/slices/cached_1800s_slice_1.m4a");
    // Also begins with the copy's name and an underscore, yet belongs to a copy called cached_b.
    // Removing folders by that prefix alone would delete another recording's slices.
    const QString otherFolder = job + QStringLiteral("/slices/cached_b_0123456789ab");
    const QString otherFlat = job + QStringLiteral("/slices/cachedother_1.m4a");
    for (const QString &folder : QStringList{ownFolder, otherFolder})
        ASSERT_TRUE(QDir().mkpath(folder));
    // One byte each is enough, since the cleanup is judged by which paths still exist.
    for (const QString &file : QStringList{copy, ownFolder + QStringLiteral("/cached_30m_slice_1.m4a"), flatSlice,
                                otherFolder + QStringLiteral("/cached_b_30m_slice_1.m4a"), otherFlat}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }

    Pipeline::cleanupImportedWorkingFiles({copy});

    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_FALSE(QFileInfo::exists(ownFolder));
    EXPECT_FALSE(QFileInfo::exists(flatSlice));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(copy).path())) << "the emptied original folder goes";
    EXPECT_TRUE(QFileInfo::exists(otherFolder + QStringLiteral("/cached_b_30m_slice_1.m4a")));
    EXPECT_TRUE(QFileInfo::exists(otherFlat)) << "no underscore after the copy's name: another source";
}
