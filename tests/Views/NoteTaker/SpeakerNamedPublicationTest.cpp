/*
 * Tests publishing a transcript with the speakers' chosen names, on files in a temporary vault.
 * The fixture saves a speaker artifact and a names file, and each publication reloads the names,
 * writes the transcript and records the result in the names file, which serves as a journal. The
 * tests cover a repeated publication, a transcript changed by someone else, and a stop between two
 * saves.
 */
#include "Services/NoteTaker/TranscriptPublisher/NoteTakerSpeakerNamedPublisher.h"
#include "Services/NoteTaker/Transcripts/TranscriptRenderer.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;
using Names = NoteTakerSpeakerNames;
using Named = NoteTakerSpeakerNamedPublisher;

namespace {

QByteArray speakerNamedPublicationReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void speakerNamedPublicationWriteAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

// A null pointer is handled first, because rethrowing one is undefined behaviour.
std::string describe(std::exception_ptr e)
{
    if (!e)
        return "none";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &x) {
        return x.what();
    } catch (...) {
        return "unknown";
    }
}

// The reader that Names::load asks for, ignoring its last two arguments.
QByteArray plainRead(const QString &file, const QString &, qint64) { return speakerNamedPublicationReadAll(file); }

// A meeting whose speaker names were saved once (revision 1), no transcript yet.
struct NamedMeeting {
    // The paths build on one another, so their order matters.
    QString root = makeTempDir(QStringLiteral("vault"));
    QString folder = root + QStringLiteral("/raw/meetings/m1");
    QString transcript = folder + QStringLiteral("/transcript.md");
    QString artifact = folder + QStringLiteral("/speaker-transcript-A.json");
    Names state;

    NamedMeeting()
    {
        QDir().mkpath(folder);
        // The artifact is written first because the names are loaded from it. It has one utterance
        // per source, starting at 0 and 3 seconds.
        speakerNamedPublicationWriteAll(artifact,
                 R"({"result":{"utterances":[{"confidence":0,"diarizationLabel":"microphone:spk_0","endTime":2,"sequenceIndex":0,"startTime":0,"text":"Good morning."},{"confidence":0,"diarizationLabel":"system:spk_0","endTime":5,"sequenceIndex":0,"startTime":3,"text":"Thanks."}]},"schema":1,"sources":["microphone","system"]})");
        Names s = Names::load(artifact, std::nullopt, plainRead);
        // Only the microphone's speaker gets a name. The other keeps a default one, which appears
        // as Speaker 2 in the published text.
        s.participants[*s.participantKey(QStringLiteral("microphone:spk_0"))].displayName = QStringLiteral("Alice");
        s.normalise();
        s.semanticRevision = 1;
        // The digest is computed after the name is set and normalised. Taken earlier, it would
        // describe names other than those saved.
        s.semanticDigest = s.computedSemanticDigest();
        speakerNamedPublicationWriteAll(s.namesFileURL(), s.record(std::nullopt).encoded());
        // Loaded again from disk, so the tests start from what was stored and not from the object
        // built here.
        state = Names::load(artifact, std::nullopt, plainRead);
    }

    // Publishes with a store whose saves can be stopped before their rename.
    std::pair<std::optional<NoteTakerPublicationReceipt>, std::exception_ptr>
    publish(std::function<void(const QString &staged)> crashBefore = {})
    {
        // The hook runs at the stage before a save's rename. If it throws, that save never
        // replaces its target, while earlier saves stay on disk. With no hook given, every save
        // goes through.
        auto store = std::make_shared<NoteTakerDocumentStore>([crashBefore](NoteTakerDocumentStore::Stage stage, const QString &url) {
            if (stage == NoteTakerDocumentStore::Stage::willPublish && crashBefore)
                crashBefore(url);
        });
        Named publisher(transcript, MeetingAudioFileIdentity::capture(artifact, root, false), store, [](quint64) { return true; });
        std::optional<NoteTakerPublicationReceipt> receipt;
        std::exception_ptr error;
        bool done = false;
        // State goes in through parameters because a capture would not outlive this temporary
        // lambda, while the coroutine's frame keeps its parameters. The names are reloaded for
        // each call, so a second publication sees what the first one recorded; the state member
        // itself never changes.
        [](Named *p, Names s, std::optional<NoteTakerPublicationReceipt> *out, std::exception_ptr *e, bool *d) -> QCoro::Task<> {
            try {
                const QString path = QStringLiteral("raw/meetings/m1");
                const std::shared_ptr<NoteTakerCommitAuthority> authority = NoteTakerCommitAuthority::make();
                auto publishing = p->publish(path, 1, s, authority);
                *out = co_await publishing;
            } catch (...) {
                *e = std::current_exception();
            }
            *d = true;
        }(&publisher, Named::loadState(state), &receipt, &error, &done);
        EXPECT_TRUE(waitUntil([&] { return done; }, 30000));
        return {receipt, error};
    }
};

} // namespace

