/*
 * Checks how the activation use case turns download state, engine readiness and load errors into
 * the status banner. Each Fixture holds a fake display and a fake engine and builds use cases
 * wired to them. A test sets the fakes' fields, drives the use case's coroutine to its end with
 * run(), then reads what the display was left showing and how often the engine was initialised.
 * The last test sends a sample through the recogniser check and compares its result with the
 * banner.
 */
#include "Models/L10n.h"
#include "Services/ModelSettings/EngineActivation.h"
#include "Errors/EngineSupersededError.h"
#include "Errors/TranscriptionError.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <gtest/gtest.h>

using namespace brintovale;
using M = TranscriptionModel;
using P = EngineActivationPhase::Kind;

namespace {

// Serves as both input and output: the use case reads the model and phase already shown, and its
// writes replace them.
struct FakeDisplay : EngineStatusDisplaying {
    std::optional<TranscriptionModel> model;
    EngineActivationPhase phase;
    QString text;
    int writes = 0;
    std::optional<TranscriptionModel> displayedEngineModel() const override { return model; }
    EngineActivationPhase displayedEnginePhase() const override { return phase; }
    void showEngineStatus(const EngineActivationStatus &s) override
    {
        // Counts whole status writes only. Progress texts come through updateEngineStatusText and
        // leave the count alone.
        ++writes;
        model = s.model;
        phase = s.phase;
        text = s.statusText;
    }
    void updateEngineStatusText(const QString &t) override { text = t; }
};

struct FakeEngine : EngineActivationEngineControlling {
    bool ready = false;
    std::exception_ptr initFailure;
    QString recognised;
    int initializations = 0;
    QCoro::Task<bool> isReady(TranscriptionModel) override { co_return ready; }
    QCoro::Task<void> initializeEngine(TranscriptionModel, RecognitionProgress progress) override
    {
        ++initializations;
        // Reported before the failure check, so a load that fails has sent a progress text too.
        // The callback may be empty.
        if (progress)
            progress(QStringLiteral("加载中 50%"));
        // A null pointer means the load succeeds. The exception leaves through the task and is
        // rethrown where the caller awaits it.
        if (initFailure)
            std::rethrow_exception(initFailure);
        // Makes this function a coroutine; nothing else in its body does.
        co_return;
    }
    QCoro::Task<RecognitionResult> transcribeStructuredWithRetry(AudioSlice slice, int, int maxRetries, bool, double,
                                                                 bool, RecognitionProgress) override
    {
        EXPECT_EQ(slice.url, slice.sourceURL);
        EXPECT_EQ(maxRetries, 3);
        RecognitionResult r;
        RecognitionUtterance u;
        u.text = recognised;
        // One utterance is added even when the text is blank, so an empty result has to be
        // recognised by its text and not by the count.
        r.utterances.append(u);
        co_return r;
    }
};

template <typename T> T run(QCoro::Task<T> task)
{
    std::optional<T> out;
    // The lambda captures nothing and takes the task and the pointer as parameters. These are kept
    // in the coroutine's frame, so the temporary closure may go away at once.
    [](QCoro::Task<T> t, std::optional<T> *o) -> QCoro::Task<> { *o = co_await std::move(t); }(std::move(task), &out);
    QDeadlineTimer deadline(30000);
    while (!out && !deadline.hasExpired())
        QCoreApplication::processEvents();
    QCoreApplication::processEvents(); // progress texts reach the display while it lives
    return *out;
}
// For a void task this overload is preferred over the template, which could not hold a
// std::optional<void>.
void run(QCoro::Task<> task)
{
    bool done = false;
    [](QCoro::Task<> t, bool *d) -> QCoro::Task<> { co_await std::move(t); *d = true; }(std::move(task), &done);
    QDeadlineTimer deadline(30000);
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents();
    QCoreApplication::processEvents(); // progress texts reach the display while it lives
}

struct Fixture {
    FakeDisplay display;
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    bool downloaded = true;
    M selected = M::qwen3ASR06B4Bit;
    // Each call returns a new use case tied to the same fakes, so the fixture must outlive it. The
    // tests call run() within the same expression, which keeps the temporary alive until its task
    // has ended.
    EngineActivationUseCase useCase()
    {
        EngineActivationUseCase u;
        u.display = &display;
        u.isDownloaded = [this](M) { return downloaded; };
        u.engine = engine;
        u.currentSelection = [this] { return selected; };
        return u;
    }
};

const QString qwen = QStringLiteral("Qwen3-ASR 0.6B (4-bit)");

} // namespace

