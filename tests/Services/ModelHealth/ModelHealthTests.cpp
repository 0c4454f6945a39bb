// The health check's scoring rules, its run over fake engine ports, and one run of
// the real engine on a synthetic checkpoint with the shipped sample.
#include "Errors/TranscriptionError.h"
#include "Platform/SpeechModels/Qwen3Fixtures/SyntheticCheckpoint.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3SpeechModelLibrary.h"
#include "Services/ModelHealth/DiagnosticService.h"
#include "Services/ModelStore/ModelManager.h"
#include "Services/Recognition/RealtimeSegmentSource.h"
#include "Services/Recognition/RecognitionEnvironment.h"
#include "Services/Recognition/UnifiedTranscriptionEngine.h"
#include "tests/Support/TestSupport.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QPromise>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// 23 characters long; the scores expected below are fractions of that length.
const QString ref = QStringLiteral("这是一个自动化测试录音用于验证模型转写是否正常");

// Drives the event loop until the task ends. If it throws or takes over two minutes, the optional
// stays empty: the expectation fails and the caller gets a default-constructed T, so T needs a
// default constructor.
template <typename T>
T await(QCoro::Task<T> task)
{
    std::optional<T> out;
    // The closure has a name because the coroutine reaches its captures through it, so it must
    // outlive the coroutine.
    auto run = [&]() -> QCoro::Task<> { out = co_await std::move(task); };
    auto t = run();
    EXPECT_TRUE(waitUntil([&] { return out.has_value(); }, 120000));
    return out.value_or(T{});
}

void awaitVoid(QCoro::Task<> task)
{
    // A void task has no value to store, so a flag marks its end. A task that throws leaves it
    // false and fails the wait.
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
        co_await std::move(task);
        done = true;
    };
    auto t = run();
    EXPECT_TRUE(waitUntil([&] { return done; }, 120000));
}

// The future shares the promise's state, so it stays valid and already finished after the local
// promise is gone.
template <typename T>
QFuture<T> ready(T value)
{
    QPromise<T> p;
    p.start();
    p.addResult(value);
    p.finish();
    return p.future();
}

QFuture<void> readyVoid()
{
    QPromise<void> p;
    p.start();
    p.finish();
    return p.future();
}

// Whatever error comes in is rethrown as an engineInitFailed carrying its text. That is why the
// run test expects the init-failure prefix before "load failed".
template <typename T>
QFuture<T> failing(const std::exception &error)
{
    QPromise<T> p;
    p.start();
    p.setException(std::make_exception_ptr(TranscriptionError::engineInitFailed(QString::fromUtf8(error.what()))));
    p.finish();
    return p.future();
}

// Engine ports that answer from a table; records the models it was initialised for.
struct FakeEngine {
    QList<TranscriptionModel> initialized;
    QString text = ref;
    bool initFails = false;
    bool downloaded = true;
    bool sampleMissing = false;

    // The lambdas hold a pointer to this object, so it must outlive the service. In return, a test
    // can change a field between two runs and the same service sees the new value.
    DiagnosticService::Ports ports()
    {
        DiagnosticService::Ports p;
        p.isDownloaded = [this](TranscriptionModel) { return downloaded; };
        p.refreshModels = [] {};
        p.activeRepoID = [](TranscriptionModel m) { return repoID(m); };
        p.initializeEngine = [this](TranscriptionModel m) {
            // Recorded before the failure check, so failed loads are in the list too.
            initialized.append(m);
            // The 0.6B model loads even with initFails set. One run can then show a success and a
            // failure, and restoring the selected model still works.
            if (initFails && m != TranscriptionModel::qwen3ASR06B4Bit)
                return failing<void>(std::runtime_error("load failed"));
            return readyVoid();
        };
        p.transcribe = [this](AudioSlice) { return ready(RecognitionResult::fromText(text)); };
        p.selectedModel = [] { return TranscriptionModel::qwen3ASR06B4Bit; };
        p.realtimeModel = [] { return TranscriptionModel::qwen3ASR06B4Bit; };
        // With the sample present this uses the service's own lookup, so the names it asks for
        // must really resolve.
        p.fixtureURL = [this](const QString &r, const QString &e) -> std::optional<QString> {
            if (sampleMissing)
                return std::nullopt;
            return DiagnosticService::diagnosticFixtureURL(r, e);
        };
        p.audioDuration = [](const QString &) { return 4.0; };
        // Half a second at 16 kHz. The fake transcribe ignores the samples.
        p.decode = [](const QString &) { return std::vector<float>(8000, 0.1f); };
        p.sleep = [](int) -> QCoro::Task<> { co_return; };
        p.terminalWaitMs = 200;
        return p;
    }
};

} // namespace

