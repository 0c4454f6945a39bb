/*
 * Checks what a start makes of the files and records the previous run left, and so which
 * dictations are offered to the user again. Most tests seed a history store on disk, close it,
 * open a new one on the same directory as a restart would, and run the reconciliation. That pass
 * joins records, audio folders, text checkpoints and recovery copies into the rows of the fake
 * application state, and marks records that were cut short. How the last run ended has to be set
 * on the service first, because it picks the wording of that mark. Clipboard, paste target and
 * purge are passed in as callbacks, so the tests decide their answers.
 */
#include "Platform/Core/UserDefaults.h"
#include "Services/Delivery/UndeliveredTextCheckpoint.h"
#include "Services/History/Runtime/RecoveryRows.h"
#include "Services/History/Runtime/StartupRecoveryService.h"
#include "Services/History/TranscriptionHistory.h"
#include "tests/Services/DictationState/ProjectionFakes.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace brintovale;
using State = TranscriptionRecord::RecordState;

namespace {

void startupRecoveryWriteFile(const QString &path, const QByteArray &bytes = "RIFF")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Each call gives a new id and a time 100 seconds in the past, so the record reads as one from
// before this start.
TranscriptionRecord record(State state, std::optional<QString> text = std::nullopt)
{
    TranscriptionRecord r;
    r.id = QUuid::createUuid();
    r.timestamp = QDateTime::currentDateTimeUtc().addSecs(-100);
    r.state = state;
    r.rawTranscript = text;
    return r;
}

// A store in `support` left holding this one record, whose recording is `audio`.
void seedOneRecord(const QString &support, TranscriptionRecord &r, const QString &audio)
{
    startupRecoveryWriteFile(audio);
    // This store lives only until the function returns. What a test sees later comes from the file
    // that persist writes, not from memory. `r` is taken by reference so that the caller's copy
    // gets the relative audio path too.
    TranscriptionHistory seed({support, test::makeTempDir(QStringLiteral("tmp"))});
    r.audioRelativePath = seed.relativeArchivePath(audio);
    seed.records.push_back(r);
    seed.persist(r);
}

// No row and a row without text both give an empty value, so use it where the text itself is
// expected.
std::optional<QString> rowText(const FakeStatus &app, const QString &url)
{
    const auto row = RecoveryRows::find(app, url, std::nullopt);
    return row ? row->retainedText : std::nullopt;
}

} // namespace

TEST(RestoreRecords, DispositionsAndMarkingFollowTheRecord)
{
    FakeStatus app;
    InMemoryUserDefaults defaults;
    StartupRecoveryService service(app);
    const QString dir = test::makeTempDir(QStringLiteral("restore"));
    int n = 0;
    // Gives a record its own audio file, numbered so that no two share one. The path stored is
    // absolute, which works here because the resolver passed below returns it unchanged.
    auto withAudio = [&](TranscriptionRecord r) {
        const QString path = dir + QStringLiteral("/r%1/recording.wav").arg(n++);
        startupRecoveryWriteFile(path);
        r.audioRelativePath = path;
        return r;
    };
    // Its text was left on the clipboard only, so the row is lowered to background although the
    // record asks for attention.
    auto pasteOnly = withAudio(record(State::pendingDelivery, QStringLiteral("hello")));
    pasteOnly.deliveryMethod = TranscriptionRecord::DeliveryMethod::clipboardOnly;
    pasteOnly.recoveryDisposition = RecoveryDisposition::attention;
    auto askPasteOnly = pasteOnly;
    // A copy needs its own id and its own audio, or its row would be taken for that of the first.
    // The throwaway record two lines down serves just to create that file.
    askPasteOnly.id = QUuid::createUuid();
    askPasteOnly.mode = DictationMode::askAnything;
    askPasteOnly.recoveryDisposition.reset();
    askPasteOnly.audioRelativePath = withAudio(record(State::archived)).audioRelativePath;
    auto errored = withAudio(record(State::processed));
    errored.errorMessage = QStringLiteral("x");
    auto cancelled = withAudio(record(State::cancelled));
    auto finishedArchived = withAudio(record(State::archived));
    // A transcript beside the audio shows that an archived record was finished, so it gets no row;
    // without it the state alone would look like a run cut short.
    startupRecoveryWriteFile(QFileInfo(*finishedArchived.audioRelativePath).path() + QStringLiteral("/transcript.txt"), "t");
    auto failedNoPath = record(State::failed);
    auto failedGone = record(State::failed);
    failedGone.audioRelativePath = dir + QStringLiteral("/gone.wav");
    const auto delivered = withAudio(record(State::delivered));

    const struct {
        // The record is copied into the table, so its id still finds the row and the mark after
        // the pass has worked on its own list.
        TranscriptionRecord r;
        std::optional<RecoveryDisposition> row; // none: no row
        bool marked;
    } cases[] = {
        {pasteOnly, RecoveryDisposition::background, false},
        {askPasteOnly, RecoveryDisposition::background, true},
        {errored, RecoveryDisposition::attention, true},
        {cancelled, RecoveryDisposition::background, false},
        {finishedArchived, std::nullopt, false},
        {failedNoPath, std::nullopt, false},
        {failedGone, std::nullopt, false},
        {delivered, std::nullopt, false},
    };
    std::deque<TranscriptionRecord> records;
    for (const auto &c : cases)
        records.push_back(c.r);
    QSet<QUuid> marked;
    int purges = 0;
    std::vector<QUuid> looked;
    test::LiveLogCapture log;
    const auto counts = service.restoreRecoverableRecords(
        records,
        [&](const TranscriptionRecord &r) {
            looked.push_back(r.id);
            return r.audioRelativePath;
        },
        [&] { ++purges; }, [&](const QUuid &id) { marked.insert(id); }, defaults);
    EXPECT_EQ(purges, 1);
    // Four is the number of cases that expect a row. The two failed records without usable audio
    // appear in the log checks below, one for a missing path and one for a missing file.
    EXPECT_EQ(counts, (StartupRecoveryService::Counts{4, 1, 1}));
    for (const auto &c : cases) {
        const auto row = RecoveryRows::find(app, std::nullopt, c.r.id);
        EXPECT_EQ(row ? row->recoveryDisposition : std::nullopt, c.row) << TranscriptionRecord::rawValue(c.r.state).toStdString();
        EXPECT_EQ(marked.contains(c.r.id), c.marked) << TranscriptionRecord::rawValue(c.r.state).toStdString();
    }
    EXPECT_EQ(std::count(looked.begin(), looked.end(), delivered.id), 0);
    EXPECT_EQ(log.matching(QStringLiteral("reason=noAudioURL relativePath=nil")).size(), 1);
    EXPECT_EQ(log.matching(QStringLiteral("reason=fileNotFound path=") + *failedGone.audioRelativePath).size(), 1);
    // With no records the purge still runs once. The other callbacks are empty functions, which
    // would throw if they were called.
    EXPECT_EQ(service.restoreRecoverableRecords({}, {}, [&] { ++purges; }, {}, defaults), StartupRecoveryService::Counts{});
    EXPECT_EQ(purges, 2);
}

