/*
 * Checks a job snapshot from two sides: how it is written to JSON and read back, and how events
 * and endings change it. The record tests start from one small old-style record, edit single keys,
 * and pass it through JobListCodec alone or wrapped as a stored list. The lifecycle tests start
 * from one running snapshot, apply a transition at a fixed time, then read the fields and the
 * outward status words. The helpers build a fresh value per call, so no case sees another's edits.
 */
#include "Services/FileJobs/JobSnapshot.h"
#include "Platform/Core/UtcZone.h"
#include "Services/FileJobs/TranscriptionJobError.h"
#include "Services/FileJobs/TranscriptionJobState.h"
#include "Platform/Core/CancellationToken.h"
#include "Services/Recognition/RecognitionErrorText.h"
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <new>

using namespace brintovale;
using P = ImportedTranscriptionPhase;
using S = ImportedTranscriptionJobStatus;
using E = ImportedTranscriptionEvent;

namespace {

// Uses the older key names id and filePath and leaves out source kind, phase and progress, so the
// tests can see what decoding fills in. It must load as it stands, or the refusal cases that edit
// it would pass for the wrong reason.
QJsonObject minimalRecord()
{
    return QJsonDocument::fromJson(R"({"id":"6F1C1E5A-3F7B-4C39-9C1A-0B8F2D6E7A11","filePath":"/a.wav",
        "preservedAudioPath":"/spool/x.wav","requestFingerprint":{"resolvedPath":"/a.wav"},
        "options":{"includeTimestamps":false,"identifySpeakers":true},"createdAt":"2025-01-31T08:15:00Z",
        "status":"transcribing"})")
        .object();
}

// The stored list is a flat array in which an ID is followed by its record, so its length must be
// even. The ID in front stays fixed even where the record's own ID was removed.
QByteArray listOf(const QJsonObject &record)
{
    return QJsonDocument(QJsonArray{QStringLiteral("6F1C1E5A-3F7B-4C39-9C1A-0B8F2D6E7A11"), record}).toJson();
}

// Each call makes a new operation ID, so several of these can sit in one JobMap without replacing
// each other. The reducer cases measure against the start values 0.3 and copying.
JobSnapshot runningJob()
{
    JobSnapshot j;
    j.operationID = QUuid::createUuid();
    j.status = S::running;
    j.phase = P::copying;
    j.progress = 0.3;
    j.preservedAudioPath = QStringLiteral("/spool/a.wav");
    return j;
}

// A whole second in UTC: written dates keep no fraction, so a snapshot stamped with this value
// comes back equal.
const QDateTime kNow = QDateTime(QDate(2025, 1, 31), QTime(8, 0), utcZone());

} // namespace

TEST(JobRecord, writesBothKeyPairsAndRoundTripsWithoutFractions)
{
    JobSnapshot j = runningJob();
    j.sourceFilePath = QStringLiteral("/src/a.wav");
    // 08:00:00.750 goes in and 08:00:00 must come out. The fraction is later taken off j as well,
    // so that the equality check can compare the snapshots as a whole.
    j.createdAt = kNow.addMSecs(750);
    j.result = RecognitionResult::fromText(QStringLiteral("hi"));
    const QJsonObject o = JobListCodec::encode(j);
    EXPECT_EQ(o.value("operationID"), o.value("id"));
    EXPECT_EQ(o.value("sourceFilePath"), o.value("filePath"));
    EXPECT_TRUE(o.contains("sourceMetadata"));
    EXPECT_FALSE(o.contains("errorCode")); // absent, never null
    const auto back = JobListCodec::decode(o, JobListCodec::DateForm::iso8601);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->createdAt, kNow); // the fraction is dropped on writing
    j.createdAt = kNow;
    EXPECT_EQ(*back, j);
    EXPECT_EQ(JobListCodec::encodeList({}), QByteArray("[]"));
}

