/*
 * Builds small archives of recordings in temporary directories, runs the archive's cleanup, orphan
 * search and storage functions on them, and checks what is left on disk. The functions' answers
 * are compared as well: counts of files, bytes and failures, lists of folders, and, in several
 * tests, log lines. Helpers write the files first and set their times last, because a later write
 * would make an item look new again. Ages are counted back from one moment held by the fixture, so
 * the choice of the newest five comes out the same on each run.
 */
#include "Services/History/AudioArchive.h"
#include "Services/History/AudioStorageService.h"
#include "Services/History/RecordingLibrary.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/TestSupport.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <map>
#include <sys/time.h>
#include <unistd.h>

using namespace brintovale;

namespace {

// Creates missing parent folders and replaces existing content, which lets a test damage a sidecar
// by writing it a second time. A failed ASSERT here leaves only this helper, since googletest's
// fatal checks return from the current function; the calling test runs on and is marked failed.
void writeFile(const QString &path, const QByteArray &bytes = QByteArray("data"))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Call this after the last write to the file, or that write sets the time back to the present. The
// file has to be open for setFileTime, and ReadWrite opens it without truncating, so the content
// and its byte count stay as they were. A missing path would be created empty.
void setAge(const QString &path, const QDateTime &when)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
}

// QUuid prints lower-case digits, while the folder names, sidecars and log lines in these tests
// carry upper-case ones.
QString upper(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// googletest makes a new fixture object for each test, so each one gets its own directory and its
// own `now`. The root sits one level below the temporary directory, which gives the storage scan a
// parent folder to start from.
struct Tree : ::testing::Test {
    QString root = test::makeTempDir(QStringLiteral("archive")) + QStringLiteral("/AudioHistory");
    QDateTime now = QDateTime::currentDateTime();
    void SetUp() override { QDir().mkpath(root); }

    // A recording folder with its audio dated `ageDays` ago and a record_id sidecar.
    QString recording(const QUuid &id, int ageDays, bool buffer = false, const QString &text = QString())
    {
        // Every recording gets the same date and time in its name and differs only by identifier.
        // The order of age the tests expect therefore comes from the audio's file time, not from
        // the path.
        const QString folder = root + QStringLiteral("/2025-01-01/10-00-00_") + upper(id) + QStringLiteral("_dictate");
        // The fixed size of 100 bytes makes reclaimed totals easy to check: five deleted
        // recordings must report 500.
        writeFile(folder + QStringLiteral("/recording.wav"), QByteArray(100, 'a'));
        writeFile(folder + QStringLiteral("/record_id.txt"), upper(id).toUtf8());
        if (buffer)
            writeFile(folder + QStringLiteral("/.recovery-buffer"), "v1");
        // Tests for null rather than empty: the default argument means no transcript at all,
        // whereas an empty but non-null string would still create the file.
        if (!text.isNull())
            writeFile(folder + QStringLiteral("/transcript.txt"), text.toUtf8());
        // The extra minute puts the audio just past the whole day: with `ageDays` 7 it is 7 days
        // and 60 seconds old, and with 0 it is still in the past rather than exactly at `now`.
        setAge(folder + QStringLiteral("/recording.wav"), now.addDays(-ageDays).addSecs(-60));
        return folder;
    }
};

} // namespace

