/*
 * Runs the audio retention service against a real history store with six recordings, a clock the
 * tests move by hand and switches for what keeps it busy. Tests either start a scheduled pass or
 * apply the policy at once, then check the pass count, the time of the next attempt and whether
 * the oldest recording is still on disk. A finished pass sets the next attempt six hours ahead, a
 * blocked one a minute ahead. Nothing waits for real time.
 */
#include "Services/History/AudioStorageAccess.h"
#include "Services/History/Runtime/AudioRetentionService.h"
#include "Services/History/TranscriptionHistory.h"
#include "tests/Services/DictationState/ProjectionFakes.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/TestSupport.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

struct RetentionFixture : ::testing::Test {
    QString support = test::makeTempDir(QStringLiteral("support"));
    FakeStatus app;
    AudioStorageAccess access;
    // Built from `support`, so it must be declared after it. The archive root set up below lies in
    // the same directory.
    TranscriptionHistory history{{support, test::makeTempDir(QStringLiteral("tmp"))}};
    AudioRetentionPeriod period = AudioRetentionPeriod::thirtyDays;
    // Fixed so that file ages and due times are exact; tests add seconds to it instead of
    // sleeping.
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), QTimeZone::utc());
    bool recorderBusy = false;
    int passes = 0;
    std::unique_ptr<AudioRetentionService> service;
    QUuid oldRecording;

    void SetUp() override
    {
        AudioRetentionService::Dependencies d;
        d.appState = &app;
        d.history = &history;
        d.access = &access;
        d.archiveRoot = support + QStringLiteral("/AudioHistory");
        d.period = [this] { return period; };
        d.now = [this] { return now; };
        d.hasActiveAudioWork = [this] { return recorderBusy; };
        service = std::make_unique<AudioRetentionService>(d);
        // The signal also comes with false, which adds nothing, so `passes` counts just the passes
        // that really ran.
        QObject::connect(service.get(), &AudioRetentionService::passFinished, [this](bool ran) { passes += ran; });
        // Six delivered recordings, the oldest ten days old: a 2-day period removes it.
        for (int i = 0; i < 6; ++i) {
            ArchivedAudio a;
            a.id = QUuid::createUuid();
            a.folderURL = d.archiveRoot + QStringLiteral("/2026-02-20/10-00-0%1_").arg(i) + upperUUIDString(a.id) +
                          QStringLiteral("_dictate");
            a.url = a.folderURL + QStringLiteral("/recording.wav");
            QDir().mkpath(a.folderURL);
            QFile f(a.url);
            f.open(QIODevice::WriteOnly);
            f.write("RIFF");
            // The bytes must be on disk before the time is set, or the buffered write at closing
            // would renew the modification time and make the recording look new.
            f.flush();
            f.setFileTime(now.addDays(i == 0 ? -10 : -1).addSecs(i), QFileDevice::FileModificationTime);
            f.close();
            history.createRecord(a, QStringLiteral("m"));
            history.updateRecord(a.id, [](TranscriptionRecord &r) { r.state = TranscriptionRecord::RecordState::delivered; });
            if (i == 0)
                oldRecording = a.id;
        }
    }
    // Reads the path from the record at each call, so it relies on the record and its stored path
    // surviving the removal of the audio.
    QString oldAudio() const
    {
        return support + QStringLiteral("/AudioHistory/") + *history.record(oldRecording)->audioRelativePath;
    }
    void run(bool onlyIfDue)
    {
        QCoro::Task<void> pass = service->runScheduledRetention(onlyIfDue);
        QCoro::waitFor(pass);
    }
    // An empty result means the pass was refused, not that it found nothing to remove.
    std::optional<AudioStorageCleanupResult> applyNow()
    {
        auto pass = service->applyRetentionPolicyNow(true);
        return QCoro::waitFor(pass);
    }
};

} // namespace

TEST_F(RetentionFixture, PeriodChangeMakesAPassDueAndACleanPassWaitsSixHours)
{
    run(true); // 30 days: due once, nothing that old
    EXPECT_EQ(passes, 1);
    EXPECT_TRUE(QFileInfo::exists(oldAudio()));
    EXPECT_EQ(service->schedule().nextAttempt, now.addSecs(21600));
    run(true);
    EXPECT_EQ(passes, 1); // not due again yet

    period = AudioRetentionPeriod::twoDays;
    // The clock has not moved since the last pass, so the changed period alone makes this one due.
    // Two days is shorter than the ten-day age of the oldest file.
    run(true);
    EXPECT_EQ(passes, 2);
    EXPECT_FALSE(QFileInfo::exists(oldAudio()));
    EXPECT_EQ(service->schedule().nextAttempt, now.addSecs(21600));
}

TEST_F(RetentionFixture, BusyStatesBlockThePassAndRetryInAMinute)
{
    period = AudioRetentionPeriod::twoDays;
    app.status = PipelineStatus::slicing;
    run(true);
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(service->schedule().nextAttempt, now.addSecs(60));
    EXPECT_TRUE(QFileInfo::exists(oldAudio()));

    app.status = PipelineStatus::complete;
    recorderBusy = true;
    // The recorder and a running job are switched on one at a time, so each is shown to block by
    // itself.
    EXPECT_FALSE(applyNow());
    recorderBusy = false;
    service->activeJobCount = [] { return 1; };
    EXPECT_FALSE(applyNow());
    service->activeJobCount = [] { return 0; };

    // A dictation finishing while a reader holds the storage keeps the maintenance pending.
    auto reader = access.beginWork();
    // Moves past the 60-second retry, so being not yet due cannot explain why no pass runs; the
    // held storage is the only obstacle left.
    now = now.addSecs(120);
    run(false);
    EXPECT_TRUE(service->bufferMaintenancePending());
    EXPECT_EQ(passes, 0);
    reader->release();
    now = now.addSecs(120); // the minute retry is due again
    run(true);
    EXPECT_EQ(passes, 1);
    EXPECT_FALSE(service->bufferMaintenancePending());
    EXPECT_FALSE(QFileInfo::exists(oldAudio()));
    EXPECT_TRUE(access.isIdle());
}

TEST_F(RetentionFixture, ForeverNeverExpiresButADictationStillTidiesAndTheLoopStartsOnce)
{
    period = AudioRetentionPeriod::forever;
    // With no age limit a scheduled check has nothing to do, so it does not even count as a pass.
    run(true);
    EXPECT_EQ(passes, 0);
    run(false); // after a dictation: one pass with no age limit
    EXPECT_EQ(passes, 1);
    EXPECT_TRUE(QFileInfo::exists(oldAudio()));

    service->scheduleMaintenanceIfNeeded();
    service->scheduleMaintenanceIfNeeded();
    // The maintenance timer is a child of the service, so counting its QTimer children shows that
    // the second call started no other.
    EXPECT_EQ(service->findChildren<QTimer *>().size(), 1);
}
