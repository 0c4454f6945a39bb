/*
 * Checks how a dictation round is handed to a session, and when its recording counts as archived.
 * DictationSessionRoundExecutor asks a provider function for a session, turns the round into a
 * request and passes the session's events on. FakeSession records those calls so the tests can
 * compare them with the round. ArchivedArtifactDurability works on real files laid out by
 * ArchiveFixture, and the tests change one part of that layout or of the round at a time to see
 * the receipt refused.
 */
#include <gtest/gtest.h>

#include "CoroTestSupport.h"
#include "Services/History/Runtime/ArchivedArtifactDurability.h"
#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/DictationEvent.h"
#include "Services/DictationState/DictationRound.h"
#include "Services/DictationState/DictationSessionRoundExecutor.h"
#include "Services/DictationState/DictationSessionRunning.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>

using namespace brintovale;

namespace {

// Records each start and cancel in call order and answers without suspending, so a started round
// finishes within the call.
class FakeSession : public DictationSessionRunning {
public:
    std::vector<DictationRequest> requests;
    std::vector<std::optional<QUuid>> operations;
    std::vector<QUuid> cancels;
    std::optional<DictationResult> busyWith; // answers as a session already running another request

    // Normally reports archived and then terminal, two events in all. With busyWith set it reports
    // just the terminal one, but the refused request is still recorded.
    QCoro::Task<DictationResult> start(DictationRequest request, std::optional<QUuid> operationID,
                                       EventCallback onEvent) override
    {
        requests.push_back(request);
        operations.push_back(operationID);
        if (busyWith) {
            onEvent(DictationEvent::terminal(*busyWith));
            co_return *busyWith;
        }
        onEvent(DictationEvent::archived(std::nullopt));
        const auto result = DictationResult::completed({});
        onEvent(DictationEvent::terminal(result));
        co_return result;
    }
    bool cancel(const QUuid &operationID) override
    {
        cancels.push_back(operationID);
        return true;
    }
};

// Each round gets new identifiers, while the token is always 3, so tests tell rounds apart by
// operationID. The recording path is plain data here; makeRound creates no file.
DictationRound makeRound(DictationMode mode = DictationMode::dictate)
{
    DictationRound r;
    r.token = {3};
    r.operationID = QUuid::createUuid();
    r.artifact.url = QStringLiteral("/tmp/x/recording.wav");
    r.artifact.sourceEventID = QUuid::createUuid();
    r.mode = mode;
    return r;
}

// Runs one round to its end. When events is given, it is raised once for every event the executor
// passes on; null means the caller doesn't count them.
DictationRoundExecution run(DictationSessionRoundExecutor &executor, const DictationRound &round, int *events = nullptr)
{
    auto out = test::start(executor.execute(round, [events](const DictationEvent &) {
        if (events)
            ++*events;
    }));
    EXPECT_TRUE(test::waitUntil([&] { return out->has_value(); }));
    // After a timed-out wait there is no value to read. The cancelled result lets the test go on
    // to its own expectations instead of reading an empty optional.
    return out->value_or(DictationRoundExecution{DictationResult::cancelled(), false});
}

} // namespace

TEST(DictationSessionRoundExecutor, WithoutASessionTheRoundFailsWithItsRecovery)
{
    DictationSessionRoundExecutor executor([]() -> DictationSessionRunning * { return nullptr; });
    auto round = makeRound(DictationMode::translate);
    const QUuid archive = QUuid::createUuid();
    round.artifact.directArchive = RecordingArtifact::DirectArchive{archive, QStringLiteral("/tmp/x")};
    const auto execution = run(executor, round);
    // No session existed to report an end, so the flag says that onEvent got no terminal event and
    // the result is the sole notice of the failure.
    EXPECT_FALSE(execution.emittedTerminal);
    // The recovery is built from the round itself: recording path, mode, source event and the
    // identifier of the direct archive, so a failed round still points to its recording.
    EXPECT_EQ(execution.result,
              DictationResult::failed(DictationStage::asr, QStringLiteral("dictation session unavailable"), true,
                                      DictationRecovery{round.artifact.url, DictationMode::translate,
                                                        round.artifact.sourceEventID, archive, std::nullopt}));
    executor.cancel(round); // nothing to cancel, nothing happens
}

