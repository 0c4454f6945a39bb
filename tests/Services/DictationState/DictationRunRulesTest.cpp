/*
 * Checks the rules of a dictation run as plain calls on DictationRunMachine, mostly with tables of
 * input and expected result. They cover when a transcript counts as no content, how a thrown error
 * becomes a cancelled or failed outcome with a stage, which text goes to the user or an agent, and
 * how cancellation points are named and checked. No run is started, so the cases do not depend on
 * each other.
 */
#include <gtest/gtest.h>

#include "Errors/TranscriptionError.h"
#include "Platform/Core/CancellationToken.h"
#include "Services/Agents/AgentDispatchError.h"
#include "Errors/EngineSupersededError.h"
#include "Services/DictationState/DictationRunMachine.h"

#include <stdexcept>

using namespace brintovale;
using R = DictationNoContentReason;
using M = DictationRunMachine;

// An empty expected value means the transcript is kept as real content.
struct NoContentCase {
    const char *transcript;
    double duration;
    std::optional<R> expected;
};

// Two rules show in the table. Fewer than two characters, leaving out punctuation and spaces, is
// trivial at the durations tried, even 10 seconds. A known filler phrase is dropped only in a
// short recording: "Thank you." goes at 1.5 seconds and stays at 2.0.
TEST(DictationRunRules, NoContentReasonByTable)
{
    const NoContentCase cases[] = {
        {"", 10.0, R::trivialTranscript},
        {"你", 3.0, R::trivialTranscript},
        {"你好", 3.0, std::nullopt},
        {"。", 3.0, R::trivialTranscript},
        {"  ，！", 5.0, R::trivialTranscript},
        {"Thank you.", 1.5, R::hallucination},
        {"Thank you.", 2.0, std::nullopt},
        {"thank you! thank you!", 1.0, R::hallucination},
        {"thank you, and goodbye", 1.0, std::nullopt},
        {"thanks for watching!!! subscribe", 1.0, R::hallucination},
        {"So", 0.8, R::hallucination},
        {"so", 3.0, std::nullopt},
        {"谢谢。", 1.0, R::hallucination},
        {"谢谢", 2.5, std::nullopt},
        {"感谢观看！欢迎订阅？", 1.0, R::hallucination},
        {"THANK  YOU", 1.0, R::hallucination},      // inner spaces dropped
        {"thank you", std::nan(""), std::nullopt},  // a NaN duration skips the phrase test
        {"👍🏽", 3.0, R::trivialTranscript},         // one user-perceived character
        {"e\u0301e\u0301", 3.0, std::nullopt},      // two characters, four code points
    };
    for (const auto &c : cases) {
        EXPECT_EQ(M::noContentReason(QString::fromUtf8(c.transcript), c.duration), c.expected)
            << c.transcript << " @ " << c.duration;
    }
}

TEST(DictationRunRules, HallucinationNeedsEverySentenceInTheSet)
{
    EXPECT_FALSE(M::isLikelyHallucination(QString()));
    // Punctuation alone leaves no sentence to test. A bare "every sentence matches" check would
    // hold for an empty list, so this case needs its own answer.
    EXPECT_FALSE(M::isLikelyHallucination(QStringLiteral("...!?")));
    EXPECT_TRUE(M::isLikelyHallucination(QStringLiteral("  Bye. ")));
    EXPECT_FALSE(M::isLikelyHallucination(QStringLiteral("bye. 明天见")));
}

namespace {
// Takes the error by its concrete type, so the exception pointer holds that class and not a sliced
// base.
std::exception_ptr errorOf(auto e) { return std::make_exception_ptr(e); }
} // namespace

TEST(DictationRunRules, MapErrorByTable)
{
    // Already carries a stage, so it must come through unchanged: delivery stays although the
    // table passes asr, and the final false is not turned into true.
    const StageError keep(DictationStage::delivery, QStringLiteral("写入失败"), false);
    const auto agentFailure = AgentDispatchError::timeout(QStringLiteral("Codex"), 30);
    struct Case {
        std::exception_ptr error;
        DictationStage stage;
        // The outcome expected while the task is not cancelled. The cancelled case needs no column
        // because it is the same for each row.
        M::ErrorOutcome notCancelled;
    };
    const Case cases[] = {
        {errorOf(CancellationError()), DictationStage::asr, M::ErrorOutcome::cancelled()},
        {errorOf(keep), DictationStage::asr, M::ErrorOutcome::failed(keep)},
        {errorOf(EngineSupersededError()), DictationStage::asr,
         M::ErrorOutcome::failed(StageError(DictationStage::model, QStringLiteral("模型已切换，请重新录音"), true))},
        {errorOf(agentFailure), DictationStage::delivery,
         M::ErrorOutcome::failed(StageError(DictationStage::agent, agentFailure.userFacingMessage(), true))},
        {errorOf(std::runtime_error("disk full")), DictationStage::archive,
         M::ErrorOutcome::failed(StageError(DictationStage::archive, QStringLiteral("disk full"), true))},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(M::mapError(c.error, c.stage, false), c.notCancelled);
        // Once the task is cancelled every error becomes a cancellation.
        EXPECT_EQ(M::mapError(c.error, c.stage, true), M::ErrorOutcome::cancelled());
    }
}

