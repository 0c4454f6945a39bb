#include "Services/NoteTaker/TranscriptPublisher/NoteTakerTranscriptPublisher.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;
using Coordinator = NoteTakerPostMeetingCoordinator;

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

QCoro::Task<> publishInto(NoteTakerTranscriptPublisher *p, Coordinator *owner, QString preimage, quint64 generation,
                          std::shared_ptr<NoteTakerCommitAuthority> authority, NoteTakerRenderedDraft draft,
                          std::exception_ptr *error, bool *done)
{
    try {
        const std::function<NoteTakerRenderedDraft()> render = [draft] { return draft; };
        auto publishing = p->publishDraft(owner, preimage, generation, authority, render);
        co_await publishing;
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}

// A meeting folder whose record has an artifact, ready for its draft.
struct DraftFixture {
    QString root = makeTempDir(QStringLiteral("vault"));
    QString folder = root + QStringLiteral("/raw/meetings/m1");
    QString transcript = folder + QStringLiteral("/transcript.md");
    std::unique_ptr<Coordinator> owner;
    quint64 generation = 7;
    std::shared_ptr<NoteTakerCommitAuthority> authority = NoteTakerCommitAuthority::make();
    NoteTakerRenderedDraft draft;

    DraftFixture()
    {
        QDir().mkpath(folder);
        writeAll(transcript, "---\ntype: raw\n---\nold\n");
        Coordinator::Record record;
        record.intentID = QUuid::createUuid();
        record.draftPublication = Coordinator::DraftPublication{};
        record.transcriptPreimageDigest = noteTakerFingerprint(readAll(transcript));
        record.phase = Coordinator::Phase::applying;
        record.artifact = Coordinator::Artifact{QStringLiteral("speaker-transcript-X.json"), QString(64, u'a')};
        writeAll(folder + u'/' + Coordinator::recordFileName, record.encoded());
        owner = std::make_unique<Coordinator>(folder, Coordinator::Dependencies{}, PostMeetingFiles::posix());
        draft.text = QStringLiteral("---\ntype: raw\n---\n[0.000–1.000] system: hi\n");
        draft.draftDigest = noteTakerFingerprint(draft.text.toUtf8());
        draft.artifactDigest = QString(64, u'a');
        identity = MeetingAudioFileIdentity::capture(transcript, root, false);
    }
    std::optional<MeetingAudioFileIdentity> identity;

    std::exception_ptr publish(quint64 expected)
    {
        NoteTakerTranscriptPublisher publisher(transcript, *identity,
                                               std::make_shared<NoteTakerDocumentStore>(),
                                               [this](quint64 g) { return g == generation; });
        std::exception_ptr error;
        bool done = false;
        publishInto(&publisher, owner.get(), *owner->record().transcriptPreimageDigest, expected, authority, draft,
                    &error, &done);
        EXPECT_TRUE(waitUntil([&] { return done; }, 30000));
        return error;
    }
};

bool isStoreExternalChange(std::exception_ptr error)
{
    return error && NoteTakerTranscriptPublisher::isExternalChange(error);
}

} // namespace

TEST(DraftPublication, WritesOverThePreimageOnceAndNamesTheDraftFirst)
{
    DraftFixture f;
    EXPECT_FALSE(f.publish(f.generation));
    EXPECT_EQ(readAll(f.transcript), f.draft.text.toUtf8());
    EXPECT_EQ(f.owner->record().draftPublication->draftDigest, f.draft.draftDigest);
    // Already in place: nothing written, no error.
    EXPECT_FALSE(f.publish(f.generation));
    EXPECT_EQ(readAll(f.transcript), f.draft.text.toUtf8());
}

TEST(DraftPublication, EveryRefusalLeavesTheTranscriptAsItWas)
{
    {
        DraftFixture f; // edited outside after the run began
        writeAll(f.transcript, "the user's own words\n");
        EXPECT_TRUE(isStoreExternalChange(f.publish(f.generation)));
        EXPECT_EQ(readAll(f.transcript), QByteArray("the user's own words\n"));
    }
    {
        DraftFixture f; // deleted: never recreated
        QFile::remove(f.transcript);
        EXPECT_TRUE(isStoreExternalChange(f.publish(f.generation)));
        EXPECT_FALSE(QFile::exists(f.transcript));
    }
    {
        DraftFixture f; // another vault generation
        const QByteArray before = readAll(f.transcript);
        EXPECT_TRUE(f.publish(f.generation + 1));
        EXPECT_EQ(readAll(f.transcript), before);
    }
    {
        DraftFixture f; // a revoked authority
        const QByteArray before = readAll(f.transcript);
        f.authority->revoke();
        EXPECT_TRUE(f.publish(f.generation));
        EXPECT_EQ(readAll(f.transcript), before);
    }
    {
        DraftFixture f; // the record names another artifact
        f.draft.artifactDigest = QString(64, u'b');
        const QByteArray before = readAll(f.transcript);
        EXPECT_TRUE(f.publish(f.generation));
        EXPECT_EQ(readAll(f.transcript), before);
    }
}