// A kept run's row names why it was kept after a restart as it did before: the reason
// and its cause travel in the record file; a record without them (an older one, or a
// failed transcription) shows the general text.
TEST(RestoreRecords, ARowKeepsTheReasonItsRecordSaved)
{
    FakeStatus app;
    InMemoryUserDefaults defaults;
    StartupRecoveryService service(app);
    service.setPreviousRunEndedCleanly(true);
    const QString dir = test::makeTempDir(QStringLiteral("restore-reason"));
    const struct {
        std::optional<QString> reason, cause;
        State state = State::failed;
        // A case that leaves this out expects exactly the saved reason, and so no reason when none
        // was saved.
        std::optional<QString> shown = reason; // the row's reason
    } cases[] = {
        {QStringLiteral("翻译失败（{0}）"), QStringLiteral("API Key 被拒绝")},
        {QStringLiteral("改写失败（{0}）"), QStringLiteral("回答中断")},
        {QStringLiteral("Ask Anything 失败（{0}）"), QStringLiteral("请求被限流")},
        {QStringLiteral("语音识别模型不可用"), std::nullopt},
        {std::nullopt, std::nullopt},
        // Without a saved reason: a cancelled run reads cancelled, one the application's end
        // cut short (its record stopped midway) reads interrupted, never failed.
        {std::nullopt, std::nullopt, State::cancelled, QStringLiteral("处理已取消")},
        {std::nullopt, std::nullopt, State::archived, QStringLiteral("处理中断：应用已退出")},
        {std::nullopt, std::nullopt, State::processed, QStringLiteral("处理中断：应用已退出")},
        // Marked cut short by an earlier start, a record keeps saying so at the next.
        {std::nullopt, std::nullopt, State::failed, TranscriptionHistory::crashMessage},
        {std::nullopt, std::nullopt, State::failed, StartupRecoveryService::quitMessage},
    };
    std::deque<TranscriptionRecord> records;
    int n = 0;
    for (const auto &c : cases) {
        TranscriptionRecord r = record(c.state, QStringLiteral("text"));
        r.audioRelativePath = dir + QStringLiteral("/r%1/recording.wav").arg(n++);
        startupRecoveryWriteFile(*r.audioRelativePath);
        // A failed record shows its error message as the reason only when that is one of the
        // cut-short messages. The long provider error given to the other cases must not reach the
        // row: for the case with neither reason nor cause the row's reason stays empty.
        if (c.state == State::failed)
            r.errorMessage = c.shown && !c.reason ? *c.shown
                                                  : QStringLiteral("后处理失败：服务商拒绝了 API Key（HTTP 401）。已保留原始转写");
        else
            r.recoveryDisposition = RecoveryDisposition::attention;
        r.recoveryReason = c.reason;
        r.recoveryReasonCause = c.cause;
        // Goes through the JSON form and back, because a restart only has what the record file
        // holds; a field lost there would pass unnoticed with the record in memory.
        const auto reread = TranscriptionRecord::fromJson(r.toJson());
        ASSERT_TRUE(reread);
        records.push_back(*reread);
    }
    service.restoreRecoverableRecords(
        records, [](const TranscriptionRecord &r) { return r.audioRelativePath; }, [] {}, [](const QUuid &) {}, defaults);
    for (size_t i = 0; i < records.size(); ++i) {
        const auto row = RecoveryRows::find(app, std::nullopt, records[i].id);
        ASSERT_TRUE(row) << i;
        // Records and cases were filled in the same order, so one index serves both.
        EXPECT_EQ(row->reason, cases[i].shown) << i;
        EXPECT_EQ(row->reasonCause, cases[i].cause) << i;
    }
    // A value of the wrong type costs the row its reason, never the record.
    QJsonObject odd = records.front().toJson();
    // A number where a string belongs must cost only this field, since dropping the record would
    // lose the dictation with it.
    odd.insert(QStringLiteral("recoveryReason"), 7);
    const auto kept = TranscriptionRecord::fromJson(odd);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->recoveryReason);
}

