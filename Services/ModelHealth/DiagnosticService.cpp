/*
 * Runs speech models against sample recordings and judges the transcripts. Model loading,
 * transcription, sample lookup and pauses go through the Ports functions, which livePorts binds to
 * the application's shared objects and a caller can replace. runDiagnostics walks a list of models
 * and publishes its progress through m_results and signals, while the two smoke checks return
 * their records to the caller. Checks that run through initializeEngine load the selected model
 * again after their last sample; the realtime check feeds a separately loaded streaming source
 * instead. The checks are coroutines, so other code can run at each suspension.
 */
#include "Services/ModelHealth/DiagnosticService.h"
#include "Models/L10n.h"

#include "Errors/TranscriptionError.h"
#include "Models/RealtimePreferences.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/AudioFile/AudioFileReader.h"
#include "Platform/Logging/AppLog.h"
#include "Services/ModelStore/ModelManager.h"
#include "Services/Recognition/RealtimeDictationCoordinator.h"
#include "Services/Recognition/RealtimeStreamingTranscriber.h"
#include "Services/Recognition/UnifiedTranscriptionEngine.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QPromise>
#include <QTimer>
#include <chrono>
#include <exception>

#ifndef BRINTOVALE_MODEL_HEALTH_SOURCE_DIR
#define BRINTOVALE_MODEL_HEALTH_SOURCE_DIR ""
#endif

