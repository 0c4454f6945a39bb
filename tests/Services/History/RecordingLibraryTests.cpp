/*
 * Tidies small recording archives on the real file system and checks what is left on disk. The
 * helpers build day folders holding a `recording.wav` and a `record_id.txt` sidecar, then read
 * back link texts and `.hidden` lists. RecordingLibrary is expected to move folders to shorter
 * names, leave relative links at the old paths, and list those links as hidden. Several tests run
 * the pass twice, since it has to be repeatable over folders it already tidied. Nothing is shared
 * between tests: those that touch the disk ask for their own temporary directory.
 */
#include "Services/History/RecordingLibrary.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// ASSERT_TRUE needs a function returning void, and a failure leaves only this helper. The calling
// test runs on without the file, so later checks may fail as a consequence.
void recordingLibraryWriteFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Reads the text stored in the link itself, not the path it resolves to, so a test can tell a
// relative link from an absolute one. With the error code overload a path that is no link gives an
// empty string instead of throwing.
QString linkText(const QString &path)
{
    std::error_code ec;
    return QString::fromStdString(std::filesystem::read_symlink(QFile::encodeName(path).toStdString(), ec).string());
}

// A missing file and an empty one both come back as empty bytes, so existence has to be checked
// separately.
QByteArray recordingLibraryReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A list normally ends with a newline, which would yield one empty last entry; skipping empty
// parts keeps that out of the counts. A folder without a list gives no names.
QStringList hiddenNames(const QString &folder)
{
    return QString::fromUtf8(recordingLibraryReadFile(folder + "/.hidden")).split(u'\n', Qt::SkipEmptyParts);
}

// A recording folder as the archive names it: time_UUID_mode with its sidecar.
QString longFolder(const QString &dateFolder, const QString &time, const QUuid &id, const QString &mode,
                   const QString &sidecarID = {})
{
    const QString folder = dateFolder + "/" + time + "_" + id.toString(QUuid::WithoutBraces) + "_" + mode;
    recordingLibraryWriteFile(folder + "/recording.wav", "RIFF");
    // By default the sidecar repeats the UUID in the folder name. Passing `sidecarID` makes the
    // two disagree. The trailing newline is there on purpose: the id has to match in spite of it.
    recordingLibraryWriteFile(folder + "/record_id.txt",
              (sidecarID.isEmpty() ? id.toString(QUuid::WithoutBraces) : sidecarID).toUtf8() + "\n");
    return folder;
}

} // namespace

// Only a real date written MM-dd-yyyy with full widths converts. 02-29-2024 passes because 2024 is
// a leap year, 02-29-2025 does not, and a name already in ISO order is refused too. An empty
// expected string stands for no value.
TEST(RecordingLibrary, isoDateFolderNames)
{
    const std::pair<const char *, const char *> cases[] = {
        {"12-31-2025", "2025-12-31"}, {"02-29-2024", "2024-02-29"}, {"02-29-2025", ""}, {"13-01-2025", ""},
        {"1-01-2025", ""},            {"2025-12-31", ""},           {"12-31-25", ""},   {"ab-cd-efgh", ""},
    };
    for (const auto &[name, expected] : cases) {
        const auto iso = RecordingLibrary::isoDateFolderName(QString::fromLatin1(name));
        EXPECT_EQ(iso.value_or(QString()), QString::fromLatin1(expected)) << name;
    }
}