// Each folder that must survive is given just one reason to do so, and is old enough to be deleted
// without it. A rule that stops working then shows up as a missing file or a wrong count.
TEST_F(Tree, RetentionPassKeepsTheNewestFiveAndDeletesOnlyExpiredTerminalAudio)
{
    QSet<QUuid> terminal;
    std::vector<QString> folders;
    for (int i = 0; i < 10; ++i) {
        const QUuid id = QUuid::createUuid();
        terminal.insert(id);
        // Ages run from 10 to 19 days, so all ten are past the 7-day limit. Indexes 0 to 4 can
        // survive only as the newest five.
        folders.push_back(recording(id, 10 + i, false, QStringLiteral("text")));
    }
    // Not terminal, active, and without any identifier: kept whatever their age.
    const QUuid pending = QUuid::createUuid();
    const QString pendingFolder = recording(pending, 40);
    const QUuid active = QUuid::createUuid();
    // Being terminal as well, this record can be kept only by the active set passed to the purge.
    terminal.insert(active);
    const QString activeFolder = recording(active, 40);
    writeFile(root + QStringLiteral("/2025-01-01/10-00-00_nameless/recording.wav"));
    setAge(root + QStringLiteral("/2025-01-01/10-00-00_nameless/recording.wav"), now.addDays(-50));
    // Never candidates: a checkpoint folder and a completed file transcription.
    const QUuid checkpointed = QUuid::createUuid();
    // Marked terminal and 60 days old, so the checkpoint file written below is what has to protect
    // the audio.
    terminal.insert(checkpointed);
    const QString checkpointFolder = recording(checkpointed, 60);
    writeFile(checkpointFolder + QStringLiteral("/undelivered_text.v1.json"), "{}");
    const QUuid imported = QUuid::createUuid();
    terminal.insert(imported);
    const QString importFolder = recording(imported, 60);
    writeFile(importFolder + QStringLiteral("/completed_file_transcription.txt"), "source_filename=a");
    // An empty date folder goes; one with only a hidden file stays.
    QDir().mkpath(root + QStringLiteral("/2024-12-31"));
    writeFile(root + QStringLiteral("/2024-12-30/.hidden"));

    test::LiveLogCapture log;
    const auto result = AudioArchive::purgeExpired(root, 7, {active}, terminal, now);
    EXPECT_EQ(result.deletedFileCount, 5);
    // Five recordings of 100 bytes each; the transcripts and sidecars left in place add nothing.
    EXPECT_EQ(result.reclaimedBytes, 500u);
    EXPECT_EQ(result.failedItemCount, 0);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(QFileInfo::exists(folders[i] + QStringLiteral("/recording.wav")), i < 5) << i;
        // Expiry takes the audio alone. The text and the identity stay, even in the folders whose
        // recording is gone.
        EXPECT_TRUE(QFileInfo::exists(folders[i] + QStringLiteral("/transcript.txt"))) << i;
        EXPECT_TRUE(QFileInfo::exists(folders[i] + QStringLiteral("/record_id.txt"))) << i;
    }
    for (const QString &kept : {pendingFolder, activeFolder, checkpointFolder, importFolder})
        EXPECT_TRUE(QFileInfo::exists(kept + QStringLiteral("/recording.wav"))) << kept.toStdString();
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/2024-12-31")));
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/2024-12-30")));
    EXPECT_EQ(log.matching(QStringLiteral("Purged 5 archived recording payload(s) older than 7 days")).size(), 1);
    EXPECT_EQ(log.matching(QStringLiteral("Skipping purge of active record ") + upper(active)).size(), 1);

    // A root that does not exist counts as nothing to do, not as a failure: the result equals a
    // default one, even with a negative age limit.
    EXPECT_EQ(AudioArchive::purgeExpired(root + QStringLiteral("/missing"), -1, {}, {}, now), AudioStorageCleanupResult{});
}

