/*
 * Checks how the audio files of a meeting become a list of playback descriptors, and which files
 * make the listing fail. The tests write fragments with timing sidecars, or a continuous track
 * with its manifest, into temporary folders, and then ask the inventory for one folder, for an
 * assembled meeting or for a meeting opened through a vault. MeetingFolders supplies the paths and
 * the older record for the assembled cases; the files have to be in place before the call under
 * test, because the result is taken from the disk. Refusals are compared by their kind or by the
 * folder they name.
 */
#include "PlaybackFixtures.h"

#include "Services/NoteTaker/Runtime/NoteTakerPlaybackInventory.h"
#include "Services/NoteTaker/Vault/NoteTakerVault.h"

#include <QJsonArray>
#include <QUrl>

using namespace brintovale;
using namespace brintovale::test;
using Inventory = NoteTakerPlaybackInventory;
using Source = NoteTakerAudioSource;
using VKind = NoteTakerVaultFailure::Kind;

namespace {

// These serve both as the source value in a sidecar and as the folder name under "audio/", so the
// spelling has to suit both uses.
const QString kMic = QStringLiteral("microphone");
const QString kSys = QStringLiteral("system");

// A vault meeting folder with its two native fragment folders, and an older evidence
// folder that a record may point at.
struct MeetingFolders {
    // Two separate roots: native fragments lie under vaultRoot, evidence and continuous audio
    // under workStore, and assemble is given both.
    QString vaultRoot = physicalFolder(QStringLiteral("inventory-vault"));
    QString workStore = physicalFolder(QStringLiteral("inventory-store"));
    NoteTakerMeeting meeting;
    NoteTakerWorkStoreRecord record;

    // Makes the meeting folder and the evidence folder but no audio folder below them. A test that
    // writes nothing therefore shows what the inventory does with absent source folders.
    MeetingFolders()
    {
        meeting.relativePath = QStringLiteral("raw/meetings/2026-12-15_10-00-00_sync");
        meeting.folderURL = vaultRoot + u'/' + meeting.relativePath;
        meeting.microphoneDirectoryURL = meeting.folderURL + QStringLiteral("/audio/microphone");
        meeting.systemDirectoryURL = meeting.folderURL + QStringLiteral("/audio/system");
        QDir().mkpath(meeting.folderURL);
        record.evidenceURL = workStore + QStringLiteral("/meetings/A/evidence");
        QDir().mkpath(record.evidenceURL);
    }
    // For kMic and kSys this gives the same paths as the two directory URLs set in the
    // constructor. If the two spellings drift apart, fragments land where the inventory is not
    // told to look.
    QString native(const QString &source) const { return meeting.folderURL + QStringLiteral("/audio/") + source; }
    QString evidence(const QString &source) const { return record.evidenceURL + QStringLiteral("/audio/") + source; }
    QString continuousFolder() const { return record.evidenceURL + QStringLiteral("/continuous-audio"); }

    // Without the record the evidence path is not handed over at all, although workStore still is.
    // The smaller limits let a test reach the bound with a handful of files.
    std::vector<MeetingAudioPlaybackDescriptor> inventory(bool withRecord, size_t limit = Inventory::descriptorLimit) const
    {
        return Inventory::assemble(meeting, vaultRoot, withRecord ? std::optional(record) : std::nullopt, workStore, limit);
    }
};

// The folder is dropped, so tests give native and evidence files different names ("native-mic",
// "old-mic") to show which one was chosen.
QStringList names(const std::vector<MeetingAudioPlaybackDescriptor> &list)
{
    QStringList out;
    for (const auto &d : list)
        out << QFileInfo(d.url).fileName();
    return out;
}

} // namespace