TEST(RecordingLibrary, organizeMergesOlderDateFoldersAndShortensRecordingFoldersKeepingOldPaths)
{
    const QString root = makeTempDir("library") + "/AudioHistory";
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid();
    // Two recordings of the same second, one of an older date folder, one whose sidecar disagrees.
    const QString first = longFolder(root + "/2025-03-04", "10-00-00", a, "dictate");
    const QString second = longFolder(root + "/2025-03-04", "10-00-00", b, "translate");
    const QString older = longFolder(root + "/03-05-2025", "11-30-00", c, "ask");
    const QString mismatched = longFolder(root + "/2025-03-04", "12-00-00", QUuid::createUuid(), "dictate",
                                          QUuid::createUuid().toString(QUuid::WithoutBraces));

    EXPECT_EQ(RecordingLibrary::organize(root), 0);

    // The names sort, so the first of the second gets the bare time.
    const QString short1 = root + "/2025-03-04/10-00-00";
    const QString short2 = root + "/2025-03-04/10-00-00_02";
    EXPECT_TRUE(QFileInfo(short1 + "/recording.wav").isFile());
    EXPECT_TRUE(QFileInfo(short2 + "/recording.wav").isFile());
    // The UUIDs are random, so which folder sorts first changes from run to run. Both paths are
    // equal up to the UUID, so comparing them whole gives the order of the folder names. The mode
    // file then tells which recording ended up under which short name.
    const bool aFirst = first < second;
    EXPECT_EQ(recordingLibraryReadFile((aFirst ? short1 : short2) + "/.recording-mode"), "dictate");
    EXPECT_EQ(recordingLibraryReadFile((aFirst ? short2 : short1) + "/.recording-mode"), "translate");

    // The old paths are relative links that still reach the audio, and are hidden.
    for (const QString &old : {first, second}) {
        const QFileInfo link(old);
        EXPECT_TRUE(link.isSymLink()) << old.toStdString();
        EXPECT_FALSE(link.symLinkTarget().isEmpty());
        EXPECT_TRUE(QFileInfo(old + "/recording.wav").isFile());
        EXPECT_TRUE(hiddenNames(root + "/2025-03-04").contains(link.fileName()));
    }
    // A relative link keeps working when the whole archive is moved or mounted elsewhere.
    EXPECT_FALSE(linkText(first).startsWith('/')) << "the link text is relative";

    // The older date folder moved into its ISO name and stays, hidden, with links.
    EXPECT_TRUE(QFileInfo(root + "/2025-03-05/11-30-00/recording.wav").isFile());
    // The old path goes through the old date folder and the old recording name, and must still
    // reach the file now at 2025-03-05/11-30-00.
    EXPECT_TRUE(QFileInfo(older + "/recording.wav").isFile());
    EXPECT_TRUE(hiddenNames(root).contains("03-05-2025"));
    // The sidecar is hidden once the folder is tidy.
    EXPECT_TRUE(hiddenNames(root + "/2025-03-05/11-30-00").contains("record_id.txt"));

    // A folder whose sidecar names another record is left alone.
    EXPECT_TRUE(QFileInfo(mismatched).isDir());
    // isDir follows links, so it would also hold for a folder that was moved and linked. This
    // check is the one that shows it stayed where it was.
    EXPECT_FALSE(QFileInfo(mismatched).isSymLink());

    // A second pass changes nothing and lists nothing twice.
    EXPECT_EQ(RecordingLibrary::organize(root), 0);
    EXPECT_EQ(hiddenNames(root).count("03-05-2025"), 1);
    // A third name for that second would mean the pass had taken one of its own links for another
    // recording.
    EXPECT_FALSE(QFileInfo::exists(root + "/2025-03-04/10-00-00_03"));
}

TEST(RecordingLibrary, movesRefuseLinksTakenDestinationsAndResolveAudioThroughTheLinks)
{
    const QString root = makeTempDir("library-move");
    recordingLibraryWriteFile(root + "/a/file.wav", "x");
    recordingLibraryWriteFile(root + "/taken/file.wav", "y");
    // Refusals are reported as false and leave the source alone; a source that does not exist is
    // an error and throws instead.
    EXPECT_FALSE(RecordingLibrary::moveKeepingCompatibility(root + "/a", root + "/a"));
    EXPECT_FALSE(RecordingLibrary::moveKeepingCompatibility(root + "/a", root + "/taken"));
    EXPECT_THROW(RecordingLibrary::moveKeepingCompatibility(root + "/missing", root + "/b"), RecordingLibrary::Error);
    QDir().mkpath(root + "/deep/er");
    ASSERT_TRUE(RecordingLibrary::moveKeepingCompatibility(root + "/a", root + "/deep/er/b"));
    // The link text is worked out from the link's own directory: from the root, the folder at
    // deep/er/b is simply "deep/er/b".
    EXPECT_EQ(linkText(root + "/a"), "deep/er/b");
    EXPECT_EQ(recordingLibraryReadFile(root + "/a/file.wav"), "x");
    EXPECT_FALSE(RecordingLibrary::moveKeepingCompatibility(root + "/a", root + "/c")) << "a link is never moved";

    // A record's stored path keeps resolving after its folder was shortened.
    const QString history = makeTempDir("library-resolve");
    const QUuid id = QUuid::createUuid();
    const QString folder = longFolder(history + "/2025-01-02", "08-00-00", id, "dictate");
    // Taken before the pass, so it holds the long folder name, as a record written earlier would.
    const QString stored = QDir(history).relativeFilePath(folder + "/recording.wav");
    ASSERT_EQ(RecordingLibrary::organize(history), 0);
    const auto resolved = RecordingLibrary::resolveAudio(history, id, stored);
    ASSERT_TRUE(resolved.has_value());
    // The resolved path is canonical, with the link followed, so it names the short folder and not
    // the one that was stored.
    EXPECT_EQ(*resolved, QFileInfo(history + "/2025-01-02/08-00-00/recording.wav").canonicalFilePath());
}