TEST(EngineActivation, bannerSynchronisationTable)
{
    struct Case {
        const char *what;
        bool downloaded, ready;
        M selected;
        std::optional<M> shownModel;
        EngineActivationPhase shownPhase;
        std::optional<M> expectModel;
        EngineActivationPhase expectPhase;
        QString expectText;
    };
    const M q = M::qwen3ASR06B4Bit;
    // Each row synchronises the 0.6B model. A banner already loading or failed for that model is
    // kept, even ahead of the "not downloaded" text in the fourth row, while another model's
    // failure is overwritten. If the selection has moved on, nothing is written.
    const QList<Case> cases = {
        {"ready", true, true, q, std::nullopt, {}, q, {P::ready, {}}, qwen + " 就绪"},
        {"not selected any more", true, true, M::appleSpeech, std::nullopt, {}, std::nullopt, {}, {}},
        {"not downloaded", false, false, q, std::nullopt, {}, q, {}, qwen + " 未下载"},
        {"same model loading stays", false, false, q, q, {P::activating, {}}, q, {P::activating, {}}, "old"},
        {"same model failed stays", true, false, q, q, EngineActivationPhase::failed("x"), q,
         EngineActivationPhase::failed("x"), "old"},
        {"other model failed is replaced", true, false, q, M::appleSpeech, EngineActivationPhase::failed("x"), q, {},
         "引擎未加载"},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.downloaded = c.downloaded;
        f.engine->ready = c.ready;
        f.selected = c.selected;
        f.display.model = c.shownModel;
        f.display.phase = c.shownPhase;
        // The marker "old" shows whether a row's text was left alone or rewritten.
        f.display.text = c.shownModel ? "old" : "";
        run(f.useCase().syncBannerStatus(q));
        EXPECT_EQ(f.display.model, c.expectModel) << c.what;
        EXPECT_EQ(f.display.phase, c.expectPhase) << c.what;
        EXPECT_EQ(f.display.text, c.expectText) << c.what;
    }
}

TEST(EngineActivation, activationOutcomes)
{
    {
        Fixture f;
        f.downloaded = false;
        run(f.useCase().activate(M::qwen3ASR06B4Bit));
        EXPECT_EQ(f.display.text, qwen + " 未下载");
        EXPECT_EQ(f.engine->initializations, 0) << "the engine is not touched";
    }
    {
        Fixture f;
        // An engine that is already ready goes straight to the ready banner without another load.
        f.engine->ready = true;
        run(f.useCase().activate(M::qwen3ASR06B4Bit));
        EXPECT_EQ(f.display.phase.kind, P::ready);
        EXPECT_EQ(f.engine->initializations, 0);
    }
    {
        Fixture f;
        run(f.useCase().activate(M::qwen3ASR06B4Bit));
        EXPECT_EQ(f.engine->initializations, 1);
        EXPECT_EQ(f.display.phase.kind, P::ready);
        // The progress text sent during the load is not among these two writes.
        EXPECT_EQ(f.display.writes, 2) << "loading, then ready";
    }
    {
        Fixture f;
        f.engine->initFailure = std::make_exception_ptr(EngineSupersededError());
        run(f.useCase().activate(M::qwen3ASR06B4Bit));
        EXPECT_EQ(f.display.phase.kind, P::activating) << "a superseded load leaves the newer one's banner";
        // The single write is the loading banner; the superseded error adds none.
        EXPECT_EQ(f.display.writes, 1);
    }
    {
        Fixture f;
        f.engine->initFailure = std::make_exception_ptr(TranscriptionError::engineInitFailed("no weights"));
        run(f.useCase().activate(M::qwen3ASR06B4Bit));
        EXPECT_EQ(f.display.phase.kind, P::failed);
        // The error's details go into the phase, while the visible text stays a fixed short
        // phrase.
        EXPECT_FALSE(f.display.phase.message.isEmpty());
        EXPECT_EQ(f.display.text, "引擎加载失败");
    }
    {
        // A model the store does not download is judged by the engine alone.
        Fixture f;
        f.downloaded = false;
        f.engine->ready = true;
        run(f.useCase().activate(M::appleSpeech));
        EXPECT_EQ(f.display.phase.kind, P::ready);
    }
}

TEST(EngineActivation, cloudRecogniserTestOnTheSample)
{
    Fixture f;
    // The surrounding spaces and the newline must be trimmed from the result.
    f.engine->recognised = QStringLiteral("  你好世界\n");
    // The fake engine does not open the path, so no file has to exist there.
    EXPECT_EQ(run(f.useCase().runDoubaoSentenceRecognitionTest("/tmp/test_sample.m4a")),
              DoubaoSentenceRecognitionTestResult::success("你好世界"));
    EXPECT_EQ(f.display.text, "豆包一句话识别就绪");
    EXPECT_EQ(f.display.model, M::doubaoSentenceRecognition);

    // Whitespace alone trims to nothing and counts as a failure, although the engine itself
    // reported no error.
    f.engine->recognised = QStringLiteral(" \n\t ");
    EXPECT_EQ(run(f.useCase().runDoubaoSentenceRecognitionTest("/tmp/test_sample.m4a")),
              DoubaoSentenceRecognitionTestResult::failure("测试返回空结果"));
    EXPECT_EQ(f.display.phase, EngineActivationPhase::failed("测试返回空结果"));
    EXPECT_EQ(f.display.text, "测试失败");

    f.engine->initFailure = std::make_exception_ptr(TranscriptionError::engineInitFailed("no weights"));
    const auto failed = run(f.useCase().runDoubaoSentenceRecognitionTest("/tmp/test_sample.m4a"));
    EXPECT_FALSE(failed.succeeded);
    // The returned text and the banner's failure message must be the same.
    EXPECT_EQ(f.display.phase, EngineActivationPhase::failed(failed.text));
}