TEST(TranscriptScoring, AssessmentAgainstTheReferences)
{
    struct Case {
        QString transcript;
        bool passes;
        QString score;
    };
    // Against 23 characters, 13 right ones score 13/23 = 0.565 and pass the 0.55 limit, while 12
    // score 12/23 = 0.522 and fail.
    const QString head13 = ref.left(13), head12 = ref.left(12);
    // The first two rows differ from the reference in punctuation or in using traditional
    // characters and must still score full marks. The last two have nothing left after normalising
    // and score zero.
    const QList<Case> cases{
        {QStringLiteral("这是一个自动化测，试录音用于验证模型转写是否正常。"), true, "1.00"},
        {QStringLiteral("這是一個自動化測試錄音用於驗證模型轉寫是否正常"), true, "1.00"},
        {head13, true, "0.57"},
        {head12, false, "0.52"},
        // The whole reference plus 19 characters: 1 − 19/42 just under the limit, shown rounded up.
        {ref + QString(19, QChar(0x4E00)), false, "0.55"},
        {QString(), false, "0.00"},
        {QStringLiteral("，。！？ …"), false, "0.00"},
    };
    for (const Case &c : cases) {
        const auto a = TranscriptScoring::assessTranscript(c.transcript, DiagnosticService::referenceSentences());
        EXPECT_EQ(a.passed, c.passes) << c.transcript.toStdString();
        // Compared as text with two decimals, while passed comes from the unrounded score. A
        // transcript at 0.548 therefore shows 0.55 and still fails.
        EXPECT_EQ(QString::asprintf("%.2f", a.score), c.score) << c.transcript.toStdString();
    }
    // The limit is inclusive: 9 edits over 20 characters is exactly 0.55.
    const QString twenty = QStringLiteral("abcdefghijklmnopqrst");
    // Eleven letters are kept and nine replaced, so 1 − 9/20 lands on the limit itself.
    const auto exact = TranscriptScoring::assessTranscript(twenty.left(11) + QStringLiteral("XXXXXXXXX"), {twenty});
    EXPECT_TRUE(exact.passed) << exact.score;
    // Case and spaces do not count, in the reference or in the transcript.
    EXPECT_TRUE(TranscriptScoring::assessTranscript(QStringLiteral("This Is"), {QStringLiteral("thisis")}).passed);
}

TEST(TranscriptScoring, NormalFormAndSmokeExpectations)
{
    // Letters are lowercased; spaces, punctuation and the emoji are dropped; Chinese characters
    // and digits stay.
    EXPECT_EQ(TranscriptScoring::normalizeTranscript(QStringLiteral("Hello, World! 你好。😀 42")),
              QStringLiteral("helloworld你好42"));
    // A combining mark stays and joins its letter into one character.
    EXPECT_EQ(TranscriptScoring::characterCount(TranscriptScoring::normalizeTranscript(QStringLiteral("e\u0301a"))), 2);
    using E = TranscriptScoring;
    // Lengths are counted after normalising: "Hello, World" becomes helloworld, exactly 10, and
    // the minimum is inclusive. Text that normalises to nothing fails even a minimum of 0.
    // ContainsAny is satisfied by one matching phrase.
    const std::vector<std::tuple<E::Expectation, QString, bool>> cases{
        {E::MinNormalizedLength{2}, QStringLiteral("好"), false},
        {E::MinNormalizedLength{2}, QStringLiteral("你好"), true},
        {E::MinNormalizedLength{10}, QStringLiteral("Hello, World"), true},
        {E::MinNormalizedLength{0}, QStringLiteral("。。"), false},
        {E::ContainsAny{{QStringLiteral("我现在"), QStringLiteral("我現在")}}, QStringLiteral("我現在要走了"), true},
        {E::ContainsAny{{QStringLiteral("我现在")}}, QStringLiteral("我现。"), false},
        {E::ContainsAny{{QStringLiteral("我现在")}}, QStringLiteral("我现在。"), true},
    };
    for (const auto &[expectation, text, passes] : cases)
        EXPECT_EQ(E::evaluateSmokeExpectation(expectation, text), passes) << text.toStdString();
}