// One archive tree holding what a crash and failed deliveries leave behind.
TEST(StartupReconciliation, RebuildsTheRecoveryListFromWhatThePreviousRunLeft)
{
    const QString support = test::makeTempDir(QStringLiteral("support"));
    const QString tmp = test::makeTempDir(QStringLiteral("tmp"));
    const QString root = support + QStringLiteral("/AudioHistory");
    const QString day = root + QStringLiteral("/2025-03-07");
    // All folders carry the same time, so only the UUID keeps them apart and ties each folder to
    // its record.
    auto folderOf = [&](const QUuid &id, const char *word) -> QString {
        return day + QStringLiteral("/14-05-09_") + upperUUIDString(id) + u'_' + QLatin1String(word);
    };
    InMemoryUserDefaults defaults;

    // 1. Crash mid-dictation: audio, no record.
    const QUuid crashed = QUuid::createUuid();
    const QString crashedAudio = folderOf(crashed, "dictate") + QStringLiteral("/recording.wav");
    startupRecoveryWriteFile(crashedAudio);
    // 2. Failed delivery: a delivered-looking record whose checkpoint says otherwise.
    const QUuid undelivered = QUuid::createUuid();
    const QString undeliveredFolder = folderOf(undelivered, "translate");
    startupRecoveryWriteFile(undeliveredFolder + QStringLiteral("/recording.wav"));
    // The event saved here is not the record's id, so the two are joined by the folder and not by
    // the event.
    UndeliveredTextCheckpoint::save(undeliveredFolder, QUuid::createUuid(), DictationMode::translate, QStringLiteral("未送达"));
    // 3. A damaged checkpoint next to its audio (a delivered record knows the folder).
    const QUuid damagedID = QUuid::createUuid();
    const QString damaged = folderOf(damagedID, "dictate");
    startupRecoveryWriteFile(damaged + QStringLiteral("/recording.wav"));
    // JSON cut off after a key, as a write that stopped halfway would leave it. It cannot be
    // decoded, but the audio beside it is still good.
    startupRecoveryWriteFile(UndeliveredTextCheckpoint::path(damaged), "{\"version\":");
    // 4. A dismissed recovery copy and a kept one.
    const QString external = test::makeTempDir(QStringLiteral("external"));
    startupRecoveryWriteFile(external + QStringLiteral("/recovery_dictate_a.wav"));
    startupRecoveryWriteFile(external + QStringLiteral("/recovery_translate_b.wav"));
    // Dismissals are stored as canonical paths, so this one is written in the same form.
    defaults.set(RecoveryRows::dismissedPathsKey,
                 QStringList{QFileInfo(external + QStringLiteral("/recovery_dictate_a.wav")).canonicalFilePath()});

    // Declared outside the block below, which closes the seeding store before the one under test
    // opens the same directory.
    QString shared;
    {
        TranscriptionHistory seed({support, tmp});
        int order = 0; // distinct times keep the loaded order (newest first) the order added
        auto add = [&](TranscriptionRecord r, const std::optional<QString> &audio) {
            // Each record is one second older than the one before. Loading puts the newest first,
            // which is what makes `first` the keeper of the shared file.
            r.timestamp = QDateTime::currentDateTimeUtc().addSecs(-1000 - order++);
            if (audio)
                r.audioRelativePath = seed.relativeArchivePath(*audio);
            seed.records.push_back(r);
            seed.persist(r);
            return r;
        };
        TranscriptionRecord delivered = record(State::delivered, QStringLiteral("未送达"));
        delivered.id = undelivered;
        add(delivered, undeliveredFolder + QStringLiteral("/recording.wav"));
        TranscriptionRecord damagedRecord = record(State::delivered);
        damagedRecord.id = damagedID;
        add(damagedRecord, damaged + QStringLiteral("/recording.wav"));
        // Failed records: text without audio stays; neither text nor audio goes;
        // of three sharing one file the first keeps it, the second (no text) goes
        // and the third stays because it holds text.
        add(record(State::failed, QStringLiteral("只剩文字")), std::nullopt);
        add(record(State::failed), std::nullopt);
        TranscriptionRecord first = record(State::failed);
        shared = folderOf(first.id, "dictate") + QStringLiteral("/recording.wav");
        startupRecoveryWriteFile(shared);
        add(first, shared);
        add(record(State::failed), shared);
        add(record(State::failed, QStringLiteral("重复但有文字")), shared);
    }

    TranscriptionHistory history({support, tmp});
    // Two delivered records, two without audio and three sharing one file make seven. The crashed
    // dictation is not among them, since it has audio only.
    ASSERT_EQ(history.records.size(), 7u);
    FakeStatus app;
    // A row from nowhere, to show that the list is rebuilt and not added to.
    app.rows.append(RecoveryRecording{QUuid::createUuid(), QStringLiteral("/stale"), {}, QStringLiteral("dictate")});
    StartupRecoveryService service(app);
    StartupRecoveryService::Operations ops;
    // Points the scan for recovery copies at the test's own directory, so nothing outside it
    // decides the result.
    ops.externalRecoveryDirectories = QStringList{external};
    int purged = 0;
    ops.purge = [&](const QSet<QUuid> &, const QString &) { ++purged; };
    test::LiveLogCapture log;
    service.reconcileStartupRecovery(root, ops, history, defaults);

    EXPECT_EQ(purged, 1);
    // The crash orphan got a failed record and a row; two failed records without
    // text went (no audio, and the second of two on one file); the rest stayed.
    ASSERT_TRUE(history.record(crashed));
    EXPECT_EQ(history.record(crashed)->state, State::failed);
    EXPECT_EQ(history.record(crashed)->errorMessage, TranscriptionHistory::crashMessage);
    // Seven loaded, plus one made for the crash orphan, minus the two failed records without text,
    // leaves six.
    EXPECT_EQ(history.records.size(), 6u);
    // The two left are the record that has only text and the third of those sharing a file. The
    // orphan and the keeper of the shared file are failed as well, but hold no text.
    int failedWithText = 0;
    for (const auto &r : history.records)
        failedWithText += r.state == State::failed && r.rawTranscript.has_value();
    EXPECT_EQ(failedWithText, 2);

    EXPECT_FALSE(RecoveryRows::find(app, QStringLiteral("/stale"), std::nullopt));
    const auto orphanRow = RecoveryRows::find(app, crashedAudio, std::nullopt);
    ASSERT_TRUE(orphanRow);
    EXPECT_EQ(orphanRow->sourceEventID, crashed);
    // The record says delivered, yet its checkpoint still exists, and the checkpoint decides: the
    // text is offered again.
    EXPECT_EQ(rowText(app, undeliveredFolder + QStringLiteral("/recording.wav")), QStringLiteral("未送达"));
    EXPECT_EQ(RecoveryRows::find(app, undeliveredFolder + QStringLiteral("/recording.wav"), std::nullopt)->mode,
              QStringLiteral("translate"));
    const auto damagedRow = RecoveryRows::find(app, damaged + QStringLiteral("/recording.wav"), std::nullopt);
    ASSERT_TRUE(damagedRow);
    EXPECT_TRUE(damagedRow->hasAudio);
    EXPECT_EQ(damagedRow->recoveryDisposition, RecoveryDisposition::attention);
    // The damaged checkpoint costs its text but not the row: the audio stays offered and the user
    // is told.
    EXPECT_EQ(app.error, StartupRecoveryService::damagedCheckpointMessage);
    EXPECT_FALSE(RecoveryRows::find(app, external + QStringLiteral("/recovery_dictate_a.wav"), std::nullopt));
    const auto kept = RecoveryRows::find(app, external + QStringLiteral("/recovery_translate_b.wav"), std::nullopt);
    ASSERT_TRUE(kept);
    // A copy found outside the archive has no record, so the mode must come from its file name,
    // recovery_translate_b.wav.
    EXPECT_EQ(kept->mode, QStringLiteral("translate"));
    EXPECT_EQ(kept->recoveryDisposition, RecoveryDisposition::background);
    EXPECT_EQ(log.matching(QStringLiteral("Found 1 crash orphan(s) — added to recovery list")).size(), 1);
    // The space at the end of the pattern keeps a total such as 60 from matching.
    EXPECT_EQ(log.matching(QStringLiteral("recovery.scan total=6 ")).size(), 1);
    const auto sharedRow = RecoveryRows::find(app, shared, std::nullopt);
    ASSERT_TRUE(sharedRow);
    EXPECT_EQ(sharedRow->recoveryDisposition, RecoveryDisposition::attention);
    // The five are the crash orphan, the undelivered text, the damaged checkpoint, the kept copy
    // and the shared file. The third record on that file adds no second row, and the one with text
    // but no audio gets none.
    EXPECT_EQ(app.rows.size(), 5);

    // A second launch finds no new orphan and lists the same rows again.
    const auto rowsBefore = app.rows.size();
    // The orphan has a record by now, so it must not be counted or added again, and the rebuilt
    // list must not pile up on the old one.
    service.reconcileStartupRecovery(root, ops, history, defaults);
    EXPECT_EQ(app.rows.size(), rowsBefore);
    EXPECT_EQ(history.records.size(), 6u);
}