TEST(DictationRunRules, MessagesAndAgentText)
{
    // The suffix starts with its own separator, so an empty message yields the suffix alone,
    // separator included. Passing true leaves the message as it is.
    const QString suffix = QStringLiteral("；未生成可恢复录音，请检查文件权限或磁盘空间后重试");
    EXPECT_EQ(M::actionableMessage(QString(), false), suffix);
    EXPECT_EQ(M::actionableMessage(QStringLiteral("失败"), false), QStringLiteral("失败") + suffix);
    EXPECT_EQ(M::actionableMessage(QStringLiteral("失败"), true), QStringLiteral("失败"));

    // Blank agent output falls back to the raw text with its spaces untouched, while usable output
    // is trimmed, as "done\n" shows.
    EXPECT_EQ(M::agentDispatchText(QStringLiteral("  \n"), QStringLiteral(" raw ")), QStringLiteral(" raw "));
    EXPECT_EQ(M::agentDispatchText(QStringLiteral("done\n"), QStringLiteral("raw")), QStringLiteral("done"));
    EXPECT_EQ(M::agentDispatchText(std::nullopt, QStringLiteral("raw")), QStringLiteral("raw"));
    EXPECT_FALSE(M::hasAgentOutput(std::nullopt));
    EXPECT_FALSE(M::hasAgentOutput(QStringLiteral(" \n")));
    EXPECT_TRUE(M::hasAgentOutput(QStringLiteral("x")));
}

TEST(DictationRunRules, CancellationPoints)
{
    // A new point changes this count and the gated count below. The loop then proves that each
    // name leads back to its own point.
    ASSERT_EQ(M::allCancellationPoints().size(), 20u);
    for (auto p : M::allCancellationPoints())
        EXPECT_EQ(M::cancellationPoint(M::rawValue(p)), p);
    EXPECT_EQ(M::rawValue(M::CancellationPoint::afterDurationMeasurement), QStringLiteral("afterDurationMeasurement"));
    // A name that matches no point gives an empty optional and not a default point.
    EXPECT_FALSE(M::cancellationPoint(QStringLiteral("SourcePreflight")));
    EXPECT_FALSE(M::cancellationPoint(QString()));
    EXPECT_EQ(M::executeCancellationPoints().back(), M::CancellationPoint::afterDeliveringCheckpoint);
    EXPECT_EQ(M::asrHelperCancellationPoints().front(), M::CancellationPoint::beforeTailFullFileFallback);
    EXPECT_EQ(M::gatedCancellationPoints().size(), 20u);

    // The check passes while the source is live and throws CancellationError once it has been
    // cancelled.
    CancellationSource source;
    EXPECT_NO_THROW(M::checkCancellation(M::CancellationPoint::beforeASR, source.token()));
    source.cancel();
    EXPECT_THROW(M::checkCancellation(M::CancellationPoint::fullFileFallbackEntry, source.token()), CancellationError);
}

TEST(DictationRunRules, MapTranscriptionErrorsToTheirStage)
{
    struct Case {
        TranscriptionError error;
        DictationStage given;
        DictationStage expected;
    };
    // Engine start and model download errors move from asr to model, but keep archive when that
    // was the given stage. The other two kinds stay at asr.
    const Case cases[] = {
        {TranscriptionError::engineInitFailed(QStringLiteral("x")), DictationStage::asr, DictationStage::model},
        {TranscriptionError::modelDownloadFailed(QStringLiteral("x")), DictationStage::asr, DictationStage::model},
        {TranscriptionError::transcriptionFailed(0, QStringLiteral("x")), DictationStage::asr, DictationStage::asr},
        {TranscriptionError::saveFailed(QStringLiteral("x")), DictationStage::asr, DictationStage::asr},
        {TranscriptionError::engineInitFailed(QStringLiteral("x")), DictationStage::archive, DictationStage::archive},
    };
    for (const auto &c : cases) {
        const auto out = M::mapError(std::make_exception_ptr(c.error), c.given, false);
        // Must stop the test here, because the next lines dereference the failure.
        ASSERT_TRUE(out.failure);
        EXPECT_EQ(out.failure->stage(), c.expected);
        EXPECT_EQ(out.failure->message(), c.error.localizedDescription());
        EXPECT_TRUE(out.failure->retryable());
        EXPECT_EQ(M::mapError(std::make_exception_ptr(c.error), c.given, true), M::ErrorOutcome::cancelled());
    }
}