TEST(RecordingLibrary, organizingWhatChangedLeavesSettledFoldersAndFindsLateSidecarsInTheNewestDay)
{
    const QString root = makeTempDir("library") + "/AudioHistory";
    auto setTime = [](const QString &path, qint64 secondsAgo) {
        const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(secondsAgo);
        std::filesystem::last_write_time(QFile::encodeName(path).toStdString(), when);
    };
    // A settled folder of an older day, and two of today, one of which only now
    // gets its sidecar (its folder changes, the day's folder does not).
    const QString settled = longFolder(root + "/2026-01-01", "09-00-00", QUuid::createUuid(), "dictate");
    const QString earlier = longFolder(root + "/2026-01-02", "09-00-00", QUuid::createUuid(), "dictate");
    const QUuid lateID = QUuid::createUuid();
    const QString late = longFolder(root + "/2026-01-02", "10-00-00", lateID, "dictate");
    QFile::remove(late + "/record_id.txt");
    // Backdating has to come after the files are written and the sidecar removed, because adding
    // or removing an entry renews the folder's own modification time.
    for (const QString &path : QStringList{settled, root + "/2026-01-01", earlier, late, root + "/2026-01-02"})
        setTime(path, 3600);
    // The limit lies one minute back and the backdated folders one hour, so they count as settled.
    // Writing the sidecar now renews only the time of `late`; its day folder keeps the old one.
    const QDateTime since = QDateTime::currentDateTime().addSecs(-60);
    recordingLibraryWriteFile(late + "/record_id.txt", lateID.toString(QUuid::WithoutBraces).toUtf8());

    EXPECT_EQ(RecordingLibrary::organize(root, since), 0);
    EXPECT_TRUE(QFileInfo(root + "/2026-01-02/10-00-00").isDir());
    // Being in the newest day is not enough: this folder did not change after the limit, so it
    // keeps its long name until a whole pass.
    EXPECT_FALSE(QFileInfo::exists(root + "/2026-01-02/09-00-00"));
    EXPECT_FALSE(QFileInfo::exists(root + "/2026-01-01/09-00-00"));
    // A whole pass tidies the rest.
    EXPECT_EQ(RecordingLibrary::organize(root), 0);
    EXPECT_TRUE(QFileInfo(root + "/2026-01-01/09-00-00").isDir());
    EXPECT_TRUE(QFileInfo(root + "/2026-01-02/09-00-00").isDir());
    EXPECT_TRUE(QFileInfo(settled).isSymLink());
}

TEST(RecordingLibrary, markHiddenAddsANameOnceWhateverTheListsShape)
{
    // At 5004 bytes this line starts with the name being added, so it must neither count as a
    // match nor be cut when the list is read.
    const QByteArray longLine = "name" + QByteArray(5000, 'x');
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"", "name\n"},
        {"a\nb", "a\nb\nname\n"},
        {"a\nname", "a\nname"},
        {"name\nb\n", "name\nb\n"},
        {"namex\nxname\n", "namex\nxname\nname\n"},
        {longLine + "\n", longLine + "\nname\n"},
        {longLine, longLine + "\nname\n"},
    };
    // Only a whole line counts as the name: "namex" and "xname" do not stop it from being added. A
    // last line without a newline gets one first, so "a\nb" becomes three lines and not "bname". A
    // list that already has the name is left byte for byte, even without a final newline.
    for (const auto &[before, after] : cases) {
        const QString folder = makeTempDir("hidden");
        // The empty case writes no file at all, so it also covers creating the list.
        if (!before.isEmpty())
            recordingLibraryWriteFile(folder + "/.hidden", before);
        EXPECT_TRUE(RecordingLibrary::markHidden(folder + "/name"));
        EXPECT_EQ(recordingLibraryReadFile(folder + "/.hidden"), after) << before.left(40).toStdString();
    }
}
