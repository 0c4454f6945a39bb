/*
 * Checks how recordings on a mounted volume become candidates, how their progress is kept in a
 * JSON manifest, and how a volume and a folder are turned into a binding. Discovery walks real
 * files in a temporary directory while a lambda supplies the volume's UUID, so no device or disk
 * service takes part. The key made from source, path, size and time joins the parts: discovery
 * puts it in a candidate's id, and the store finds entries by it. The store tests work through the
 * file on disk, and some build a second store on the same path to see what a restart would find.
 */
#include "DJIMicFixtures.h"
#include "Platform/Core/UtcZone.h"
#include "Services/DJIMic/DJIMic3SourceProvider.h"
#include "Services/DJIMic/DeviceBindingWizardRules.h"
#include "Errors/DeviceError.h"
#include "Services/DJIMic/TranscriptionManifestStore.h"
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// The lookup ignores the path it is given and returns the same answer for every volume. An empty
// optional plays a mounted volume whose UUID cannot be read.
DJIMic3SourceProvider providerWith(std::optional<QString> uuid)
{
    return DJIMic3SourceProvider([uuid](const QString &) { return uuid; });
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// selection.
QStringList relativePaths(const QList<RecordingCandidate> &list)
{
    QStringList out;
    for (const auto &c : list)
        out << c.relativePath;
    return out;
}

} // namespace

// The time part is milliseconds divided by 1000 with the fraction cut off: 1700000000900 gives
// 1700000000, 999 gives 0, and -1500 gives -1, where rounding down would give -2. Paths are not
// escaped, so the key for a|b.wav has six fields instead of five, and code that splits a key has
// to take size and time from the end.
TEST(CandidateKey, formulaTruncatesSecondsTowardZeroAndKeepsPipesInPaths)
{
    const SourceIdentity s{QStringLiteral("dji-mic-3"), QStringLiteral("removableVolume"), QStringLiteral("U"),
                           QStringLiteral("D")};
    struct Row {
        QString relative;
        qint64 size;
        qint64 msecs;
        QString key;
    } rows[] = {
        {QStringLiteral("A/b.wav"), 10, 1700000000900, QStringLiteral("dji-mic-3|U|A/b.wav|10|1700000000")},
        {QStringLiteral("x.wav"), 1, -1500, QStringLiteral("dji-mic-3|U|x.wav|1|-1")},
        {QStringLiteral("a|b.wav"), 7, 999, QStringLiteral("dji-mic-3|U|a|b.wav|7|0")},
    };
    for (const auto &r : rows)
        EXPECT_EQ(RecordingCandidate::identityKey(s, r.relative, r.size, QDateTime::fromMSecsSinceEpoch(r.msecs, utcZone())),
                  r.key);
    // Same id, another status: unequal values that stand for one row.
    RecordingCandidate a = candidate(QStringLiteral("/v/x.wav"), QStringLiteral("x.wav"));
    RecordingCandidate b = a;
    b.status = RecordingCandidateStatus::completed;
    EXPECT_EQ(a.id, b.id);
    EXPECT_NE(a, b);
    // The manifest has an ignored status but candidates have none, so the text does not convert.
    EXPECT_FALSE(recordingCandidateStatus(QStringLiteral("ignored")));
    // Three of the four identity fields are present. Without the display name the whole identity
    // is refused rather than filled with a default.
    EXPECT_FALSE(SourceIdentity::fromJson(QJsonObject{{"providerID", "p"}, {"sourceKind", "k"}, {"stableSourceID", "s"}}));
}

