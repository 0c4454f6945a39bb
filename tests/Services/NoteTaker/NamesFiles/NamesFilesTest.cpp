/*
 * Exercises saving a meeting's speaker names and reading a published transcript back, on real
 * files in a temporary vault. The `Meeting` fixture writes an artifact and a draft transcript; a
 * test loads a names state from them, edits it, saves it through the store and compares the
 * returned state, the bytes on disk or the kind of failure. `Published` builds on that by saving
 * first and publishing second, since a publication needs a names file that already has a revision.
 * Saves, publications and reads are coroutines, so `settle` runs them and hands exceptions back as
 * values for the classifying helpers.
 */
#include "Services/NoteTaker/TranscriptPublisher/NoteTakerSpeakerNamedPublisher.h"
#include "Services/NoteTaker/Transcripts/TranscriptRenderer.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <limits>

using namespace brintovale;
using namespace brintovale::test;
using Names = NoteTakerSpeakerNames;
using Kind = Names::FailureKind;
using Named = NoteTakerSpeakerNamedPublisher;
using Store = NoteTakerDocumentStore;

namespace {

// A file that can't be opened reads as empty, so a missing file and an empty one look alike; tests
// that need the difference ask QFile::exists.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes past the store, which is how the tests play somebody else changing a file. The bytes are
// flushed when `f` is destroyed on return, so a following read sees them.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

QByteArray vaultRead(const QString &file, const QString &root, qint64 limit)
{
    return NoteTakerLegacyEvidencePackage::bytes(file, root, limit);
}

// The exception has to be caught in here, because the caller drops the returned task and would
// never see it. `done` is set last on both paths, so whoever sees it true can read `out` and
// `error`.
template <typename T> QCoro::Task<> into(QCoro::Task<T> task, std::optional<T> *out, std::exception_ptr *error, bool *done)
{
    try {
        *out = co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}

// Runs a task to its end on the event loop: its value, or what it threw.
template <typename T> std::pair<std::optional<T>, std::exception_ptr> settle(QCoro::Task<T> task)
{
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    // This call may come back at the first suspension with no result yet; the locals are filled in
    // through the pointers while the wait below turns the event loop.
    into(std::move(task), &out, &error, &done);
    EXPECT_TRUE(waitUntil([&] { return done; }, 60000));
    return {std::move(out), error};
}

// Gives nullopt both for no error and for an exception of another type, so comparing with an
// expected kind fails in either case.
std::optional<Kind> namesFailure(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const Names::Failure &f) {
        return f.kind();
    } catch (...) {
    }
    return std::nullopt;
}

// Tells a refusal by the store from one by the names code, which `namesFailure` classifies. A null
// error counts as not refused.
bool storeRefused(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const Store::Failure &) {
        return true;
    } catch (...) {
    }
    return false;
}

// A meeting folder with a two-speaker artifact and a transcript holding the ASR draft.
struct Meeting {
    // The paths are built from one another, so these members must stay in this order: `root`, then
    // `folder`, then the files in it.
    QString root = makeTempDir(QStringLiteral("names-vault"));
    QString folder = root + QStringLiteral("/raw/meetings/m1");
    QString transcript = folder + QStringLiteral("/transcript.md");
    QString artifact = folder + QStringLiteral("/speaker-transcript-A.json");
    QString namesFile = folder + QStringLiteral("/speaker-transcript-A.names.json");
    // Only the microphone speaker's line is in the draft, while the artifact has two utterances;
    // text from the second one can therefore only have come from the artifact.
    QByteArray draft = "microphone [microphone:spk_0]: Good morning.\n";
    std::shared_ptr<Store> store = std::make_shared<Store>();

    // Both diarization labels end in `spk_0` and differ only in the source before the colon, so
    // the speakers are kept apart by the whole label.
    Meeting()
    {
        QDir().mkpath(folder);
        writeAll(artifact,
                 R"({"result":{"utterances":[{"confidence":0,"diarizationLabel":"microphone:spk_0","endTime":2,"sequenceIndex":0,"startTime":0,"text":"Good morning."},{"confidence":0,"diarizationLabel":"system:spk_0","endTime":5,"sequenceIndex":1,"startTime":3,"text":"Thanks."}]},"schema":1,"sources":["microphone","system"]})");
        writeAll(transcript, draft);
    }
    QString draftDigest() const { return noteTakerFingerprint(draft); }
    // Reads from disk at each call, so it picks up a names file as soon as one lies beside the
    // artifact. Tests use this to get a state as it was before or after a change.
    Names load() const { return Names::load(artifact, std::nullopt, vaultRead); }
    // The state with the microphone speaker named.
    Names named(const QString &name) const
    {
        Names s = load();
        // Participants are found through the label's key, not the label itself. The lookup is
        // dereferenced unchecked, so the label must occur in the artifact.
        s.participants[*s.participantKey(QStringLiteral("microphone:spk_0"))].displayName = name;
        return s;
    }
    // Without a `preimage` the save itself looks at the transcript on disk. The artifact's
    // identity is captured at each call, so it reflects the artifact at the time of saving, not of
    // loading.
    std::pair<std::optional<Names>, std::exception_ptr> save(const Names &state,
                                                             std::optional<QString> preimage = std::nullopt)
    {
        return settle(state.saving(store, store->allocateRevision(), preimage, NoteTakerCommitAuthority::make(),
                                   MeetingAudioFileIdentity::capture(artifact, root, false)));
    }
};

} // namespace