TEST(JobRecord, readsLegacyFormsAndRefusesBadRecords)
{
    auto job = JobListCodec::decodeListAnyDates(listOf(minimalRecord()));
    ASSERT_TRUE(job);
    const JobSnapshot j = job->begin().value();
    EXPECT_EQ(j.sourceFilePath, "/a.wav");
    // A record without a source kind reads as agent, and one without progress as 0.
    EXPECT_EQ(j.sourceKind, ImportedTranscriptionSourceKind::agent);
    // The single word transcribing sets two fields: status running and phase transcribing.
    EXPECT_EQ(j.status, S::running);
    EXPECT_EQ(j.phase, P::transcribing);
    EXPECT_EQ(j.progress, 0);

    QJsonObject both = minimalRecord();
    const QString other = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // With both ID keys present and different, operationID wins over the older id. decode is
    // called directly, so the fixed ID that listOf puts in front plays no part.
    both.insert("operationID", other);
    EXPECT_EQ(JobListCodec::decode(both, JobListCodec::DateForm::iso8601)->operationID, QUuid::fromString(other));

    QJsonObject cancelled = minimalRecord();
    cancelled.insert("status", "cancelled");
    const auto c = JobListCodec::decode(cancelled, JobListCodec::DateForm::iso8601);
    EXPECT_EQ(c->status, S::cancelled);
    // Unlike transcribing, the word cancelled tells nothing of the phase, which falls back to
    // queued.
    EXPECT_EQ(c->phase, P::queued);

    struct Case { const char *what; std::function<void(QJsonObject &)> edit; };
    // Each entry spoils one key of a record that otherwise loads. A bad record must make the whole
    // reading fail with no list at all, rather than give a list without it.
    const Case bad[] = {
        {"no id", [](QJsonObject &o) { o.remove("id"); }},
        {"no path", [](QJsonObject &o) { o.remove("filePath"); }},
        {"unknown status", [](QJsonObject &o) { o.insert("status", "paused"); }},
        {"fractional date", [](QJsonObject &o) { o.insert("createdAt", "2025-01-31T08:15:00.250Z"); }},
        {"wrong type", [](QJsonObject &o) { o.insert("progress", "half"); }},
        {"unknown kind", [](QJsonObject &o) { o.insert("sourceKind", "robot"); }},
    };
    for (const Case &c : bad) {
        QJsonObject o = minimalRecord();
        c.edit(o);
        EXPECT_FALSE(JobListCodec::decodeListAnyDates(listOf(o))) << c.what;
    }
    EXPECT_FALSE(JobListCodec::decodeListAnyDates("[\"6F1C1E5A-3F7B-4C39-9C1A-0B8F2D6E7A11\"]")) << "odd length";
}

TEST(JobRecord, numericDatesLoadThroughTheSecondReading)
{
    QJsonObject o = minimalRecord();
    // 760004100 s is 8796 whole days, which leads to 2025-01-31, with 29700 s left over, which is
    // 08:15. Counted from 1970 the same number would land in 1994.
    o.insert("createdAt", 760004100.0); // seconds since 2001-01-01
    const auto jobs = JobListCodec::decodeListAnyDates(listOf(o));
    ASSERT_TRUE(jobs);
    EXPECT_EQ(jobs->begin()->createdAt, QDateTime(QDate(2025, 1, 31), QTime(8, 15), utcZone()));
}

