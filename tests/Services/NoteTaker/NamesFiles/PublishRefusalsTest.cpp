/*
 * Checks what a named publication leaves behind when it is refused or interrupted. `NamedFolder`
 * writes the names file directly instead of saving it, and its `publish` runs one publication
 * through a store that reports its stages to the test. The publication first saves a pending entry
 * in the names file and then the transcript, so a hook can use the stage and the save's number to
 * step in between them. The last test needs no folder and checks which wrapped failures count as
 * an external change.
 */
#include "Services/NoteTaker/TranscriptPublisher/NoteTakerSpeakerNamedPublisher.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;
using Names = NoteTakerSpeakerNames;
using Named = NoteTakerSpeakerNamedPublisher;
using Store = NoteTakerDocumentStore;

namespace {

// Empty for a missing file as well as for an empty one, so the test with no transcript checks
// existence separately.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Bypasses the store, so such a write reports no stage and doesn't add to `saves`.
void putBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

QByteArray boundedRead(const QString &file, const QString &root, qint64 limit)
{
    return NoteTakerLegacyEvidencePackage::bytes(file, root, limit);
}

// `state` is taken by value and lives in the coroutine's frame, but the publisher and the result
// pointers belong to the caller and must last until `done` is set.
QCoro::Task<> publishInto(Named *publisher, Names state, std::optional<NoteTakerPublicationReceipt> *out,
                          std::exception_ptr *error, bool *done)
{
    try {
        auto publishing = publisher->publish(QStringLiteral("raw/meetings/m1"), 1, state, NoteTakerCommitAuthority::make());
        *out = co_await publishing;
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}

// Another exception type gives nullopt just as no error does, so neither can pass for an expected
// kind.
std::optional<Named::FailureKind> kindOf(const std::exception_ptr &error)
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

// A meeting whose names were written once at revision 1; the transcript is as each case sets it.
struct NamedFolder {
    QString root = makeTempDir(QStringLiteral("names-refusals"));
    QString folder = root + QStringLiteral("/raw/meetings/m1");
    QString transcript = folder + QStringLiteral("/transcript.md");
    QString artifact = folder + QStringLiteral("/speaker-transcript-A.json");
    Names state;
    // Called at every stage of every save, in order.
    std::function<void(Store::Stage, int save)> onStage;
    // Goes on counting over several calls of `publish`; a hook that goes by the save number is
    // meant for the first call on a folder.
    int saves = 0;

    // The default is a transcript that exists and is empty; nullopt leaves it out altogether. The
    // publisher treats these two differently.
    explicit NamedFolder(std::optional<QByteArray> transcriptText = QByteArray())
    {
        QDir().mkpath(folder);
        putBytes(artifact,
                 R"({"result":{"utterances":[{"confidence":0,"diarizationLabel":"microphone:spk_0","endTime":2,"sequenceIndex":0,"startTime":0,"text":"Good morning."}]},"schema":1,"sources":["microphone"]})");
        if (transcriptText)
            putBytes(transcript, *transcriptText);
        Names s = Names::load(artifact, std::nullopt, boundedRead);
        s.participants[*s.participantKey(QStringLiteral("microphone:spk_0"))].displayName = QStringLiteral("Alice");
        s.normalise();
        s.semanticRevision = 1;
        // Computed after the name is set and the state normalised; taken earlier, the stored
        // digest would not match the naming written with it.
        s.semanticDigest = s.computedSemanticDigest();
        putBytes(s.namesFileURL(), s.record(std::nullopt).encoded());
        // `s` was loaded when no names file existed. Loading again gives a state that was read
        // from the file just written, as the publisher expects.
        state = Names::load(artifact, std::nullopt, boundedRead);
    }

    std::exception_ptr publish(const Names &which)
    {
        auto store = std::make_shared<Store>([this](Store::Stage stage, const QString &) {
            // Counted before the hook runs, so the hook sees 1 during the whole first save from
            // staging on, and 2 during the next.
            if (stage == Store::Stage::staged)
                ++saves;
            if (onStage)
                onStage(stage, saves);
        });
        Named publisher(transcript, MeetingAudioFileIdentity::capture(artifact, root, false), store,
                        [](quint64) { return true; });
        std::optional<NoteTakerPublicationReceipt> receipt;
        std::exception_ptr error;
        bool done = false;
        publishInto(&publisher, which, &receipt, &error, &done);
        EXPECT_TRUE(waitUntil([&] { return done; }, 60000));
        return error;
    }
};

} // namespace

TEST(SpeakerNamedPublicationRefusals, EachLeavesTheTranscriptAndTheNamesFileAsTheyWere)
{
    const struct {
        const char *name;
        std::function<Names(NamedFolder &)> prepare; // the state handed to publish
        Named::FailureKind kind;
    } cases[] = {
        {"names file in another folder",
         [](NamedFolder &f) {
             Names s = f.state;
             // Only the path changes; the naming, revision and digest are still valid, so the
             // location alone causes the refusal.
             s.finalRecordURL = f.root + QStringLiteral("/elsewhere.names.json");
             return s;
         },
         Named::FailureKind::finalRecordUnavailable},
        {"no semantic revision",
         [](NamedFolder &f) {
             Names s = f.state;
             // Zero stands for a state that was never saved.
             s.semanticRevision = 0;
             return s;
         },
         Named::FailureKind::finalRecordUnavailable},
        {"the names file on disk moved on",
         [](NamedFolder &f) {
             // The disk moves on to revision 2 with Ann, while the publisher is given this copy at
             // revision 1 with Alice.
             const Names old = f.state;
             Names s = f.state;
             s.participants.first().displayName = QStringLiteral("Ann");
             s.semanticRevision = 2;
             s.semanticDigest = s.computedSemanticDigest();
             putBytes(s.namesFileURL(), s.record(std::nullopt).encoded());
             return old;
         },
         Named::FailureKind::inconsistentPublication},
        {"the names file rewritten between the pending entry and the transcript write",
         [](NamedFolder &f) {
             // The appended space leaves the JSON's meaning as it was, so the refusal shows that
             // the names file is compared by its bytes and not by its content.
             f.onStage = [&f](Store::Stage stage, int save) {
                 if (stage == Store::Stage::published && save == 1) // the pending entry is down
                     putBytes(f.state.namesFileURL(), fileBytes(f.state.namesFileURL()) + ' ');
             };
             return f.state;
         },
         Named::FailureKind::externalTranscriptChange},
    };
    for (const auto &c : cases) {
        NamedFolder f(QByteArray("")); // an empty transcript: the first publication may write it
        const Names given = c.prepare(f);
        // Taken after `prepare`, since a case may rewrite the names file itself; the publication
        // is held to what it found.
        const QByteArray names = fileBytes(f.state.namesFileURL());
        const auto error = f.publish(given);
        EXPECT_EQ(kindOf(error), c.kind) << c.name;
        EXPECT_EQ(fileBytes(f.transcript), QByteArray()) << c.name;
        // With a hook the names file does change, through the pending entry and the hook's own
        // write, so only the transcript can be compared.
        if (!f.onStage) {
            EXPECT_EQ(fileBytes(f.state.namesFileURL()), names) << c.name;
        }
    }
}

TEST(SpeakerNamedPublicationRefusals, APendingEntryNamesWhatTheWriteReplaces)
{
    // Stopped at the transcript's rename: the pending entry's preimage is the digest of
    // the empty file it replaces, and absent when there was no file.
    for (const bool existed : {true, false}) {
        NamedFolder f(existed ? std::optional<QByteArray>(QByteArray()) : std::nullopt);
        f.onStage = [](Store::Stage stage, int save) {
            // Save 1 has put the pending entry on disk and save 2 is the transcript, staged but
            // not yet in place.
            if (stage == Store::Stage::willPublish && save == 2)
                throw std::runtime_error("stopped");
        };
        EXPECT_TRUE(f.publish(f.state));
        const auto pending = Names::load(f.artifact, std::nullopt, boundedRead).publication->pending;
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->preimageDigest,
                  existed ? std::optional<QString>(noteTakerFingerprint(QByteArray())) : std::nullopt);
        EXPECT_EQ(QFile::exists(f.transcript), existed);

        // The next publication finishes it.
        f.onStage = {};
        // The state is still the one loaded before the interrupted attempt, although the names
        // file has since gained a pending entry. That entry must not count as a foreign change, or
        // an interrupted publication could not be resumed.
        EXPECT_FALSE(f.publish(f.state));
        EXPECT_FALSE(Names::load(f.artifact, std::nullopt, boundedRead).publication->pending);
    }
}

TEST(SpeakerNamedPublicationRefusals, OnlyTheStoresExternalChangeCountsAtAnyDepth)
{
    const auto external = std::make_exception_ptr(Store::Failure(Store::Failure::Kind::externalChange));
    // Two save failures lie around the external change, so looking only one level down would miss
    // it.
    const auto nested = std::make_exception_ptr(
        Store::SaveFailure(std::make_exception_ptr(Store::SaveFailure(external, QString(), false)), QString(), false));
    EXPECT_TRUE(NoteTakerTranscriptPublisher::isExternalChange(external));
    EXPECT_TRUE(NoteTakerTranscriptPublisher::isExternalChange(nested));
    EXPECT_FALSE(NoteTakerTranscriptPublisher::isExternalChange(
        std::make_exception_ptr(Store::Failure(Store::Failure::Kind::staleRevision))));
    // The kind has the same name but belongs to the vault's failure type, so the check must go by
    // type as well as by kind.
    EXPECT_FALSE(NoteTakerTranscriptPublisher::isExternalChange(
        std::make_exception_ptr(NoteTakerVaultFailure(NoteTakerVaultFailure::Kind::externalChange))));
}
