/*
 * Covers the JSON sidecar kept beside a recording: its encoding, the writer that guards it during
 * a run, and the cleanup that removes private text from it later. Reading comes in two strengths,
 * and the difference matters when changing the format. The typed decode ignores unknown keys and
 * accepts another schema number, whereas the privacy cleanup refuses such a file and leaves its
 * bytes alone. The writer likewise refuses to replace a sidecar that belongs to another session or
 * recording, and it holds a storage lease that keeps it and the cleanup apart.
 */
#include "TwoStageFakes.h"

#include "Services/History/AudioStorageService.h"
#include "Services/History/TwoStageSidecar.h"
#include "Services/History/TwoStageSidecarPrivacy.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace brintovale {
namespace {

using namespace test;
using Kind = RecordingHistoryCleanupKind;

// A file that cannot be opened reads as empty, so comparing against known non-empty bytes also
// detects that the file has disappeared.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
// Creates the folder when needed and truncates an existing file. The ASSERT leaves only this
// helper, so a failed open marks the test as failed but the caller carries on.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Three sentences of 160 samples split the 480-sample recording, and each is in a different state:
// the original kept for a short reason code, a refined candidate, and a failure with free text.
// Together with the pending draft and the run error they give each cleanup rule something to
// remove or to keep.
TwoStageSidecar sampleSidecar(const QString &recording)
{
    TwoStageSidecar s;
    s.sessionID = QUuid::createUuid();
    s.sourceEventID = QUuid::createUuid();
    s.archiveURL = recording;
    s.revision = 1;
    s.phase = QStringLiteral("prepared");
    s.processorChoice = QStringLiteral("localQwen");
    s.sourceSampleCount = 480;
    s.endedWatermark = 480;
    s.pendingDrafts = {{2, 1, QStringLiteral("live draft"), {320, 480}}};
    TwoStageSidecar::Sentence kept{0, 0, 1, {0, 160}, QStringLiteral("hello"), std::nullopt,
                                   QStringLiteral("preservedOriginal"), QStringLiteral("shortInput"), QStringLiteral("p")};
    TwoStageSidecar::Sentence refined{1, 1, 1, {160, 320}, QStringLiteral("wrld"), QStringLiteral("world"),
                                      QStringLiteral("candidate"), std::nullopt, QStringLiteral("p")};
    TwoStageSidecar::Sentence failed{2, 2, 1, {320, 480}, QStringLiteral("oops"), std::nullopt,
                                     QStringLiteral("failed"), QStringLiteral("decoder crashed"), QStringLiteral("p")};
    s.sentences = {kept, refined, failed};
    s.error = QStringLiteral("coverage");
    return s;
}

TEST(TwoStageSidecar, EncodesCompactSortedWithoutAbsentOptionalsAndReadsBack)
{
    TwoStageSidecar s = sampleSidecar(QStringLiteral("/a/recording.wav"));
    // Clearing these three leaves absent optionals at both the top level and inside a sentence.
    // They must be left out of the JSON, not written as null, and still compare equal after
    // decoding.
    s.error.reset();
    s.endedWatermark.reset();
    s.sentences[0].error.reset();
    const QByteArray bytes = s.encode();
    EXPECT_FALSE(bytes.contains('\n'));
    EXPECT_FALSE(bytes.contains("null"));
    EXPECT_FALSE(bytes.contains("\"endedWatermark\""));
    // Keys are sorted, so archiveURL comes first, stored as a file URL. The session id is written
    // in upper case without braces, while QUuid's own text form is lower case.
    EXPECT_TRUE(bytes.startsWith("{\"archiveURL\":\"file:///a/recording.wav\",\"automaticallyAdoptsNonemptyCandidates\""));
    EXPECT_TRUE(bytes.contains(s.sessionID.toString(QUuid::WithoutBraces).toUpper().toUtf8()));
    EXPECT_EQ(TwoStageSidecar::decode(bytes), s);

    QJsonObject o = QJsonDocument::fromJson(bytes).object();
    o.insert(QStringLiteral("schema"), 2);
    o.insert(QStringLiteral("somethingNew"), 1); // unknown keys are ignored by a typed reading
    EXPECT_EQ(TwoStageSidecar::decode(QJsonDocument(o).toJson()).schema, 2);
    // Unknown keys are tolerated, but a missing required one is not.
    o.remove(QStringLiteral("sessionID"));
    EXPECT_THROW(TwoStageSidecar::decode(QJsonDocument(o).toJson()), TwoStageSidecar::DecodeError);
}

TEST(TwoStageSidecarWriter, WritesNewerRevisionsOnlyAndRefusesAnotherRunsFile)
{
    const QString dir = makeTempDir(QStringLiteral("writer"));
    const QString recording = dir + QStringLiteral("/rec/recording.wav");
    const QString url = TwoStageSidecar::urlFor(recording);
    AudioStorageAccess access;
    TwoStageSidecarWriter writer(url, access);
    TwoStageSidecar s = sampleSidecar(recording);
    // Revision 3 is written, then 2 and the repeated 3 are passed over without an error because
    // they are not newer, and 4 is written. The phase names the revision that reached the disk.
    for (int revision : {3, 2, 3, 4}) {
        s.revision = revision;
        s.phase = QStringLiteral("r") + QString::number(revision);
        writer.saveBlocking(s);
    }
    EXPECT_EQ(TwoStageSidecar::decode(readAll(url)).phase, QStringLiteral("r4"));
    EXPECT_EQ(writer.lastRevision(), 4);
    writer.finishBlocking();
    EXPECT_TRUE(access.isIdle()); // the lease went back
    // Nine is newer than the last saved four, so the refusal can only come from the writer being
    // finished.
    s.revision = 9;
    try {
        writer.saveBlocking(s);
        ADD_FAILURE() << "a finished writer saved";
    } catch (const TwoStageDictationError &e) {
        EXPECT_EQ(e.payload(), TwoStageSidecarWriter::finishedMessage);
    }

    // Another session's file, or this session's for another recording, stays byte for byte.
    for (bool sameSession : {false, true}) {
        TwoStageSidecar foreign = sampleSidecar(sameSession ? dir + QStringLiteral("/other.wav") : recording);
        if (sameSession)
            foreign.sessionID = s.sessionID;
        const QByteArray bytes = foreign.encode();
        writeAll(url, bytes);
        TwoStageSidecarWriter fresh(url, access);
        try {
            fresh.saveBlocking(s);
            ADD_FAILURE() << "foreign sidecar overwritten";
        } catch (const TwoStageDictationError &e) {
            EXPECT_EQ(e.payload(), TwoStageSidecarWriter::foreignMessage);
        }
        EXPECT_EQ(readAll(url), bytes);
    }

    // Malformed: the decode error, then a save succeeds once the file is gone.
    writeAll(url, "{not json");
    TwoStageSidecarWriter again(url, access);
    EXPECT_THROW(again.saveBlocking(s), TwoStageSidecar::DecodeError);
    QFile::remove(url);
    // The same writer retries with the same revision, 9. The failed attempt must not have counted
    // as saved, or this call would be skipped as stale and no file would appear.
    again.saveBlocking(s);
    EXPECT_EQ(TwoStageSidecar::decode(readAll(url)).sessionID, s.sessionID);

    // No lease while the cleaner works.
    again.finishBlocking();
    auto cleaning = access.beginCleanup();
    ASSERT_TRUE(cleaning);
    EXPECT_THROW(TwoStageSidecarWriter(url, access), TwoStageDictationError);
}

struct PrivacyFixture : ::testing::Test {
    QString root = makeTempDir(QStringLiteral("privacy"));
    QString recording = root + QStringLiteral("/2026-12-15/10-00-00_X/recording.wav");
    QString sidecar = TwoStageSidecar::urlFor(recording);