// Covers two rules: a recovery buffer may go early once its transcript exists, and a single
// sidecar that cannot be parsed cancels the whole pass.
TEST_F(Tree, RecoveryBuffersGoOnceTheirTextIsSafeAndAMalformedSidecarStopsThePass)
{
    QSet<QUuid> terminal;
    std::vector<QString> withText;
    for (int i = 0; i < 12; ++i) {
        const QUuid id = QUuid::createUuid();
        terminal.insert(id);
        withText.push_back(recording(id, i, true, QStringLiteral("said")));
    }
    const QUuid lonely = QUuid::createUuid();
    terminal.insert(lonely);
    // Terminal and by far the oldest at 100 days, it differs from the others in having no
    // transcript, so that alone must save it.
    const QString withoutText = recording(lonely, 100, true);

    // No age limit: buffers whose text is safe go beyond the newest five; the one
    // without text is the only copy of its dictation and stays however old.
    auto result = AudioArchive::purgeExpired(root, 0, {}, terminal, now);
    // Twelve buffers have text and the newest five stay, which leaves 12 - 5 = 7 to delete. The
    // buffer without text is not among them.
    EXPECT_EQ(result.deletedFileCount, 7);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(QFileInfo::exists(withText[i] + QStringLiteral("/recording.wav")), i < 5) << i;
    EXPECT_TRUE(QFileInfo::exists(withoutText + QStringLiteral("/recording.wav")));

    // One unreadable identity anywhere: nothing at all is deleted.
    const QUuid expired = QUuid::createUuid();
    terminal.insert(expired);
    // The first pass left five younger recordings, so this one is outside the newest five and, at
    // 50 days, far past the limit of 2 used next. Only the damaged sidecar can keep it.
    const QString expiredFolder = recording(expired, 50);
    writeFile(withText[0] + QStringLiteral("/record_id.txt"), "not a uuid");
    test::LiveLogCapture log;
    result = AudioArchive::purgeExpired(root, 2, {}, terminal, now);
    // The fields are deleted files, reclaimed bytes and failures, so the aborted pass reports one
    // failure and no deletions.
    EXPECT_EQ(result, (AudioStorageCleanupResult{0, 0, 1}));
    EXPECT_TRUE(QFileInfo::exists(expiredFolder + QStringLiteral("/recording.wav")));
    EXPECT_EQ(log.matching(QStringLiteral("Retention scan failed; no audio removed: ")).size(), 1);
}

// Uses the other purge overload, which goes by the folder's own time and returns the paths it
// removed instead of counts.
TEST_F(Tree, AgeAndSizePurgeRemovesWholeFoldersBeyondTheNewestFive)
{
    std::vector<QString> folders;
    for (int i = 0; i < 8; ++i) {
        const QString folder = root + QStringLiteral("/d%1").arg(i);
        writeFile(folder + QStringLiteral("/recording.wav"));
        writeFile(folder + QStringLiteral("/record_id.txt"), upper(QUuid::createUuid()).toUtf8());
        // The folder's time is set after its files exist, because creating an entry updates the
        // directory's modification time. utimes is called directly since QFile, which setAge
        // relies on, cannot open a directory.
        const timeval when{now.addDays(-i).toSecsSinceEpoch(), 0};
        const timeval times[2] = {when, when};
        ASSERT_EQ(::utimes(QFile::encodeName(folder).constData(), times), 0);
        folders.push_back(folder);
    }
    // The size limit of 1ull << 40 is far above the few bytes written here, so size cannot be what
    // selects a folder. Folders d0 to d4 are the newest five, and d5 to d7 are at least five days
    // old.
    const QStringList removed = AudioArchive::purgeExpired(5, 1ull << 40, {}, root);
    // The list comparison depends on order, so the removed folders must be reported from newest to
    // oldest.
    EXPECT_EQ(removed, (QStringList{folders[5], folders[6], folders[7]}));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(QFileInfo::exists(folders[i])) << i;
}

