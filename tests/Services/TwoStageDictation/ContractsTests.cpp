/*
 * Exercises a hand-off that checks which recording a caller asks about, runs an injected prepare
 * step and gives back its result or a typed error. The fixture supplies that step, counts its
 * calls and the cancellations, and can hold a prepare on a promise so that a test decides when it
 * ends. `collect` runs one wait in the background and stores its ending in a shared `Outcome`,
 * which the test polls. The last test needs no fixture: it pins the error texts, the processor
 * fallback and which refinement states yield text.
 */
#include "TwoStageFakes.h"

#include "Services/DictationState/RecordingArtifact.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace brintovale {
namespace {

using namespace test;

struct HandoffFixture : ::testing::Test {
    QString dir = makeTempDir(QStringLiteral("handoff"));
    QString archive = dir + QStringLiteral("/recording.wav");
    QUuid source = QUuid::createUuid();
    int prepares = 0;
    int cancels = 0;
    // One promise for each held prepare, owned by this list and by the coroutine waiting on it, so
    // a test can end it by hand.
    std::vector<std::shared_ptr<QPromise<TwoStagePreparedResult>>> pending;
    bool holdPrepare = false;

    void SetUp() override
    {
        // An empty file is enough: the prepare below ignores its artifact, and the link test just
        // needs a real target.
        QFile f(archive);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Prepares still held end, so that no wait outlives the test.
    void TearDown() override
    {
        // The exchange empties the member first, so a coroutine resumed by `finish` cannot change
        // the list being walked.
        for (auto &p : std::exchange(pending, {})) {
            if (p->future().isFinished())
                continue;
            p->addResult(TwoStagePreparedResult{});
            p->finish();
        }
        drainEvents();
    }

    std::shared_ptr<TwoStageDictationHandoff> make()
    {
        // The captured `this` is used only before the wait on `f`; afterwards the coroutine
        // touches nothing but its own locals.
        auto prepare = [this](const RecordingArtifact &) -> QCoro::Task<TwoStagePreparedResult> {
            ++prepares;
            if (holdPrepare) {
                auto p = std::make_shared<QPromise<TwoStagePreparedResult>>();
                p->start();
                pending.push_back(p);
                QFuture<TwoStagePreparedResult> f = p->future();
                co_return co_await f;
            }
            TwoStagePreparedResult r;
            r.finalText = QStringLiteral("ready");
            co_return r;
        };
        // Each hand-off has its own first id but shares `source` and `archive`, so one artifact
        // fits every hand-off a test makes.
        return std::make_shared<TwoStageDictationHandoff>(QUuid::createUuid(), source, archive, nullptr, prepare,
                                                          [this] { ++cancels; });
    }
    RecordingArtifact artifact(const QString &url) const { return {url, std::nullopt, source, std::nullopt}; }
};

// Runs a wait in the background, keeping what it ended with.
struct Outcome {
    std::optional<TwoStagePreparedResult> value;
    std::optional<TwoStageDictationError> error;
    bool cancellation = false;
    // Set last, after the ending is stored, so a test that sees it may read the other fields.
    bool done = false;
};
// The arguments are taken by value because the coroutine goes on after its caller has moved on. An
// exception of another type would leave `done` false, and the test's wait would fail.
QCoro::Task<> collect(std::shared_ptr<TwoStageDictationHandoff> h, RecordingArtifact a, CancellationToken t,
                      std::shared_ptr<Outcome> out)
{
    try {
        out->value = co_await h->preparedResult(a, t);
    } catch (const TwoStageDictationError &e) {
        out->error = e;
    } catch (const CancellationError &) {
        out->cancellation = true;
    }
    out->done = true;
}

TEST_F(HandoffFixture, AcceptsItsRecordingThroughALinkAndRefusesAnotherEventWithoutCancelling)
{
    // The path differs as text but leads to the same file, so comparing strings alone would refuse
    // it.
    const QString link = dir + QStringLiteral("/link.wav");
    ASSERT_TRUE(QFile::link(archive, link));
    auto h = make();
    EXPECT_EQ(await(h->preparedResult(artifact(link))).finalText, QStringLiteral("ready"));

    RecordingArtifact other = artifact(archive);
    // The file is right and just the event id differs, so the refusal must come from the id.
    other.sourceEventID = QUuid::createUuid();
    EXPECT_THROW(await(h->preparedResult(other)), TwoStageDictationError);
    EXPECT_FALSE(h->isCancelled());
    EXPECT_EQ(await(h->preparedResult(artifact(archive))).finalText, QStringLiteral("ready"));
    EXPECT_THROW(await(h->preparedResult(artifact(QStringLiteral("https://example.invalid/recording.wav")))),
                 TwoStageDictationError);
}

TEST_F(HandoffFixture, CancelWakesEveryWaiterOnceAndDropsLateOutcomes)
{
    holdPrepare = true;
    auto h = make();
    auto first = std::make_shared<Outcome>(), second = std::make_shared<Outcome>();
    collect(h, artifact(archive), {}, first);
    collect(h, artifact(archive), {}, second);
    // Both waits have to be inside their prepares before the cancel; otherwise it would be
    // answered at entry and no waiter would be woken. Each waiter starts its own prepare, hence
    // two promises.
    ASSERT_TRUE(waitUntil([&] { return pending.size() == 2; }));
    h->cancel();
    h->cancel();
    EXPECT_EQ(cancels, 1);
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    ASSERT_TRUE(first->error && second->error);
    EXPECT_EQ(first->error->kind(), TwoStageDictationError::Kind::cancelled);
    EXPECT_EQ(second->error->kind(), TwoStageDictationError::Kind::cancelled);
    // These results come after both waiters were answered. They must change nothing, and the
    // waiter count must still fall to 0.
    for (auto &p : pending) {
        p->addResult(TwoStagePreparedResult{});
        p->finish();
    }
    drainEvents();
    EXPECT_EQ(h->waiterCount(), 0u);
    // A cancelled hand-off answers at once, without a new prepare.
    const int before = prepares;
    EXPECT_THROW(await(h->preparedResult(artifact(archive))), TwoStageDictationError);
    EXPECT_EQ(prepares, before);
}

TEST_F(HandoffFixture, ACallerCancelledWhileWaitingCancelsTheWholeHandoff)
{
    holdPrepare = true;
    auto h = make();
    CancellationSource caller;
    auto mine = std::make_shared<Outcome>(), other = std::make_shared<Outcome>();
    collect(h, artifact(archive), caller.token(), mine);
    // This caller's default token is never cancelled, so its error can come only through the
    // shared hand-off.
    collect(h, artifact(archive), {}, other);
    ASSERT_TRUE(waitUntil([&] { return pending.size() == 2; }));
    caller.cancel();
    ASSERT_TRUE(waitUntil([&] { return mine->done && other->done; }));
    EXPECT_TRUE(h->isCancelled());
    EXPECT_EQ(cancels, 1);
    ASSERT_TRUE(mine->error && other->error);
    EXPECT_EQ(mine->error->kind(), TwoStageDictationError::Kind::cancelled);

    // A caller already cancelled before the call cancels the hand-off and gets the cancellation.
    auto fresh = make();
    CancellationSource early;
    early.cancel();
    auto out = std::make_shared<Outcome>();
    // `holdPrepare` is still on, so this call can end only without a prepare's result.
    collect(fresh, artifact(archive), early.token(), out);
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    // A caller cancelled in mid-wait got a `TwoStageDictationError` above; one cancelled
    // beforehand gets a `CancellationError`.
    EXPECT_TRUE(out->cancellation);
    EXPECT_TRUE(fresh->isCancelled());
}

TEST(TwoStageContracts, ErrorTextsPreferenceAndAdoptableText)
{
    using K = TwoStageDictationError::Kind;
    const TwoStageDictationError feed = TwoStageDictationError::feed(QStringLiteral("Ended watermark mismatch"));
    EXPECT_EQ(feed.localizedDescription(), QStringLiteral("双阶段实时分析已停止，录音归档不受影响：Ended watermark mismatch"));
    // A kind with a message reads as name("message"), one without as the bare name. Quotes inside
    // the message are escaped, as the `a "b"` case shows.
    EXPECT_EQ(feed.textualForm(), QStringLiteral("feed(\"Ended watermark mismatch\")"));
    EXPECT_EQ(TwoStageDictationError(K::coverage).textualForm(), QStringLiteral("coverage"));
    EXPECT_EQ(TwoStageDictationError::persistence(QStringLiteral("a \"b\"")).textualForm(),
              QStringLiteral("persistence(\"a \\\"b\\\"\")"));
    EXPECT_EQ(TwoStageDictationError(K::unavailableProcessor).localizedDescription(),
              QStringLiteral("双阶段听写暂未接通已配置的文本处理器，请选择本地 Qwen。"));

    // An unknown name and no name at all both fall back to the local choice.
    EXPECT_EQ(twoStageProcessorChoice(QStringLiteral("foo")), TwoStageProcessorChoice::localQwen);
    EXPECT_EQ(twoStageProcessorChoice(std::nullopt), TwoStageProcessorChoice::localQwen);
    EXPECT_EQ(twoStageProcessorChoice(QStringLiteral("configuredText")), TwoStageProcessorChoice::configuredText);

    using R = SentenceRefinementRecord;
    auto record = [](R::State state, QString draft) {
        R r;
        r.task.draft = std::move(draft);
        r.state = std::move(state);
        return r;
    };
    // An empty candidate is still an answer: the result is an empty string, not `nullopt`, and the
    // draft "x" does not replace it.
    EXPECT_EQ(record(R::Candidate{QString()}, QStringLiteral("x")).adoptableText(), QString());
    // A preserved original gives back its draft, untrimmed, unless the draft is nothing but white
    // space.
    EXPECT_EQ(record(R::PreservedOriginal{QStringLiteral("r")}, QStringLiteral(" \n ")).adoptableText(), std::nullopt);
    EXPECT_EQ(record(R::PreservedOriginal{QStringLiteral("r")}, QStringLiteral(" word ")).adoptableText(),
              QStringLiteral(" word "));
    for (const R::State &state : std::vector<R::State>{R::Failed{QStringLiteral("m")}, R::EmptyOutput{},
                                                        R::Cancelled{}, R::Queued{}, R::Refining{}})
        EXPECT_EQ(record(state, QStringLiteral("draft")).adoptableText(), std::nullopt);
}

} // namespace
} // namespace brintovale
