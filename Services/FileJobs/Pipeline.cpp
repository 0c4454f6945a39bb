/*
 * Carries a file job from source audio to a saved transcript on a pool worker. supervisedRun is
 * the frame: it takes the storage lease, claims the single run slot, executes the operation it was
 * given and then does the clean-up in a fixed order. runImportedCore and transcribeAndSaveCore are
 * the work inside that frame, and they report through the output held by the Run, as events for
 * the job record and as presentations for display. Stopping is cooperative: cancel() and the stall
 * watchdog just cancel the run's source, and the work ends where a token is checked. m_lock guards
 * the current run and the current watchdog.
 */
#include "Services/FileJobs/Pipeline.h"
#include "Models/L10n.h"
#include "Services/FileJobs/TranscriptionJobError.h"
#include "Errors/AudioError.h"
#include "Errors/PipelineError.h"
#include "Errors/TranscriptionError.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Logging/AppLog.h"
#include "Services/FileJobs/TranscriptionJobState.h"
#include "Services/FileJobs/WithTimeout.h"
#include "Services/History/AudioStorageAccess.h"
#include "Services/History/AudioStorageBusyError.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QThreadPool>
#include <QUuid>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace brintovale {

namespace {

// A function-local static is built on first use, so logging does not depend on the initialisation
// order of globals in other source files.
const AppLog &pipelineLog()
{
    static const AppLog instance(QStringLiteral("Pipeline"));
    return instance;
}

using P = ImportedTranscriptionPhase;
using K = ImportedPipelinePresentation::Kind;

// Shared by the watchdog and by the speaker time limit, so both kinds of stall show the same text.
const QString kStallMessage = QStringLiteral("文件转录长时间无进展，请重试或改用更快模型。");

// The meaning of flag depends on the kind: here it asks for an earlier error to be cleared, while
// on a cancelled presentation it says that a stall was the cause.
ImportedPipelinePresentation statusPresentation(PipelineStatus status, std::optional<QString> text, double progress,
                                                bool clearsError)
{
    auto p = ImportedPipelinePresentation::make(K::status);
    p.status = status;
    p.text = std::move(text);
    p.progress = progress;
    p.flag = clearsError;
    return p;
}

ImportedPipelinePresentation textPresentation(K kind, const QString &text)
{
    auto p = ImportedPipelinePresentation::make(kind);
    p.text = text;
    return p;
}

ImportedPipelinePresentation progressPresentation(K kind, double fraction)
{
    auto p = ImportedPipelinePresentation::make(kind);
    p.progress = fraction;
    return p;
}

QString describe(const std::exception_ptr &error) { return TranscriptionJobState::errorDescription(error); }

// An exception_ptr can be tested for its type only by rethrowing it. The pointer must not be null,
// since rethrowing a null one is undefined; supervisedRun asks only after an error was caught.
bool isCancellation(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// State of one run. The pipeline, the worker's closure and a successor waiting for it can each
// hold a reference, so it outlives its place in m_currentTask.
struct Pipeline::Run {
    CancellationSource source;
    std::shared_ptr<ImportedTranscriptionOutput> output;
    std::shared_ptr<Run> previous;
    // Fulfilled once, near the end of the worker. A successor blocks on it so that two operations
    // do not overlap.
    std::promise<void> cleanedUp;
    // Initialised from cleanedUp and therefore declared after it: members are built in declaration
    // order, and get_future() may be called just once per promise.
    std::shared_future<void> cleanedUpFuture = cleanedUp.get_future().share();
    std::mutex heartbeatLock; // guards heartbeatAt
    // Empty means that nothing is being timed; the watchdog then sees no stall.
    std::optional<std::chrono::steady_clock::time_point> heartbeatAt;
    // Null until runImportedCore has asked the provider for it, so the clean-up has to cope with a
    // run that ended earlier.
    std::shared_ptr<ImportedFileTranscribing> engine;

    CancellationToken token() const { return source.token(); }
    void emitUpdate(P phase, std::optional<double> fraction = {}, std::optional<QString> text = {},
                    std::optional<qint64> total = {}, std::optional<qint64> completed = {})
    {
        output->emitEvent(ImportedTranscriptionEvent::update(phase, fraction, std::move(text), total, completed,
                                                             QDateTime::currentDateTimeUtc()));
    }
};

// Holds a plain pointer to the run and does not keep it alive. The worker stops the watchdog in
// its clean-up, while its closure still owns the run. The lock guards stopping.
struct Pipeline::Watchdog {
    Run *run = nullptr;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

// Fills empty dependencies with defaults so that later code can call them without checks.
// plainReadiness and sendCompletionNotification stay optional and are tested where they are used.
Pipeline::Pipeline(Dependencies dependencies) : m_deps(std::move(dependencies)), m_pool(std::make_unique<QThreadPool>())
{
    // A run that follows a cancelled one occupies a worker while it waits for the other's
    // clean-up, so several threads can be busy although one operation executes at a time.
    m_pool->setMaxThreadCount(4);
    if (!m_deps.readiness)
        m_deps.readiness = [](TranscriptionModel) { return ImportedTranscriptionReadiness{ImportedTranscriptionReadiness::Kind::ready, {}}; };
    if (!m_deps.audioCopier)
        m_deps.audioCopier = std::make_shared<AudioCopier>();
    if (!m_deps.audioSlicer)
        m_deps.audioSlicer = std::make_shared<AudioSlicer>();
    if (!m_deps.transcriptStore)
        m_deps.transcriptStore = std::make_shared<TranscriptStore>();
    if (!m_deps.importedEngineProvider)
        m_deps.importedEngineProvider = [] { return EngineImportedFileTranscriber::importedFile(); };
    if (!m_deps.applicationOutput)
        m_deps.applicationOutput = [] { return std::make_shared<SilentPipelineOutput>(); };
    if (!m_deps.archiveCompletedFile)
        m_deps.archiveCompletedFile = [](const QString &copy, const QString &transcript) {
            return AudioStorageService::archiveCompletedFileTranscription(
                copy, transcript, QDir(AppPaths::applicationSupportURL()).filePath(QStringLiteral("ImportedAudio")),
                QDateTime::currentDateTime(), QUuid::createUuid(), true);
        };
}

// Workers capture this, so the members must stay until the pool is empty. cancel() just asks the
// current run to stop; waitForDone() is what blocks until its clean-up has ended. An older run
// still ending was cancelled before its successor was admitted.
Pipeline::~Pipeline()
{
    cancel();
    m_pool->waitForDone();
}

// Still true for a cancelled run that is winding down. It can turn false shortly before the future
// finishes, because the worker gives up the slot first and reports the outcome afterwards.
bool Pipeline::isRunning() const
{
    std::lock_guard guard(m_lock);
    return m_currentTask != nullptr;
}

// Goes by the pool and not by m_currentTask, so on return the futures of started runs are finished
// as well.
void Pipeline::waitForIdle() const { m_pool->waitForDone(); }

// Returns a reference into m_deps, valid as long as the pipeline. A job with speakers, or a
// pipeline without plainReadiness, gets the general check.
const Pipeline::ReadinessCheck &Pipeline::readinessFor(const ImportedFileTranscriptionOptions &options) const
{
    return !options.identifySpeakers && m_deps.plainReadiness ? m_deps.plainReadiness : m_deps.readiness;
}

void Pipeline::waitForModelCheck(Run &run, const ReadinessCheck &readiness)
{
    // The check publishes its answer from its own thread with no signal this worker can
    // wait on; it ends in bounded time (every reader bounds its work by the file), and a
    // cancel or a quit ends the wait.
    const CancellationToken token = run.token();
    // Limits the message to one event; without it the poll would send about twenty a second.
    bool announced = false;
    ImportedTranscriptionReadiness answer = readiness(TranscriptionModel::qwen3ASR06B4Bit);
    while (answer.kind == ImportedTranscriptionReadiness::Kind::checking) {
        token.throwIfCancelled();
        if (!announced) {
            run.emitUpdate(P::copying, 0, QStringLiteral("正在检查本地模型..."));
            announced = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        answer = readiness(TranscriptionModel::qwen3ASR06B4Bit);
    }
    // Judged on the answer the wait ended on: a refresh that starts just after it (a
    // download ending, the models folder changed) does not fail the job with "wait".
    assertImportedModelsReady(TranscriptionModel::qwen3ASR06B4Bit, [answer](TranscriptionModel) { return answer; });
}

// Throws when the model is not one that file jobs accept, before readiness is even asked, or when
// it is blocked or still being checked. Since checking also counts as a refusal here, callers that
// can wait must deal with that state first.
void Pipeline::assertImportedModelsReady(TranscriptionModel model, const ReadinessCheck &readiness)
{
    switch (model) {
    case TranscriptionModel::senseVoiceSmall:
    case TranscriptionModel::qwen3ASR06B4Bit:
    case TranscriptionModel::qwen3ASR06B8Bit:
    case TranscriptionModel::qwen3ASR17B4Bit:
    case TranscriptionModel::qwen3ASR17B8Bit:
        break;
    default:
        throw PipelineError::unsupportedImportedFileModel();
    }
    const ImportedTranscriptionReadiness r = readiness(model);
    if (r.kind == ImportedTranscriptionReadiness::Kind::checking)
        throw PipelineError::importedModelsNotReady(QStringLiteral("正在检查本地文件转录模型，请稍候。"));
    if (r.kind == ImportedTranscriptionReadiness::Kind::blocked)
        throw PipelineError::importedModelsNotReady(r.reason);
}

// Refusals arrive through the returned future and not as exceptions, so a caller has one error
// path for a missing model, a busy pipeline and a failed run.
QFuture<QString> Pipeline::runImportedFilesReturningOutput(
    const QStringList &files, const QStringList &sourceFiles, const ImportedFileTranscriptionOptions &options,
    std::function<void(const ImportedTranscriptionEvent &)> onEvent)
{
    // Models still being checked (the start-up check) are waited for in the run; a
    // model known to be missing refuses the run at once.
    const ReadinessCheck &readiness = readinessFor(options);
    try {
        if (readiness(TranscriptionModel::qwen3ASR06B4Bit).kind != ImportedTranscriptionReadiness::Kind::checking)
            assertImportedModelsReady(TranscriptionModel::qwen3ASR06B4Bit, readiness);
    } catch (...) {
        QPromise<QString> promise;
        QFuture<QString> future = promise.future();
        promise.start();
        promise.setException(std::current_exception());
        promise.finish();
        return future;
    }
    // Without a callback the run reports to the application's output.
    std::shared_ptr<ImportedTranscriptionOutput> output = onEvent
        ? std::shared_ptr<ImportedTranscriptionOutput>(std::make_shared<CallbackPipelineOutput>(std::move(onEvent)))
        : m_deps.applicationOutput();
    // The lists and options are captured by value because the worker uses them after this call has
    // returned. Waiting for the model check inside the operation keeps the calling thread free.
    return supervisedRun(true, output, [this, files, sourceFiles, options](Run &run) {
        waitForModelCheck(run, readinessFor(options));
        return runImportedCore(run, files, sourceFiles, options);
    });
}

// Admits a run or fails its future at once. The worker then waits for a cancelled predecessor,
// runs the operation, stops the watchdog, unloads the engine, frees the slot, presents a failure
// or cancellation, releases the lease, wakes the successor and last finishes the future. The order
// matters: whoever sees the future finish finds the lease already released.
QFuture<QString> Pipeline::supervisedRun(bool unloadsImportedEngine, std::shared_ptr<ImportedTranscriptionOutput> output,
                                         Operation operation)
{
    // QPromise can be moved but not copied. The shared pointer keeps the worker's closure copyable
    // and lets failNow use the same promise.
    auto promise = std::make_shared<QPromise<QString>>();
    QFuture<QString> future = promise->future();
    promise->start();
    auto failNow = [&](std::exception_ptr error) {
        promise->setException(error);
        promise->finish();
        return future;
    };
    // Held from here to the end of the clean-up, so the run's working files are covered for its
    // whole duration.
    AudioStorageAccess::LeasePtr lease = AudioStorageAccess::shared().beginWork();
    if (!lease)
        return failNow(std::make_exception_ptr(AudioStorageBusyError()));
    auto run = std::make_shared<Run>();
    run->output = std::move(output);
    {
        // The test and the claim happen under one lock; otherwise two callers could both find the
        // slot free.
        std::lock_guard guard(m_lock);
        if (m_currentTask && !m_currentTask->source.isCancelled()) {
            pipelineLog().warning(QStringLiteral("Pipeline is already running"));
            // Given back here because the worker that would release it is not started.
            lease->release();
            return failNow(std::make_exception_ptr(PipelineError::invalidState()));
        }
        // A cancelled run may still be ending: the new one starts after its clean-up.
        run->previous = m_currentTask;
        // Runs can chain: if A is cancelled, B waits for A; if B is then cancelled too, C waits
        // for B, whose clean-up comes after A's. C thus starts after both.
        m_currentTask = run;
    }
    m_pool->start([this, run, operation = std::move(operation), unloadsImportedEngine, lease, promise] {
        // The reference is dropped after the wait, so finished runs do not pile up behind one
        // another.
        if (run->previous) {
            run->previous->cleanedUpFuture.wait();
            run->previous.reset();
        }
        QString result;
        std::exception_ptr error;
        try {
            // A run cancelled while it waited for its predecessor ends here, before its operation
            // has touched anything.
            run->token().throwIfCancelled();
            result = operation(*run);
        } catch (...) {
            error = std::current_exception();
        }
        // Read before stopWatchdog, which ends by presenting stallCleared.
        const bool stalled = error ? run->output->wasStalled() : false;
        stopWatchdog(run.get(), *run->output);
        // Unloads the engine the run used, or one from the provider if the run ended before it had
        // any. Errors are swallowed: the slot, the lease and the future must still be dealt with.
        if (unloadsImportedEngine) {
            try {
                (run->engine ? run->engine : m_deps.importedEngineProvider())->unload();
            } catch (...) {
            }
        }
        {
            std::lock_guard guard(m_lock);
            // A successor may already have taken the slot after a cancel; clearing it
            // unconditionally would make the pipeline forget that run.
            if (m_currentTask == run)
                m_currentTask.reset();
        }
        if (error) {
            if (isCancellation(error)) {
                pipelineLog().info(QStringLiteral("Pipeline cancelled"));
                auto p = ImportedPipelinePresentation::make(K::cancelled);
                // Separates a cancel made by the watchdog from one that was asked for, as both
                // arrive as CancellationError.
                p.flag = stalled;
                run->output->present(p);
            } else {
                const QString description = describe(error);
                pipelineLog().error(QStringLiteral("Pipeline failed: ") + description);
                run->output->present(textPresentation(K::failed, description));
            }
        }
        lease->release();
        // Comes after the outcome was presented, so a successor's operation cannot report before
        // it.
        run->cleanedUp.set_value();
        if (error)
            promise->setException(error);
        else
            promise->addResult(result);
        promise->finish();
    });
    return future;
}

// Returns without waiting for the run to end. The run is copied out under m_lock and used after it
// is released, because stopWatchdog takes the same non-recursive mutex. The notice goes to the
// application's output even if the run reports to a callback. With no run in flight, that notice
// and the clearing of any stall are still presented.
void Pipeline::cancel()
{
    pipelineLog().info(QStringLiteral("Cancelling pipeline"));
    std::shared_ptr<Run> run;
    {
        std::lock_guard guard(m_lock);
        run = m_currentTask;
    }
    auto appOutput = m_deps.applicationOutput();
    stopWatchdog(run.get(), *appOutput);
    appOutput->present(textPresentation(K::message, QStringLiteral("正在取消当前处理...")));
    if (run)
        run->source.cancel();
}

// Restarts the stall clock and reports the text. The event carries no fraction, since a sign of
// life says nothing about how far the job is. The steady clock is used so that changes of the
// system time cannot fake or hide a stall.
void Pipeline::heartbeat(Run &run, const std::optional<QString> &text, ImportedTranscriptionPhase phase)
{
    {
        std::lock_guard guard(run.heartbeatLock);
        run.heartbeatAt = std::chrono::steady_clock::now();
    }
    run.emitUpdate(phase, std::nullopt, text);
    auto p = ImportedPipelinePresentation::make(K::heartbeat);
    p.text = text;
    run.output->present(p);
}

// Replaces any watchdog of this run and sets the first heartbeat before the thread starts, so the
// silence is measured from now. With the default values it looks every 5 s for a silence of 90 s,
// so a stall is noticed roughly 90 to 95 s after the last heartbeat.
void Pipeline::startWatchdog(Run &run)
{
    stopWatchdog(&run, *run.output);
    {
        std::lock_guard guard(run.heartbeatLock);
        run.heartbeatAt = std::chrono::steady_clock::now();
    }
    auto watchdog = std::make_shared<Watchdog>();
    watchdog->run = &run;
    const auto interval = m_deps.watchdogInterval;
    const auto threshold = m_deps.stallThreshold;
    watchdog->thread = std::thread([watchdog, interval, threshold, runPtr = &run] {
        std::unique_lock guard(watchdog->lock);
        for (;;) {
            // True means stopWatchdog asked for the end. A timeout gives false and leads to the
            // stall test below. The predicate also catches a stop requested before the wait began.
            if (watchdog->wake.wait_for(guard, interval, [&] { return watchdog->stopping; }))
                return;
            bool stalled = false;
            {
                std::lock_guard hb(runPtr->heartbeatLock);
                stalled = runPtr->heartbeatAt && std::chrono::steady_clock::now() - *runPtr->heartbeatAt >= threshold;
            }
            if (stalled) {
                // Unlocked first, because a stopWatchdog call made while the output handles the
                // message needs this lock. The stall is presented before the cancel, so the output
                // has heard of it by the time the worker asks wasStalled().
                guard.unlock();
                runPtr->output->present(textPresentation(K::stallTimedOut, kStallMessage));
                runPtr->source.cancel();
                return;
            }
        }
    });
    std::lock_guard guard(m_lock);
    m_watchdog = watchdog;
}

// Can be called with no watchdog running; it then just clears the heartbeat and presents
// stallCleared. A null run matches any watchdog.
void Pipeline::stopWatchdog(Run *run, ImportedTranscriptionOutput &output)
{
    std::shared_ptr<Watchdog> watchdog;
    {
        // The swap hands the watchdog to one caller, so cancel() and the worker cannot both join
        // its thread. The join itself happens without m_lock.
        std::lock_guard guard(m_lock);
        // A run stops only its own watchdog.
        if (m_watchdog && (!run || m_watchdog->run == run))
            watchdog.swap(m_watchdog);
    }
    if (watchdog) {
        {
            // Set under the lock the thread waits with; otherwise the notification could fall
            // between its test and its sleep and be lost until the next interval.
            std::lock_guard guard(watchdog->lock);
            watchdog->stopping = true;
        }
        watchdog->wake.notify_all();
        // A thread cannot join itself, so a stop that comes from the watchdog's own thread
        // detaches it. The thread's closure keeps the Watchdog object alive until it returns.
        if (watchdog->thread.joinable() && watchdog->thread.get_id() != std::this_thread::get_id())
            watchdog->thread.join();
        else if (watchdog->thread.joinable())
            watchdog->thread.detach();
    }
    if (run) {
        std::lock_guard guard(run->heartbeatLock);
        run->heartbeatAt.reset();
    }
    output.present(ImportedPipelinePresentation::make(K::stallCleared));
}

// Prepares the engine, makes working copies, has them transcribed and saved, then archives them.
// An exception at any step before the archiving skips it and leaves the copies where they are.
QString Pipeline::runImportedCore(Run &run, const QStringList &files, const QStringList &sourceFiles,
                                  const ImportedFileTranscriptionOptions &options)
{
    ImportedTranscriptionOutput &output = *run.output;
    const CancellationToken token = run.token();
    output.present(statusPresentation(PipelineStatus::copying, QStringLiteral("正在准备导入文件"), 0, true));
    run.emitUpdate(P::copying, 0, QStringLiteral("正在准备导入文件"));
    // Stored in the run before it is initialised, so the clean-up unloads this same engine even if
    // initialisation throws.
    run.engine = m_deps.importedEngineProvider();
    ImportedFileTranscribing &engine = *run.engine;
    engine.initializeEngine(TranscriptionModel::qwen3ASR06B4Bit,
                            [&](const QString &text) { heartbeat(run, text, P::copying); }, token);
    output.present(statusPresentation(PipelineStatus::copying, QStringLiteral("正在导入包含音频的文件..."), 0, false));
    run.emitUpdate(P::copying, 0, QStringLiteral("正在导入包含音频的文件..."));
    const ImportedAudioCopying::ImportResult imported = m_deps.audioCopier->importAudioContainingFiles(
        files, std::nullopt,
        [&](double f) {
            run.emitUpdate(P::copying, f);
            output.present(progressPresentation(K::progress, f));
        },
        token);
    const qsizetype n = imported.importedFiles.size();
    const qsizetype m = imported.skippedItems.size();
    // Nothing usable is an error, while a partial import goes on: two files imported and one
    // skipped give a message and a transcript of the two.
    if (n == 0) {
        output.present(textPresentation(
            K::idle, m > 0 ? L10n::render(QStringLiteral("未找到可转录的音频文件，已跳过 {0} 个项目"), {QString::number(m)})
                           : QStringLiteral("未找到可转录的音频文件")));
        // Named by the user's file, not the working copy.
        const QStringList named = sourceFiles.isEmpty() ? files : sourceFiles;
        throw TranscriptionJobError::unreadableMedia(named.isEmpty() ? QString() : QFileInfo(named.first()).fileName());
    }
    if (m > 0)
        output.present(textPresentation(K::message, L10n::render(QStringLiteral("已导入 {0} 个文件，跳过 {1} 个不支持项目"), {QString::number(n), QString::number(m)})));
    const bool speakers = options.identifySpeakers;
    // Speaker output needs times, so asking for speakers turns timestamps on whatever the option
    // says.
    const bool timestamps = options.includeTimestamps || speakers;
    // The transcript is saved under the user's own paths where they are given; the working copies
    // are an internal matter.
    const QStringList savedSources = sourceFiles.isEmpty() ? files : sourceFiles;
    auto save = [this, savedSources, timestamps, token](const QList<SliceResult> &results) {
        return m_deps.transcriptStore->saveImportedTranscript(results, savedSources, timestamps,
                                                              QDateTime::currentDateTime(), token);
    };
    QString transcript;
    try {
        // Speakers and chunking exclude each other: a job with speakers passes its slices on
        // unchunked.
        transcript = transcribeAndSaveCore(run, imported.importedFiles, speakers, !speakers, timestamps, engine, save);
    } catch (const AudioError &e) {
        // A working copy no audio decodes from: say so of the user's file, not of our copy.
        if (e.kind() != AudioErrorKind::invalidFormat)
            throw;
        pipelineLog().warning(QStringLiteral("Imported file has no decodable audio: ") + e.localizedDescription());
        throw TranscriptionJobError::unreadableMedia(QFileInfo(savedSources.first()).fileName());
    }
    // Reached after the transcript is saved, since archiving ends with the working copies being
    // deleted.
    archiveCompletedWorkingFiles(imported.importedFiles, transcript);
    return transcript;
}

// Slices the audio, recognises the slices in order, saves through the callback and returns the
// transcript's path. In speaker mode the watchdog covers the time from before the model preload to
// the start of saving; the plain mode runs without one.
QString Pipeline::transcribeAndSaveCore(Run &run, const QStringList &audioFiles, bool segmentation, bool chunked,
                                        bool includeTimestamps, ImportedFileTranscribing &engine,
                                        const std::function<QString(const QList<SliceResult> &)> &save)
{
    ImportedTranscriptionOutput &output = *run.output;
    const CancellationToken token = run.token();
    output.present(statusPresentation(PipelineStatus::slicing, QStringLiteral("正在切分音频..."), 0, false));
    run.emitUpdate(P::slicing, 0, QStringLiteral("正在切分音频..."));
    const QList<AudioSlice> slices = m_deps.audioSlicer->sliceAudioFiles(
        audioFiles,
        [&](double f) {
            run.emitUpdate(P::slicing, f);
            output.present(progressPresentation(K::progress, f));
        },
        token);
    const qint64 total = slices.size();
    auto planned = ImportedPipelinePresentation::make(K::slicesPlanned);
    planned.number = total;
    output.present(planned);
    run.emitUpdate(P::slicing, 1, std::nullopt, total, 0);
    run.emitUpdate(P::transcribing, 0, QStringLiteral("正在转写导入文件..."), total, 0);
    output.present(statusPresentation(PipelineStatus::transcribing, std::nullopt, 0, false));
    auto engineText = [&](const QString &text) { heartbeat(run, text, P::transcribing); };
    if (segmentation) {
        // Started ahead of the preload, so a preload that goes silent is caught too.
        startWatchdog(run);
        heartbeat(run, QStringLiteral("正在转写导入文件..."), P::transcribing);
        heartbeat(run, QStringLiteral("正在预加载文件转录模型..."), P::transcribing);
        engine.prewarmImportedFileModels(engineText, token);
        heartbeat(run, QStringLiteral("模型预加载完成，开始转写..."), P::transcribing);
    } else {
        stopWatchdog(&run, output);
    }
    QList<SliceResult> results;
    // With no slices the loop is skipped, and so are the divisions by total.
    for (qint64 i = 0; i < total; ++i) {
        token.throwIfCancelled();
        const AudioSlice &slice = slices.at(i);
        auto started = ImportedPipelinePresentation::make(K::sliceStarted);
        started.number = i + 1;
        started.sourceName = QFileInfo(slice.sourceURL).fileName();
        started.sliceName = QFileInfo(slice.url).fileName();
        output.present(started);
        // The engine's own fraction of the slice moves the job between slice ends; a
        // repeated attempt starting again never moves it back.
        double reached = double(i) / double(total);
        // Guards reached, as the engine may report from a thread other than this worker.
        std::mutex reachedLock;
        const ImportedFileTranscribing::Progress sliceProgress(engineText, [&](double f) {
            // Written as a negation so that NaN is dropped along with zero and negative values.
            if (!(f > 0))
                return;
            // Example with 4 slices: the second one (i = 1) at f = 0.5 gives (1 + 0.5) / 4 =
            // 0.375. If a new attempt then reports 0.2, the result 0.3 is below what was reached
            // and is ignored. Values over 1 are capped, so this slice cannot pass 0.5.
            const double fraction = (double(i) + std::min(f, 1.0)) / double(total);
            {
                std::lock_guard guard(reachedLock);
                if (fraction <= reached)
                    return;
                reached = fraction;
            }
            run.emitUpdate(P::transcribing, fraction);
            output.present(progressPresentation(K::progress, fraction));
        });
        RecognitionResult result;
        try {
            if (!segmentation) {
                // A length of zero or less is treated like a long slice: 0 to 45 asks for chunks,
                // 10 to 30 gives 20 and does not, 0 to 0 does.
                const double d = slice.endTime - slice.startTime;
                result = engine.transcribeStructuredWithRetry(slice, int(i), 3, chunked && (d <= 0 || d > 30), 30,
                                                              false, sliceProgress, token);
            } else {
                heartbeat(run, L10n::render(QStringLiteral("正在转写第 {0}/{1} 段..."), {QString::number(i + 1), QString::number(total)}), P::transcribing);
                // The engine gets the limited token in place of the run's, so the time limit can
                // reach into the recognition.
                withTimeout(m_deps.speakerSliceTimeLimitSeconds, token, [&](const CancellationToken &limited) {
                    result = engine.transcribeStructuredWithRetry(slice, int(i), 3, false, 30, true, sliceProgress, limited);
                });
            }
        } catch (const TimeoutError &) {
            // Rethrown as a transcription failure, so the job ends as failed and not as cancelled.
            // The error carries the index from 0, while the text for the user counts from 1.
            if (segmentation) {
                output.present(textPresentation(K::stalled, kStallMessage));
                throw TranscriptionError::transcriptionFailed(int(i), kStallMessage);
            }
            throw TranscriptionError::transcriptionFailed(
                int(i), L10n::render(QStringLiteral("第 {0} 段转写超时，请缩短切片或改用更快模型"), {QString::number(i + 1)}));
        }
        // Comes before the speaker count because it may return a new result that holds just the
        // language and one utterance; a count set earlier would be lost.
        if (includeTimestamps)
            result = ensureSliceTimestamps(result, slice);
        // Speakers were asked for: the result says how many it found, even none.
        if (segmentation)
            result.speakerCount = RecognitionResult::countSpeakers(result.utterances);
        results.append({slice, result});
        // Equals the cap of the slice's own progress, so the display moves on without a step back.
        const double fraction = double(i + 1) / double(total);
        output.present(progressPresentation(K::sliceCompleted, fraction));
        run.emitUpdate(P::transcribing, fraction, std::nullopt, std::nullopt, i + 1);
        if (segmentation)
            heartbeat(run, L10n::render(QStringLiteral("已完成第 {0}/{1} 段"), {QString::number(i + 1), QString::number(total)}), P::transcribing);
    }
    run.emitUpdate(P::saving, std::nullopt, QStringLiteral("正在保存 Markdown 文稿..."), total, total);
    output.present(textPresentation(K::saving, QStringLiteral("正在保存 Markdown 文稿...")));
    // Stopped before saving, which sends no heartbeats; a slow save would otherwise count as a
    // stall.
    stopWatchdog(&run, output);
    const QString transcript = save(results);
    if (m_deps.sendCompletionNotification)
        m_deps.sendCompletionNotification(transcript);
    output.present(textPresentation(K::completed, QFileInfo(transcript).fileName()));
    run.emitUpdate(P::saving, 1, QStringLiteral("转写完成"), total, total);
    heartbeat(run, QStringLiteral("转写完成"), P::saving);
    return transcript;
}

// Gives an untimed result the times of its slice. Results without text, or with any time or
// speaker label, are returned unchanged. Otherwise the utterances are merged into one: text from a
// slice running from 60 to 90 becomes a single utterance from 60 to 90.
RecognitionResult Pipeline::ensureSliceTimestamps(const RecognitionResult &result, const AudioSlice &slice)
{
    const QString text = result.fullText();
    if (text.trimmed().isEmpty())
        return result;
    for (const RecognitionUtterance &u : result.utterances)
        if (u.startTime > 0 || u.endTime > 0 || u.diarizationLabel)
            return result;
    RecognitionResult out;
    out.language = result.language;
    RecognitionUtterance u;
    u.startTime = slice.startTime;
    // Keeps the end from falling before the start: a slice with start 60 and end 0 yields 60 to
    // 60.
    u.endTime = std::max(slice.startTime, slice.endTime);
    u.text = text;
    // The merged utterance takes the confidence of the first one, or 0 if the result had none.
    u.confidence = result.utterances.isEmpty() ? 0 : result.utterances.first().confidence;
    out.utterances.append(u);
    return out;
}

// The transcript exists by now, so an archive that yields nothing is logged and does not fail the
// job. That copy stays in place and the loop goes on with the next.
void Pipeline::archiveCompletedWorkingFiles(const QStringList &workingCopies, const QString &transcript)
{
    for (const QString &copy : workingCopies) {
        const auto archive = m_deps.archiveCompletedFile(copy, transcript);
        if (!archive) {
            pipelineLog().warning(QStringLiteral("Completed file could not be moved to ImportedAudio; retaining recovery cache: ")
                          + copy);
            continue;
        }
        pipelineLog().info(QStringLiteral("Completed file moved from recovery cache to ImportedAudio: ") + archive->audioURL);
        // Deletes the copy and its slices, hence only after its archive succeeded.
        cleanupImportedWorkingFiles({copy});
    }
}

// Expects each copy one level below its job folder, as in job/original/talk.m4a. Deletes the
// copies and their slices first, then the folders that this left empty. A copy that is already
// gone is no error.
void Pipeline::cleanupImportedWorkingFiles(const QStringList &workingCopies)
{
    QStringList jobFolders;
    for (const QString &copy : workingCopies) {
        QDir jobFolder = QFileInfo(copy).absoluteDir();
        jobFolder.cdUp();
        QFile::remove(copy);
        // The copy's own slice folder only: other sources of the same day keep theirs.
        QDir(AudioSlicer::sourceSliceFolder(copy)).removeRecursively();
        // Slices cut straight into "slices" (the earlier layout) go by the copy's name
        // followed by "_"; folders there belong to other copies and stay.
        const QString prefix = QFileInfo(copy).completeBaseName() + QLatin1Char('_');
        const QDir flat(jobFolder.filePath(QStringLiteral("slices")));
        for (const QFileInfo &entry : flat.entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
            if (entry.completeBaseName().startsWith(prefix))
                QFile::remove(entry.absoluteFilePath());
        // Copies may share a job folder; it is noted once and looked at after the copies have been
        // handled.
        if (!jobFolders.contains(jobFolder.absolutePath()))
            jobFolders.append(jobFolder.absolutePath());
    }
    // Hidden and system entries count as content, so a folder holding anything else is kept.
    auto removeIfEmpty = [](const QString &folder) {
        QDir dir(folder);
        if (dir.exists() && dir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            QDir().rmdir(folder);
    };
    // Subfolders go first, because the job folder can be empty only once they are gone.
    for (const QString &folder : jobFolders) {
        removeIfEmpty(QDir(folder).filePath(QStringLiteral("slices")));
        removeIfEmpty(QDir(folder).filePath(QStringLiteral("original")));
        removeIfEmpty(folder);
    }
}

} // namespace brintovale