TEST(StartupReconciliation, StoredPathsNeverLeadOutOfTheArchive)
{
    const QString support = test::makeTempDir(QStringLiteral("support"));
    const QString root = support + QStringLiteral("/AudioHistory");
    // This file really exists, so the refusals below cannot be put down to a missing file.
    startupRecoveryWriteFile(support + QStringLiteral("/secret.wav"));
    startupRecoveryWriteFile(root + QStringLiteral("/a/recording.wav"));
    TranscriptionRecord r = record(State::archived);
    // Three ways out of the archive are tried: climbing with "..", an absolute path, and a link
    // inside the archive that points outside. The last one looks harmless as text and shows only
    // once the link is resolved.
    r.audioRelativePath = QStringLiteral("../secret.wav");
    EXPECT_FALSE(StartupRecoveryService::recordAudioURL(r, root, root));
    r.audioRelativePath = support + QStringLiteral("/secret.wav");
    EXPECT_FALSE(StartupRecoveryService::recordAudioURL(r, root, root));
    QFile::link(support, root + QStringLiteral("/escape"));
    r.audioRelativePath = QStringLiteral("escape/secret.wav");
    EXPECT_FALSE(StartupRecoveryService::recordAudioURL(r, root, root));
    r.audioRelativePath = QStringLiteral("a/recording.wav");
    // The path inside the archive is accepted, which shows that the refusals are not simply the
    // answer to everything.
    EXPECT_TRUE(StartupRecoveryService::recordAudioURL(r, root, root));
}