// Lays out one example of each case side by side and expects exactly three orphans: the unknown
// Ask folder, the folder named only by a time, and the bare file that carries an identifier.
TEST_F(Tree, OrphanScanFindsUnknownRecordingsRemovesShellsAndWrapsBareFiles)
{
    const QUuid known = QUuid::createUuid();
    // Known through its sidecar although its name carries another identifier.
    const QString knownFolder = root + QStringLiteral("/2025-01-01/10-00-00_") + upper(QUuid::createUuid()) +
                                QStringLiteral("_dictate");
    // The folder name holds a random identifier that is not in the known set. If the name won over
    // the sidecar, this recording would be returned as a fourth orphan.
    writeFile(knownFolder + QStringLiteral("/recording.wav"));
    writeFile(knownFolder + QStringLiteral("/record_id.txt"), upper(known).toUtf8());
    // Finished text: not an orphan.
    const QString finished = recording(QUuid::createUuid(), 0, false, QStringLiteral("done"));
    // An empty shell goes; one holding a checkpoint stays and is not returned.
    const QString shell = root + QStringLiteral("/2025-01-01/10-00-01_") + upper(QUuid::createUuid()) + QStringLiteral("_dictate");
    writeFile(shell + QStringLiteral("/record_id.txt"), upper(QUuid::createUuid()).toUtf8());
    const QString kept = root + QStringLiteral("/2025-01-01/10-00-02_") + upper(QUuid::createUuid()) + QStringLiteral("_ask");
    writeFile(kept + QStringLiteral("/record_id.txt"), upper(QUuid::createUuid()).toUtf8());
    writeFile(kept + QStringLiteral("/undelivered_text.v1.json"), "{}");
    // A real orphan in Ask mode, and one with a bare time name and no identifier anywhere.
    const QUuid lost = QUuid::createUuid();
    const QString lostFolder = root + QStringLiteral("/2025-01-02/11-00-00_") + upper(lost) + QStringLiteral("_ask");
    // No sidecar is written here, so both the identifier and the mode have to be read from the
    // folder name.
    writeFile(lostFolder + QStringLiteral("/recording.wav"));
    const QString bareTime = root + QStringLiteral("/2025-01-02/11-00-01");
    writeFile(bareTime + QStringLiteral("/recording.wav"));
    // A legacy bare file with an identifier, and one without.
    const QUuid legacy = QUuid::createUuid();
    const QString bare = root + QStringLiteral("/2025-01-03/") + upper(legacy) + QStringLiteral("_translate.m4a");
    writeFile(bare);
    writeFile(root + QStringLiteral("/2025-01-03/notes.wav"));
    // A link to a folder full of recordings yields nothing.
    const QString outside = test::makeTempDir(QStringLiteral("outside"));
    // The recording folder lies directly in the linked directory, so the link looks just like a
    // date folder. Following it would add another orphan.
    writeFile(outside + QStringLiteral("/10-00-00_") + upper(QUuid::createUuid()) + QStringLiteral("_dictate/recording.wav"));
    QFile::link(outside, root + QStringLiteral("/linked"));

    test::LiveLogCapture log;
    auto orphans = AudioArchive::findOrphans({known}, root);
    ASSERT_EQ(orphans.size(), 3u);
    // Keyed by identifier so the checks below do not depend on the order in which the scan returns
    // its results.
    std::map<QUuid, ArchivedAudio> byID;
    for (const auto &o : orphans)
        byID[o.id] = o;
    ASSERT_TRUE(byID.count(lost));
    EXPECT_EQ(byID[lost].mode, DictationMode::askAnything);
    EXPECT_EQ(byID[lost].folderURL, lostFolder);
    // With no identifier in the name or a sidecar, the recording gets one derived from its path,
    // so the expected value can be computed here separately.
    const QUuid stable = AudioArchive::stableIdentity(bareTime);
    ASSERT_TRUE(byID.count(stable));
    ASSERT_TRUE(byID.count(legacy));
    EXPECT_EQ(byID[legacy].mode, DictationMode::translate);
    // The bare file has been moved into a folder of its own. The audio is renamed to `recording`
    // but keeps its m4a extension, and the mode still comes from the old `_translate` suffix.
    EXPECT_TRUE(QFileInfo(byID[legacy].folderURL).fileName().startsWith(QStringLiteral("legacy_") + upper(legacy)));
    EXPECT_TRUE(byID[legacy].url.endsWith(QStringLiteral("/recording.m4a")));
    EXPECT_TRUE(byID[legacy].shouldWriteRecordIDSidecar);
    EXPECT_FALSE(QFileInfo::exists(bare));
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/2025-01-03/notes.wav")));
    EXPECT_FALSE(QFileInfo::exists(shell));
    EXPECT_TRUE(QFileInfo::exists(kept + QStringLiteral("/undelivered_text.v1.json")));
    EXPECT_TRUE(QFileInfo::exists(finished));
    EXPECT_EQ(log.matching(QStringLiteral("Wrapped legacy bare audio for orphan recovery: legacy_")).size(), 1);

    // A second scan finds the same orphans with the same identifiers and wraps nothing.
    auto again = AudioArchive::findOrphans({known}, root);
    // Sets leave the order out of the comparison. On the second scan the legacy audio is found in
    // its wrapper folder, as the bare file is gone, and must still have the same identifier.
    QSet<QUuid> first, second;
    for (const auto &o : orphans) first.insert(o.id);
    for (const auto &o : again) second.insert(o.id);
    EXPECT_EQ(first, second);
}

