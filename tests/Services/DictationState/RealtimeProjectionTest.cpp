/*
 * Drives the realtime projection service with in-memory fakes and checks what a finished or failed
 * dictation leaves in the status, the HUD, the history and the saved transcripts. A test fills the
 * run metadata first, reports the outcome to the service, then waits for the status to change,
 * because the result may arrive after the call has returned. Only then are the recorded calls
 * compared. The idle reset runs on a short delay that the fixture and the waits share.
 */
#include <gtest/gtest.h>

#include "ProjectionFakes.h"
#include "Services/DictationState/RealtimeDictationProjectionService.h"
#include "Services/DictationState/RecorderRunStoring.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <map>

using namespace brintovale;
using H = RealtimeTranscriptionHistory;

namespace {

// Serves whatever run a test puts in meta. Only the vocabulary identity is used up by reading;
// clearing the delivered run does nothing, so a test can still compare against meta afterwards.
class StaticRunStore : public RecorderRunStoring {
public:
    RecordingRunMetadata meta;
    int vocabularyConsumed = 0;
    RecordingRunMetadata currentRunMetadata() const override { return meta; }
    std::optional<ContinuousInstant> consumeStopInstant() override { return std::nullopt; }
    std::optional<QUuid> consumeVocabularySourceEventID() override
    {
        ++vocabularyConsumed;
        // Hands the identity out and leaves nullopt behind, so a second call gets nothing while
        // the counter still rises.
        return std::exchange(meta.vocabularySourceEventID, std::nullopt);
    }
    std::shared_ptr<TwoStageDictationHandoff> consumePreparedDictation() override { return nullptr; }
    void clearDeliveredRunMetadata() override {}
};

// Keeps the updates of each record in arrival order, so a test can check the sequence of states
// and not just the last one.
class FakeHistory : public H {
public:
    std::map<QUuid, std::vector<H::RecordUpdate>> records;
    std::vector<H::ArchivedRecording> created;
    QString modelName;
    bool forgetAfterCreate = false;
    QUuid createRecord(const ArchivedRecording &audio, const QString &model) override
    {
        created.push_back(audio);
        modelName = model;
        const QUuid id = QUuid::createUuid();
        // Indexing the map inserts an empty update list, and that entry is what lets updateRecord
        // find the id. Without it the id is still returned, but updates to it report false.
        if (!forgetAfterCreate)
            records[id];
        return id;
    }
    bool updateRecord(const QUuid &id, const RecordUpdate &u) override
    {
        auto it = records.find(id);
        if (it == records.end())
            return false;
        it->second.push_back(u);
        return true;
    }
};

constexpr int kRealtimeIdleResetMs = 20;

// The service holds pointers to app and hud, and the save hook captures this, so the fixture must
// stay at one address. The service is declared last and is therefore destroyed first, while
// everything it points to is still alive.
struct RealtimeProjectionFixture {
    FakeStatus app;
    FakeHUD hud;
    std::shared_ptr<StaticRunStore> store = std::make_shared<StaticRunStore>();
    std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
    QList<std::pair<QString, QString>> saved; // (text, folder)
    std::unique_ptr<RealtimeDictationProjectionService> service;
    RealtimeProjectionFixture()
    {
        RealtimeDictationProjectionService::Dependencies d;
        d.appState = &app;
        d.hud = &hud;
        d.runStore = store;
        d.history = history;
        // A fixed length means no real audio has to exist; the 2.5 comes back as durationSeconds
        // in the archived recording.
        d.audioDuration = [](const QString &) { return 2.5; };
        d.saveTranscripts = [this](const QString &text, const QString &folder) { saved.append({text, folder}); };
        d.idleResetDelayMs = kRealtimeIdleResetMs;
        service = std::make_unique<RealtimeDictationProjectionService>(std::move(d));
    }
};

} // namespace