TEST(DictationSessionRoundExecutor, RunsTheRoundAsAContinuousSafeRequest)
{
    FakeSession session;
    DictationSessionRoundExecutor executor([&]() -> DictationSessionRunning * { return &session; });

    auto ask = makeRound(DictationMode::askAnything);
    ask.askContext = DictationRequestAskContext{ask.artifact.sourceEventID, QStringLiteral("sel"), std::nullopt};
    ask.targetLanguageOverride = QStringLiteral("Japanese");
    int events = 0;
    const auto execution = run(executor, ask, &events);
    EXPECT_TRUE(execution.emittedTerminal);
    // The fake's archived and terminal events both pass through: 2.
    EXPECT_EQ(events, 2);
    ASSERT_EQ(session.requests.size(), 1u);
    // This reference holds until the next start, because push_back may move the vector's elements.
    // The later checks therefore read requests.back() afresh.
    const auto &r = session.requests[0];
    // The session runs under the round's own operationID, which is what lets cancel(round) below
    // name the right operation.
    EXPECT_EQ(session.operations[0], ask.operationID);
    EXPECT_EQ(r.deliveryPolicy, DictationRequest::DeliveryPolicy::continuousSafe);
    EXPECT_EQ(r.execution, DictationRequest::Execution::interactive);
    EXPECT_EQ(r.askContext, ask.askContext);
    EXPECT_EQ(r.targetLanguageOverride, QStringLiteral("Japanese"));
    EXPECT_FALSE(r.modelOverride);

    auto headless = makeRound();
    // The origin of the round decides the execution kind: headless here, interactive for the
    // untouched origin above.
    headless.origin = DictationRequest::Origin::headless();
    run(executor, headless);
    EXPECT_EQ(session.requests.back().execution, DictationRequest::Execution::headless);
    EXPECT_FALSE(session.requests.back().askContext);

    // From here the fake refuses every start. The refusal comes back unchanged as the result, and
    // emittedTerminal is still true because the session reported it as a terminal event.
    session.busyWith = DictationResult::ignored(DictationIgnoredReason::busy);
    const auto busy = run(executor, makeRound());
    EXPECT_EQ(busy.result, DictationResult::ignored(DictationIgnoredReason::busy));
    EXPECT_TRUE(busy.emittedTerminal);

    // The round has already finished, yet the cancel is passed on: the executor leaves it to the
    // session to know which operations are live.
    executor.cancel(ask);
    EXPECT_EQ(session.cancels, std::vector<QUuid>{ask.operationID});
}

namespace {
// Lays out one archived recording as root/day/time_id_dictate/recording.wav. The initialisers
// build on one another, so root, id, folder and file must stay declared in this order.
struct ArchiveFixture {
    QString root = test::makeTempDir() + QStringLiteral("/AudioHistory");
    QUuid id = QUuid::createUuid();
    QString folder = root + QStringLiteral("/2026-12-15/10-00-00_") + id.toString(QUuid::WithoutBraces) +
                     QStringLiteral("_dictate");
    QString file = folder + QStringLiteral("/recording.wav");

    // Four bytes are enough, since the check looks at where the file lies and not at its audio.
    // The file is closed, and so written out, when f goes out of scope.
    ArchiveFixture()
    {
        QDir().mkpath(folder);
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write("RIFF");
    }
    // The path and the archive folder are set independently so that a test can make them disagree.
    // With nullopt the round has no direct archive at all.
    DictationRound round(const QString &url, std::optional<QString> directFolder) const
    {
        DictationRound r = makeRound();
        r.artifact.url = url;
        if (directFolder)
            r.artifact.directArchive = RecordingArtifact::DirectArchive{id, *directFolder};
        return r;
    }
};
} // namespace

TEST(ArchivedArtifactDurability, ReceiptOnlyForAnArchivedRecording)
{
    ArchiveFixture a;
    ArchivedArtifactDurability durability(a.root);

    const auto receipt = durability.check(a.round(a.file, a.folder));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->archiveID, a.id);
    EXPECT_EQ(receipt->artifactURL, canonicalPath(a.file));

    // Through a symbolic link the resolved file is checked, and named in the receipt.
    const QString link = test::makeTempDir() + QStringLiteral("/link.wav");
    // The link lies outside the archive root, so this passes only if the root test is applied to
    // the resolved target.
    ASSERT_TRUE(QFile::link(a.file, link));
    const auto viaLink = durability.check(a.round(link, a.folder));
    ASSERT_TRUE(viaLink);
    EXPECT_EQ(viaLink->artifactURL, canonicalPath(a.file));

    EXPECT_FALSE(durability.check(a.round(a.file, std::nullopt))); // no direct archive, though the file exists
    EXPECT_FALSE(durability.check(a.round(a.folder + QStringLiteral("/missing.wav"), a.folder)));
    EXPECT_FALSE(durability.check(a.round(a.file, a.root))); // folders differ
    EXPECT_FALSE(ArchivedArtifactDurability(test::makeTempDir()).check(a.round(a.file, a.folder))); // outside the root

    auto otherID = a.round(a.file, a.folder);
    // The folder name still ends in a.id, so only the claimed identifier is wrong.
    otherID.artifact.directArchive->id = QUuid::createUuid();
    EXPECT_FALSE(durability.check(otherID)); // folder name names another identifier

    // The checks above passed without this file, so it is optional. Once it exists, its identifier
    // has to match the archive's as well.
    QFile recordFile(a.folder + QStringLiteral("/record_id.txt"));
    recordFile.open(QIODevice::WriteOnly);
    recordFile.write(QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8());
    // Closing flushes the buffered bytes, so the check reads the full identifier from disk.
    recordFile.close();
    EXPECT_FALSE(durability.check(a.round(a.file, a.folder)));
    recordFile.open(QIODevice::WriteOnly);
    // Opening with WriteOnly alone truncates, so this replaces the wrong identifier. The added
    // newline shows that surrounding white space is tolerated.
    recordFile.write(a.id.toString(QUuid::WithoutBraces).toUtf8() + "\n");
    recordFile.close();
    EXPECT_TRUE(durability.check(a.round(a.file, a.folder)));
}