TEST(DiagnosticService, RunRecordsEveryStepAndRestoresTheSelectedModel)
{
    FakeEngine engine;
    engine.initFails = true;
    DiagnosticService service(engine.ports());
    int notifications = 0;
    QObject::connect(&service, &DiagnosticService::resultsChanged, [&] { ++notifications; });
    // The same model is listed twice on purpose: duplicates are not merged, and each gets a result
    // with its own id. The third model is the one whose load fails.
    awaitVoid(service.runDiagnostics(QList<TranscriptionModel>{TranscriptionModel::qwen3ASR06B4Bit,
                                                               TranscriptionModel::qwen3ASR06B4Bit,
                                                               TranscriptionModel::qwen3ASR17B4Bit}));
    ASSERT_EQ(service.results().size(), 3);
    const DiagnosticResult &ok = service.results()[0];
    EXPECT_EQ(ok.status, DiagnosticStatus::success);
    EXPECT_EQ(ok.fixtureDescription, QStringLiteral("中文体检样本 (zh-CN)"));
    EXPECT_EQ(ok.audioDuration, 4.0);
    EXPECT_TRUE(ok.loadTime && ok.transcriptionTime);
    EXPECT_EQ(ok.outputText, ref);
    EXPECT_NE(service.results()[0].id, service.results()[1].id);
    const DiagnosticResult &broken = service.results()[2];
    EXPECT_EQ(broken.status, DiagnosticStatus::failed);
    // The load threw, so there is no load time, but the sample's duration is recorded all the
    // same.
    EXPECT_FALSE(broken.loadTime);
    EXPECT_TRUE(broken.audioDuration);
    EXPECT_EQ(broken.errorMessage, QStringLiteral("转写引擎初始化失败: load failed"));
    // The 1.7B model was the last one checked, so a final 0.6B entry can only come from the
    // restoring load.
    EXPECT_EQ(engine.initialized.last(), TranscriptionModel::qwen3ASR06B4Bit) << "the selected model comes back";
    EXPECT_FALSE(service.isRunning());
    // More than two notifications for each of the three results.
    EXPECT_GT(notifications, 6) << "every field change is published";

    engine.text = QStringLiteral("完全不同的一句话");
    // The new run replaces the three earlier results instead of adding to them.
    awaitVoid(service.runDiagnostics(std::nullopt));
    ASSERT_EQ(service.results().size(), 1);
    EXPECT_EQ(service.results()[0].status, DiagnosticStatus::failed);
    // The message is checked up to "0." so that the test does not depend on the exact score.
    EXPECT_TRUE(service.results()[0].errorMessage->startsWith(QStringLiteral("转写质量未达标（匹配度 0.")));
}

TEST(DiagnosticService, NothingDownloadedMissingSampleAndASecondRun)
{
    FakeEngine engine;
    engine.downloaded = false;
    DiagnosticService service(engine.ports());
    awaitVoid(service.runDiagnostics(std::nullopt));
    EXPECT_TRUE(service.results().isEmpty());
    // With no model to check there are no results, yet the selected model is still loaded once at
    // the end.
    EXPECT_EQ(engine.initialized, QList<TranscriptionModel>{TranscriptionModel::qwen3ASR06B4Bit});
    EXPECT_FALSE(service.isRunning());

    engine.downloaded = true;
    engine.sampleMissing = true;
    awaitVoid(service.runDiagnostics(std::nullopt));
    ASSERT_EQ(service.results().size(), 1);
    // A missing sample is reported through the same init-failure error, with the file's name, and
    // leaves the duration unset.
    EXPECT_EQ(service.results()[0].errorMessage,
              QStringLiteral("转写引擎初始化失败: 找不到体检音频资源 test_sample.m4a"));
    EXPECT_FALSE(service.results()[0].audioDuration);

    // A run while one is in progress returns at once and changes nothing.
    engine.sampleMissing = false;
    DiagnosticService::Ports slow = engine.ports();
    // The load hangs on this promise, which holds the first run in the middle for as long as the
    // test needs.
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    slow.initializeEngine = [gate](TranscriptionModel) { return gate->future(); };
    DiagnosticService busy(slow);
    // The task starts at once and runs up to the pending load, so isRunning() is already true when
    // this returns.
    auto first = busy.runDiagnostics(std::nullopt);
    ASSERT_TRUE(busy.isRunning());
    const auto before = busy.results();
    // This finishes while the gate is still closed, which shows that the second call does not
    // queue behind the first.
    awaitVoid(busy.runDiagnostics(QList<TranscriptionModel>{TranscriptionModel::qwen3ASR17B4Bit}));
    EXPECT_EQ(busy.results(), before);
    EXPECT_TRUE(busy.isRunning());
    // All loads share this one future, so finishing it also lets the restoring load through.
    gate->finish();
    // Waits for the first run to end, since its coroutine still uses the local service.
    EXPECT_TRUE(waitUntil([&] { return !busy.isRunning(); }, 10000));
}