// One folder, one fragment each: what the sidecar and the folder must hold.
TEST(PlaybackInventory, FragmentFolderAcceptsOnlyAgreeingFragments)
{
    // `expected` is the text outcome() gives for the call: "ok" or the kind of the failure.
    // "refused" is a word of this table only and is matched as a prefix below.
    struct Case {
        const char *what;
        std::function<void(const QString &folder)> make;
        std::string expected;
    };
    // The fixed name pairs with "f.caf". The upper-case row writes its own sidecar because there
    // the shared base name is "F".
    const auto sidecar = [](const QString &folder, const QJsonObject &o) {
        writeBytes(folder + QStringLiteral("/f.timing.json"), QJsonDocument(o).toJson());
    };
    // Mind the argument order: writeCaf takes the rate and then the frames, timing takes the
    // frames and then the rate. 48000 frames at 48000 last 1 s, so 12 to 13 agrees and 12 to
    // 13.002 is 0.002 s off. 84000 frames at 8000 last 10.5 s, which matches the sidecar's span,
    // so that row is refused for its length and not for a mismatch. The day row starts at 86400 s,
    // exactly one day, and ends one second past it.
    const std::vector<Case> cases{
        {"agreeing fragment", [&](const QString &d) { writeCaf(d + "/f.caf", 48000, 48000); sidecar(d, timing(kMic, 48000, 48000, 12.0, 13.0)); }, "ok"},
        {"span 0.002 s off its frames", [&](const QString &d) { writeCaf(d + "/f.caf", 48000, 48000); sidecar(d, timing(kMic, 48000, 48000, 12.0, 13.002)); }, "invalidDescriptor"},
        {"span over 10 s", [&](const QString &d) { writeCaf(d + "/f.caf", 8000, 84000); sidecar(d, timing(kMic, 84000, 8000, 0, 10.5)); }, "invalidDescriptor"},
        {"other source's sidecar", [&](const QString &d) { writeCaf(d + "/f.caf", 8000, 8000); sidecar(d, timing(kSys, 8000, 8000, 0, 1)); }, "invalidDescriptor"},
        {"end past a day", [&](const QString &d) { writeCaf(d + "/f.caf", 8000, 8000); sidecar(d, timing(kMic, 8000, 8000, 86400, 86401)); }, "invalidDescriptor"},
        {"sidecar missing a key", [&](const QString &d) { writeCaf(d + "/f.caf", 8000, 8000); auto o = timing(kMic, 8000, 8000, 0, 1); o.remove("frameCount"); sidecar(d, o); }, "decoding"},
        {"file one frame longer", [&](const QString &d) { writeCaf(d + "/f.caf", 8000, 8001); sidecar(d, timing(kMic, 8000, 8000, 0, 1)); }, "invalidDescriptor"},
        {"file at another rate", [&](const QString &d) { writeCaf(d + "/f.caf", 8001, 8000); sidecar(d, timing(kMic, 8000, 8000, 0, 1)); }, "invalidDescriptor"},
        {"sidecar without its fragment", [&](const QString &d) { sidecar(d, timing(kMic, 8000, 8000, 0, 1)); }, "invalidDescriptor"},
        {"fragment without its sidecar", [&](const QString &d) { writeCaf(d + "/f.caf", 8000, 8000); }, "refused"},
        {"a stray hidden file", [&](const QString &d) { writeFragment(d, "f", kMic, 0, 1); writeBytes(d + "/.DS_Store", "x"); }, "invalidDescriptor"},
        {"a sub-folder", [&](const QString &d) { writeFragment(d, "f", kMic, 0, 1); QDir().mkpath(d + "/nested"); }, "refused"},
        {"a linked fragment", [&](const QString &d) { writeFragment(d, "f", kMic, 0, 1); QFile::link(d + "/f.caf", d + "/g.caf"); }, "refused"},
        {"upper-case extension with its sidecar", [&](const QString &d) { writeCaf(d + "/F.CAF", 8000, 8000); writeBytes(d + "/F.timing.json", QJsonDocument(timing(kMic, 8000, 8000, 0, 1)).toJson()); }, "ok"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString root = physicalFolder(QStringLiteral("fragments"));
        const QString folder = root + QStringLiteral("/audio/microphone");
        QDir().mkpath(folder);
        c.make(folder);
        std::vector<MeetingAudioPlaybackDescriptor> found;
        // `found` is declared outside the lambda because outcome() hands back text, not the list.
        const std::string result = outcome([&] { found = Inventory::fragments(folder, Source::microphone, root); });
        // "refused": a safe-read refusal, whichever path check meets it first.
        if (c.expected == "refused")
            EXPECT_TRUE(result.rfind("vault:", 0) == 0) << result;
        else
            EXPECT_EQ(result, c.expected);
        if (result == "ok") {
            // An ASSERT, because indexing an empty vector below would be undefined behaviour. It
            // also ends the remaining rows.
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].source, Source::microphone);
            EXPECT_TRUE(found[0].identity.has_value());
            // A fragment plays from the beginning of its own file, unlike the pieces of a
            // continuous track, which carry an offset into it.
            EXPECT_EQ(found[0].sourceOffset, 0);
        }
    }
}