TEST(SpeakerNamesSaving, FirstSaveStartsTheJournalAndRevisionsFollowTheContent)
{
    Meeting m;
    const auto [first, error] = m.save(m.named(QStringLiteral("Alice")), m.draftDigest());
    ASSERT_FALSE(error);
    EXPECT_EQ(first->semanticRevision, 1u);
    EXPECT_EQ(first->loadedSchema, 4);
    // Nothing is published yet, so the journal has an empty first digest, the draft as the
    // transcript it starts from, the number 0 and no pending entry.
    EXPECT_EQ(first->publication, (Names::Publication{QString(), m.draftDigest(), 0, std::nullopt}));
    // The returned state carries the fingerprint of the exact bytes written, which ties it to this
    // content of the file.
    EXPECT_EQ(first->version, noteTakerFingerprint(readAll(m.namesFile)));

    // What was written loads back as the same state.
    const Names loaded = m.load();
    EXPECT_EQ(loaded.semanticRevision, 1u);
    EXPECT_EQ(loaded.semanticDigest, first->semanticDigest);
    EXPECT_EQ(loaded.publication, first->publication);
    EXPECT_EQ(loaded.participants, first->participants);

    // Saving the same naming keeps the revision; a new name takes the next one.
    const auto [same, e2] = m.save(loaded, m.draftDigest());
    ASSERT_FALSE(e2);
    EXPECT_EQ(same->semanticRevision, 1u);
    Names renamed = m.load();
    renamed.participants[*renamed.participantKey(QStringLiteral("microphone:spk_0"))].displayName = QStringLiteral("Ann");
    const auto [next, e3] = m.save(renamed, m.draftDigest());
    ASSERT_FALSE(e3);
    EXPECT_EQ(next->semanticRevision, 2u);
    EXPECT_EQ(next->publication, first->publication); // the journal is carried on
    EXPECT_EQ(m.load().semanticRevision, 2u);
}

TEST(SpeakerNamesSaving, WithoutAPreimageTheJournalStartsFromTheTranscriptBeside)
{
    Meeting m;
    const auto [saved, error] = m.save(m.named(QStringLiteral("Alice")));
    ASSERT_FALSE(error);
    // The draft is untouched since the constructor wrote it, so the digest taken from the file
    // equals the one other tests pass in.
    EXPECT_EQ(saved->publication->transcriptDigest, m.draftDigest());

    // With no transcript at all there is nothing to start a journal from.
    Meeting bare;
    QFile::remove(bare.transcript);
    // The missing transcript is no error: the names are still saved, just without a journal.
    const auto [none, e2] = bare.save(bare.named(QStringLiteral("Alice")));
    ASSERT_FALSE(e2);
    EXPECT_FALSE(none->publication);
}