TEST(Discovery, walksTheBoundFolderInNumericCaseInsensitiveOrderAndSkipsWhatIsNotARecording)
{
    const QString volume = QDir(makeTempDir(QStringLiteral("vol"))).filePath(QStringLiteral("DJI_MIC3"));
    writeRecording(volume, QStringLiteral("TX_MIC001/TX01_MIC001_20260428_120000_orig.WAV"));
    writeRecording(volume, QStringLiteral("TX_MIC001/A10.wav"));
    writeRecording(volume, QStringLiteral("TX_MIC001/a2.wav"));
    writeRecording(volume, QStringLiteral("TX_MIC001/A1.wav"));
    writeRecording(volume, QStringLiteral("TX_MIC001/sub/deep.Wav"));
    // A size of zero: a recording without any bytes is left out of the list.
    writeRecording(volume, QStringLiteral("TX_MIC001/empty.wav"), 0);
    writeRecording(volume, QStringLiteral("TX_MIC001/.hidden.wav"));
    writeRecording(volume, QStringLiteral("TX_MIC001/.trash/gone.wav"));
    // The extension has to match as a whole; a test for names that merely contain .wav would let
    // this one in.
    writeRecording(volume, QStringLiteral("TX_MIC001/notes.wave"));
    writeRecording(volume, QStringLiteral("TX_MIC001/noext"));
    // A directory whose name looks like a recording, so the walk has to check the kind of entry
    // and not just the extension.
    QDir().mkpath(QDir(volume).filePath(QStringLiteral("TX_MIC001/folder.wav")));
    // The link points at A1.wav, which is listed in its own right; following it would offer one
    // recording under two paths and so under two keys.
    QFile::link(QDir(volume).filePath(QStringLiteral("TX_MIC001/A1.wav")), QDir(volume).filePath(QStringLiteral("TX_MIC001/link.wav")));

    const auto list = providerWith(QStringLiteral("UUID-1")).discoverCandidates(volume, binding(QStringLiteral("UUID-1"), QStringLiteral("DJI_MIC3")));
    ASSERT_TRUE(list);
    // Digits compare as numbers and case is ignored, so the order is A1, a2, A10. Plain character
    // order would put A10 before a2, and TX01 before sub because capitals sort first. The
    // mixed-case extensions .WAV and .Wav count as recordings too.
    EXPECT_EQ(relativePaths(*list),
              (QStringList{QStringLiteral("TX_MIC001/A1.wav"), QStringLiteral("TX_MIC001/a2.wav"),
                           QStringLiteral("TX_MIC001/A10.wav"), QStringLiteral("TX_MIC001/sub/deep.Wav"),
                           QStringLiteral("TX_MIC001/TX01_MIC001_20260428_120000_orig.WAV")}));
    const auto &first = list->first();
    EXPECT_EQ(first.filename, QStringLiteral("A1.wav"));
    EXPECT_EQ(first.sourceIdentity.providerID, QStringLiteral("dji-mic-3"));
    EXPECT_EQ(first.sourceIdentity.stableSourceID, QStringLiteral("UUID-1"));
    // The id has to equal the key the store computes, or a recording found again later would not
    // meet its manifest entry.
    EXPECT_EQ(first.id, TranscriptionManifestStore::manifestKey(first));
    EXPECT_EQ(first.status, RecordingCandidateStatus::newRecording);

    // A bound sub-folder gives paths below it.
    const auto sub = providerWith(QStringLiteral("UUID-1")).discoverCandidates(
        volume, binding(QStringLiteral("UUID-1"), QStringLiteral("DJI_MIC3"), QStringLiteral("TX_MIC001/sub")));
    ASSERT_TRUE(sub);
    // The relative path is part of the key, so this recording has another key here than in the
    // first listing, where its path was TX_MIC001/sub/deep.Wav.
    EXPECT_EQ(relativePaths(*sub), QStringList{QStringLiteral("deep.Wav")});
}

// Two known UUIDs decide alone: equal ones match despite a changed label, and different ones fail
// despite the same label. The name is compared when either side lacks a UUID, and the stable
// source id is then the bound name instead of the UUID.
TEST(Discovery, recognisesTheVolumeByUUIDAndByNameOnlyWhenAUUIDIsUnknown)
{
    const QString volume = QDir(makeTempDir(QStringLiteral("vol"))).filePath(QStringLiteral("DJI"));
    writeRecording(volume, QStringLiteral("r.wav"));
    struct Row {
        const char *what;
        // Empty when the mounted volume's UUID cannot be read; the binding's counterpart of that
        // is the text Unknown.
        std::optional<QString> mounted;
        QString boundUUID;
        QString boundName;
        std::optional<QString> stableID; // none: not recognised
    } rows[] = {
        {"uuid match, renamed", QStringLiteral("U1"), QStringLiteral("U1"), QStringLiteral("OLD"), QStringLiteral("U1")},
        {"bound uuid unknown", QStringLiteral("U1"), QStringLiteral("Unknown"), QStringLiteral("DJI"), QStringLiteral("DJI")},
        {"mounted uuid unreadable", std::nullopt, QStringLiteral("U1"), QStringLiteral("DJI"), QStringLiteral("DJI")},
        {"same label, other uuid", QStringLiteral("U2"), QStringLiteral("U1"), QStringLiteral("DJI"), std::nullopt},
        {"neither", QStringLiteral("U2"), QStringLiteral("U1"), QStringLiteral("X"), std::nullopt},
    };
    for (const auto &r : rows) {
        const auto list = providerWith(r.mounted).discoverCandidates(volume, binding(r.boundUUID, r.boundName));
        // An empty optional means the volume was not recognised, which differs from a recognised
        // volume with no recordings. This has to be an assertion, because the stable id is
        // dereferenced below.
        ASSERT_EQ(list.has_value(), r.stableID.has_value()) << r.what;
        if (list) {
            ASSERT_EQ(list->size(), 1) << r.what;
            EXPECT_EQ(list->first().sourceIdentity.stableSourceID, *r.stableID) << r.what;
            // The display name comes from the binding even when the volume matched by UUID under
            // another label, as in the first row.
            EXPECT_EQ(list->first().sourceIdentity.displayName, r.boundName) << r.what;
        }
    }
}