TEST(JobLifecycle, reducerTable)
{
    // setup bends a fresh running job, event is applied once at kNow, and check reads the outcome.
    struct Case {
        const char *what;
        std::function<void(JobSnapshot &)> setup;
        E event;
        std::function<void(const JobSnapshot &)> check;
    };
    // Earlier than the heartbeat its case sets at kNow minus 1 s, so taking over the report's time
    // would move the heartbeat back.
    const QDateTime older = kNow.addSecs(-60);
    // Within one phase progress does not fall: from 0.8, an update of 0.2 in copying leaves 0.8,
    // while the same update in slicing gives 0.2. A bare change of phase starts again at 0, except
    // completed, which gives 1. Slice counts differ: a report of 4 in total and 1 completed, on a
    // job at 3 of 5, gives 3 of 4, so the total may shrink but the completed count may not.
    const Case cases[] = {
        {"progress never goes back", [](JobSnapshot &) {}, E::progressEvent(0.1),
         [](const JobSnapshot &j) { EXPECT_DOUBLE_EQ(j.progress, 0.3); }},
        {"progress clamps at 1", [](JobSnapshot &) {}, E::progressEvent(1.7),
         [](const JobSnapshot &j) { EXPECT_DOUBLE_EQ(j.progress, 1); }},
        {"negative progress ignored", [](JobSnapshot &) {}, E::progressEvent(-0.5),
         [](const JobSnapshot &j) { EXPECT_DOUBLE_EQ(j.progress, 0.3); }},
        {"phase completed sets 1", [](JobSnapshot &) {}, E::phaseEvent(P::completed),
         [](const JobSnapshot &j) { EXPECT_DOUBLE_EQ(j.progress, 1); }},
        {"new phase resets", [](JobSnapshot &j) { j.progress = 0.9; }, E::phaseEvent(P::slicing),
         [](const JobSnapshot &j) { EXPECT_DOUBLE_EQ(j.progress, 0); }},
        {"same phase keeps", [](JobSnapshot &j) { j.progress = 0.9; }, E::phaseEvent(P::copying),
         [](const JobSnapshot &j) { EXPECT_DOUBLE_EQ(j.progress, 0.9); }},
        {"update new phase may lower", [](JobSnapshot &j) { j.progress = 0.8; }, E::update(P::slicing, 0.2),
         [](const JobSnapshot &j) { EXPECT_DOUBLE_EQ(j.progress, 0.2); }},
        {"update same phase keeps max", [](JobSnapshot &j) { j.progress = 0.8; }, E::update(P::copying, 0.2),
         [](const JobSnapshot &j) { EXPECT_DOUBLE_EQ(j.progress, 0.8); }},
        {"slice counts", [](JobSnapshot &j) { j.completedSlices = 3; j.totalSlices = 5; },
         E::update(P::copying, {}, {}, 4, 1),
         [](const JobSnapshot &j) { EXPECT_EQ(j.completedSlices, 3); EXPECT_EQ(j.totalSlices, 4); }},
        {"older report time keeps heartbeat", [&](JobSnapshot &j) { j.lastHeartbeatAt = kNow.addSecs(-1); },
         E::update(P::copying, {}, {}, {}, {}, older),
         [&](const JobSnapshot &j) { EXPECT_EQ(j.lastHeartbeatAt, kNow.addSecs(-1)); }},
        {"heartbeat without text keeps it", [](JobSnapshot &j) { j.progressDescription = "a"; }, E::heartbeat(),
         [](const JobSnapshot &j) { EXPECT_EQ(j.progressDescription, "a"); EXPECT_EQ(j.lastHeartbeatAt, kNow); }},
        {"queued phase keeps running", [](JobSnapshot &) {}, E::phaseEvent(P::queued),
         [](const JobSnapshot &j) {
             // A queued phase does not undo the start: the status stays running and just the
             // outward word changes.
             EXPECT_EQ(j.status, S::running);
             EXPECT_EQ(TranscriptionJobState::externalStatus(j), "initializing");
         }},
        {"progress on queued stays queued", [](JobSnapshot &j) { j.status = S::queued; }, E::progressEvent(0.5),
         [](const JobSnapshot &j) {
             // Progress on a queued job renews its message but does not start it.
             EXPECT_EQ(j.status, S::queued);
             EXPECT_EQ(j.agentMessage, TranscriptionJobState::kStillWorking);
         }},
        {"scoped reaching the reducer", [](JobSnapshot &j) { j.options.identifySpeakers = true; },
         E::scoped(QUuid::createUuid(), E::progressEvent(0.9)),
         [](const JobSnapshot &j) {
             // A scoped event that arrives still wrapped is a mere sign of life: the 0.9 inside is
             // not applied, while heartbeat and message are renewed. The speaker option selects
             // the other wording.
             EXPECT_DOUBLE_EQ(j.progress, 0.3);
             EXPECT_EQ(j.agentMessage, TranscriptionJobState::kStillWorkingSpeakers);
             EXPECT_EQ(j.lastHeartbeatAt, kNow);
         }},
    };
    for (const Case &c : cases) {
        JobSnapshot j = runningJob();
        c.setup(j);
        TranscriptionJobState::apply(c.event, j, kNow);
        SCOPED_TRACE(c.what);
        c.check(j);
    }
}