// Pins the result for one path to a literal. Two scans by the same build would agree even after
// the hashing changed; this check would not.
TEST(StableIdentity, IsTwoFowlerNollVoHashesOfThePath)
{
    EXPECT_EQ(AudioArchive::stableIdentity(QStringLiteral("/abc")),
              QUuid::fromString(QStringLiteral("3744599C-B46E-12BA-80EA-E957C53C6A59")));
}

// Follows one archive through a scan, an audio-only cleanup and a full one, then tries both kinds
// of cleanup on a root that is a link.
TEST_F(Tree, StorageCleanupByKindPrunesShellsAndRefusesWhatItCannotList)
{
    const QString withText = recording(QUuid::createUuid(), 0, false, QStringLiteral("kept"));
    const QString onlyAudio = root + QStringLiteral("/2025-02-01/09-00-00_") + upper(QUuid::createUuid()) + QStringLiteral("_dictate");
    writeFile(onlyAudio + QStringLiteral("/recording.wav"), QByteArray(10, 'x'));
    writeFile(onlyAudio + QStringLiteral("/record_id.txt"), "x");
    writeFile(onlyAudio + QStringLiteral("/.recording-mode"), "dictate");
    // The folder tidying hides the sidecars from file managers with a ".hidden" list.
    ASSERT_TRUE(RecordingLibrary::markHidden(onlyAudio + QStringLiteral("/record_id.txt")));

    auto usage = AudioStorageService::scan(QFileInfo(root).path());
    // Only audio is counted: 100 bytes from the recording with text plus 10 from the other. The
    // sidecars and the transcript are left out.
    EXPECT_EQ(usage.recordingHistoryBytes, 110u);
    EXPECT_TRUE(usage.recordingHistoryHasEntries);

    auto result = AudioStorageService::removeRecordingHistoryContent(RecordingHistoryCleanupKind::audio, root);
    EXPECT_EQ(result.failedItemCount, 0);
    EXPECT_EQ(result.deletedFileCount, 2 + 3); // two recordings, then the three shell files
    // With its audio gone the folder held only the identifier, the mode file and the `.hidden`
    // list. Those are removed too, and then the emptied date folder.
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/2025-02-01")));
    EXPECT_TRUE(QFileInfo::exists(withText + QStringLiteral("/transcript.txt")));

    result = AudioStorageService::removeRecordingHistoryContent(RecordingHistoryCleanupKind::all, root);
    EXPECT_EQ(result.failedItemCount, 0);
    // The Hidden flag matters, since without it leftover dot files would go unnoticed. The root
    // directory itself must remain.
    EXPECT_TRUE(QDir(root).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    EXPECT_TRUE(QFileInfo(root).isDir());

    // A link in place of the area: nothing is deleted, one failure.
    const QString linkRoot = test::makeTempDir(QStringLiteral("linked"));
    const QString target = test::makeTempDir(QStringLiteral("target"));
    writeFile(target + QStringLiteral("/recording.wav"));
    QFile::link(target, linkRoot + QStringLiteral("/AudioHistory"));
    for (auto kind : {RecordingHistoryCleanupKind::audio, RecordingHistoryCleanupKind::all})
        EXPECT_EQ(AudioStorageService::removeRecordingHistoryContent(kind, linkRoot + QStringLiteral("/AudioHistory")),
                  (AudioStorageCleanupResult{0, 0, 1}));
    EXPECT_TRUE(QFileInfo::exists(target + QStringLiteral("/recording.wav")));
}

// Checks where an imported file is placed, and which paths count as lying directly inside the
// managed directory.
TEST(AudioStorageService, ImportPlacementAndManagedChildren)
{
    const QString dir = test::makeTempDir(QStringLiteral("imports"));
    const QString src = test::makeTempDir(QStringLiteral("src")) + QStringLiteral("/talk.m4a");
    writeFile(src, "source");
    // This content and that of `talk-2.m4a` are six bytes long, the same as the source, so size
    // alone cannot tell them apart. Both names are taken by different audio, which makes
    // `talk-3.m4a` the first free one.
    writeFile(dir + QStringLiteral("/talk.m4a"), "other1");
    writeFile(dir + QStringLiteral("/talk-2.m4a"), "other2");
    EXPECT_EQ(AudioStorageService::importDestination(src, dir),
              (AudioImportDestination{QFileInfo(dir).canonicalFilePath() + QStringLiteral("/talk-3.m4a"), true}));
    // Same bytes under another name: the source is already present, so no copy is needed.
    writeFile(dir + QStringLiteral("/copy.m4a"), "source");
    EXPECT_EQ(AudioStorageService::importDestination(src, dir).shouldCopy, false);

    // The file does not exist, yet the path is accepted: the answer depends on the location, not
    // on the file being there.
    EXPECT_TRUE(AudioStorageService::managedDirectChildFileURL(dir + QStringLiteral("/missing.wav"), dir));
    EXPECT_FALSE(AudioStorageService::managedDirectChildFileURL(dir + QStringLiteral("/sub/a.wav"), dir));
    EXPECT_FALSE(AudioStorageService::managedDirectChildFileURL(dir + QStringLiteral("/../a.wav"), dir));
    QFile::link(src, dir + QStringLiteral("/out.m4a"));
    // The link itself is a direct child, but its target lies outside the directory, so it is
    // refused.
    EXPECT_FALSE(AudioStorageService::managedDirectChildFileURL(dir + QStringLiteral("/out.m4a"), dir));
}

namespace {

// Every folder under `root` last changed an hour ago, as an archive a while after its dictations.
void settle(const QString &root)
{
    // Only folder times are moved back. The audio files keep the ages their tests gave them.
    const qint64 past = QDateTime::currentSecsSinceEpoch() - 3600;
    const timeval times[2] = {{past, 0}, {past, 0}};
    QStringList folders{root};
    // The list grows while it is walked, so it is indexed rather than iterated: append may
    // reallocate and invalidate iterators. NoSymLinks keeps the walk from following links, such as
    // those the organiser leaves behind.
    for (qsizetype i = 0; i < folders.size(); ++i) {
        ASSERT_EQ(::utimes(QFile::encodeName(folders[i]).constData(), times), 0) << folders[i].toStdString();
        for (const QFileInfo &child :
             QDir(folders[i]).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks))
            folders.append(child.absoluteFilePath());
    }
}

} // namespace