TEST(SpeakerNamesSaving, ANamesFileSomebodyElseWroteIsContinuedOnlyWhenItHoldsTheSameNaming)
{
    // The file this state was read from, rewritten with the same naming and a later
    // journal: the save continues from that file's revision and journal.
    {
        Meeting m;
        ASSERT_FALSE(m.save(m.named(QStringLiteral("Alice")), m.draftDigest()).second);
        const Names read = m.load();
        // Going through decode and encode changes the bytes but leaves the naming and its stored
        // digest alone, which is what makes this file acceptable to the save below.
        Names::Record other = Names::Record::decode(readAll(m.namesFile));
        other.semanticRevision = 7;
        other.publication = Names::Publication{*other.semanticDigest, QString(64, u'c'), 7, std::nullopt};
        writeAll(m.namesFile, other.encoded());
        const auto [saved, error] = m.save(read);
        ASSERT_FALSE(error);
        // The state in hand was read at revision 1 and the file now says 7; with equal naming the
        // result stays at 7 instead of becoming 2 or 8.
        EXPECT_EQ(saved->semanticRevision, 7u);
        EXPECT_EQ(saved->publication, other.publication);
    }
    // Anything else in its place is a conflict, and the file stays as it is.
    const struct {
        const char *name;
        // Applied to the decoded record before it is encoded again, so what lands on disk still
        // has the form of a names file.
        std::function<void(Names::Record &)> edit;
    } cases[] = {
        {"other naming", [](Names::Record &r) { r.participants.first().displayName = QStringLiteral("Bob"); }},
        {"another artifact", [](Names::Record &r) { r.artifact = QStringLiteral("speaker-transcript-B.json"); }},
        {"schema 3", [](Names::Record &r) { r.schema = 3; }},
        {"no revision", [](Names::Record &r) { r.semanticRevision.reset(); }},
        {"stale stored digest", [](Names::Record &r) { r.semanticDigest = QString(64, u'0'); }},
    };
    for (const auto &c : cases) {
        Meeting m;
        ASSERT_FALSE(m.save(m.named(QStringLiteral("Alice")), m.draftDigest()).second);
        const Names read = m.load();
        Names::Record other = Names::Record::decode(readAll(m.namesFile));
        other.publication.reset(); // bytes differ from what the state was read from
        c.edit(other);
        const QByteArray bytes = other.encoded();
        writeAll(m.namesFile, bytes);
        const auto [saved, error] = m.save(read);
        EXPECT_EQ(namesFailure(error), Kind::conflict) << c.name;
        EXPECT_EQ(readAll(m.namesFile), bytes) << c.name;
    }
    // A file that appeared where the state saw none holds no naming of the state's.
    Meeting m;
    // Loaded before the next line creates the names file, so this state knows of none. Both states
    // name the speaker Alice, yet the second save is refused: equal naming helps only a state that
    // was read from a names file.
    const Names fresh = m.named(QStringLiteral("Alice"));
    ASSERT_FALSE(m.save(m.named(QStringLiteral("Alice"))).second);
    EXPECT_EQ(namesFailure(m.save(fresh).second), Kind::conflict);
}

TEST(SpeakerNamesSaving, RefusalsWriteNothing)
{
    // Read from a names file that has since been deleted: the store refuses; nothing is created.
    {
        Meeting m;
        ASSERT_FALSE(m.save(m.named(QStringLiteral("Alice")), m.draftDigest()).second);
        const Names read = m.load();
        QFile::remove(m.namesFile);
        // The state remembers a names file that is gone. The refusal comes as the store's own
        // failure, not as a names conflict, hence the different helper.
        EXPECT_TRUE(storeRefused(m.save(read).second));
        EXPECT_FALSE(QFile::exists(m.namesFile));
    }
    // The transcript no longer has the preimage: the store refuses the names file.
    {
        Meeting m;
        // The digest passed below is still that of the original draft, so it no longer matches the
        // file.
        writeAll(m.transcript, "edited outside\n");
        EXPECT_TRUE(storeRefused(m.save(m.named(QStringLiteral("Alice")), m.draftDigest()).second));
        EXPECT_FALSE(QFile::exists(m.namesFile));
    }
    // The artifact changed since the state was read.
    {
        Meeting m;
        const Names read = m.named(QStringLiteral("Alice"));
        // The replacement has the same length, so the file's size doesn't give the change away.
        // `save` captures the artifact's identity only after this edit, so the conflict has to
        // come from what the state kept when it was loaded.
        writeAll(m.artifact, readAll(m.artifact).replace("Thanks.", "Thanks!"));
        EXPECT_EQ(namesFailure(m.save(read, m.draftDigest()).second), Kind::conflict);
        EXPECT_FALSE(QFile::exists(m.namesFile));
    }
    // The last revision with changed content has nowhere to go.
    {
        Meeting m;
        Names top = m.named(QStringLiteral("Alice"));
        // At 18446744073709551615 adding one would wrap to 0. The made-up digest differs from that
        // of the naming, so the content counts as changed and the save needs a next revision; with
        // unchanged content it would keep the one it has.
        top.semanticRevision = std::numeric_limits<quint64>::max();
        top.semanticDigest = QString(64, u'a');
        EXPECT_EQ(namesFailure(m.save(top, m.draftDigest()).second), Kind::semanticRevisionExhausted);
        EXPECT_FALSE(QFile::exists(m.namesFile));
    }
}