TEST(PlaybackInventory, FragmentPlacesItselfFromItsSidecar)
{
    const QString root = physicalFolder(QStringLiteral("fragment-place"));
    const QString folder = root + QStringLiteral("/audio/microphone");
    writeCaf(folder + "/f.caf", 48000, 48000);
    writeBytes(folder + "/f.timing.json", QJsonDocument(timing(kMic, 48000, 48000, 12.0, 13.0)).toJson());
    const auto found = Inventory::fragments(folder, Source::microphone, root);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].url, folder + "/f.caf");
    EXPECT_DOUBLE_EQ(found[0].sessionStart, 12.0);
    // The sidecar's span, 13.0 - 12.0, and the file's 48000 frames at 48000 both give 1 s, so this
    // value does not tell which of them it was taken from.
    EXPECT_DOUBLE_EQ(found[0].duration, 1.0);
    EXPECT_EQ(Inventory::fragments(root + "/audio/system", Source::system, root).size(), 0u) << "a missing folder is empty";
}

TEST(PlaybackInventory, NativeFragmentsWinPerSourceAndEvidenceFillsTheRest)
{
    MeetingFolders m;
    EXPECT_TRUE(m.inventory(false).empty()) << "no folders and no older record";

    writeFragment(m.native(kMic), "native-mic", kMic, 0, 1);
    writeFragment(m.evidence(kMic), "old-mic", kMic, 0, 1);
    // Written with the later name first, so the expected order cannot come from the order of
    // creation.
    writeFragment(m.evidence(kSys), "old-sys-2", kSys, 3, 1);
    writeFragment(m.evidence(kSys), "old-sys-1", kSys, 1, 1);
    EXPECT_EQ(names(m.inventory(false)), QStringList{"native-mic.caf"});
    // The choice is made per source: "native-mic" hides "old-mic", while the system source has no
    // native fragment and takes both evidence files.
    EXPECT_EQ(names(m.inventory(true)), (QStringList{"native-mic.caf", "old-sys-1.caf", "old-sys-2.caf"}))
        << "folder order, then listing order; not sorted by time";

    // A frozen package of its own keeps its evidence for the record, not for playback.
    m.record.localPackageRoot = m.workStore;
    // Nothing on disk changed since the previous call, so the two system files drop out because of
    // the package root alone. The system source is then left without audio.
    EXPECT_EQ(names(m.inventory(true)), QStringList{"native-mic.caf"});
}