// What a record cut short is marked with at the next start: a clean quit is no crash,
// and a reason the run saved itself (a failed translation) is never replaced.
TEST(StartupReconciliation, ARunCutShortIsMarkedWithHowTheLastRunEnded)
{
    const QString marker = test::makeTempDir(QStringLiteral("marker")) + QStringLiteral("/.running");
    // The marker file stands for a running application. beginRun reports whether it was absent and
    // then leaves it in place, so a second start without endRunCleanly in between finds it and
    // returns false.
    EXPECT_TRUE(StartupRecoveryService::beginRun(marker)) << "a first start finds nothing left behind";
    EXPECT_FALSE(StartupRecoveryService::beginRun(marker)) << "a run that never quit ended uncleanly";
    StartupRecoveryService::endRunCleanly(marker);
    EXPECT_TRUE(StartupRecoveryService::beginRun(marker));
    // A start after a clean end must put the marker back, or a crash of this run would later pass
    // for a clean quit.
    EXPECT_TRUE(QFileInfo::exists(marker));

    const QString ownReason = QStringLiteral("翻译失败（服务商拒绝了 API Key）");
    struct Case {
        bool cleanly;
        State state;
        std::optional<QString> reason;
        QString marked;
    };
    // The two cases with their own reason expect it however the run ended. Without one, a clean
    // end gives the quit message and an unclean end the crash message.
    const std::vector<Case> cases = {
        {true, State::pendingDelivery, ownReason, ownReason},
        {false, State::pendingDelivery, ownReason, ownReason},
        {true, State::processed, std::nullopt, StartupRecoveryService::quitMessage},
        {false, State::processed, std::nullopt, TranscriptionHistory::crashMessage},
    };
    for (const Case &c : cases) {
        const QString support = test::makeTempDir(QStringLiteral("support"));
        const QString root = support + QStringLiteral("/AudioHistory");
        TranscriptionRecord r = record(c.state, QStringLiteral("原文"));
        r.errorMessage = c.reason;
        r.recoveryDisposition = RecoveryDisposition::attention;
        // The folder name carries the record's id in the archive's own form, so audio and record
        // are recognised as one dictation and not as an orphan beside a record.
        const QString audio = root + QStringLiteral("/2025-03-07/14-05-09_") + upperUUIDString(r.id)
                              + QStringLiteral("_translate/recording.wav");
        seedOneRecord(support, r, audio);
        TranscriptionHistory history({support, test::makeTempDir(QStringLiteral("tmp"))});
        FakeStatus app;
        InMemoryUserDefaults defaults;
        StartupRecoveryService service(app);
        // Must be set before the pass, which uses it to choose the wording.
        service.setPreviousRunEndedCleanly(c.cleanly);
        StartupRecoveryService::Operations ops;
        // An empty list keeps the scan for recovery copies away from any folder outside the test.
        ops.externalRecoveryDirectories = QStringList{};
        ops.purge = [](const QSet<QUuid> &, const QString &) {};
        service.reconcileStartupRecovery(root, ops, history, defaults);
        ASSERT_TRUE(history.record(r.id));
        EXPECT_EQ(history.record(r.id)->state, State::failed);
        EXPECT_EQ(history.record(r.id)->errorMessage, c.marked) << c.cleanly;
        if (!c.reason) {
            // The row says the same cut, not a failed transcription.
            const auto row = RecoveryRows::find(app, std::nullopt, r.id);
            ASSERT_TRUE(row);
            EXPECT_EQ(row->reason, c.marked) << c.cleanly;
        }
    }
}

