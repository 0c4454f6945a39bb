#include "DraftedMeeting.h"

#include "Services/NoteTaker/TranscriptPublisher/NoteTakerSpeakerNamedPublisher.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

using namespace brintovale;
using namespace brintovale::test;
using Named = NoteTakerSpeakerNamedPublisher;
using Kind = Coordinator::FailureKind;

namespace {

// One run of the takeover as the runtime's correction makes it: a fresh coordinator
// adopting the record on disk, a fresh store, the transcript's identity read now, and
// closures that prepare and reload from the files (first takeover: the state built from
// the artifact; resumed: the state the record's bound intent stands for).
struct Takeover {
    DraftedMeeting &m;
    std::unique_ptr<Coordinator> owner = m.coordinator();
    // As the draft context captured it when the correction started.
    MeetingAudioFileIdentity identity = m.identity();
    // Stops the nth save (counted from 1) of this run before or after its rename.
    int stopAtSave = 0;
    bool afterRename = false;
    int saves = 0;
    int prepares = 0;
    std::function<void()> beforePublish;
    std::function<void(Named::PreparedSemantic &)> alterPrepared;
    std::shared_ptr<NoteTakerCommitAuthority> authority = NoteTakerCommitAuthority::make();
    bool current = true;

    explicit Takeover(DraftedMeeting &meeting) : m(meeting) {}

    std::optional<Names> semanticState() const
    {
        return Coordinator::semanticState(owner->record(), m.folder, m.path, QString::fromUtf8(readAll(m.transcript)));
    }

    std::exception_ptr run()
    {
        auto store = std::make_shared<Store>([this](Store::Stage stage, const QString &) {
            if (stage == Store::Stage::willPublish)
                ++saves;
            const bool stop = saves == stopAtSave
                              && (afterRename ? stage == Store::Stage::published : stage == Store::Stage::willPublish);
            if (stop)
                throw std::runtime_error("stopped");
        });
        Named publisher(m.transcript, identity, store, [this](quint64) { return current; });
        // The draft context is read before the takeover starts; its refusal ends the run.
        std::optional<Names> context;
        try {
            context = semanticState();
        } catch (...) {
            return std::current_exception();
        }
        auto prepare = [this, context]() -> QCoro::Task<Named::PreparedSemantic> {
            ++prepares;
            Named::PreparedSemantic prepared{m.state(), m.receipt()};
            if (context)
                prepared = {*context, *owner->record().draftPublication->semanticTakeover};
            if (alterPrepared)
                alterPrepared(prepared);
            co_return prepared;
        };
        auto reload = [this]() -> QCoro::Task<std::optional<Names>> {
            if (beforePublish)
                beforePublish();
            co_return semanticState();
        };
        return finish(publisher.publishSemanticTakeover(m.path, owner.get(), 0, authority, prepare, reload));
    }
};

struct Files {
    QByteArray transcript, names, record;
    bool operator==(const Files &) const = default;
};
Files files(const DraftedMeeting &m) { return {readAll(m.transcript), readAll(m.names), readAll(m.record)}; }

} // namespace

TEST(SemanticTakeover, PublishesVerifiesAndAcknowledgesThenWritesNothingMore)
{
    DraftedMeeting m;
    Takeover first(m);
    ASSERT_FALSE(first.run()) << describe(first.run());
    const auto receipt = m.receipt();
    const auto &draft = *first.owner->record().draftPublication;
    EXPECT_EQ(draft.semanticTakeover, receipt);
    EXPECT_EQ(draft.semanticReceipt, receipt);
    EXPECT_EQ(noteTakerFingerprint(readAll(m.transcript)), receipt.transcriptDigest);
    const auto parsed = TranscriptRenderer::parse(QString::fromUtf8(readAll(m.transcript)));
    EXPECT_EQ(parsed.frontmatter.path, m.path);
    EXPECT_EQ(parsed.frontmatter.contentVersion, 1u);
    EXPECT_EQ(parsed.body, QStringLiteral("[00:00] Speaker 1\nGood morning.\n\n[00:03] Speaker 2\nThanks.\n"));
    const Names stored = Names::load(m.artifact, std::nullopt, vaultRead());
    EXPECT_EQ(stored.semanticRevision, 1u);
    EXPECT_EQ(stored.publication, (Names::Publication{receipt.finalDigest, receipt.transcriptDigest, 1, std::nullopt}));
    EXPECT_EQ(Coordinator::validatedNativeRecord(readAll(m.record)).draftPublication->semanticReceipt, receipt);

    // Run again: only the read-back.
    const Files done = files(m);
    Takeover again(m);
    EXPECT_FALSE(again.run());
    EXPECT_EQ(again.saves, 0);
    EXPECT_EQ(files(m), done);

    // Edited outside afterwards: the read-back refuses and nothing is overwritten.
    writeAll(m.transcript, readAll(m.transcript) + "my note\n");
    const Files edited = files(m);
    Takeover third(m);
    const auto error = third.run();
    ASSERT_TRUE(error);
    EXPECT_EQ(files(m), edited);
}

