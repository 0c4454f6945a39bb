/*
 * Drives the storage cleanup coordinator with a fake backend and checks both the message it
 * returns and the backend steps it reached. Each fake step answers at once from fixture fields,
 * which a test changes between calls to move from a refusal to a successful cleanup. Refused
 * targets must reach no deletion, and the storage access must be idle again afterwards.
 */
#include "Models/L10n.h"
#include "Services/History/AudioStorageAccess.h"
#include "Services/History/Runtime/AudioStorageCleanupCoordinator.h"

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

using namespace brintovale;
using Kind = RecordingHistoryCleanupKind;
using Target = AudioStorageCleanupTarget;

namespace {

// A QCoro task starts running when it is called, so this one is already finished when the
// coordinator awaits it.
QCoro::Task<AudioStorageCleanupResult> ready(AudioStorageCleanupResult r) { co_return r; }
QCoro::Task<std::pair<qint64, qint64>> readyPair(std::pair<qint64, qint64> p) { co_return p; }

struct CoordinatorFixture : ::testing::Test {
    // Declared before the coordinator, which keeps a pointer to it: members are destroyed in
    // reverse order, so the coordinator goes first.
    AudioStorageAccess access;
    bool canRun = true;
    // No value means the job count is unknown, which refuses a cleanup just as a running job does;
    // only a known 0 lets it through.
    std::optional<int> jobs;
    AudioStorageCleanupResult sidecarResult;
    int metadataCalls = 0;
    int recentCleared = 0;
    int cacheCleared = 0;
    std::optional<AudioRetentionPeriod> stored;
    std::unique_ptr<AudioStorageCleanupCoordinator> coordinator;

    // The callbacks capture the fixture and read its fields when called, so a test can change them
    // after the coordinator is built. The language is fixed because the expected messages are
    // Chinese.
    void SetUp() override
    {
        L10n::setLanguage(QStringLiteral("zh-Hans"));
        AudioStorageCleanupCoordinator::Dependencies d;
        d.access = &access;
        d.canRunCleanup = [this] { return canRun; };
        d.agentJobActiveCount = [this] { return jobs; };
        d.storeRetentionPeriod = [this](AudioRetentionPeriod p) { stored = p; };
        d.backend.removeRecordingSidecars = [this](Kind) { return ready(sidecarResult); };
        d.backend.removeRecordingMetadata = [this](Kind) {
            ++metadataCalls;
            return readyPair({4, 0});
        };
        d.backend.clearRecentTranscriptionMenu = [this](Kind) { ++recentCleared; };
        d.backend.clearImportCache = [this] {
            ++cacheCleared;
            return ready({1, 2000, 0});
        };
        d.backend.deleteTerminalJobAudio = [] { return ready({}); };
        d.backend.removeImportedHistoryAudio = [] { return ready({}); };
        coordinator = std::make_unique<AudioStorageCleanupCoordinator>(d);
    }
    QString perform(Target t)
    {
        // waitFor spins an event loop until the task ends, which turns the coroutine into a plain
        // call for the tests.
        auto task = coordinator->perform(t);
        return QCoro::waitFor(task);
    }
};

} // namespace

TEST_F(CoordinatorFixture, RefusalsLeaveEverythingInPlace)
{
    EXPECT_EQ(perform(Target{Target::ImportCache{}}), QStringLiteral("Agent 任务已开始，缓存未删除。任务结束后再试。"));
    EXPECT_EQ(cacheCleared, 0);
    jobs = 1;
    EXPECT_EQ(perform(Target{Target::AgentJobAudio{}}), QStringLiteral("仍有文件转录任务运行，任务恢复音频未删除。"));
    // With the count known to be zero the same request now runs. The fake result {1, 2000, 0} is
    // read as one file, 2000 bytes and no failures.
    jobs = 0;
    EXPECT_EQ(perform(Target{Target::ImportCache{}}), QStringLiteral("文件转录缓存已清理 1 个文件，释放 2 KB。"));

    canRun = false;
    EXPECT_EQ(perform(Target{Target::RecordingHistory{Kind::all}}), AudioStorageCleanupCoordinator::busyRefusal());
    EXPECT_EQ(coordinator->manualGate(), AudioStorageCleanupCoordinator::busyRefusal());
    // A retention change is kept even while busy, and applied later.
    EXPECT_EQ(perform(Target{Target::Retention{AudioRetentionPeriod::twoDays}}),
              QStringLiteral("保留期限已保存；当前任务结束后自动清理。"));
    // The choice must be stored even though nothing was deleted, or the later cleanup would not
    // know the new period.
    EXPECT_EQ(stored, AudioRetentionPeriod::twoDays);
    EXPECT_TRUE(access.isIdle());
}

TEST_F(CoordinatorFixture, RecordsFollowOnlyAFileCleanupWithoutFailures)
{
    // The third number is the failure count. A single failure stops the run before the record
    // metadata and the recent menu are touched; with the same two files and no failure, both steps
    // run once.
    sidecarResult = {2, 0, 1};
    EXPECT_EQ(perform(Target{Target::RecordingHistory{Kind::processedTranscript}}),
              QStringLiteral("处理后转写已释放 0 KB；1 项删除失败。"));
    EXPECT_EQ(metadataCalls, 0);
    EXPECT_EQ(recentCleared, 0);
    sidecarResult = {2, 0, 0};
    EXPECT_EQ(perform(Target{Target::RecordingHistory{Kind::processedTranscript}}),
              QStringLiteral("处理后转写已永久删除，释放 0 KB。"));
    EXPECT_EQ(metadataCalls, 1);
    EXPECT_EQ(recentCleared, 1);
    EXPECT_FALSE(coordinator->isRunningCleanup());

    // The new period comes first and the old one second. Forever counts as the longest, and an
    // equal period does not shorten anything.
    EXPECT_TRUE(AudioStorageCleanupPolicy::shortensRetention(AudioRetentionPeriod::sevenDays, AudioRetentionPeriod::forever));
    EXPECT_FALSE(AudioStorageCleanupPolicy::shortensRetention(AudioRetentionPeriod::forever, AudioRetentionPeriod::twoDays));
    EXPECT_FALSE(AudioStorageCleanupPolicy::shortensRetention(AudioRetentionPeriod::thirtyDays, AudioRetentionPeriod::thirtyDays));
}