namespace brintovale {

namespace {

const AppLog &log()
{
    static const AppLog l(QStringLiteral("DiagnosticService"));
    return l;
}

// Gives shared() and setSharedForTesting one common slot, created on first use, so a service set
// by the latter is what the former returns.
std::unique_ptr<DiagnosticService> &sharedSlot()
{
    static std::unique_ptr<DiagnosticService> slot;
    return slot;
}

// Reads a monotonic clock, so a change of the system time cannot distort a measurement. The value
// means something only as a difference between two calls.
double nowSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Rethrows the stored exception so that the catch order can pick the text: a TranscriptionError
// gives its localized description, another standard exception its what(). The pointer must not be
// null, as rethrowing a null one is undefined; callers pass the current exception or one they have
// tested.
QString describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TranscriptionError &e) {
        return e.localizedDescription();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Builds the error only for its text and throws nothing, so a missing sample can become a failed
// record. "short_vv" and "aiff" are reported as "short_vv.aiff".
QString missingSmokeSample(const QString &resource, const QString &ext)
{
    return TranscriptionError::engineInitFailed(L10n::render(QStringLiteral("找不到快测音频资源 {0}"), {resource + QLatin1Char('.') + ext}))
        .localizedDescription();
}

// The timer lives in the coroutine frame until it fires, and the thread's event loop must be
// running for that. A coarse timer may be off by about 5 percent, some 6 ms on a 130 ms pause,
// hence the precise type.
QCoro::Task<> realSleep(int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(ms);
    co_await timer;
}

// The name ends up in a smoke record's detail, for example as "terminal=degraded:noInputFrames".
QString fallbackReasonName(RealtimeFallbackReason reason)
{
    switch (reason) {
    case RealtimeFallbackReason::noInputFrames: return QStringLiteral("noInputFrames");
    case RealtimeFallbackReason::noPartialTimeout: return QStringLiteral("noPartialTimeout");
    case RealtimeFallbackReason::finalizingTimeout: return QStringLiteral("finalizingTimeout");
    case RealtimeFallbackReason::streamingError: return QStringLiteral("streamingError");
    case RealtimeFallbackReason::directWriteUnavailable: return QStringLiteral("directWriteUnavailable");
    }
    return {};
}

} // namespace

// One sentence in simplified characters, in traditional characters, and in a traditional variant
// with 畫 where the second has 化. Both the full check and the long realtime sample are judged
// against this list.
QStringList DiagnosticService::referenceSentences()
{
    return {QStringLiteral("这是一个自动化测试录音用于验证模型转写是否正常"),
            QStringLiteral("這是一個自動化測試錄音用於驗證模型轉寫是否正常"),
            QStringLiteral("這是一個自動畫測試錄音用於驗證模型轉寫是否正常")};
}

DiagnosticService::DiagnosticService(Ports ports, QObject *parent) : QObject(parent), m_ports(std::move(ports))
{
    // Only the pause has a default. The other ports are called without a test, so the caller must
    // supply those that the methods it runs will use.
    if (!m_ports.sleep)
        m_ports.sleep = realSleep;
}

DiagnosticService::~DiagnosticService() = default;

DiagnosticService &DiagnosticService::shared()
{
    auto &slot = sharedSlot();
    if (!slot)
        slot = std::make_unique<DiagnosticService>(livePorts());
    return *slot;
}

// Replacing the slot destroys the service it held, so a reference obtained from shared() must not
// be kept across this call. Passing null empties the slot, and the next shared() builds one with
// the live ports.
void DiagnosticService::setSharedForTesting(std::unique_ptr<DiagnosticService> service)
{
    sharedSlot() = std::move(service);
}

// Looks for the installed copy first and for the workspace copy second, returning nullopt when
// neither is a regular file. The installed lookup needs an application object, because
// applicationDirPath() depends on it.
std::optional<QString> DiagnosticService::diagnosticFixtureURL(const QString &resource, const QString &ext)
{
    const QString name = resource + QLatin1Char('.') + ext;
    // The installed layout: <prefix>/bin/Brintovale and <prefix>/share/brintovale/diagnostics.
    if (QCoreApplication::instance()) {
        const QString bundled =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/brintovale/diagnostics/") + name);
        // The canonical form resolves the ".." and any symbolic links, so callers get
        // "<prefix>/share/..." and not "<prefix>/bin/../share/...".
        if (QFileInfo(bundled).isFile())
            return QFileInfo(bundled).canonicalFilePath();
    }
    const QString source = QString::fromUtf8(BRINTOVALE_MODEL_HEALTH_SOURCE_DIR);
    if (source.isEmpty())
        return std::nullopt;
    const QString fallback = QDir(source).filePath(QStringLiteral("Resources/") + name);
    if (!QFileInfo(fallback).isFile())
        return std::nullopt;
    log().warning(QStringLiteral("Diagnostic fixture not found in app bundle, falling back to workspace resource: ")
                  + fallback);
    return fallback;
}

DiagnosticService::Ports DiagnosticService::livePorts()
{
    Ports p;
    // appleSpeech counts as downloaded even when there is no model store; another model needs both
    // a store and its confirmation.
    p.isDownloaded = [](TranscriptionModel m) {
        const auto store = ModelManager::shared();
        return m == TranscriptionModel::appleSpeech || (store && store->isDownloaded(m));
    };
    p.refreshModels = [] {
        if (const auto store = ModelManager::shared())
            store->refreshNow();
    };
    // Without a store the model's default repoID is used, so the port still has an answer.
    p.activeRepoID = [](TranscriptionModel m) {
        const auto store = ModelManager::shared();
        return store ? store->activeRepoID(m) : repoID(m);
    };
    p.initializeEngine = [](TranscriptionModel m) {
        return UnifiedTranscriptionEngine::shared().initializeEngine(m, {});
    };
    p.transcribe = [](AudioSlice slice) {
        return UnifiedTranscriptionEngine::shared().transcribeStructuredWithRetry(slice, 0, 3, false, 30.0, false, {});
    };
    p.selectedModel = [] { return TranscriptionPreferences::shared().selectedModel(); };
    p.realtimeModel = [] { return TranscriptionModel::qwen3ASR06B4Bit; };
    p.fixtureURL = diagnosticFixtureURL;
    p.audioDuration = [](const QString &path) {
        // Decoding the whole sample also proves it is readable audio.
        const std::vector<float> samples = AudioFileReader::readMono(path);
        // Both counts are converted first; integer division would cut a clip of 2.5 seconds to 2.
        return double(samples.size()) / double(AudioFileReader::kRecognitionSampleRate);
    };
    p.decode = [](const QString &path) { return AudioFileReader::readMono(path); };
    // The lambda captures nothing and takes its arguments by value. Parameters are copied into the
    // coroutine frame, whereas captures would stay in the closure and could be gone after a
    // suspension. The frame also keeps the transcriber alive while it preloads.
    p.loadStreamingSource = [](TranscriptionModel m, QString repo) -> QCoro::Task<std::shared_ptr<RealtimeSegmentSource>> {
        auto transcriber = std::make_shared<RealtimeStreamingTranscriber>(m, repo);
        QFuture<void> loading = transcriber->preload();
        co_await loading;
        loading.waitForFinished(); // rethrows the loader's error
        co_return transcriber;
    };
    return p;
}

// Signals only a real change, so setting the same value twice notifies listeners once.
void DiagnosticService::setRunning(bool running)
{
    if (m_isRunning == running)
        return;
    m_isRunning = running;
    Q_EMIT isRunningChanged();
}

// An index outside the current list is ignored without a signal. The change is applied before the
// signal goes out, so listeners see the finished entry; fields that belong together should be set
// in one call, or listeners will see the states in between.
void DiagnosticService::update(int index, const std::function<void(DiagnosticResult &)> &change)
{
    if (index < 0 || index >= m_results.size())
        return;
    change(m_results[index]);
    Q_EMIT resultsChanged();
}

// Touches only the status and the message. An entry that fails during transcription therefore
// keeps the load time and fixture details recorded earlier.
void DiagnosticService::markFailed(int index, const QString &message)
{
    update(index, [&](DiagnosticResult &r) {
        r.status = DiagnosticStatus::failed;
        r.errorMessage = message;
    });
}

// Turns a failed load into a value: nullopt means the engine is ready, a string is the reason it
// is not. The port call sits inside the try as well, so an exception thrown before a future exists
// is reported the same way.
QCoro::Task<std::optional<QString>> DiagnosticService::loadEngine(TranscriptionModel model)
{
    std::optional<QString> failure;
    try {
        QFuture<void> loading = m_ports.initializeEngine(model);
        co_await loading;
        loading.waitForFinished(); // rethrows the loader's error
    } catch (...) {
        failure = describe(std::current_exception());
    }
    co_return failure;
}

// Drops the failure text that loadEngine returns, so a selected model that cannot be loaded does
// not alter the results already gathered.
QCoro::Task<> DiagnosticService::restoreSelectedEngine()
{
    auto loading = loadEngine(m_ports.selectedModel());
    co_await std::move(loading);
}

// Throws when the sample is missing, and passes on whatever the duration port throws. With the
// live port that includes a file that cannot be decoded, so a bad sample is found before any model
// is loaded.
DiagnosticService::Fixture DiagnosticService::resolveFixture()
{
    const auto url = m_ports.fixtureURL(sampleResource, sampleExtension);
    if (!url)
        throw TranscriptionError::engineInitFailed(QStringLiteral("找不到体检音频资源 test_sample.m4a"));
    Fixture f;
    f.url = *url;
    f.description = sampleDescription;
    f.duration = m_ports.audioDuration(*url);
    f.references = referenceSentences();
    return f;
}

// Tests one default model when no list is given; an empty list is a valid request that clears the
// results. Failures are stored in the entry concerned and the loop goes on to the next model. A
// call made while a run is active returns at once and leaves that run's results alone.
QCoro::Task<> DiagnosticService::runDiagnostics(std::optional<QList<TranscriptionModel>> models)
{
    if (m_isRunning)
        co_return;
    // Set before the first suspension, so a second call that arrives while this one is waiting is
    // turned away by the test above.
    setRunning(true);
    // The service can be destroyed while the coroutine is suspended. The pointer then reads null,
    // and it must be checked after each co_await here before a member is touched.
    QPointer<DiagnosticService> self(this);
    const QList<TranscriptionModel> wanted = models.value_or(QList<TranscriptionModel>{TranscriptionModel::qwen3ASR06B4Bit});
    QList<DiagnosticResult> entries;
    // Models that are not downloaded get no entry, so indexes below refer to the entries and not
    // to the request: asking for A, B, C with B absent gives A at 0 and C at 1.
    for (const TranscriptionModel m : wanted) {
        if (!m_ports.isDownloaded(m))
            continue;
        DiagnosticResult r;
        r.id = QUuid::createUuid();
        r.model = m;
        entries.append(r);
    }
    m_results = entries;
    Q_EMIT resultsChanged();

    for (int i = 0; i < entries.size(); ++i) {
        Fixture fixture;
        try {
            fixture = resolveFixture();
        } catch (...) {
            markFailed(i, describe(std::current_exception()));
            continue;
        }
        update(i, [&](DiagnosticResult &r) {
            r.fixtureDescription = fixture.description;
            r.audioDuration = fixture.duration;
            r.status = DiagnosticStatus::loading;
        });
        // Read from the local copy, which stays unchanged across suspensions, and not from
        // m_results.
        const TranscriptionModel model = entries[i].model;
        double started = nowSeconds();
        auto loading = loadEngine(model);
        const std::optional<QString> loadFailure = co_await std::move(loading);
        if (!self)
            co_return;
        if (loadFailure) {
            markFailed(i, *loadFailure);
            continue;
        }
        const double loadTime = nowSeconds() - started;
        update(i, [&](DiagnosticResult &r) {
            r.loadTime = loadTime;
            r.status = DiagnosticStatus::transcribing;
        });
        started = nowSeconds();
        RecognitionResult recognized;
        // The exception is kept and handled after the try, because markFailed uses members and
        // must wait until the service is known to exist.
        std::exception_ptr failure;
        try {
            QFuture<RecognitionResult> running = m_ports.transcribe(AudioSlice{fixture.url, fixture.url, 0, 0, 0});
            co_await running;
            recognized = running.result();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (failure) {
            markFailed(i, describe(failure));
            continue;
        }
        const QString text = recognized.fullText();
        const double transcriptionTime = nowSeconds() - started;
        const auto assessment = TranscriptScoring::assessTranscript(text, fixture.references);
        update(i, [&](DiagnosticResult &r) {
            r.outputText = text;
            r.transcriptionTime = transcriptionTime;
            if (assessment.passed) {
                r.status = DiagnosticStatus::success;
            } else {
                r.status = DiagnosticStatus::failed;
                // The score is shown with two decimals, so 0.4567 reads 0.46. The text and the
                // time set above remain on a failed entry, which lets the reader see what was
                // recognised.
                r.errorMessage = L10n::render(QStringLiteral("转写质量未达标（匹配度 {0}）"), {QString::number(assessment.score, 'f', 2)});
            }
        });
    }

    // The engine goes back to the application's model, whatever was tested last.
    auto restoring = restoreSelectedEngine();
    co_await std::move(restoring);
    // Cleared only after the selected model's load has ended, so a new run cannot start while that
    // load is still in progress.
    if (self)
        setRunning(false);
}

// nullopt means the check can go on; otherwise the caller returns the single failed record as its
// whole result. The refresh has to come before the question, or the answer would rest on the
// store's earlier state.
std::optional<QList<DictationSmokeResult>> DiagnosticService::missingModel(TranscriptionModel model, const QString &check)
{
    m_ports.refreshModels();
    if (m_ports.isDownloaded(model))
        return std::nullopt;
    return QList<DictationSmokeResult>{{check, false, L10n::render(QStringLiteral("模型未下载: {0}"), {displayName(model)}), {}}};
}

// Leaves m_results and the running flag untouched. A missing model or a failed load ends the check
// with one record; otherwise there is one record per sample, in table order.
QCoro::Task<QList<DictationSmokeResult>> DiagnosticService::runShortDictationSmokeChecks(
    std::optional<TranscriptionModel> requested)
{
    const TranscriptionModel model = requested.value_or(m_ports.realtimeModel());
    if (auto missing = missingModel(model, QStringLiteral("model-available")))
        co_return *missing;
    auto loading = loadEngine(model);
    const std::optional<QString> failure = co_await std::move(loading);
    if (failure)
        co_return QList<DictationSmokeResult>{{QStringLiteral("engine-init"), false, *failure, {}}};
    struct Row {
        QString name, resource, ext;
        TranscriptScoring::Expectation expectation;
    };
    // The last row lists its phrase in simplified and in traditional characters, since a model may
    // write either.
    const QList<Row> fixtures{
        {QStringLiteral("short-xiao-v"), QStringLiteral("short_xiao_v"), QStringLiteral("aiff"),
         TranscriptScoring::MinNormalizedLength{2}},
        {QStringLiteral("short-double-v"), QStringLiteral("short_vv"), QStringLiteral("aiff"),
         TranscriptScoring::MinNormalizedLength{2}},
        {QStringLiteral("short-wo-xianzai"), QStringLiteral("short_wo_xianzai"), QStringLiteral("aiff"),
         TranscriptScoring::ContainsAny{{QStringLiteral("我现在"), QStringLiteral("我現在")}}},
    };
    QList<DictationSmokeResult> records;
    for (const Row &row : fixtures) {
        const auto url = m_ports.fixtureURL(row.resource, row.ext);
        // A missing sample costs only its own record; the remaining rows still run.
        if (!url) {
            records.append({row.name, false, missingSmokeSample(row.resource, row.ext), {}});
            continue;
        }
        try {
            QFuture<RecognitionResult> running = m_ports.transcribe(AudioSlice{*url, *url, 0, 0, 0});
            co_await running;
            const QString text = running.result().fullText();
            // The detail counts characters after normalisation while the record keeps the raw
            // text, so the two lengths can differ.
            records.append({row.name, TranscriptScoring::evaluateSmokeExpectation(row.expectation, text),
                            QStringLiteral("normalizedLength=")
                                + QString::number(TranscriptScoring::characterCount(
                                    TranscriptScoring::normalizeTranscript(text))),
                            text});
        } catch (...) {
            records.append({row.name, false, describe(std::current_exception()), {}});
        }
    }
    auto restoring = restoreSelectedEngine();
    co_await std::move(restoring);
    co_return records;
}

// Loads one streaming source and uses it for three samples in turn. Each run is awaited before the
// next begins, so two coordinators are not fed at the same time.
QCoro::Task<QList<DictationSmokeResult>> DiagnosticService::runRealtimeDictationSmokeChecks(
    std::optional<TranscriptionModel> requested)
{
    const TranscriptionModel model = requested.value_or(m_ports.realtimeModel());
    if (auto missing = missingModel(model, QStringLiteral("realtime-model-available")))
        co_return *missing;
    std::shared_ptr<RealtimeSegmentSource> source;
    std::exception_ptr failure;
    try {
        auto loading = m_ports.loadStreamingSource(model, m_ports.activeRepoID(model));
        source = co_await std::move(loading);
    } catch (...) {
        failure = std::current_exception();
    }
    // Loading can fail in two ways, by an exception or by a null source, and only the first has a
    // message of its own.
    if (failure || !source)
        co_return QList<DictationSmokeResult>{
            {QStringLiteral("realtime-preload"), false,
             failure ? describe(failure) : QStringLiteral("streaming recogniser unavailable"), {}}};
    const QStringList longReferences = referenceSentences();
    QList<DictationSmokeResult> records;
    // The final false lets the short clip pass without any partial output; the two longer samples
    // pass true and must show some.
    auto shortRun = runRealtimeFixture(source, QStringLiteral("realtime-short-cn"), QStringLiteral("short_wo_xianzai"),
                                       QStringLiteral("aiff"),
                                       TranscriptScoring::ContainsAny{{QStringLiteral("我现在"), QStringLiteral("我現在")}},
                                       false);
    records.append(co_await std::move(shortRun));
    auto longRun = runRealtimeFixture(source, QStringLiteral("realtime-long-cn"), sampleResource, sampleExtension,
                                      TranscriptScoring::ContainsAny{longReferences}, true);
    records.append(co_await std::move(longRun));
    auto englishRun = runRealtimeFixture(
        source, QStringLiteral("realtime-en"), QStringLiteral("test_sample_en"), QStringLiteral("aiff"),
        TranscriptScoring::ContainsAny{
            {QStringLiteral("this is an automated test recording used to verify that model transcription is working "
                            "correctly"),
             QStringLiteral("this is an automated test recording used to verify model transcription is working correctly")}},
        true);
    records.append(co_await std::move(englishRun));
    co_return records;
}

// Plays a sample into a coordinator as if it were live input, stops it, waits for a closing event
// and judges the outcome. The parameters are taken by value because the coroutine outlives its
// caller's temporaries. A name ending in "-load" or "-start" shows that the run broke off at that
// stage.
QCoro::Task<DictationSmokeResult> DiagnosticService::runRealtimeFixture(std::shared_ptr<RealtimeSegmentSource> source,
                                                                        QString name, QString resource, QString ext,
                                                                        TranscriptScoring::Expectation expectation,
                                                                        bool requiresPartialOutput)
{
    const auto url = m_ports.fixtureURL(resource, ext);
    if (!url)
        co_return DictationSmokeResult{name, false, missingSmokeSample(resource, ext), {}};
    std::vector<float> samples;
    try {
        samples = m_ports.decode(*url);
    } catch (...) {
        co_return DictationSmokeResult{name + QStringLiteral("-load"), false, describe(std::current_exception()), {}};
    }

    // Events are counted, not just flagged, so a second completion or a completion followed by a
    // cancellation is noticed. terminal holds the latest closing event and stays "timeout" if none
    // arrives.
    struct RunState {
        bool partial = false;
        QString finalText;
        QString terminal = QStringLiteral("timeout");
        int completed = 0, degraded = 0, failed = 0, cancelled = 0;
        bool resumed = false;
    };
    auto state = std::make_shared<RunState>();
    RealtimeDictationEventSink sink;
    sink.firstTranscriptOutput = [state] { state->partial = true; };
    sink.completed = [state](const QString &text, RealtimeDictationDeliveryMethod) {
        ++state->completed;
        state->finalText = text;
        state->terminal = QStringLiteral("completed");
        state->resumed = true;
    };
    sink.degraded = [state](RealtimeFallbackReason reason) {
        ++state->degraded;
        state->terminal = QStringLiteral("degraded:") + fallbackReasonName(reason);
        state->resumed = true;
    };
    sink.failed = [state](const QString &message) {
        ++state->failed;
        state->terminal = QStringLiteral("failed:") + message;
        state->resumed = true;
    };
    sink.cancelled = [state] {
        ++state->cancelled;
        state->terminal = QStringLiteral("cancelled");
        state->resumed = true;
    };
    // The check never delivers: the handler answers "clipboard only" and writes nothing.
    auto deliver = [](const QString &, RealtimeDictationCoordinator::DirectWrite) {
        // The promise is finished before its future is returned, so the coordinator gets an answer
        // that is already complete.
        QPromise<RealtimeDictationDeliveryMethod> promise;
        promise.start();
        promise.addResult(RealtimeDictationDeliveryMethod::clipboardOnly);
        promise.finish();
        return promise.future();
    };
    // Owned by a unique_ptr so that the early return after a failed start destroys it; the normal
    // path hands it to deleteLater instead.
    auto coordinator = std::make_unique<RealtimeDictationCoordinator>(
        DictationMode::dictate, RealtimePreferences::shared().realtimeDictateEngine(), source, sink,
        RealtimeDictationCoordinator::TuningProvider{}, deliver);
    try {
        coordinator->start();
    } catch (...) {
        co_return DictationSmokeResult{name + QStringLiteral("-start"), false, describe(std::current_exception()), {}};
    }
    constexpr size_t chunk = 2048;
    // The last chunk may be shorter: 5000 samples go out as 2048, 2048 and 904. The pause after
    // each spreads them over time, at least 390 ms for these three; an empty clip sends nothing.
    for (size_t offset = 0; offset < samples.size(); offset += chunk) {
        const size_t end = std::min(offset + chunk, samples.size());
        coordinator->appendAudioSamples(std::span<const float>(samples.data() + offset, end - offset));
        { auto awaited = m_ports.sleep(130); co_await std::move(awaited); }
    }
    { auto awaited = m_ports.sleep(900); co_await std::move(awaited); }
    coordinator->stop();
    // The limit is measured on the clock and not by counting pauses. It is tested between pauses,
    // so a limit of 950 ms with 100 ms pauses ends at about 1000 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_ports.terminalWaitMs);
    while (!state->resumed && std::chrono::steady_clock::now() < deadline)
        { auto awaited = m_ports.sleep(100); co_await std::move(awaited); }
    // Comes before the verdict, so a cancelled event that arrives during this call still counts in
    // the record.
    if (!state->resumed)
        coordinator->cancel(true);

    // Needs exactly one completion and no other closing event, besides the expected text. The
    // length test fails a clip under 6400 samples, a little over three chunks, whatever was
    // recognised.
    const bool passed = state->completed == 1 && state->degraded == 0 && state->failed == 0 && state->cancelled == 0
                        && state->terminal == QLatin1String("completed") && samples.size() >= 6400
                        && (!requiresPartialOutput || state->partial)
                        && TranscriptScoring::evaluateSmokeExpectation(expectation, state->finalText);
    const QString detail =
        QStringLiteral("samples=%1 partial=%2 terminal=%3 completed=%4 degraded=%5 failed=%6 cancelled=%7 normalizedLength=%8")
            .arg(qulonglong(samples.size()))
            .arg(state->partial ? QStringLiteral("true") : QStringLiteral("false"), state->terminal)
            .arg(state->completed)
            .arg(state->degraded)
            .arg(state->failed)
            .arg(state->cancelled)
            .arg(TranscriptScoring::characterCount(TranscriptScoring::normalizeTranscript(state->finalText)));
    // Events the coordinator still posts land in the shared state, not in a freed one.
    coordinator.release()->deleteLater();
    co_return DictationSmokeResult{name, passed, detail, state->finalText};
}

} // namespace brintovale