    void put(const TwoStageSidecar &s, QFileDevice::Permissions perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner)
    {
        writeAll(sidecar, s.encode());
        QFile::setPermissions(sidecar, perms);
    }
    QJsonObject stored() const { return QJsonDocument::fromJson(readAll(sidecar)).object(); }
};

TEST_F(PrivacyFixture, RawTranscriptBlanksDraftsKeepsKnownReasonsAndRunErrors)
{
    // The file is stored with owner read and write only, which is the 0600 that the rewritten file
    // must still have below.
    put(sampleSidecar(recording));
    const qint64 before = QFileInfo(sidecar).size();
    const auto r = TwoStageSidecarPrivacy::clean(root, Kind::rawTranscript);
    // A redacted file counts as deleted although it still exists, and the reclaimed bytes are how
    // much it shrank.
    EXPECT_EQ(r.deletedFileCount, 1);
    EXPECT_EQ(r.failedItemCount, 0);
    EXPECT_EQ(qint64(r.reclaimedBytes), before - QFileInfo(sidecar).size());
    const TwoStageSidecar after = TwoStageSidecar::decode(readAll(sidecar));
    EXPECT_EQ(after.phase, QStringLiteral("privacyRedacted"));
    EXPECT_FALSE(after.automaticallyAdoptsNonemptyCandidates);
    // Drafts are blanked in place and not removed, so the entries and their sample ranges survive
    // the redaction.
    EXPECT_EQ(after.pendingDrafts[0].text, QString());
    EXPECT_EQ(after.sentences[0].draft, QString());
    EXPECT_EQ(after.sentences[0].error, QStringLiteral("shortInput")); // a known reason stays
    EXPECT_EQ(after.sentences[1].candidate, QStringLiteral("world"));  // refined text is not raw
    EXPECT_EQ(after.sentences[2].error, std::nullopt);                 // failure texts go
    EXPECT_EQ(after.error, QStringLiteral("coverage"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(sidecar).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Once redacted, a second pass leaves it alone.
    EXPECT_EQ(TwoStageSidecarPrivacy::clean(root, Kind::rawTranscript), AudioStorageCleanupResult{});
}

TEST_F(PrivacyFixture, ProcessedTranscriptDropsCandidatesAndTextErrors)
{
    TwoStageSidecar s = sampleSidecar(recording);
    s.error = TwoStageDictationError::feed(QStringLiteral("Ended watermark mismatch")).textualForm();
    // Free text in place of a reason code such as "shortInput" may quote the transcript, so it has
    // to go.
    s.sentences[0].error = QStringLiteral("model said so");
    put(s);
    EXPECT_EQ(TwoStageSidecarPrivacy::clean(root, Kind::processedTranscript).deletedFileCount, 1);
    const TwoStageSidecar after = TwoStageSidecar::decode(readAll(sidecar));
    EXPECT_EQ(after.sentences[1].candidate, std::nullopt);
    // The mirror image of the raw cleanup: the refined "world" is dropped and the misspelt draft
    // "wrld" stays.
    EXPECT_EQ(after.sentences[1].draft, QStringLiteral("wrld"));
    EXPECT_EQ(after.sentences[0].error, std::nullopt);
    EXPECT_EQ(after.error, std::nullopt);
}

TEST_F(PrivacyFixture, AllDeletesAudioTouchesNothingAndOddEntriesAreHandled)
{
    put(sampleSidecar(recording));
    // Only the exact name counts.
    writeAll(QFileInfo(sidecar).path() + QStringLiteral("/Recording.wav.two-stage.json"), "{");
    EXPECT_EQ(TwoStageSidecarPrivacy::clean(root, Kind::audio), AudioStorageCleanupResult{});
    // A root that does not exist has nothing to clean and is not a failure, unlike a root that is
    // a file.
    EXPECT_EQ(TwoStageSidecarPrivacy::clean(root + QStringLiteral("/missing"), Kind::all), AudioStorageCleanupResult{});
    EXPECT_EQ(TwoStageSidecarPrivacy::clean(sidecar, Kind::all).failedItemCount, 1); // a file is no folder

    // The size has to be taken first, since the cleanup deletes the file and the whole of it
    // counts as reclaimed.
    const qint64 size = QFileInfo(sidecar).size();
    const auto r = TwoStageSidecarPrivacy::clean(root, Kind::all);
    EXPECT_EQ(r, (AudioStorageCleanupResult{1, quint64(size), 0}));
    EXPECT_FALSE(QFileInfo::exists(sidecar));
}

TEST_F(PrivacyFixture, ALinkedOrInvalidSidecarIsLeftAsItIsAndCountsAFailure)
{
    const QString real = root + QStringLiteral("/elsewhere/recording.wav.two-stage.json");
    writeAll(real, sampleSidecar(root + QStringLiteral("/elsewhere/recording.wav")).encode());
    QDir().mkpath(QFileInfo(sidecar).path());
    ASSERT_TRUE(QFile::link(real, sidecar));
    const QByteArray realBytes = readAll(real);
    // The root is narrowed to the link's own folder. Starting from the full root would also reach
    // the real sidecar in "elsewhere", which is valid there and would be redacted in its own
    // right.
    EXPECT_EQ(TwoStageSidecarPrivacy::clean(QFileInfo(sidecar).path(), Kind::rawTranscript).failedItemCount, 1);
    EXPECT_EQ(readAll(real), realBytes);
    QFile::remove(sidecar);
    // The real file goes too, because the loop below cleans the whole root and expects exactly one
    // failed item and nothing deleted.
    QFile::remove(real);

    auto extraKey = [&] {
        QJsonObject o = QJsonDocument::fromJson(sampleSidecar(recording).encode()).object();
        o.insert(QStringLiteral("surprise"), true);
        return QJsonDocument(o).toJson();
    };
    // The unknown key sits one level down, inside a sample range, so the strict check has to reach
    // nested objects and not just the top level.
    auto extraRangeKey = [&] {
        QJsonObject o = QJsonDocument::fromJson(sampleSidecar(recording).encode()).object();
        o.insert(QStringLiteral("verifiedZeroRanges"),
                 QJsonArray{QJsonObject{{QStringLiteral("start"), 0}, {QStringLiteral("end"), 1}, {QStringLiteral("x"), 2}}});
        return QJsonDocument(o).toJson();
    };
    TwoStageSidecar schema2 = sampleSidecar(recording);
    schema2.schema = 2;
    // Each entry departs from a valid sidecar in one way. The "foreign recording" one is well
    // formed, but its archive URL names other.wav and not the recording it lies beside.
    const std::vector<std::pair<const char *, QByteArray>> invalid = {
        {"schema 2", schema2.encode()},
        {"extra key", extraKey()},
        {"extra range key", extraRangeKey()},
        {"foreign recording", sampleSidecar(root + QStringLiteral("/other.wav")).encode()},
        {"not json", "{"},
    };
    for (const auto &[name, bytes] : invalid) {
        for (Kind kind : {Kind::rawTranscript, Kind::processedTranscript, Kind::all}) {
            // Starting from an empty folder keeps anything left by the previous round out of the
            // counts.
            QDir(QFileInfo(sidecar).path()).removeRecursively();
            writeAll(sidecar, bytes);
            const auto r = TwoStageSidecarPrivacy::clean(root, kind);
            // Zero deleted, zero bytes and one failure hold for each kind, so even a request to
            // delete everything leaves a file it cannot verify.
            EXPECT_EQ(r, (AudioStorageCleanupResult{0, 0, 1})) << name;
            EXPECT_EQ(readAll(sidecar), bytes) << name << ": the file is not touched";
            // A rejected file is not set aside under a second name either, as such a copy would
            // hold the same text outside the reach of later cleanups.
            EXPECT_EQ(QDir(QFileInfo(sidecar).path()).entryList({QStringLiteral("*.corrupt-*")}).size(), 0) << name;
        }
    }
    // The history removal that called it reports the failure rather than success.
    QDir(QFileInfo(sidecar).path()).removeRecursively();
    writeAll(sidecar, extraKey());
    // An ordinary transcript lies next to the refused sidecar, so the removal has other work to do
    // and must still pass the sidecar's failure on.
    writeAll(QFileInfo(recording).path() + QStringLiteral("/raw_transcript.txt"), "raw words");
    EXPECT_GE(AudioStorageService::removeRecordingHistoryContent(Kind::rawTranscript, root).failedItemCount, 1);
}

TEST_F(PrivacyFixture, HistoryContentRemovalRedactsTheSidecarsOfItsFolder)
{
    // The counterpart of the refused case above: with a valid sidecar the same removal reports no
    // failure, and the redacted phase shows that it reached the sidecar as well as the text file.
    put(sampleSidecar(recording));
    writeAll(QFileInfo(recording).path() + QStringLiteral("/raw_transcript.txt"), "raw words");
    const auto r = AudioStorageService::removeRecordingHistoryContent(Kind::rawTranscript, root);
    EXPECT_EQ(r.failedItemCount, 0);
    EXPECT_EQ(TwoStageSidecar::decode(readAll(sidecar)).phase, QStringLiteral("privacyRedacted"));
}

} // namespace
} // namespace brintovale
