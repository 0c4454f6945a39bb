/*
 * Exercises how TranscriptionHistory keeps one JSON file per record, with a fallback folder for
 * when the main one cannot be written. Tests plant files of chosen ages in the hidden, visible or
 * fallback folder before constructing a history, because loading, recovery and migration happen
 * during construction. Further histories on the same folders then show what a restart would find.
 * The remaining checks cover finding a record from its audio path and deletion in two phases.
 */
#include "Services/History/TranscriptionHistory.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

using namespace brintovale;

namespace {

// Each call draws a new id, so two samples get separate files unless a test reuses the same
// record.
TranscriptionRecord sample(const QString &text = QStringLiteral("t"))
{
    TranscriptionRecord r;
    r.id = QUuid::createUuid();
    r.timestamp = QDateTime::currentDateTimeUtc();
    r.modelName = QStringLiteral("m");
    r.rawTranscript = text;
    return r;
}

// Writes a record file without going through the store, so that a test controls both its folder
// and its age.
QString writeRecord(const QString &dir, const TranscriptionRecord &r, qint64 ageSeconds)
{
    QDir().mkpath(dir);
    const QString path = dir + u'/' + upperUUIDString(r.id) + QStringLiteral(".json");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(QJsonDocument(r.toJson()).toJson());
    f.close();
    // The time is set after the file is closed, since a late flush would stamp it with the current
    // time again. A smaller age means a newer file.
    const timeval when{QDateTime::currentSecsSinceEpoch() - ageSeconds, 0};
    const timeval times[2] = {when, when};
    ::utimes(QFile::encodeName(path).constData(), times);
    return path;
}

struct StoreFixture : ::testing::Test {
    QString support = test::makeTempDir(QStringLiteral("support"));
    QString tmp = test::makeTempDir(QStringLiteral("tmp"));
    QString records() const { return support + QStringLiteral("/.TranscriptionRecords"); }
    QString fallback() const { return tmp + QStringLiteral("/Brintovale_RecordRecovery"); }
    // mkpath follows the umask, so the mode is set explicitly. It is the same 0700 that the store
    // gives a fallback folder it creates itself, as the write test below checks.
    void makeFallbackFolder() const { QDir().mkpath(fallback()), ::chmod(QFile::encodeName(fallback()).constData(), 0700); }
};

} // namespace