TEST(Discovery, missingFolderReportsTheBoundPathAndAnEmptyFolderGivesAnEmptyList)
{
    const QString volume = QDir(makeTempDir(QStringLiteral("vol"))).filePath(QStringLiteral("DJI"));
    QDir().mkpath(volume);
    const auto provider = providerWith(QStringLiteral("U1"));
    try {
        // The volume is there and its UUID matches, but the bound sub-folder was never created, so
        // the call throws instead of returning a list.
        provider.discoverCandidates(volume, binding(QStringLiteral("U1"), QStringLiteral("DJI"), QStringLiteral("RECORD")));
        FAIL() << "expected accessDenied";
    } catch (const DeviceError &e) {
        // The text names the bound relative folder, not the full path on this machine.
        EXPECT_EQ(e.localizedDescription(), QStringLiteral("无法访问设备路径: RECORD"));
    }
    const auto empty = provider.discoverCandidates(volume, binding(QStringLiteral("U1"), QStringLiteral("DJI")));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isEmpty());
    const QString gone = volume + QStringLiteral("-gone");
    try {
        DJIMic3SourceProvider([](const QString &) { return std::optional<QString>(QStringLiteral("U1")); })
            .discoverCandidates(gone, binding(QStringLiteral("U1"), QStringLiteral("x")));
        FAIL() << "expected accessDenied";
    } catch (const DeviceError &e) {
        // With no sub-folder in the binding, the error carries the volume path itself.
        EXPECT_EQ(e.payload(), gone);
    }
}

TEST(Manifest, projectsStatusesWritesSortedCompactJsonAndReplacesEntriesWhole)
{
    const QString dir = makeTempDir(QStringLiteral("manifest"));
    const QString file = QDir(dir).filePath(TranscriptionManifestStore::fileName);
    TranscriptionManifestStore store(file);
    auto a = candidate(QStringLiteral("/v/a.wav"), QStringLiteral("a.wav"), 10);
    auto b = candidate(QStringLiteral("/v/b.wav"), QStringLiteral("b.wav"), 9);
    // The quarter second is dropped from the key but kept in the entry's timestamp, which is read
    // back below as 1700000000.25.
    a.modificationDate = QDateTime::fromMSecsSinceEpoch(1700000000250, utcZone());
    EXPECT_FALSE(QFile::exists(file));
    // Building a store writes nothing, but an update does so even when it names no candidates. In
    // the next check -1 stands for a file that would not open.
    store.update({}, TranscriptionManifestStatus::queued);
    EXPECT_EQ(QFile(file).open(QIODevice::ReadOnly) ? QFile(file).size() : -1, 2); // "[]"

    store.update({b}, TranscriptionManifestStatus::failed, std::nullopt, QStringLiteral("boom"));
    store.update({a}, TranscriptionManifestStatus::completed, QStringLiteral("/out/a.md"));
    store.update({b}, TranscriptionManifestStatus::queued);
    // Projection returns the candidates in the order given, with statuses taken from the entries:
    // completed stays completed, queued becomes retryable, and a recording without an entry is
    // new.
    const auto projected = store.candidatesWithManifestStatus({a, b, candidate(QStringLiteral("/v/c.wav"), QStringLiteral("c.wav"))});
    EXPECT_EQ(projected[0].status, RecordingCandidateStatus::completed);
    EXPECT_EQ(projected[1].status, RecordingCandidateStatus::retryable);
    EXPECT_EQ(projected[2].status, RecordingCandidateStatus::newRecording);
    // The completed recording is filtered out; the queued one still counts as untranscribed.
    EXPECT_EQ(store.untranscribedCandidates({a, b}).size(), 1);
    // A changed size is another recording.
    auto grown = a;
    // The copy keeps the id of a, which has a completed entry. The lookup must therefore go by the
    // current path, size and time and not by the id the candidate carries.
    grown.fileSize = 11;
    EXPECT_EQ(store.candidatesWithManifestStatus({grown})[0].status, RecordingCandidateStatus::newRecording);

    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    EXPECT_FALSE(bytes.contains('\n'));
    const QJsonArray array = QJsonDocument::fromJson(bytes).array();
    ASSERT_EQ(array.size(), 2);
    // Entries are sorted by key, not by time of writing: b was stored first, yet a.wav precedes
    // b.wav. The two index reads that follow depend on this.
    EXPECT_LT(array[0].toObject().value("key").toString(), array[1].toObject().value("key").toString());
    const QJsonObject entryA = array[0].toObject();
    const QJsonObject entryB = array[1].toObject();
    EXPECT_DOUBLE_EQ(entryA.value("modificationTimestamp").toDouble(), 1700000000.25);
    EXPECT_EQ(entryA.value("outputPath").toString(), QStringLiteral("/out/a.md"));
    EXPECT_FALSE(entryB.contains("error")); // the later queued write replaced the failed entry whole
    EXPECT_FALSE(entryB.contains("outputPath"));
    const double updated = entryA.value("updatedAt").toDouble();
    // Seconds since 1970 are past 1.7e9 today and would break the upper bound, so updatedAt counts
    // from a later start than modificationTimestamp does.
    EXPECT_GT(updated, 6.0e8);
    EXPECT_LT(updated, 9.2e8);

    // The first store is still alive here, so this one finds just what the updates had already
    // written to disk.
    TranscriptionManifestStore reloaded(file);
    EXPECT_EQ(reloaded.entryCount(), 2);
    EXPECT_EQ(reloaded.entry(a.id)->outputPath, QStringLiteral("/out/a.md"));
}