// A recording the last run archived but never wrote a record for is named by how that
// run ended: a clean quit that came before the record is no crash.
TEST(StartupReconciliation, ARecordingWithoutARecordSaysHowTheLastRunEnded)
{
    for (const bool cleanly : {true, false}) {
        SCOPED_TRACE(cleanly ? "quit" : "crash");
        const QString support = test::makeTempDir(QStringLiteral("support"));
        const QString root = support + QStringLiteral("/AudioHistory");
        const QUuid id = QUuid::createUuid();
        const QString audio = root + QStringLiteral("/2025-03-07/14-05-09_") + upperUUIDString(id)
                              + QStringLiteral("_translate/recording.wav");
        // Only the audio is written. The empty history opened next is what makes the folder an
        // orphan that needs a record made for it.
        startupRecoveryWriteFile(audio);
        TranscriptionHistory history({support, test::makeTempDir(QStringLiteral("tmp"))});
        FakeStatus app;
        InMemoryUserDefaults defaults;
        StartupRecoveryService service(app);
        service.setPreviousRunEndedCleanly(cleanly);
        StartupRecoveryService::Operations ops;
        ops.externalRecoveryDirectories = QStringList{};
        ops.purge = [](const QSet<QUuid> &, const QString &) {};
        service.reconcileStartupRecovery(root, ops, history, defaults);
        const QString said = cleanly ? StartupRecoveryService::quitMessage : TranscriptionHistory::crashMessage;
        ASSERT_TRUE(history.record(id));
        EXPECT_EQ(history.record(id)->state, State::failed);
        EXPECT_EQ(history.record(id)->errorMessage, said);
        // Searches by the audio path and by the id taken from the folder name, which the new
        // record must carry.
        const auto row = RecoveryRows::find(app, audio, id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->reason, said);
    }
}