TEST_F(StoreFixture, FallbackCopiesComeBackWhenNewerAndStayWhenInDoubt)
{
    // Has to come before the first writeRecord, whose mkpath would otherwise create the folder
    // with default permissions.
    makeFallbackFolder();
    const auto lonely = sample(QStringLiteral("only in fallback"));
    writeRecord(fallback(), lonely, 10);
    auto newer = sample(QStringLiteral("old primary"));
    writeRecord(records(), newer, 100);
    // The id and timestamp stay the same in both copies, so the file ages, 100 against 10 seconds,
    // are what mark the fallback copy as newer.
    newer.rawTranscript = QStringLiteral("newer fallback");
    writeRecord(fallback(), newer, 10);
    const auto older = sample(QStringLiteral("primary wins"));
    writeRecord(records(), older, 10);
    writeRecord(fallback(), older, 100);
    // The primary written next is newer but cannot be parsed. The store then keeps the fallback
    // copy where it is and loads neither.
    const auto broken = sample(QStringLiteral("kept beside a broken primary"));
    writeRecord(fallback(), broken, 100);
    QFile b(records() + u'/' + upperUUIDString(broken.id) + QStringLiteral(".json"));
    b.open(QIODevice::WriteOnly);
    b.write("{");
    b.close();

    // Capturing starts before the history is built because the recovery messages are logged during
    // construction.
    test::LiveLogCapture log;
    TranscriptionHistory history({support, tmp});
    EXPECT_EQ(history.record(lonely.id)->rawTranscript, QStringLiteral("only in fallback"));
    EXPECT_EQ(history.record(newer.id)->rawTranscript, QStringLiteral("newer fallback"));
    EXPECT_EQ(history.record(older.id)->rawTranscript, QStringLiteral("primary wins"));
    // These are lonely and newer. Both copies of older have the same text, so this count is what
    // shows that its fallback copy was not taken.
    EXPECT_EQ(log.matching(QStringLiteral("Recovered 2 records from fallback directory")).size(), 1);
    EXPECT_EQ(log.matching(QStringLiteral("Kept 1 fallback record(s) in ")).size(), 1);
    // Recovered copies and the outdated one are removed, which leaves just the copy in doubt.
    EXPECT_EQ(QDir(fallback()).entryList(QDir::Files), QStringList{upperUUIDString(broken.id) + QStringLiteral(".json")});
    // The broken primary was moved aside, not left to be overwritten.
    const QStringList aside = QDir(records()).entryList({QStringLiteral("*.corrupt-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_FALSE(QFileInfo(records() + u'/' + aside[0]).permissions() & QFileDevice::ReadOther);
    EXPECT_FALSE(history.record(broken.id));
}

TEST_F(StoreFixture, FailedPrimaryWritesGoToAPrivateFallbackAndNeverToAForeignOne)
{
    bool failPrimary = true;
    // Stands in for the disk write. The flag is captured by reference, so the test can make
    // primary writes fail or succeed without building a new history; paths outside the records
    // folder are written normally.
    TranscriptionHistory::Folders folders{support, tmp, [&](const QString &path, const QByteArray &bytes, QString *error) {
                                              if (failPrimary && path.startsWith(records())) {
                                                  *error = QStringLiteral("disk full");
                                                  return false;
                                              }
                                              QFile f(path);
                                              return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
                                          }};
    TranscriptionHistory history(folders);
    auto r = sample();
    history.records.push_back(r);
    // True although the primary write failed, because the fallback copy took the record.
    EXPECT_TRUE(history.persist(r));
    const QString copy = fallback() + u'/' + upperUUIDString(r.id) + QStringLiteral(".json");
    ASSERT_TRUE(QFileInfo::exists(copy));
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(fallback()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    failPrimary = false;
    EXPECT_TRUE(history.persist(r));
    EXPECT_FALSE(QFileInfo::exists(copy)); // the next good write drops the stale copy

    // A link planted where the fallback folder goes is neither written to nor read from.
    const QString other = test::makeTempDir(QStringLiteral("planted"));
    // The real folder has to go first, since a link cannot be created over an existing name.
    QDir(fallback()).removeRecursively();
    QFile::link(other, fallback());
    failPrimary = true;
    // With the primary failing and the linked folder refused, there is nowhere left to write, so
    // persist reports failure.
    EXPECT_FALSE(history.persist(r));
    EXPECT_TRUE(QDir(other).isEmpty());
    // A valid record in the link's target: it would load if the history followed the link.
    writeRecord(other, sample(QStringLiteral("planted")), 10);
    TranscriptionHistory next({support, tmp});
    for (const auto &loaded : next.records)
        EXPECT_NE(loaded.rawTranscript, QStringLiteral("planted"));
}

TEST_F(StoreFixture, VisibleFolderMigratesAndRecordsAreFoundByTheirAudio)
{
    const QString visible = support + QStringLiteral("/TranscriptionRecords");
    const auto moved = sample(QStringLiteral("moved"));
    // At first only the visible folder exists; afterwards its record must be loaded and the folder
    // gone.
    writeRecord(visible, moved, 10);
    {
        TranscriptionHistory history({support, tmp});
        EXPECT_TRUE(history.record(moved.id));
        EXPECT_FALSE(QFileInfo::exists(visible));
    }
    const auto duplicate = sample(QStringLiteral("visible copy"));
    // Now both folders exist and have to be merged file by file: moved is in both, duplicate only
    // in the visible one.
    writeRecord(records(), moved, 10);
    writeRecord(visible, duplicate, 10);
    writeRecord(visible, TranscriptionRecord{moved}, 10); // same name: the hidden copy wins
    TranscriptionHistory history({support, tmp});
    EXPECT_TRUE(history.record(duplicate.id));
    EXPECT_FALSE(QFileInfo::exists(visible));

    // Record lookup: sidecar, then the file's (or folder's) UUID, then the stored path.
    const QString root = history.archiveRootURL();
    // A separate list, so the edits below do not touch the history's own records.
    std::deque<TranscriptionRecord> list{moved, duplicate};
    const QString folder = root + QStringLiteral("/2025-01-01/10-00-00_") + upperUUIDString(duplicate.id) + QStringLiteral("_dictate");
    QDir().mkpath(folder);
    const QString audio = folder + QStringLiteral("/recording.wav");
    // There is no sidecar yet, so the identifier in the folder name decides.
    EXPECT_EQ(TranscriptionHistory::recordID(audio, list, root), duplicate.id);
    QFile sidecar(folder + QStringLiteral("/record_id.txt"));
    sidecar.open(QIODevice::WriteOnly);
    // The folder name still says duplicate, so getting moved shows that the sidecar goes first.
    // Lower case and a line break must not prevent the match.
    sidecar.write(upperUUIDString(moved.id).toLower().toUtf8() + "\n");
    sidecar.close();
    EXPECT_EQ(TranscriptionHistory::recordID(audio, list, root), moved.id);
    list[0].id = QUuid::createUuid(); // the sidecar names nobody now
    list[0].audioRelativePath = QStringLiteral("elsewhere/recording.wav");
    EXPECT_EQ(TranscriptionHistory::recordID(audio, list, root), duplicate.id);
    // This path has no sidecar and no identifier, which leaves the stored relative path under the
    // root as the only match.
    EXPECT_EQ(TranscriptionHistory::recordID(root + QStringLiteral("/elsewhere/recording.wav"), list, root), list[0].id);
    EXPECT_FALSE(TranscriptionHistory::recordID(root + QStringLiteral("/x/recording.wav"), list, root));
}

TEST_F(StoreFixture, DeletionStopsWhenTheJournalCannotBeScrubbed)
{
    TranscriptionHistory history({support, tmp});
    auto r = sample();
    history.records.push_back(r);
    // Persisted so that there is a file on disk whose removal can be checked at the end.
    history.persist(r);
    // An undecodable journal entry fails the first phase: nothing is deleted.
    const QString journal = history.officialCleanupDirectoryURL();
    QDir().mkpath(journal);
    QFile bad(journal + QStringLiteral("/entry.json"));
    bad.open(QIODevice::WriteOnly);
    bad.write("not json");
    bad.close();
    // The throw must come before any removal, so the record is still there and the deletion can be
    // tried again.
    EXPECT_ANY_THROW(history.prepareRecordDeletion(r.id));
    EXPECT_TRUE(history.record(r.id));
    QFile::remove(journal + QStringLiteral("/entry.json"));
    // With the bad entry gone the same call passes, and finishRecordDeletion may follow; after
    // both, the record has left memory and disk.
    history.prepareRecordDeletion(r.id);
    history.finishRecordDeletion(r.id);
    EXPECT_FALSE(history.record(r.id));
    EXPECT_FALSE(QFileInfo::exists(records() + u'/' + upperUUIDString(r.id) + QStringLiteral(".json")));
    history.finishRecordDeletion(r.id); // files already gone: still fine
}