TEST(RealtimeDictationProjectionService, CompletionRecordsTheRunAndShowsIt)
{
    RealtimeProjectionFixture f;
    const QString folder = test::makeTempDir() + QStringLiteral("/10-00-00_run");
    // Only the folder is made. The recording itself is never written.
    QDir().mkpath(folder);
    f.store->meta.archiveID = QUuid::createUuid();
    f.store->meta.recordingURL = folder + QStringLiteral("/recording.wav");
    f.store->meta.vocabularySourceEventID = QUuid::createUuid();

    f.service->realtimeCompleted(QStringLiteral("你好👍🏽"), DictationMode::dictate,
                                 RealtimeDictationDeliveryMethod::directTextField);
    // Checked before the first wait, so the identity has to be taken inside the call and not in
    // work that runs later.
    EXPECT_EQ(f.store->vocabularyConsumed, 1); // read at once
    ASSERT_TRUE(test::waitUntil([&] { return f.app.status == PipelineStatus::complete; }));
    EXPECT_EQ(f.app.description, QStringLiteral("转写完成"));
    EXPECT_EQ(f.app.lastProcessed, QStringLiteral("当前光标位置"));
    EXPECT_EQ(f.app.recents, QStringList{QStringLiteral("你好👍🏽")});
    EXPECT_EQ(f.hud.shown.back(), std::make_pair(DictationHUDState::success(QStringLiteral("已实时写入"), 3), false));

    // A fatal check, because the lines below index the first entry.
    ASSERT_EQ(f.history->created.size(), 1u);
    EXPECT_EQ(f.history->created[0].id, f.store->meta.archiveID);
    EXPECT_EQ(f.history->created[0].folderURL, folder);
    EXPECT_DOUBLE_EQ(f.history->created[0].durationSeconds, 2.5);
    EXPECT_EQ(f.history->modelName, QStringLiteral("Qwen3-ASR 0.6B (4-bit)"));
    // One record was created, so begin() is that record.
    const auto &updates = f.history->records.begin()->second;
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0].state, H::RecordState::transcribed);
    EXPECT_EQ(updates[1].state, H::RecordState::processed);
    EXPECT_EQ(updates[2].state, H::RecordState::delivered);
    EXPECT_EQ(updates[2].deliveryMethod, RealtimeDictationDeliveryMethod::directTextField);
    EXPECT_EQ(f.saved, (QList<std::pair<QString, QString>>{{QStringLiteral("你好👍🏽"), folder}}));
    // The second half of the sequence: after the configured delay the status returns to idle and
    // the description to its waiting text.
    ASSERT_TRUE(test::waitUntil([&] { return f.app.status == PipelineStatus::idle; }));
    EXPECT_EQ(f.app.description, QStringLiteral("等待设备连接..."));
}

// With no archiveID there is nothing to file the run under, so the history stays empty while
// status and HUD still report success. The clipboard delivery also selects other wording than the
// direct text field.
TEST(RealtimeDictationProjectionService, CompletionWithoutArchiveStillShowsButRecordsNothing)
{
    RealtimeProjectionFixture f;
    f.store->meta.recordingURL = QStringLiteral("/tmp/nowhere.wav");
    f.service->realtimeCompleted(QStringLiteral("ok"), DictationMode::translate,
                                 RealtimeDictationDeliveryMethod::clipboardOnly);
    ASSERT_TRUE(test::waitUntil([&] { return f.app.status == PipelineStatus::complete; }));
    EXPECT_EQ(f.app.lastProcessed, QStringLiteral("剪贴板"));
    EXPECT_EQ(f.hud.shown.back().first.text, QStringLiteral("已完成"));
    EXPECT_TRUE(f.history->created.empty());

    // A status that moved on is left alone by the reset.
    f.app.status = PipelineStatus::transcribing;
    // Waiting out the delay matters: checked at once, the status would look untouched simply
    // because the reset was still pending.
    test::waitPastTimersOf(kRealtimeIdleResetMs); // the completion's reset has run
    EXPECT_EQ(f.app.status, PipelineStatus::transcribing);
}

TEST(RealtimeDictationProjectionService, FailureShowsTheMessageAndLeavesTheStallFlag)
{
    RealtimeProjectionFixture f;
    f.app.error = std::nullopt;
    f.service->realtimeFailed(QStringLiteral("麦克风没有写入音频"));
    ASSERT_TRUE(test::waitUntil([&] { return f.app.status == PipelineStatus::error; }));
    EXPECT_EQ(f.app.description, QStringLiteral("实时听写失败"));
    EXPECT_EQ(f.app.error, QStringLiteral("麦克风没有写入音频"));
    EXPECT_DOUBLE_EQ(f.app.prog, 0);
    EXPECT_EQ(f.hud.shown.back(), std::make_pair(DictationHUDState::error(QStringLiteral("麦克风没有写入音频")), false));
    // An error has to stay readable, so the check comes only after the time in which a completion
    // would have gone back to idle.
    test::waitPastTimersOf(kRealtimeIdleResetMs); // a reset the failure scheduled has run
    EXPECT_EQ(f.app.status, PipelineStatus::error); // no return to idle
}