// A dictation whose run finished with its text where it went is not offered again at
// the next start, whatever its checkpoint still says: confirmed in its target (the run
// died between its record's mark and the checkpoint's removal, which this start
// finishes), or handled by a terminal that told the user, as data or, in a record of an
// earlier version, only as the row's words. A pasted run cut before its end still is.
TEST(StartupReconciliation, ASettledDictationIsNotOfferedAgain)
{
    using Method = TranscriptionRecord::DeliveryMethod;
    struct Case {
        const char *what;
        State state;
        std::optional<Method> method;
        std::optional<TerminalDeliveryResult> result;
        // The words an older record holds in place of a typed result; the reader has to recognise
        // them to know that the terminal case was settled.
        std::optional<QString> legacyReason;
        // True when the dictation must still appear in the list after the start.
        bool offered;
    };
    const std::vector<Case> cases{
        {"confirmed in its target", State::delivered, Method::pasteCGEvent, {}, {}, false},
        {"pasted into a terminal", State::pendingDelivery, Method::pasteCGEvent, TerminalDeliveryResult::pastedNotConfirmed, {}, false},
        {"refused at a password prompt", State::pendingDelivery, Method::clipboardOnly, TerminalDeliveryResult::refusedSecret, {}, false},
        {"the terminal's window changed", State::pendingDelivery, Method::clipboardOnly, TerminalDeliveryResult::windowChanged, {}, false},
        {"refused, an earlier version's record", State::pendingDelivery, Method::clipboardOnly, {},
         QStringLiteral("终端正在等待密码，未粘贴，已复制到剪贴板"), false},
        {"pasted, an earlier version's record", State::pendingDelivery, Method::clipboardOnly, {},
         QStringLiteral("已粘贴，未确认"), false},
        {"cut while it was delivered", State::pendingDelivery, {}, {}, {}, true},
        {"left on the clipboard", State::delivered, Method::clipboardOnly, {}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString support = test::makeTempDir(QStringLiteral("support"));
        const QString root = support + QStringLiteral("/AudioHistory");
        TranscriptionRecord r = record(c.state);
        // The record and the checkpoint hold the same text, so the text cannot be what separates
        // the cases; state, method and result have to.
        r.processedText = QStringLiteral("已经送达的话");
        r.deliveryMethod = c.method;
        r.terminalDeliveryResult = c.result;
        r.recoveryReason = c.legacyReason;
        r.recoveryDisposition = RecoveryDisposition::background;
        const QString folder = root + QStringLiteral("/2025-03-07/14-05-09_") + upperUUIDString(r.id) + QStringLiteral("_dictate");
        seedOneRecord(support, r, folder + QStringLiteral("/recording.wav"));
        // Saved for every case, also the settled ones, because a leftover checkpoint is exactly
        // what could bring a finished dictation back.
        UndeliveredTextCheckpoint::save(folder, r.id, DictationMode::dictate, *r.processedText);
        TranscriptionHistory history({support, test::makeTempDir(QStringLiteral("tmp"))});
        FakeStatus app;
        InMemoryUserDefaults defaults;
        StartupRecoveryService service(app);
        StartupRecoveryService::Operations ops;
        ops.externalRecoveryDirectories = QStringList{};
        ops.purge = [](const QSet<QUuid> &, const QString &) {};
        const auto counts = service.reconcileStartupRecovery(root, ops, history, defaults);
        EXPECT_EQ(app.rows.isEmpty(), !c.offered);
        // Rows restored from records are counted here, rows from checkpoints are not. The case
        // left on the clipboard is delivered, so its row comes from the checkpoint: the list is
        // not empty while `added` stays 0.
        EXPECT_EQ(counts.added > 0, c.offered && c.state != State::delivered);
        // The checkpoint is removed for a settled dictation and kept for an offered one, where it
        // still holds the text to recover.
        EXPECT_EQ(QFileInfo::exists(UndeliveredTextCheckpoint::path(folder)), c.offered);
        // Read again from its file, the record still says what happened.
        ASSERT_TRUE(history.record(r.id));
        EXPECT_EQ(history.record(r.id)->state, c.state);
        // A record that had only the words has gained the typed result, so it no longer depends on
        // their exact wording.
        if (c.legacyReason) {
            EXPECT_TRUE(history.record(r.id)->terminalDeliveryResult);
        }
    }
}

// A dictation cut short between copying its text and the paste's confirmation: its
// text waits in the checkpoint. It stays in the background only while the clipboard
// still holds that text (a clipboard manager kept it); a clipboard that lost it with
// the process that wrote it brings the row to the user's attention, marked as cut.
TEST(StartupReconciliation, ACopiedCompletionStaysInTheBackgroundOnlyWhileTheClipboardHoldsItsText)
{
    const QString text = QStringLiteral("听写的全文 the whole dictation");
    const struct {
        const char *clipboard;
        // Whether a clipboard reader is installed at all. Without one nothing is known about the
        // clipboard, and the row stays in the background unmarked.
        bool reader;
        // What the reader returns; no value stands for a clipboard without text.
        std::optional<QString> held;
        RecoveryDisposition row;
        bool marked;
    } cases[] = {
        {"holds the text (a clipboard manager kept it)", true, text + u'\n', RecoveryDisposition::background, false},
        {"empty (its owner is gone)", true, std::nullopt, RecoveryDisposition::attention, true},
        {"holds something copied since", true, QStringLiteral("something else"), RecoveryDisposition::attention, true},
        {"not read", false, std::nullopt, RecoveryDisposition::background, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clipboard);
        const QString support = test::makeTempDir(QStringLiteral("support"));
        const QString root = support + QStringLiteral("/AudioHistory");
        // What the run left when it died: "delivering" written, the checkpoint saved.
        TranscriptionRecord r = record(State::pendingDelivery);
        r.processedText = text;
        const QString folder = root + QStringLiteral("/2025-03-07/14-05-09_") + upperUUIDString(r.id) + QStringLiteral("_dictate");
        seedOneRecord(support, r, folder + QStringLiteral("/recording.wav"));
        // The checkpoint has another event than the record, yet one row is expected: both describe
        // the same recording.
        UndeliveredTextCheckpoint::save(folder, QUuid::createUuid(), DictationMode::dictate, text);
        TranscriptionHistory history({support, test::makeTempDir(QStringLiteral("tmp"))});
        FakeStatus app;
        InMemoryUserDefaults defaults;
        StartupRecoveryService service(app);
        int reads = 0;
        if (c.reader)
            service.setClipboardReader([&] {
                ++reads;
                return c.held;
            });
        StartupRecoveryService::Operations ops;
        ops.externalRecoveryDirectories = QStringList{};
        ops.purge = [](const QSet<QUuid> &, const QString &) {};
        service.reconcileStartupRecovery(root, ops, history, defaults);
        ASSERT_EQ(app.rows.size(), 1);
        EXPECT_EQ(app.rows.first().recoveryDisposition, c.row);
        EXPECT_EQ(app.rows.first().retainedText, text);
        // Being marked means the record turns to failed, as for any other run cut short. Otherwise
        // it stays pending, to be judged again at the next start.
        EXPECT_EQ(history.record(r.id)->state, c.marked ? State::failed : State::pendingDelivery);
        // Counted because the record and the checkpoint may both need the answer, and one pass
        // should work from a single reading.
        EXPECT_EQ(reads, c.reader ? 1 : 0) << "the clipboard is read once a pass";
    }
}

// A dictation killed between its paste and the paste's read-back: the next start looks
// in the field the checkpoint names. Only a field that now holds the text more often
// than right before the paste settles it; a field that is gone or cannot be read, a
// checkpoint without a target or with a damaged one, keep the text offered.
TEST(StartupReconciliation, APasteCutBeforeItsReadBackIsLookedForInItsField)
{
    const QString text = QStringLiteral("已经送达的话\nsecond line");
    // Left open on purpose: each case adds its own count and the closing brace, so "0}" gives a
    // complete object with a count of 0.
    const QByteArray goodTarget = R"({"process":"boot 42 7","bus":":1.9","path":"/org/a11y/atspi/accessible/3","occurrencesBefore":)";
    struct Case {
        const char *what;
        std::optional<QByteArray> target; // the checkpoint's "pasteTarget" member, raw
        // What the field reader returns. An empty string is a field that was read and is blank; no
        // value is a field that could not be read. Neither settles the paste.
        std::optional<QString> fieldNow;
        // Whether the reader should be called at all: a target that does not decode fully must not
        // lead to a lookup.
        bool asked;
        bool offered;
    };
    const std::vector<Case> cases{
        {"the field holds it", goodTarget + "0}", QStringLiteral("Dear Ann, 已经送达的话\u2029second line"), true, false},
        {"the field held it before and still once", goodTarget + "1}", text, true, true},
        {"the field was cleared", goodTarget + "0}", QString(), true, true},
        {"the field is gone", goodTarget + "0}", std::nullopt, true, true},
        {"no target kept", std::nullopt, text, false, true},
        {"a negative count", goodTarget + "-1}", text, false, true},
        {"a target that is not an object", QByteArray("\"somewhere\""), text, false, true},
        {"a target without its bus", QByteArray(R"({"process":"boot 42 7","path":"/a","occurrencesBefore":0})"), text, false,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString support = test::makeTempDir(QStringLiteral("support"));
        const QString root = support + QStringLiteral("/AudioHistory");
        TranscriptionRecord r = record(State::pendingDelivery);
        r.processedText = text;
        const QString folder = root + QStringLiteral("/2025-03-07/14-05-09_") + upperUUIDString(r.id) + QStringLiteral("_dictate");
        seedOneRecord(support, r, folder + QStringLiteral("/recording.wav"));
        UndeliveredTextCheckpoint::save(folder, r.id, DictationMode::dictate, text);
        // The target is spliced in as raw JSON so that damaged forms can be written as well.
        // Chopping one byte takes off the final brace, which relies on the encoded checkpoint
        // ending with it and no newline. The member and a new brace then close the object again.
        if (c.target) {
            QFile f(UndeliveredTextCheckpoint::path(folder));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            QByteArray json = f.readAll();
            f.close();
            json.chop(1);
            json += ",\"pasteTarget\":" + *c.target + "}";
            startupRecoveryWriteFile(UndeliveredTextCheckpoint::path(folder), json);
        }
        TranscriptionHistory history({support, test::makeTempDir(QStringLiteral("tmp"))});
        FakeStatus app;
        InMemoryUserDefaults defaults;
        StartupRecoveryService service(app);
        StartupRecoveryService::Operations ops;
        ops.externalRecoveryDirectories = QStringList{};
        ops.purge = [](const QSet<QUuid> &, const QString &) {};
        bool asked = false;
        // Checks that the three parts of the target arrive as they were written, then answers with
        // the case's field. It runs only for cases with a whole target, so the flag also shows
        // when the lookup was skipped.
        ops.readPasteTarget = [&](const UndeliveredTextCheckpoint::PasteTarget &t) {
            asked = true;
            EXPECT_EQ(t.bus, QStringLiteral(":1.9"));
            EXPECT_EQ(t.path, QStringLiteral("/org/a11y/atspi/accessible/3"));
            EXPECT_EQ(t.process, QStringLiteral("boot 42 7"));
            return c.fieldNow;
        };
        service.reconcileStartupRecovery(root, ops, history, defaults);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(app.rows.isEmpty(), !c.offered);
        // Once the paste is proven, the checkpoint goes along with the row; in the other cases it
        // must survive, because it keeps the text and the target for the next start.
        EXPECT_EQ(QFileInfo::exists(UndeliveredTextCheckpoint::path(folder)), c.offered);
        if (c.offered) {
            EXPECT_EQ(rowText(app, folder + QStringLiteral("/recording.wav")), text);
        }
        // Read again from its file.
        TranscriptionHistory reread({support, test::makeTempDir(QStringLiteral("tmp"))});
        ASSERT_TRUE(reread.record(r.id));
        EXPECT_EQ(reread.record(r.id)->state == State::delivered, !c.offered);
    }
}