TEST(Manifest, ignoredEntryLeavesTheCandidateNewAndTheVisibleFileMigrates)
{
    const QString dir = makeTempDir(QStringLiteral("manifest"));
    const auto c = candidate(QStringLiteral("/v/a.wav"), QStringLiteral("a.wav"));
    // The two empty optionals are the output path and the error text, in that order.
    TranscriptionManifestEntry e{c.id, c.sourceIdentity, c.relativePath, c.fileSize, 1700000000.0,
                                 TranscriptionManifestStatus::ignored, std::nullopt, std::nullopt,
                                 QDateTime::currentDateTimeUtc()};
    const QString visible = QDir(dir).filePath(TranscriptionManifestStore::visibleFileName);
    QFile v(visible);
    ASSERT_TRUE(v.open(QIODevice::WriteOnly));
    v.write(TranscriptionManifestStore::encode({e}));
    v.close();
    // The constructor does the move by itself: the entry is loaded and the visible file is gone
    // before any update is made.
    TranscriptionManifestStore store(QDir(dir).filePath(TranscriptionManifestStore::fileName));
    EXPECT_FALSE(QFile::exists(visible));
    EXPECT_EQ(store.entryCount(), 1);
    // With no candidate status to match ignored, projection leaves the candidate as it was.
    EXPECT_EQ(store.candidatesWithManifestStatus({c})[0].status, RecordingCandidateStatus::newRecording);

    // Both present: the hidden one wins and the visible one goes.
    ASSERT_TRUE(v.open(QIODevice::WriteOnly));
    // An empty list tells the two files apart: if the visible one won, the store below would hold
    // no entries instead of one.
    v.write("[]");
    v.close();
    TranscriptionManifestStore again(QDir(dir).filePath(TranscriptionManifestStore::fileName));
    EXPECT_FALSE(QFile::exists(visible));
    EXPECT_EQ(again.entryCount(), 1);
}