TEST(DiagnosticService, SmokeChecksReportTheirFixtures)
{
    FakeEngine engine;
    // Three characters once the full stop is dropped, and it contains the phrase 我现在, so it meets
    // the expectations of all three fixtures.
    engine.text = QStringLiteral("我现在。");
    DiagnosticService service(engine.ports());
    const auto records = await(service.runShortDictationSmokeChecks(std::nullopt));
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0].name, QStringLiteral("short-xiao-v"));
    EXPECT_EQ(records[2].name, QStringLiteral("short-wo-xianzai"));
    for (const auto &r : records) {
        EXPECT_TRUE(r.passed) << r.name.toStdString();
        EXPECT_EQ(r.detail, QStringLiteral("normalizedLength=3"));
        // The output is kept as recognised, full stop included; only the length in the detail is
        // normalised.
        EXPECT_EQ(r.outputText, QStringLiteral("我现在。"));
    }

    engine.sampleMissing = true;
    const auto missing = await(service.runShortDictationSmokeChecks(std::nullopt));
    // A missing file does not shorten the list: each fixture still gets a record, and its detail
    // names the file.
    ASSERT_EQ(missing.size(), 3);
    EXPECT_EQ(missing[1].detail, QStringLiteral("转写引擎初始化失败: 找不到快测音频资源 short_vv.aiff"));
    EXPECT_EQ(engine.initialized.last(), TranscriptionModel::qwen3ASR06B4Bit);

    engine.downloaded = false;
    const auto absent = await(service.runRealtimeDictationSmokeChecks(std::nullopt));
    // With the model absent, one record about the model takes the place of the fixtures' own.
    ASSERT_EQ(absent.size(), 1);
    EXPECT_EQ(absent[0].name, QStringLiteral("realtime-model-available"));
    EXPECT_EQ(absent[0].detail, QStringLiteral("模型未下载: Qwen3-ASR 0.6B (4-bit)"));
}

namespace {

// A streaming source that hears "我现在" in anything longer than half a second.
class ScriptedSource : public RealtimeSegmentSource {
public:
    QFuture<std::vector<StreamingSegment>> transcribe(std::vector<float> audio, std::optional<QString>, bool,
                                                      double) override
    {
        std::vector<StreamingSegment> out;
        // Exactly 8000 samples still count as silence. With 16000 samples the segment runs from 0
        // to 1.0 seconds.
        if (audio.size() > 8000)
            out.push_back({QStringLiteral("我现在"), 0, float(audio.size()) / 16000.f, true, 0});
        return ready(out);
    }
};

} // namespace

TEST(DiagnosticService, RealtimeFixturesFeedACoordinatorAndJudgeItsEnd)
{
    FakeEngine engine;
    DiagnosticService::Ports ports = engine.ports();
    ports.loadStreamingSource = [](TranscriptionModel, QString) -> QCoro::Task<std::shared_ptr<RealtimeSegmentSource>> {
        co_return std::make_shared<ScriptedSource>();
    };
    // Real pauses: the coordinator's own timers decode while the samples arrive.
    ports.sleep = {};
    // One second of sound. The fake's usual 8000 samples would not be enough for ScriptedSource to
    // hear anything.
    ports.decode = [](const QString &) { return std::vector<float>(16000, 0.3f); };
    // Raised from 200 ms because the pauses are real here and the final result needs time to
    // arrive.
    ports.terminalWaitMs = 8000;
    DiagnosticService service(ports);
    const auto records = await(service.runRealtimeDictationSmokeChecks(std::nullopt));
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0].name, QStringLiteral("realtime-short-cn"));
    EXPECT_TRUE(records[0].passed) << records[0].detail.toStdString();
    // The number of partial results depends on timing, so the text is checked up to that point and
    // then again from "terminal=".
    EXPECT_TRUE(records[0].detail.startsWith(QStringLiteral("samples=16000 partial=")));
    EXPECT_TRUE(records[0].detail.contains(QStringLiteral("terminal=completed completed=1 degraded=0")));
    EXPECT_EQ(records[0].outputText, QStringLiteral("我现在"));
    // The long fixtures need the whole reference sentence.
    EXPECT_FALSE(records[1].passed);
    EXPECT_FALSE(records[2].passed);
}