TEST(PlaybackInventory, UnreadableFolderNamesItselfEvenWhenItsFragmentsWouldGoUnused)
{
    MeetingFolders m;
    writeFragment(m.native(kMic), "native-mic", kMic, 0, 1);
    writeFragment(m.evidence(kMic), "old-mic", kMic, 0, 1);
    // The native microphone fragment already wins for this source, so the evidence folder could
    // add nothing to the list. It is read and checked all the same.
    writeBytes(m.evidence(kMic) + "/notes.txt", "stray");
    try {
        m.inventory(true);
        FAIL() << "a stray file in the evidence folder was accepted";
    } catch (const NoteTakerPlaybackReadFailure &e) {
        // The evidence folder is named, not the native folder of the same source, so the user is
        // sent to the place that holds the stray file.
        EXPECT_EQ(e.folder(), m.evidence(kMic));
        EXPECT_EQ(e.localizedDescription(), e.issue().message());
        // The player's refusal has no text of its own: the generic one is shown.
        EXPECT_TRUE(e.localizedDescription().startsWith("The operation couldn’t be completed."))
            << e.localizedDescription().toStdString();
    }
}

TEST(PlaybackInventory, ContinuousTracksReplaceFragmentsAndAreCutIntoTenSecondPieces)
{
    MeetingFolders m;
    writeFragment(m.native(kMic), "native-mic", kMic, 0, 1);
    const int rate = 8000;
    // 5 s of zero fill, then 25 s captured.
    writeCaf(m.continuousFolder() + "/tracks/mic.caf", rate, 30 * rate);
    // The ranges join without a gap and fill the file: 5 * 8000 = 40000 frames, then 200000,
    // together the 240000 frames of the track. Frame 40000 / 8000 is second 5, which agrees with
    // the second range's sessionStart.
    const QJsonArray ranges{
        QJsonObject{{"kind", "insertedZeroFill"}, {"outputStartFrame", 0}, {"frameCount", 5 * rate}, {"sessionStart", 0}, {"clockEnd", 5}},
        QJsonObject{{"kind", "capturedPCM"}, {"outputStartFrame", 5 * rate}, {"frameCount", 25 * rate}, {"sessionStart", 5}, {"clockEnd", 30}},
    };
    // Rate, frame count and ranges are the same for each track built here, so the refused rows
    // differ from the accepted manifest in the schema, the source, the path or the number of
    // tracks.
    const auto track = [&](const QString &source, const QString &path) {
        return QJsonObject{{"source", source}, {"relativePath", path}, {"sampleRate", rate}, {"frameCount", 30 * rate},
                           {"timelineRanges", ranges}};
    };
    // Rewrites the one manifest in the continuous folder, so it has to run before the inventory
    // call it is meant for.
    const auto manifest = [&](qint64 schema, const QJsonArray &tracks) {
        writeBytes(m.continuousFolder() + "/manifest.json",
                   QJsonDocument(QJsonObject{{"schemaVersion", schema}, {"tracks", tracks}}).toJson());
    };
    manifest(3, {track(kMic, "tracks/mic.caf")});
    // The native microphone fragment is still on disk, yet no piece comes from it: the track takes
    // its place.
    const auto pieces = m.inventory(true);
    ASSERT_EQ(pieces.size(), 4u);
    // Cuts count from the start of each range, not from multiples of ten. The zero fill, 0 to 5,
    // stays one piece; the capture, 5 to 30, is cut at 15 and 25 and leaves a last piece of 5 s.
    const double starts[] = {0, 5, 15, 25}, durations[] = {5, 10, 10, 5};
    for (size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(QFileInfo(pieces[i].url).fileName(), "mic.caf");
        EXPECT_DOUBLE_EQ(pieces[i].sessionStart, starts[i]);
        EXPECT_DOUBLE_EQ(pieces[i].duration, durations[i]);
        // Offset and session start coincide because this track begins at session second 0 and has
        // no gap: the third piece starts at frame 120000, which is 15 s into the file.
        EXPECT_DOUBLE_EQ(pieces[i].sourceOffset, starts[i]);
    }

    struct Bad {
        const char *what;
        qint64 schema;
        QJsonArray tracks;
    };
    const std::vector<Bad> refused{
        {"schema 2", 2, {track(kMic, "tracks/mic.caf")}},
        {"no tracks", 3, {}},
        {"three tracks", 3, {track(kMic, "tracks/mic.caf"), track(kSys, "tracks/a.caf"), track(kSys, "tracks/b.caf")}},
        {"one source twice", 3, {track(kMic, "tracks/mic.caf"), track(kMic, "tracks/other.caf")}},
        {"a path leaving the folder", 3, {track(kMic, "../tracks/mic.caf")}},
    };
    // The valid native fragment stays in place throughout, so each throw also shows that a bad
    // manifest is reported and not passed over in favour of fragments.
    for (const Bad &b : refused) {
        SCOPED_TRACE(b.what);
        manifest(b.schema, b.tracks);
        try {
            m.inventory(true);
            ADD_FAILURE() << "accepted";
        } catch (const NoteTakerPlaybackReadFailure &e) {
            EXPECT_EQ(e.folder(), m.continuousFolder());
        }
    }
}