TEST(Manifest, unreadableFileIsSetAsideAndFlaggedBeforeTheNextSave)
{
    const QString dir = makeTempDir(QStringLiteral("manifest"));
    const QString file = QDir(dir).filePath(TranscriptionManifestStore::fileName);
    const auto c = candidate(QStringLiteral("/v/a.wav"), QStringLiteral("a.wav"));
    TranscriptionManifestEntry e{c.id, c.sourceIdentity, c.relativePath, c.fileSize, 1.0,
                                 TranscriptionManifestStatus::completed, QStringLiteral("/o.md"), std::nullopt,
                                 QDateTime::currentDateTimeUtc()};
    QByteArray bytes = TranscriptionManifestStore::encode({e});
    // The JSON stays well formed and just the status word is unknown. That is enough to make the
    // whole file count as unreadable, rather than one entry being dropped without notice.
    bytes.replace("\"completed\"", "\"archived\"");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();

    TranscriptionManifestStore store(file);
    EXPECT_EQ(store.entryCount(), 0);
    EXPECT_TRUE(store.needsConfirmationAfterUnreadableFile());
    ASSERT_TRUE(store.setAsidePath());
    // The store now starts from nothing, so this save would overwrite the old records if the file
    // had not been moved away first.
    store.update({c}, TranscriptionManifestStatus::queued);
    QFile aside(*store.setAsidePath());
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), bytes); // the old record survives the save
    store.confirmAfterUnreadableFile();
    EXPECT_FALSE(store.needsConfirmationAfterUnreadableFile());
}

TEST(BindingWizard, offersNamedAndUnlabeledRemovableVolumesAndRefusesAFolderOffTheVolume)
{
    using namespace DeviceBindingWizardRules;
    // The root is not removable, and the last volume is held back by its final flag. The volume
    // labelled "no name" has the same flags as the accepted ones and fails on its label, while a
    // longer label that contains NO NAME, an empty label and a missing UUID are all accepted.
    const QList<MountedVolume> mounted = {
        {QStringLiteral("/"), QStringLiteral("root"), QStringLiteral("R"), false, false},
        {QStringLiteral("/media/u/DJI NO NAME 2"), QStringLiteral("DJI NO NAME 2"), QStringLiteral("A"), true, false},
        {QStringLiteral("/media/u/no name"), QStringLiteral("no name"), QStringLiteral("B"), true, false},
        {QStringLiteral("/media/u/1A2B-3C4D"), QString(), QStringLiteral("1A2B-3C4D"), true, false},
        {QStringLiteral("/media/u/Mic Tx 1"), QStringLiteral("Mic Tx 1"), QString(), true, false},
        {QStringLiteral("/media/u/hidden NO NAME"), QStringLiteral("NO NAME"), QString(), true, true},
    };
    QStringList offered;
    for (const auto &v : offeredVolumes(mounted))
        offered << v.mountPath;
    EXPECT_EQ(offered, (QStringList{"/media/u/DJI NO NAME 2", "/media/u/1A2B-3C4D", "/media/u/Mic Tx 1"}));

    struct Row {
        const char *volume;
        const char *folder;
        // An empty text means the folder is the volume itself; an empty optional means it lies
        // outside the volume. The trailing slash of a/b/ is not kept.
        std::optional<QString> relative;
    } rows[] = {
        {"/media/u/NO NAME", "/media/u/NO NAME", QString()},
        {"/media/u/NO NAME", "/media/u/NO NAME/TX_MIC001", QStringLiteral("TX_MIC001")},
        {"/media/u/NO NAME", "/media/u/NO NAME/a/b/", QStringLiteral("a/b")},
        {"/media/u/NO NAME", "/media/u/NO NAME 2/TX", std::nullopt}, // a prefix, not a parent
        {"/media/u/NO NAME", "/home/u/Music", std::nullopt},
    };
    for (const auto &r : rows)
        EXPECT_EQ(relativePath(QString::fromUtf8(r.volume), QString::fromUtf8(r.folder)), r.relative) << r.folder;

    // This volume has no UUID, so the binding stores Unknown, the value that makes discovery fall
    // back to the volume's name.
    const auto made = completeBinding(mounted[4], QStringLiteral("/media/u/Mic Tx 1/RECORD"));
    ASSERT_TRUE(std::holds_alternative<DeviceBinding>(made));
    const auto &b = std::get<DeviceBinding>(made);
    EXPECT_EQ(b.volumeUUID, QStringLiteral("Unknown"));
    EXPECT_EQ(b.audioRelativePath, QStringLiteral("RECORD"));
    EXPECT_EQ(b.deviceName, QStringLiteral("Mic Tx 1"));
    // The folder's path begins with the text of the volume's mount path but belongs to Mic Tx 10,
    // so the result is a refusal with a message for the user.
    const auto refused = completeBinding(mounted[4], QStringLiteral("/media/u/Mic Tx 10/RECORD"));
    ASSERT_TRUE(std::holds_alternative<Refusal>(refused));
    EXPECT_TRUE(std::get<Refusal>(refused).message.contains(QStringLiteral("Mic Tx 1")));
}