TEST(SpeakerNamesSaving, AFailureAfterStagingCarriesWhatWasToBeWritten)
{
    Meeting m;
    // Throws when the content is staged but not yet moved into place, so the target must still be
    // missing at the end of the test. The store has to be replaced before the first save.
    m.store = std::make_shared<Store>([](Store::Stage stage, const QString &) {
        if (stage == Store::Stage::willPublish)
            throw std::runtime_error("disk gone");
    });
    const Names state = m.named(QStringLiteral("Alice"));
    const auto [saved, error] = m.save(state, m.draftDigest());
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const Names::SavingFailure &f) {
        EXPECT_EQ(f.targetURL, m.namesFile);
        EXPECT_EQ(f.semanticRevision, 1u);
        // The failure holds the complete encoded record, not a fragment: it decodes, and its
        // digest agrees with the one reported beside it.
        EXPECT_EQ(Names::Record::decode(f.preparedFinal.toUtf8()).semanticDigest, f.semanticDigest);
        EXPECT_TRUE(f.localizedDescription().startsWith(QStringLiteral("disk gone — ")));
        EXPECT_FALSE(f.storageFailure.recoveryURL.isEmpty());
    } catch (...) {
        ADD_FAILURE() << "another failure";
    }
    EXPECT_FALSE(QFile::exists(m.namesFile));
}

namespace {

// A meeting whose names were saved and whose named transcript was published.
struct Published : Meeting {
    QString path = QStringLiteral("raw/meetings/m1");
    std::optional<NoteTakerPublicationReceipt> receipt;
    // Read by the publisher's callback at the moment it asks, so clearing it after the publication
    // makes the next read see a vault that has been switched.
    bool current = true;
    // Runs after the `Meeting` base has written the draft, so there is a file to capture. The same
    // identity then serves the publication and the later reads.
    MeetingAudioFileIdentity identity = MeetingAudioFileIdentity::capture(transcript, root, false);

    Published()
    {
        const auto [saved, error] = save(named(QStringLiteral("Alice")), draftDigest());
        EXPECT_FALSE(error);
        auto p = publisher();
        // Publishes a state loaded again from disk, so it matches the names file that the save has
        // just written.
        auto [r, e] = settle(p.publish(path, 1, load(), NoteTakerCommitAuthority::make()));
        EXPECT_FALSE(e);
        receipt = r;
    }
    Named publisher()
    {
        // The callback keeps `this`, so the fixture must stay where it is for as long as the
        // publisher is used.
        return Named(transcript, identity, store, [this](quint64) { return current; });
    }
    // Takes the names from disk anew but keeps the receipt of the first publication, so a change
    // to either file since then shows up. Needs `receipt` to be set.
    std::exception_ptr readError()
    {
        auto p = publisher();
        return settle(p.readVerified(path, load(), *receipt, 1)).second;
    }
};

std::optional<Named::FailureKind> publisherFailure(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const Named::Failure &f) {
        return f.kind();
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

TEST(PublishedTranscriptReading, ReturnsTheBodyOnlyWhileTheFileIsThePublication)
{
    Published m;
    ASSERT_TRUE(m.receipt);
    {
        auto p = m.publisher();
        const auto [read, error] = settle(p.readVerified(m.path, m.load(), *m.receipt, 1));
        ASSERT_FALSE(error);
        // The second speaker was never named and falls back to a numbered name, and its start time
        // of 3 seconds becomes [00:03]. The front matter is not part of the text.
        EXPECT_EQ(read->text, QStringLiteral("[00:00] Alice\nGood morning.\n\n[00:03] Speaker 2\nThanks.\n"));
        EXPECT_EQ(read->receipt, *m.receipt);
    }
    const QByteArray published = readAll(m.transcript);
    const struct {
        const char *name;
        std::function<void(Published &)> change;
        Named::FailureKind kind;
    } cases[] = {
        {"body edited",
         [](Published &p) { writeAll(p.transcript, readAll(p.transcript).replace("Thanks.", "Thanks!")); },
         Named::FailureKind::inconsistentPublication},
        {"a header line added",
         [](Published &p) {
             // The body stays as published, so this case shows that the header is checked too.
             writeAll(p.transcript, readAll(p.transcript).replace("contentVersion: 1\n", "contentVersion: 1\nx: y\n"));
         },
         Named::FailureKind::inconsistentPublication},
        {"file deleted", [](Published &p) { QFile::remove(p.transcript); }, Named::FailureKind::inconsistentPublication},
        {"names renamed on disk",
         [](Published &p) {
             // This rename is a proper save that succeeds and leaves a valid names file at
             // revision 2; it is refused because the receipt belongs to revision 1.
             Names s = p.load();
             s.participants[*s.participantKey(QStringLiteral("microphone:spk_0"))].displayName = QStringLiteral("Ann");
             EXPECT_FALSE(p.save(s).second);
         },
         Named::FailureKind::inconsistentPublication},
        {"vault switched", [](Published &p) { p.current = false; }, Named::FailureKind::staleVaultGeneration},
    };
    for (const auto &c : cases) {
        Published p;
        ASSERT_TRUE(p.receipt);
        c.change(p);
        EXPECT_EQ(publisherFailure(p.readError()), c.kind) << c.name;
    }
    EXPECT_EQ(readAll(m.transcript), published); // reading never writes
}