// The scan object carries what one pass learned into the next. The folder times decide what looks
// changed, so the order of settle and the writes around it is essential.
TEST_F(Tree, APassAfterADictationReadsOnlyWhatChangedYetRemovesWhatAWholePassWould)
{
    QSet<QUuid> terminal;
    std::vector<QString> buffers;
    for (int i = 0; i < 8; ++i) {
        const QUuid id = QUuid::createUuid();
        terminal.insert(id);
        buffers.push_back(recording(id, i, true, QStringLiteral("said")));
    }
    // Its dictation not yet delivered; and audio kept on purpose, beyond the newest five.
    const QUuid late = QUuid::createUuid();
    const QString lateFolder = recording(late, 20, true, QStringLiteral("said"));
    const QUuid kept = QUuid::createUuid();
    terminal.insert(kept);
    const QString keptFolder = recording(kept, 30);
    settle(root);

    AudioArchive::RetentionScan scan;
    // Of the eight buffers with text, three lie beyond the newest five. The late one stays because
    // it is not terminal, and the kept one because it has no buffer and an age limit of 0 expires
    // nothing.
    EXPECT_EQ(AudioArchive::purgeExpired(root, 0, {}, terminal, now, &scan).deletedFileCount, 3);
    ASSERT_TRUE(scan.complete);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(QFileInfo::exists(buffers[i] + QStringLiteral("/recording.wav")), i < 5) << i;

    // The organiser moves the folders (links at the old paths); the late dictation is
    // delivered; the kept recording's identity is damaged where nothing changed; a
    // new dictation lands in the next day's folder.
    ASSERT_EQ(RecordingLibrary::organize(root), 0);
    const QString keptNow = QFileInfo(keptFolder).canonicalFilePath();
    ASSERT_NE(keptNow, keptFolder);
    writeFile(keptNow + QStringLiteral("/record_id.txt"), "not a uuid");
    // Settling after the move and the damage makes both look old. The new dictation is written
    // afterwards, so its folders do have recent times.
    settle(root);
    // This change is in the set alone and leaves no trace on disk, so the pass has to find the
    // late recording from what it remembered.
    terminal.insert(late);
    const QUuid fresh = QUuid::createUuid();
    terminal.insert(fresh);
    const QString freshFolder = root + QStringLiteral("/2025-01-02/09-00-00_") + upper(fresh) + QStringLiteral("_dictate");
    writeFile(freshFolder + QStringLiteral("/recording.wav"), QByteArray(100, 'a'));
    writeFile(freshFolder + QStringLiteral("/record_id.txt"), upper(fresh).toUtf8());
    writeFile(freshFolder + QStringLiteral("/.recovery-buffer"), "v1");
    writeFile(freshFolder + QStringLiteral("/transcript.txt"), "said");

    // The new dictation pushes the fifth-newest buffer out of the newest five, and the
    // delivered one goes too, both found through the links; the damaged folder is not read.
    const auto result = AudioArchive::purgeExpired(root, 0, {}, terminal, now, &scan);
    // Two recordings of 100 bytes each. Zero failures also shows that the damaged sidecar was not
    // read, as reading it would have stopped the pass.
    EXPECT_EQ(result, (AudioStorageCleanupResult{2, 200, 0}));
    EXPECT_FALSE(QFileInfo::exists(buffers[4] + QStringLiteral("/recording.wav")));
    EXPECT_FALSE(QFileInfo::exists(lateFolder + QStringLiteral("/recording.wav")));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(QFileInfo::exists(buffers[i] + QStringLiteral("/recording.wav"))) << i;
    EXPECT_TRUE(QFileInfo::exists(freshFolder + QStringLiteral("/recording.wav")));
    EXPECT_TRUE(QFileInfo::exists(keptNow + QStringLiteral("/recording.wav")));

    // A whole pass reads everything again, and stops at the damage.
    scan.complete = false;
    EXPECT_EQ(AudioArchive::purgeExpired(root, 0, {}, terminal, now, &scan), (AudioStorageCleanupResult{0, 0, 1}));
    EXPECT_FALSE(scan.complete);
}
