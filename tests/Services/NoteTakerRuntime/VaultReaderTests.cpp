// The vault reader: which meetings are editable notes, archived text, the draft
// context's gates, warnings and preimage, and draft rendering.
#include "RuntimeFixtures.h"

#include "Services/NoteTaker/Transcripts/CanonicalJson.h"

#include <QJsonArray>
#include <QJsonObject>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace brintovale;
using namespace brintovale::test;
using namespace brintovale::test::runtime;

namespace {

using Kind = NoteTakerRuntimeFailureKind;

// One temporary vault and the reader over it. Members are initialised in declaration order, so
// root has to stay above io, which is built from it.
struct Reader {
    QString root = makeTempDir(QStringLiteral("reader-vault"));
    NoteTakerVaultIO io{root, std::nullopt, {}};

    // Looks the meeting up by relative path in a new scan, so the answer reflects the disk at the
    // time of the call. An entry that carries an issue counts as not editable whatever its canEdit
    // says. A meeting that is not listed fails the test outright, since a bare false would satisfy
    // the cases that expect a refusal.
    bool editable(const NoteTakerMeeting &m)
    {
        for (const auto &e : io.scan().entries)
            if (e.meeting.relativePath == m.relativePath)
                return e.canEdit && !e.issue;
        ADD_FAILURE() << "not listed";
        return false;
    }
    // Hands the exception back instead of asserting on it, so that each test can apply its own
    // predicate to the kind of failure. A null pointer means draftContext returned normally, which
    // is why tests can write EXPECT_FALSE on the result.
    std::exception_ptr contextError(const NoteTakerMeeting &m)
    {
        try {
            io.draftContext(m.relativePath);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
};

void writeRecord(const NoteTakerMeeting &m, NoteTakerPostMeetingCoordinator::Record record)
{
    writeFile(m.folderURL + u'/' + NoteTakerPostMeetingCoordinator::recordFileName, record.encoded());
}

// Builds the record of a meeting whose draft has a publication entry. The preimage is the digest
// of the transcript from before the draft, and draftDigest is that of the draft itself. When
// draftDigest is omitted the publication is still present with an empty digest; a record with no
// publication needs an explicit reset by the caller.
NoteTakerPostMeetingCoordinator::Record draftRecord(const QString &preimage, std::optional<QString> draftDigest = {})
{
    NoteTakerPostMeetingCoordinator::Record record;
    record.intentID = QUuid::createUuid();
    record.transcriptPreimageDigest = preimage;
    record.draftPublication = NoteTakerPostMeetingCoordinator::DraftPublication{};
    record.draftPublication->draftDigest = draftDigest;
    return record;
}

} // namespace

// Each case makes a new draft meeting and changes one thing in it, so the verdict rests on that
// change alone. Save leftovers are tolerated by exact shape: six characters after the prefix,
// holding nothing or just text.utf8. One extra character or another file inside makes the note
// read-only.
TEST(NoteTakerVaultReader, OnlyAPristineManualDraftIsEditable)
{
    Reader r;
    struct Case {
        const char *what;
        std::function<void(const NoteTakerMeeting &)> change;
        bool editable;
    } cases[] = {
        {"as created", [](const NoteTakerMeeting &) {}, true},
        {"hidden file in the folder", [](const NoteTakerMeeting &m) { writeFile(m.folderURL + "/.DS_Store", "x"); }, false},
        {"file in audio", [](const NoteTakerMeeting &m) { writeFile(m.folderURL + "/audio/x", "x"); }, false},
        {"file in raw-asr", [](const NoteTakerMeeting &m) { writeFile(m.rawASRDirectoryURL + "/.x", "x"); }, false},
        {"file in microphone", [](const NoteTakerMeeting &m) { writeFile(m.microphoneDirectoryURL + "/a", "x"); }, false},
        {"file in system", [](const NoteTakerMeeting &m) { writeFile(m.systemDirectoryURL + "/a", "x"); }, false},
        {"one-byte transcript", [](const NoteTakerMeeting &m) { writeFile(m.transcriptURL, "x"); }, false},
        {"empty save leftover", [](const NoteTakerMeeting &m) { QDir().mkpath(m.folderURL + "/.note-save-abc123"); }, true},
        {"leftover with its staged text",
         [](const NoteTakerMeeting &m) { writeFile(m.folderURL + "/.note-save-abc123/text.utf8", "x"); }, true},
        {"leftover with anything else",
         [](const NoteTakerMeeting &m) { writeFile(m.folderURL + "/.note-save-abc123/other", "x"); }, false},
        {"seven characters after the prefix",
         [](const NoteTakerMeeting &m) { QDir().mkpath(m.folderURL + "/.note-save-abc1234"); }, false},
    };
    // The meetings share one vault, so each gets its own minute; the stopped meeting after the
    // loop goes on with the same counter.
    int minute = 0;
    for (const auto &c : cases) {
        const auto m = makeMeeting(r.root, QString::fromUtf8(c.what), QStringLiteral("draft"), minute++);
        c.change(m);
        EXPECT_EQ(r.editable(m), c.editable) << c.what;
    }
    // A finished recording is never edited in place, pristine or not.
    const auto stopped = makeMeeting(r.root, QStringLiteral("stopped"), QStringLiteral("stopped"), minute++);
    EXPECT_FALSE(r.editable(stopped));
}

// A note's save runs on its own thread while the reader opens the note: the staging
// folder comes and goes under the reader's listing, and the note stays an editable
// note throughout (a busy CPU stretches the gaps between the reader's steps).
TEST(NoteTakerVaultReader, ANoteStaysEditableWhileItsSaveStagesAndRemovesItsText)
{
    Reader r;
    const auto m = makeMeeting(r.root, QStringLiteral("Saving"), QStringLiteral("draft"), 0);
    // Written by the test thread and read by the saver thread, so it has to be atomic; a plain
    // bool would be a data race.
    std::atomic<bool> stop = false;
    // Saves in bursts (each as the store stages one: a folder, its text, then both
    // removed), many folders at once so that the reader's look overlaps their removal.
    std::thread saver([&] {
        // The flag is looked at between bursts, so a burst that has staged all its folders also
        // removes them before the thread ends.
        while (!stop) {
            std::vector<QByteArray> folders;
            for (int i = 0; i < 16; ++i) {
                // mkdtemp replaces the six X characters in the buffer itself, so this must be a
                // writable copy, and afterwards it holds the real folder name. Six characters is
                // also the suffix length that the reader accepts as a save leftover.
                QByteArray folder = QFile::encodeName(m.folderURL + QStringLiteral("/.note-save-XXXXXX"));
                if (!::mkdtemp(folder.data()))
                    return;
                // A failed open is tolerated: the folder then stays empty, which is an accepted
                // leftover as well.
                const int fd = ::open(QByteArray(folder + "/text.utf8").constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd >= 0)
                    ::close(fd);
                // Names are kept until the whole burst is staged, so that up to sixteen removals
                // follow one another closely.
                folders.push_back(folder);
            }
            // The text goes first because rmdir refuses a folder that is not empty. Between the
            // two calls the reader can meet an empty staging folder, and after them a name it has
            // listed but can no longer open.
            for (const QByteArray &folder : folders) {
                ::unlink(QByteArray(folder + "/text.utf8").constData());
                ::rmdir(folder.constData());
            }
        }
    });
    // Refusals are counted here and asserted after the join. A fatal assertion inside the loop
    // would return while the thread is still joinable, and destroying a joinable std::thread
    // terminates the program.
    int refused = 0;
    QString why;
    for (int i = 0; i < 2000; ++i) {
        try {
            // A refusal can show in two ways, as a result with canEdit false or as an exception
            // from open, and both add to the same count.
            if (!r.io.open(m.relativePath).canEdit)
                ++refused;
        } catch (const std::exception &e) {
            ++refused;
            // Keeps the text of the latest exception only. It stays empty when the refusals came
            // from canEdit being false.
            why = QString::fromUtf8(e.what());
        }
    }
    // The flag has to be set before the join, because the saver loops until it sees it and join
    // would otherwise not return.
    stop = true;
    saver.join();
    EXPECT_EQ(refused, 0) << why.toStdString();
}

// Covers both sides of the split between notes and archives: a draft is refused with
// externalChange, while a stopped meeting gives its transcript and notes with their front matter
// intact.
TEST(NoteTakerVaultReader, ArchivedTextIsReadWholeAndOnlyForArchives)
{
    Reader r;
    const auto note = makeMeeting(r.root, QStringLiteral("Note"), QStringLiteral("draft"), 1);
    EXPECT_TRUE(isVaultFailure(
        [&] {
            // Turns the throw into a pointer that the predicate can inspect; an empty pointer
            // stands for a read that went through.
            try {
                r.io.readArchive(note.relativePath);
            } catch (...) {
                return std::current_exception();
            }
            return std::exception_ptr();
        }(),
        NoteTakerVaultFailure::Kind::externalChange));

    const auto call = makeMeeting(r.root, QStringLiteral("Call"), QStringLiteral("stopped"), 2);
    writeFile(call.transcriptURL, "---\npath: x\n---\nline\n");
    const auto text = r.io.readArchive(call.relativePath);
    EXPECT_EQ(text.path, call.relativePath);
    EXPECT_EQ(text.transcript, QStringLiteral("---\npath: x\n---\nline\n")); // front matter kept here
    EXPECT_TRUE(text.notes.startsWith(QStringLiteral("---\n")));

    // The byte 0xFF cannot occur in UTF-8, so the notes do not decode. The transcript is still
    // readable at this point, yet the read fails as a whole instead of returning half an archive.
    writeFile(call.noteURL, "\xff\xfe not text");
    EXPECT_THROW(r.io.readArchive(call.relativePath), NoteTakerVaultFailure);
}

// The table pins how a header line is matched. The key is the first non-empty piece around the
// colon, with blanks and quotes stripped, and it is compared whole: contentVersions does not match
// contentVersion, and a key name that stands as the value of title does not count.
TEST(NoteTakerVaultReader, PublicationKeysAreFoundInTheHeaderOnly)
{
    struct Case {
        const char *header;
        bool found;
    } cases[] = {
        {"---\ncontentVersion: 3\n---\n", true},
        {"---\n\"finalDigest\": abc\n---\n", true},
        {"---\n  'transcriptDigest'\t: abc\n---\n", true},
        {"---\n:contentVersion\n---\n", true}, // the first non-empty piece
        {"---\npath: raw/meetings/x\n---\n", false},
        {"---\ntitle: contentVersion\n---\n", false},
        {"---\ncontentVersions: 1\n---\n", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NoteTakerVaultIO::hasPublicationKey(QString::fromUtf8(c.header)), c.found) << c.header;
}

TEST(NoteTakerVaultReader, TheDraftContextOfAFreshRecordingCarriesItsPreimageAndTheFirstWarning)
{
    Reader r;
    const auto m = makeRecordedMeeting(r.root, QStringLiteral("Fresh"));
    // The body below the header is white space only, which still counts as a blank transcript.
    // Real text there, such as the hello case in the next test, is refused as read-only.
    writeFile(m.transcriptURL, "---\npath: x\n---\n\n  \n");
    const auto context = r.io.draftContext(m.relativePath);
    EXPECT_EQ(context.folder, m.folderURL);
    EXPECT_EQ(context.transcriptURL, m.transcriptURL);
    // The preimage is the fingerprint of the whole file, header and blank lines included, so a
    // change to the header alone alters it too.
    EXPECT_EQ(context.preimage, noteTakerFingerprint(readFile(m.transcriptURL)));
    EXPECT_EQ(context.text, QString::fromUtf8(readFile(m.transcriptURL)));
    EXPECT_EQ(context.warnings, QStringList{QStringLiteral("录音完整性未知；ASR 成功不代表整场录音完整。")});
    EXPECT_FALSE(context.semanticState);
    // The identity is the transcript's and the folders above it.
    EXPECT_NO_THROW(context.identity.validateParents(m.transcriptURL));
}

// Each case starts from a meeting with a fragment on both tracks and applies one change. The
// expected predicate separates runtime failures, which carry a Kind, from vault failures for
// content that cannot be taken as it stands.
TEST(NoteTakerVaultReader, DraftContextRefusesWhatThisBuildDidNotWrite)
{
    Reader r;
    struct Case {
        const char *what;
        QString state;
        std::function<void(const NoteTakerMeeting &)> change;
        std::function<bool(std::exception_ptr)> expected;
    };
    const auto readOnly = [](std::exception_ptr e) { return isRuntimeFailure(e, Kind::readOnly); };
    const auto material = [](std::exception_ptr e) { return isRuntimeFailure(e, Kind::existingTranscriptionMaterial); };
    const auto external = [](std::exception_ptr e) { return isVaultFailure(e, NoteTakerVaultFailure::Kind::externalChange); };
    // A null exception_ptr converts to false, so this predicate holds when draftContext succeeded.
    const auto none = [](std::exception_ptr e) { return !e; };
    const QString stopped = QStringLiteral("stopped");
    const std::vector<Case> cases{
        {"still a draft", QStringLiteral("draft"), {}, readOnly},
        {"a final.json", stopped, [](const NoteTakerMeeting &m) { writeFile(m.folderURL + "/final.json", "{}"); }, readOnly},
        {"a publication key", stopped, [](const NoteTakerMeeting &m) { writeFile(m.transcriptURL, "---\ncontentVersion: 1\n---\n"); }, readOnly},
        {"text below the header", stopped, [](const NoteTakerMeeting &m) { writeFile(m.transcriptURL, "---\npath: x\n---\nhello"); }, readOnly},
        {"a names file", stopped,
         [](const NoteTakerMeeting &m) { writeFile(m.folderURL + "/speaker-transcript-A.names.json", "{}"); }, readOnly},
        {"recognition output", stopped, [](const NoteTakerMeeting &m) { writeFile(m.rawASRDirectoryURL + "/.hidden", "x"); }, material},
        {"not UTF-8", stopped, [](const NoteTakerMeeting &m) { writeFile(m.transcriptURL, "\xff"); }, external},
        {"no transcript", stopped, [](const NoteTakerMeeting &m) { QFile::remove(m.transcriptURL); }, [](std::exception_ptr e) { return bool(e); }},
        {"no fragments", stopped,
         [](const NoteTakerMeeting &m) {
             // Empties both track folders but leaves the folders themselves, so the refusal comes
             // from having no fragments and not from a missing directory.
             for (const QString &dir : {m.microphoneDirectoryURL, m.systemDirectoryURL})
                 for (const QString &name : QDir(dir).entryList(QDir::Files))
                     QFile::remove(dir + u'/' + name);
         },
         readOnly},
        {"a missing raw-asr folder", stopped, [](const NoteTakerMeeting &m) { QDir(m.rawASRDirectoryURL).removeRecursively(); }, none},
    };
    int minute = 0;
    for (const auto &c : cases) {
        const auto m = makeMeeting(r.root, QString::fromUtf8(c.what), c.state, minute++);
        // The fragments are written before the change runs. The case without fragments needs
        // something to delete, and the other cases would otherwise be refused for lacking audio
        // instead of for their own change.
        writeFragment(m.microphoneDirectoryURL, QStringLiteral("microphone"), QStringLiteral("0000"), 0, 0.5);
        writeFragment(m.systemDirectoryURL, QStringLiteral("system"), QStringLiteral("0000"), 0, 0.5);
        // The draft case passes an empty std::function, and calling one throws
        // std::bad_function_call.
        if (c.change)
            c.change(m);
        EXPECT_TRUE(c.expected(r.contextError(m))) << c.what;
    }
}

// With a draft on record, the transcript may hold one of two texts: the one the draft was made
// from, or the draft itself. The steps move a single meeting through these states, so their order
// matters.
TEST(NoteTakerVaultReader, InTheDraftStateOnlyThePreimageOrThePublishedDraftIsAccepted)
{
    Reader r;
    const auto m = makeRecordedMeeting(r.root, QStringLiteral("Draft"));
    const QByteArray original = readFile(m.transcriptURL);
    const QByteArray draft = "[0.000–1.000] microphone: hi\n";
    // The record carries both digests while the file still holds the original, as when a
    // publication was recorded but the transcript not yet replaced. This state is accepted.
    writeRecord(m, draftRecord(noteTakerFingerprint(original), noteTakerFingerprint(draft)));
    EXPECT_FALSE(r.contextError(m));
    writeFile(m.transcriptURL, draft);
    EXPECT_FALSE(r.contextError(m));
    // Raw recognition output no longer matters once a draft is recorded.
    writeFile(m.rawASRDirectoryURL + QStringLiteral("/out.json"), "{}");
    EXPECT_FALSE(r.contextError(m));
    // One added line gives a digest that matches neither the preimage nor the draft, so the edit
    // is reported as an outside change.
    writeFile(m.transcriptURL, draft + "edited by hand\n");
    EXPECT_TRUE(isVaultFailure(r.contextError(m), NoteTakerVaultFailure::Kind::externalChange));
    writeFile(m.transcriptURL, draft);
    EXPECT_FALSE(r.contextError(m));
    // A record without a publication still needs a blank transcript.
    auto unpublished = draftRecord(noteTakerFingerprint(original));
    // Without a publication the blank rule applies again, and the transcript still holds the draft
    // line. The failure is readOnly although raw-asr also contains a file by now, so the text
    // check decides here.
    unpublished.draftPublication.reset();
    unpublished.transcriptPreimageDigest.reset();
    writeRecord(m, unpublished);
    EXPECT_TRUE(isRuntimeFailure(r.contextError(m), Kind::readOnly));
}

// The cases bracket the tolerance: 0.03125 s passes and 0.0625 s warns. Both are powers of two, so
// the sums are exact in binary and no case hangs on rounding.
TEST(NoteTakerVaultReader, RecordingIntegrityWarningsFollowTheFragmentsTimes)
{
    Reader r;
    const QString first = QStringLiteral("录音完整性未知；ASR 成功不代表整场录音完整。");
    const QString single = QStringLiteral("仅有一个音源；另一个音轨缺失。");
    const QString coverage = QStringLiteral("音轨起止覆盖不一致，可能存在提前结束或缺失。");
    const QString gap = QStringLiteral("音轨存在时间空隙；生成的静音不代表已录制音频。");
    struct Fragment {
        const char *source;
        double start;
        double seconds;
    };
    struct Case {
        const char *what;
        std::vector<Fragment> fragments;
        std::optional<double> duration;
        QStringList warnings;
    };
    // Coverage compares where the tracks start and end; a gap is silence before or between
    // fragments. With the system track at 0.0625 for 0.9375 s, both tracks end at 1.0 but the
    // starts differ, giving coverage and also a leading gap. When both start at 0.0625 the tracks
    // agree, which leaves the gap alone.
    const std::vector<Case> cases{
        {"together", {{"microphone", 0, 1}, {"system", 0, 1}}, {}, {first}},
        {"microphone only", {{"microphone", 0, 1}}, {}, {first, single}},
        {"system ends 0.0625 s early", {{"microphone", 0, 1}, {"system", 0, 0.9375}}, {}, {first, coverage}},
        {"system starts at 0.0625 s", {{"microphone", 0, 1}, {"system", 0.0625, 0.9375}}, {}, {first, coverage, gap}},
        {"both start at 0.0625 s", {{"microphone", 0.0625, 1}, {"system", 0.0625, 1}}, {}, {first, gap}},
        {"two gaps, one warning", {{"microphone", 0, 0.5}, {"microphone", 0.5625, 0.5}, {"microphone", 1.125, 0.5}}, {},
         {first, single, gap}},
        {"a 0.03125 s gap", {{"microphone", 0, 0.5}, {"microphone", 0.53125, 0.5}}, {}, {first, single}},
        {"recorded 0.0625 s longer", {{"microphone", 0, 1}, {"system", 0, 1}}, 1.0625, {first, coverage}},
        {"recorded 0.03125 s longer", {{"microphone", 0, 1}, {"system", 0, 1}}, 1.03125, {first}},
    };
    int minute = 0;
    for (const auto &c : cases) {
        const auto m = makeMeeting(r.root, QString::fromUtf8(c.what), QStringLiteral("stopped"), minute++, c.duration);
        // Counts across both tracks, so fragment names within a meeting do not repeat: the first
        // is 0000, the second 0001, whichever track they belong to.
        int n = 0;
        for (const auto &f : c.fragments) {
            const bool mic = qstrcmp(f.source, "microphone") == 0;
            writeFragment(mic ? m.microphoneDirectoryURL : m.systemDirectoryURL, QString::fromLatin1(f.source),
                          QStringLiteral("%1").arg(n++, 4, 10, QLatin1Char('0')), f.start, f.seconds);
        }
        // Compares the whole list, so the order of the warnings and the absence of repeats are
        // checked too.
        EXPECT_EQ(r.io.draftContext(m.relativePath).warnings, c.warnings) << c.what;
    }
}

TEST(NoteTakerVaultReader, TheDraftKeepsTheTranscriptHeaderAndRendersOneLinePerUtterance)
{
    Reader r;
    const auto m = makeRecordedMeeting(r.root, QStringLiteral("Render"));
    const QByteArray header = "---\npath: raw/x\n---\n";
    writeFile(m.transcriptURL, header);
    // Writes an artifact with two utterances and as many source names as asked for. Sources are
    // matched to utterances by position, so two sources fit and one leaves the second utterance
    // without a track.
    const auto artifact = [&](int schema, int sources) {
        QJsonArray utterances, names;
        const QJsonObject u1{{QStringLiteral("diarizationLabel"), QStringLiteral("system:spk_0")},
                             {QStringLiteral("startTime"), 1.5}, {QStringLiteral("endTime"), 3.25},
                             {QStringLiteral("text"), QStringLiteral("Hello")},
                             {QStringLiteral("confidence"), 1}, {QStringLiteral("sequenceIndex"), 0}};
        // Has no diarizationLabel, so its rendered line shows the bare source name with no
        // bracketed speaker. Its start of 12.3456 is printed with three decimals, as 12.346.
        const QJsonObject u2{{QStringLiteral("startTime"), 12.3456}, {QStringLiteral("endTime"), 13.0},
                             {QStringLiteral("text"), QStringLiteral("Bye")},
                             {QStringLiteral("confidence"), 1}, {QStringLiteral("sequenceIndex"), 1}};
        utterances << u1 << u2;
        for (int i = 0; i < sources; ++i)
            names << (i == 0 ? QStringLiteral("system") : QStringLiteral("microphone"));
        // Each call writes this same path and replaces the previous artifact, so the checks on the
        // good one must run before the bad variants are made.
        const QString url = m.folderURL + QStringLiteral("/speaker-transcript-X.json");
        writeFile(url, QJsonDocument(QJsonObject{{QStringLiteral("schema"), schema},
                                                 {QStringLiteral("result"), QJsonObject{{QStringLiteral("utterances"), utterances}}},
                                                 {QStringLiteral("sources"), names}})
                           .toJson(QJsonDocument::Compact));
        return url;
    };
    const QString url = artifact(1, 2);
    const auto draft = r.io.renderDraft(m.relativePath, url, QString());
    EXPECT_EQ(draft.text, QString::fromUtf8(header) + QStringLiteral("[1.500–3.250] system [system:spk_0]: Hello\n"
                                                                    "[12.346–13.000] microphone: Bye\n"));
    EXPECT_EQ(draft.draftDigest, noteTakerFingerprint(draft.text.toUtf8()));
    EXPECT_EQ(draft.artifactDigest, noteTakerFingerprint(readFile(url)));
    // Rendering again from unchanged files has to compare equal, digests included, so a draft can
    // be rebuilt and checked against an earlier one.
    EXPECT_EQ(r.io.renderDraft(m.relativePath, url, QString()), draft);

    // Each pair breaks one rule: schema 2 with enough sources, then schema 1 with a single source
    // for two utterances.
    for (const auto &bad : {std::pair{2, 2}, std::pair{1, 1}}) {
        const QString other = artifact(bad.first, bad.second);
        EXPECT_THROW(r.io.renderDraft(m.relativePath, other, QString()), NoteTakerVaultFailure);
    }
    // An artifact outside the meeting folder is refused by the safe read.
    const QString outside = r.root + QStringLiteral("/speaker-transcript-X.json");
    QFile::copy(url, outside);
    EXPECT_ANY_THROW(r.io.renderDraft(m.relativePath, outside, QString()));
}