TEST(SpeakerNamedPublication, PublishesOnceAndAgainWritesNothing)
{
    NamedMeeting m;
    const auto [first, error] = m.publish();
    ASSERT_FALSE(error) << describe(error);
    ASSERT_TRUE(first);
    const QByteArray text = speakerNamedPublicationReadAll(m.transcript);
    EXPECT_EQ(first->transcriptDigest, noteTakerFingerprint(text));
    const auto parsed = TranscriptRenderer::parse(QString::fromUtf8(text));
    EXPECT_EQ(parsed.frontmatter.contentVersion, 1u);
    // Each heading is the start time and the speaker: 0 s gives 00:00 with Alice, 3 s gives 00:03
    // with the unnamed second speaker.
    EXPECT_EQ(parsed.body, QStringLiteral("[00:00] Alice\nGood morning.\n\n[00:03] Speaker 2\nThanks.\n"));
    const Names after = Named::loadState(m.state);
    // The finished entry ties the digest of the names to that of the transcript, and its last
    // field shows that nothing is pending.
    EXPECT_EQ(after.publication, (Names::Publication{m.state.semanticDigest, first->transcriptDigest, 1, std::nullopt}));

    // Kept to show that the second publication changes not a byte of the names file either.
    const QByteArray names = speakerNamedPublicationReadAll(m.state.namesFileURL());
    const auto [second, error2] = m.publish();
    ASSERT_FALSE(error2);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(speakerNamedPublicationReadAll(m.transcript), text);
    EXPECT_EQ(speakerNamedPublicationReadAll(m.state.namesFileURL()), names);
}

TEST(SpeakerNamedPublication, NeverOverwritesWhatNoJournalAccountsFor)
{
    // Covers a file that was there before any publication, and one that replaced a published
    // transcript and so no longer matches the recorded digest.
    for (const bool publishedBefore : {false, true}) {
        NamedMeeting m;
        if (publishedBefore) {
            ASSERT_FALSE(m.publish().second);
        }
        speakerNamedPublicationWriteAll(m.transcript, "the user's own words\n");
        const QByteArray names = speakerNamedPublicationReadAll(m.state.namesFileURL());
        const auto [receipt, error] = m.publish();
        ASSERT_TRUE(error);
        // Rethrown to look at its type: another kind of exception must not pass as the expected
        // refusal.
        try {
            std::rethrow_exception(error);
        } catch (const Named::Failure &f) {
            EXPECT_EQ(f.kind(), Named::FailureKind::externalTranscriptChange);
        } catch (...) {
            ADD_FAILURE() << "another failure";
        }
        EXPECT_EQ(speakerNamedPublicationReadAll(m.transcript), QByteArray("the user's own words\n"));
        // The names file must stay the same too, so a refused publication leaves no pending entry
        // behind.
        EXPECT_EQ(speakerNamedPublicationReadAll(m.state.namesFileURL()), names);
    }
}

// The exception thrown from the hook plays the part of the process being killed. Every publish
// call builds a new publisher and store, so the next attempt has only the files on disk to go by.
TEST(SpeakerNamedPublication, TheJournalRecoversAfterACrashAtEachStep)
{
    // Stopped before the transcript's rename: the names file holds the pending entry,
    // the transcript is still missing; the next publication writes and completes.
    {
        // The saves of a first publication: pending entry, transcript, completion.
        NamedMeeting m;
        int saves = 0;
        const auto [r, e] = m.publish([&](const QString &) {
            // The first save has already gone through, so the pending entry is on disk. The throw
            // comes before the transcript takes its place.
            if (++saves == 2)
                throw std::runtime_error("killed");
        });
        ASSERT_TRUE(e);
        EXPECT_FALSE(QFile::exists(m.transcript));
        EXPECT_TRUE(Named::loadState(m.state).publication->pending);
        // No hook this time, so all the saves of the retry go through.
        const auto [receipt, error] = m.publish();
        ASSERT_FALSE(error) << describe(error);
        EXPECT_FALSE(Named::loadState(m.state).publication->pending);
        EXPECT_EQ(receipt->transcriptDigest, noteTakerFingerprint(speakerNamedPublicationReadAll(m.transcript)));
    }
    // Stopped before the completion's rename: the transcript is new, the journal still
    // pending; the next publication recognises its own bytes and only completes.
    {
        NamedMeeting m;
        int saves = 0;
        const auto [r, e] = m.publish([&](const QString &) {
            // Two saves have gone through by now, the pending entry and the transcript; only the
            // completion is stopped.
            if (++saves == 3)
                throw std::runtime_error("killed");
        });
        ASSERT_TRUE(e);
        const QByteArray text = speakerNamedPublicationReadAll(m.transcript);
        ASSERT_FALSE(text.isEmpty());
        EXPECT_TRUE(Named::loadState(m.state).publication->pending);
        const auto [receipt, error] = m.publish();
        ASSERT_FALSE(error) << describe(error);
        // The text was read before the retry, so this shows that recovery left the transcript's
        // content alone.
        EXPECT_EQ(speakerNamedPublicationReadAll(m.transcript), text);
        EXPECT_FALSE(Named::loadState(m.state).publication->pending);
        EXPECT_EQ(receipt->transcriptDigest, noteTakerFingerprint(text));
    }
}
