/*
 * Checks where AudioArchive puts recordings inside a temporary folder and how it reads mode and
 * identity back from the resulting paths. The fixture tests build the archive from injected
 * callbacks for the support folder, the preservation switch and a fixed clock, which lets the
 * expected folder names be spelled out. The plain tests call the static functions on hand-made
 * names and folders. Steps within a test build on one another, because files written earlier
 * change what later calls answer.
 */
#include "Services/History/AudioArchive.h"
#include "tests/Support/TestSupport.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// Returns void because a failing ASSERT_TRUE has to return from the function it stands in; it ends
// this helper, not the calling test. Parent folders come first since QFile does not create them on
// open.
void audioArchiveWriteFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A file that cannot be opened reads as an empty array, so comparing the result with non-empty
// bytes also fails when the file is missing.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct ArchiveFixture : ::testing::Test {
    QString support = test::makeTempDir(QStringLiteral("support"));
    bool preservation = true;
    QStringList seeded;
    // The callbacks hold a pointer to the fixture, so an archive must not outlive its test. They
    // read the members when called, which lets a test flip preservation after the archive is
    // built.
    AudioArchive::Environment env()
    {
        AudioArchive::Environment e;
        e.applicationSupport = [this] { return support; };
        e.isAudioPreservationEnabled = [this] { return preservation; };
        // This moment becomes the day folder 2025-03-07 and the prefix 14-05-09 in the names
        // expected below.
        e.now = [] { return QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9)); };
        // The list is replaced on each call, so its size is that of the last call and not a
        // running total.
        e.prepareViews = [this](const QStringList &f) { seeded = f; };
        return e;
    }
};

} // namespace

TEST_F(ArchiveFixture, CreatesDatedFolderWithMarkerOnlyWithoutPreservation)
{
    AudioArchive archive(env());
    auto p = archive.createArchivePath(DictationMode::askAnything, QStringLiteral("wav"));
    // QUuid prints lower-case digits while the folder name carries upper-case ones, hence the
    // conversion.
    const QString name = p.id.toString(QUuid::WithoutBraces).toUpper();
    EXPECT_EQ(p.folderURL, support + QStringLiteral("/AudioHistory/2025-03-07/14-05-09_") + name + QStringLiteral("_ask"));
    EXPECT_EQ(p.url, p.folderURL + QStringLiteral("/recording.wav"));
    // Only the folder is made here; the recording itself is left for whoever writes to the
    // returned path.
    EXPECT_FALSE(QFileInfo::exists(p.url));
    EXPECT_FALSE(QFileInfo::exists(p.folderURL + QStringLiteral("/.recovery-buffer")));
    EXPECT_EQ(seeded.size(), 3);
    EXPECT_EQ(AudioArchive::extractMode(p.folderURL), DictationMode::askAnything);
    EXPECT_EQ(AudioArchive::extractUUID(p.folderURL), p.id);

    // The same archive is used again, so the marker below shows that the switch is consulted at
    // each creation. The empty extension falls back to wav.
    preservation = false;
    p = archive.createArchivePath(DictationMode::dictate, QString());
    EXPECT_TRUE(p.url.endsWith(QStringLiteral("/recording.wav")));
    EXPECT_EQ(readFile(p.folderURL + QStringLiteral("/.recovery-buffer")), QByteArray("v1"));
}

TEST_F(ArchiveFixture, ArchivesByMoveKeepingTheExtension)
{
    AudioArchive archive(env());
    // The capital letters matter: the extension has to come through as M4A, not lower-cased.
    const QString src = test::makeTempDir(QStringLiteral("src")) + QStringLiteral("/take.M4A");
    audioArchiveWriteFile(src, "abc");
    auto a = archive.archive(src, DictationMode::translate);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->url.endsWith(QStringLiteral("/recording.M4A")));
    EXPECT_FALSE(QFileInfo::exists(src));
    EXPECT_EQ(AudioArchive::existingRecordingFileURL(a->folderURL), a->url);
    EXPECT_EQ(a->durationSeconds, 0.0); // not decodable audio
    EXPECT_TRUE(archive.isHealthy());
    EXPECT_FALSE(QFileInfo::exists(archive.rootURL() + QStringLiteral("/.canary")));

    const QString bare = test::makeTempDir(QStringLiteral("src2")) + QStringLiteral("/noext");
    audioArchiveWriteFile(bare, "x");
    a = archive.archive(bare, DictationMode::dictate);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->url.endsWith(QStringLiteral("/recording.wav")));
}

TEST_F(ArchiveFixture, LegacyRootMovesOnlyWhenTheNewOneIsAbsent)
{
    // The old folder must be in place before the archive is constructed, because construction does
    // the move.
    audioArchiveWriteFile(support + QStringLiteral("/AudioArchive/x.txt"), "1");
    { AudioArchive archive(env()); }
    EXPECT_TRUE(QFileInfo::exists(support + QStringLiteral("/AudioHistory/x.txt")));
    // The first archive left AudioHistory behind, so both roots exist now and y.txt has to stay in
    // the old one.
    audioArchiveWriteFile(support + QStringLiteral("/AudioArchive/y.txt"), "1");
    { AudioArchive archive(env()); }
    EXPECT_TRUE(QFileInfo::exists(support + QStringLiteral("/AudioArchive/y.txt")));
}