TEST(PlaybackInventory, DescriptorLimitHoldsPerFolderAndPerMeeting)
{
    MeetingFolders m;
    // Each source gets two touching fragments, 0 to 1 and 1 to 2, which makes four descriptors for
    // the meeting and two for each folder.
    for (int i = 0; i < 2; ++i) {
        writeFragment(m.native(kMic), QString("m%1").arg(i), kMic, i, 1);
        writeFragment(m.native(kSys), QString("s%1").arg(i), kSys, i, 1);
    }
    EXPECT_EQ(Inventory::fragments(m.native(kMic), Source::microphone, m.vaultRoot, 2).size(), 2u) << "at the limit";
    EXPECT_EQ(outcome([&] { Inventory::fragments(m.native(kMic), Source::microphone, m.vaultRoot, 1); }), "invalidDescriptor");
    EXPECT_EQ(m.inventory(false, 4).size(), 4u);
    // Each folder is within 3, the meeting is not; that refusal is not a folder's.
    try {
        // Two descriptors per folder pass the limit of 3, but 2 + 2 = 4 for the meeting does not,
        // so the refusal must come from the total.
        m.inventory(false, 3);
        FAIL() << "four descriptors passed a limit of three";
    } catch (const MeetingAudioPlayback::Failure &e) {
        EXPECT_EQ(e.kind(), MeetingAudioPlayback::Failure::Kind::invalidDescriptor);
    }
}

// Through a real vault: the meeting is opened and its older material looked up first.
TEST(PlaybackInventory, MeetingOfARealVault)
{
    const QString root = physicalFolder(QStringLiteral("inventory-real"));
    NoteTakerVault vault(QUrl::fromLocalFile(root), NoteTakerVault::Layout::normal, QTimeZone::systemTimeZone(), {},
                         physicalFolder(QStringLiteral("inventory-real-store")));
    const auto meeting = vault.createMeeting(QStringLiteral("Review"), QDateTime(QDate(2026, 12, 15), QTime(9, 0)),
                                             QStringLiteral("draft"));
    writeFragment(meeting.microphoneDirectoryURL, "a", kMic, 2, 1.5);
    writeFragment(meeting.systemDirectoryURL, "b", kSys, 0.5, 2);
    const auto found = Inventory::meeting(vault, meeting.relativePath);
    // "a.caf" starts at 2 s and "b.caf" at 0.5 s, yet "a.caf" comes first: the microphone folder
    // precedes the system folder whatever the times are.
    EXPECT_EQ(names(found), (QStringList{"a.caf", "b.caf"}));
    // An unknown meeting ends in the vault's own failure, not in an empty list, which would look
    // like a meeting without audio.
    EXPECT_EQ(outcome([&] { Inventory::meeting(vault, QStringLiteral("raw/meetings/none")); }), vaultKind(VKind::notFound));
}