TEST(SemanticTakeover, ResumesAfterAStopAtEachDurableWrite)
{
    // The saves of a first takeover, in order: the record binds the intent, the names
    // file, its pending journal, the transcript, the completed journal, the record's
    // acknowledgement. Stopped before or after each rename, the next run finishes.
    DraftedMeeting reference;
    Takeover whole(reference);
    ASSERT_FALSE(whole.run());
    EXPECT_EQ(whole.saves, 6); // each file written once per step, nothing more
    const QByteArray named = readAll(reference.transcript);

    for (int n = 1; n <= 6; ++n) {
        for (const bool after : {false, true}) {
            SCOPED_TRACE(QStringLiteral("save %1 %2").arg(n).arg(after ? "after rename" : "before rename").toStdString());
            DraftedMeeting m;
            Takeover stopped(m);
            stopped.stopAtSave = n;
            stopped.afterRename = after;
            ASSERT_TRUE(stopped.run());
            Takeover resumed(m);
            const auto error = resumed.run();
            ASSERT_FALSE(error) << describe(error);
            const auto receipt = m.receipt();
            EXPECT_EQ(resumed.owner->record().draftPublication->semanticReceipt, receipt);
            EXPECT_EQ(noteTakerFingerprint(readAll(m.transcript)), receipt.transcriptDigest);
            EXPECT_EQ(TranscriptRenderer::parse(QString::fromUtf8(readAll(m.transcript))).body,
                      TranscriptRenderer::parse(QString::fromUtf8(named)).body);
            EXPECT_FALSE(Names::load(m.artifact, std::nullopt, vaultRead()).publication->pending);
        }
    }
}

TEST(SemanticTakeover, RefusalsLeaveEveryFileAsItWas)
{
    struct Case {
        const char *name;
        std::function<void(DraftedMeeting &, Takeover &)> arrange;
        std::function<void(std::exception_ptr)> expect;
        bool prepares;
    };
    const auto unavailable = [](std::exception_ptr e) {
        EXPECT_EQ(kindOf<Coordinator::Failure>(e), Kind::unavailable) << describe(e);
    };
    const std::vector<Case> cases{
        {"transcript replaced by an equal file",
         [](DraftedMeeting &m, Takeover &) {
             const QByteArray bytes = readAll(m.transcript);
             QFile::remove(m.transcript);
             writeAll(m.transcript, bytes);
         },
         [](std::exception_ptr e) {
             EXPECT_EQ(kindOf<NoteTakerVaultFailure>(e), NoteTakerVaultFailure::Kind::externalChange) << describe(e);
         },
         false},
        {"draft bound to another artifact",
         [](DraftedMeeting &m, Takeover &t) {
             auto r = Coordinator::validatedNativeRecord(readAll(m.record));
             r.draftPublication->artifactDigest = QString(64, u'0');
             r.applied = false; // an applied record must be consistent; this one is not yet
             writeAll(m.record, r.encoded());
             t.owner = m.coordinator();
         },
         unavailable, false},
        {"an intent bound that is not the one prepared now",
         [](DraftedMeeting &m, Takeover &t) {
             auto r = Coordinator::validatedNativeRecord(readAll(m.record));
             r.draftPublication->semanticTakeover = m.receipt();
             writeAll(m.record, r.encoded());
             t.owner = m.coordinator();
             t.alterPrepared = [](Named::PreparedSemantic &p) { p.receipt.finalDigest = QString(64, u'1'); };
         },
         unavailable, true},
        {"runtime moved on", [](DraftedMeeting &, Takeover &t) { t.current = false; },
         [](std::exception_ptr e) { EXPECT_TRUE(kindOf<Coordinator::Failure>(e) == std::nullopt) << describe(e); },
         false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        DraftedMeeting m;
        Takeover t(m);
        k.arrange(m, t);
        const Files before = files(m);
        const auto error = t.run();
        ASSERT_TRUE(error);
        k.expect(error);
        EXPECT_EQ(t.prepares > 0, k.prepares);
        EXPECT_EQ(files(m), before);
    }
}

TEST(SemanticTakeover, AnOutsideEditBetweenLoadAndPublishIsNeverOverwritten)
{
    DraftedMeeting m;
    Takeover t(m);
    t.beforePublish = [&] { writeAll(m.transcript, "the user's edit of the draft\n"); };
    const auto error = t.run();
    ASSERT_TRUE(error);
    EXPECT_EQ(readAll(m.transcript), QByteArray("the user's edit of the draft\n"));
    EXPECT_FALSE(t.owner->record().draftPublication->semanticReceipt);

    // Revoking the write permission mid-way stops the takeover at its next check.
    DraftedMeeting n;
    Takeover r(n);
    r.beforePublish = [&] { r.authority->revoke(); };
    EXPECT_TRUE(r.run());
    EXPECT_EQ(readAll(n.transcript), n.draft);
}