TEST(AudioArchiveNames, ModeAndIdentityFromNames)
{
    const QString id = QStringLiteral("0F8E4C5A-1B2C-4D3E-8F90-112233445566");
    const QString other = QStringLiteral("AAAAAAAA-1B2C-4D3E-8F90-112233445566");
    // A name with no mode part counts as dictate, as the bare 14-05-09 row shows. hasID says
    // whether an identifier is found, not which one.
    struct Row { QString name; DictationMode mode; bool hasID; };
    const Row rows[] = {
        {QStringLiteral("14-05-09_") + id + QStringLiteral("_translate"), DictationMode::translate, true},
        {QStringLiteral("14-05-09_") + id.toLower() + QStringLiteral("_ask"), DictationMode::askAnything, true},
        {QStringLiteral("14-05-09"), DictationMode::dictate, false},
        {QStringLiteral("recovery_askAnything_") + other + u'_' + id + QStringLiteral(".m4a"), DictationMode::askAnything, true},
        {QStringLiteral("legacy_old_translate_") + id, DictationMode::translate, true},
    };
    const QString dir = test::makeTempDir(QStringLiteral("names"));
    // This runs before the 14-05-09 folder is created below, so the answers come from the names
    // alone.
    for (const Row &r : rows) {
        EXPECT_EQ(AudioArchive::extractMode(dir + u'/' + r.name), r.mode) << r.name.toStdString();
        EXPECT_EQ(AudioArchive::extractUUID(dir + u'/' + r.name).has_value(), r.hasID) << r.name.toStdString();
    }
    // Record-id sidecar with a line break; a mode file with one does not match exactly.
    const QString bareFolder = dir + QStringLiteral("/14-05-09");
    audioArchiveWriteFile(bareFolder + QStringLiteral("/record_id.txt"), id.toUtf8() + "\n");
    audioArchiveWriteFile(bareFolder + QStringLiteral("/.recording-mode"), "translate\n");
    EXPECT_EQ(AudioArchive::readRecordID(bareFolder), QUuid::fromString(id));
    EXPECT_EQ(AudioArchive::extractMode(bareFolder), DictationMode::dictate);
    // WriteOnly truncates, so the file now holds exactly "ask" and the same folder changes from
    // dictate to askAnything.
    audioArchiveWriteFile(bareFolder + QStringLiteral("/.recording-mode"), "ask");
    EXPECT_EQ(AudioArchive::extractMode(bareFolder), DictationMode::askAnything);
}

TEST(AudioArchiveNames, DiscoverableRecordingFiles)
{
    const QString root = test::makeTempDir(QStringLiteral("root")) + QStringLiteral("/AudioHistory");
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString folder = root + QStringLiteral("/2025-03-07/14-05-09_") + id + QStringLiteral("_dictate");
    audioArchiveWriteFile(folder + QStringLiteral("/recording.wav"), "x");
    // The accepted case, from which each check below departs in one respect: a recording in an
    // identified folder, directly under a day folder, with no transcript yet.
    EXPECT_TRUE(AudioArchive::isDiscoverableRecordingFile(folder + QStringLiteral("/recording.wav"), root));

    // Nested below a recording folder.
    const QString nested = folder + QStringLiteral("/sub/14-05-10_") + id + QStringLiteral("_dictate");
    audioArchiveWriteFile(nested + QStringLiteral("/recording.wav"), "x");
    EXPECT_FALSE(AudioArchive::isDiscoverableRecordingFile(nested + QStringLiteral("/recording.wav"), root));

    // Reached through a linked folder.
    QFile::link(root + QStringLiteral("/2025-03-07"), root + QStringLiteral("/linked"));
    EXPECT_FALSE(AudioArchive::isDiscoverableRecordingFile(
        root + QStringLiteral("/linked/14-05-09_") + id + QStringLiteral("_dictate/recording.wav"), root));

    // A bare time name carries no identifier; a finished recording is no longer discoverable.
    audioArchiveWriteFile(root + QStringLiteral("/2025-03-07/15-00-00/recording.wav"), "x");
    EXPECT_FALSE(AudioArchive::isDiscoverableRecordingFile(root + QStringLiteral("/2025-03-07/15-00-00/recording.wav"), root));
    // Written last because it turns the folder accepted at the start into a finished one.
    audioArchiveWriteFile(folder + QStringLiteral("/transcript.txt"), "done");
    EXPECT_FALSE(AudioArchive::isDiscoverableRecordingFile(folder + QStringLiteral("/recording.wav"), root));
}