TEST(JobLifecycle, terminalTransitionsErrorCodesAndWords)
{
    JobSnapshot j = runningJob();
    j.completedSlices = 2;
    // Cancelling keeps the work done so far, here 0.3 and two slices, and offers the preserved
    // copy as the recovery file.
    TranscriptionJobState::cancel(j, kNow);
    EXPECT_EQ(j.status, S::cancelled);
    EXPECT_DOUBLE_EQ(j.progress, 0.3);
    EXPECT_EQ(j.completedSlices, 2);
    EXPECT_EQ(j.recoveryFilePath, j.preservedAudioPath);

    JobSnapshot f = runningJob();
    // Through fail, even a CancellationError ends in status failed; the error code is what tells
    // it apart.
    TranscriptionJobState::fail(f, std::make_exception_ptr(CancellationError()), kNow);
    EXPECT_EQ(f.status, S::failed);
    EXPECT_EQ(f.errorCode, "cancelled");
    EXPECT_EQ(TranscriptionJobState::errorCode(std::make_exception_ptr(TranscriptionJobError::managerUnavailable())),
              "runner_unavailable");
    EXPECT_EQ(TranscriptionJobState::errorCode(std::make_exception_ptr(std::runtime_error("x"))), "pipeline_failed");
    // Memory running short reads as such in the user's words, on both roads a job's
    // error takes (the pipeline's own, and the recognition step's inside it).
    const QString shortOfMemory = QStringLiteral("内存不足，无法加载或运行模型。请关闭其他程序后重试。");
    EXPECT_EQ(TranscriptionJobState::errorDescription(std::make_exception_ptr(std::bad_alloc())), shortOfMemory);
    EXPECT_EQ(recognitionErrorText(std::make_exception_ptr(std::bad_alloc())), shortOfMemory);

    JobSnapshot r = runningJob();
    // The status stays running for these three checks, so the phase alone decides the outward
    // word. Saving has no word of its own outside and reads as transcribing.
    r.phase = P::completed;
    EXPECT_EQ(TranscriptionJobState::externalStatus(r), "completed");
    r.phase = P::interrupted;
    EXPECT_EQ(TranscriptionJobState::externalStatus(r), "failed");
    r.phase = P::saving;
    EXPECT_EQ(TranscriptionJobState::externalStatus(r), "transcribing");
}

TEST(JobLifecycle, admissionCountsActiveJobsAndReservations)
{
    JobMap jobs;
    // Ten running and nine queued jobs make 19 active ones; the 30 completed ones added next must
    // not count. 19 + 0 is below the limit of 20, while 19 + 1 reservation reaches it and is
    // refused.
    for (int i = 0; i < 19; ++i) {
        JobSnapshot j = runningJob();
        j.status = i % 2 ? S::queued : S::running;
        jobs.insert(j.operationID, j);
    }
    for (int i = 0; i < 30; ++i) {
        JobSnapshot j = runningJob();
        j.status = S::completed;
        jobs.insert(j.operationID, j);
    }
    EXPECT_TRUE(JobQueuePolicy::shouldAdmit(jobs, 0, 20));
    EXPECT_FALSE(JobQueuePolicy::shouldAdmit(jobs, 1, 20));
}