TEST(DiagnosticService, RealEngineScoresASyntheticCheckpointWithItsRealTimeFactor)
{
    const QString root = freshTestRoot();
    const QString models = QDir(root).filePath("Models");
    // The repository folder has to sit at this place below the models root for the store to find
    // the copy.
    const QString copy = models + "/qwen3-speech/models/mlx-community/Qwen3-ASR-0.6B-4bit";
    qwen3::SyntheticSpec shape;
    shape.keepWeights = false;
    QString error;
    ASSERT_TRUE(qwen3::SyntheticCheckpoint().write(copy, shape, &error)) << error.toStdString();
    QFile tokenizer(copy + "/tokenizer_config.json");
    ASSERT_TRUE(tokenizer.open(QIODevice::WriteOnly));
    // An empty JSON object is enough here: the store then counts the copy as downloaded, as
    // asserted below.
    tokenizer.write("{}");
    tokenizer.close();

    ModelManager::Options storeOptions;
    // Both roots are set, the legacy one to an empty list, so the store works from the temporary
    // folder and not from models installed on the machine.
    storeOptions.roots.configuredCurrentRoot = models;
    storeOptions.roots.configuredLegacyRoots = QStringList();
    storeOptions.registerNotifications = false;
    storeOptions.autoRefresh = false;
    auto store = std::make_shared<ModelManager>(storeOptions);
    // Automatic refresh is off, so the scan is asked for explicitly before the store is queried.
    store->refreshNow();
    ASSERT_TRUE(store->isDownloaded(TranscriptionModel::qwen3ASR06B4Bit));

    RecognitionEnvironment env = RecognitionEnvironment::standard();
    env.library = std::make_shared<Qwen3SpeechModelLibrary>();
    env.modelDirectory = [models] { return models; };
    env.useModelStore(store);
    // Declared before the service, whose ports refer to it, so it is destroyed after the service.
    UnifiedTranscriptionEngine engine(UnifiedTranscriptionEngine::Ports{env, {}, {}});

    // Starts from the live ports, so finding, measuring and decoding the sample stay real. The
    // store, the engine and the selected model are replaced below.
    DiagnosticService::Ports ports = DiagnosticService::livePorts();
    ports.isDownloaded = [store](TranscriptionModel m) { return store->isDownloaded(m); };
    ports.initializeEngine = [&engine](TranscriptionModel m) { return engine.initializeEngine(m, {}); };
    ports.transcribe = [&engine](AudioSlice slice) {
        return engine.transcribeStructuredWithRetry(slice, 0, 3, false, 30.0, false, {});
    };
    ports.selectedModel = [] { return TranscriptionModel::qwen3ASR06B4Bit; };
    DiagnosticService service(ports);
    awaitVoid(service.runDiagnostics(std::nullopt));
    ASSERT_EQ(service.results().size(), 1);
    const DiagnosticResult r = service.results()[0];
    // Random weights: the text means nothing, so the verdict is the score's; what
    // counts is that the shipped sample went through the engine and was timed.
    ASSERT_TRUE(r.status == DiagnosticStatus::success || r.status == DiagnosticStatus::failed);
    // Asserted rather than expected, because the lines below dereference these values and divide
    // by the duration.
    ASSERT_TRUE(r.loadTime && r.transcriptionTime && r.audioDuration) << r.errorMessage.value_or("").toStdString();
    ASSERT_TRUE(r.outputText.has_value()) << r.errorMessage.value_or("").toStdString();
    EXPECT_NEAR(*r.audioDuration, 9.16, 0.1) << "the shipped m4a sample";
    // Processing time per second of audio: 4.58 s spent on a 9.16 s sample would give 0.5, and
    // values below 1 are faster than real time.
    const double rtf = *r.transcriptionTime / *r.audioDuration;
    EXPECT_GT(rtf, 0);
    // A failed status is accepted only for a low score; a load or decoding error has another
    // message and fails here.
    if (r.status == DiagnosticStatus::failed) {
        EXPECT_TRUE(r.errorMessage->startsWith(QStringLiteral("转写质量未达标（匹配度 ")));
    }
    std::printf("synthetic checkpoint: load %.2fs, transcription %.2fs, RTF %.3f, text \"%s\"\n", *r.loadTime,
                *r.transcriptionTime, rtf, r.outputText->left(40).toUtf8().constData());
}
