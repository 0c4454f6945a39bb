/*
 * Checks how the vault reader prepares a semantic takeover of a drafted meeting, using real files
 * in a temporary vault. A test arranges the files, takes a draft context from them, and hands it
 * with the record to prepareSemantic, which yields either a prepared receipt and state or an
 * exception. The disk is the state that the steps share, so order matters: a change made before
 * the context is read becomes part of it, while one made afterwards counts as a change from
 * outside. The cases cover a first takeover, the situations that forbid one, and a takeover
 * resumed from a receipt already in the record.
 */
#include "Services/NoteTaker/Runtime/NoteTakerRuntimeFailure.h"
#include "Services/NoteTaker/Runtime/NoteTakerVaultIO.h"
#include "tests/Services/NoteTaker/Takeover/DraftedMeeting.h"

#include <qcoro/qcorofuture.h>

using namespace brintovale;
using namespace brintovale::test;
using Prepared = NoteTakerTranscriptPublisher::PreparedSemantic;
using RuntimeKind = NoteTakerRuntimeFailureKind;

namespace {

// The vault reader's preparation for the drafted meeting, with a draft context read
// now (or the one given) and the record as it stands on disk.
struct Preparation {
    // Held by reference, so the meeting must outlive the Preparation built on it.
    DraftedMeeting &m;
    // The hook reaches operations through this, and operations is declared after io, so it may run
    // only once the whole object is built.
    NoteTakerVaultIO io{m.root, std::nullopt, [this](NoteTakerIOOperation op) { operations << op; }};
    QList<NoteTakerIOOperation> operations;

    // Takes everything from disk at the moment of the call and is not refreshed later; the resumed
    // test relies on that to present an outdated context.
    NoteTakerVaultIO::DraftContext context() const
    {
        NoteTakerVaultIO::DraftContext c;
        c.folder = m.folder;
        c.transcriptURL = m.transcript;
        c.text = QString::fromUtf8(readAll(m.transcript));
        c.preimage = noteTakerFingerprint(readAll(m.transcript));
        c.identity = m.identity();
        // Comes last because it is derived from the text read above, together with the record.
        c.semanticState = Coordinator::semanticState(record(), m.folder, m.path, c.text);
        return c;
    }
    Coordinator::Record record() const { return Coordinator::validatedNativeRecord(readAll(m.record)); }

    // Reads the record anew, so it may be younger than the context passed in. On failure the
    // optional stays empty and the exception is returned, not thrown, so a test can inspect either
    // side.
    std::pair<std::optional<Prepared>, std::exception_ptr> prepare(const NoteTakerVaultIO::DraftContext &c)
    {
        std::optional<Prepared> out;
        const Coordinator::Record r = record();
        const QString path = m.path;
        // The coroutine lambda captures nothing: its arguments are copied into the coroutine's own
        // frame and so stay valid across the suspension. Only io and out are passed as pointers,
        // and both live until finish returns.
        const auto error = finish(
            [](NoteTakerVaultIO *reader, NoteTakerVaultIO::DraftContext ctx, Coordinator::Record rec, QString p,
               std::optional<Prepared> *o) -> QCoro::Task<> {
                auto preparing = reader->run<Prepared>(
                    [ctx, rec, p](NoteTakerVaultIO &x) { return x.prepareSemantic(ctx, rec, p); });
                *o = co_await preparing;
            }(&io, c, r, path, &out));
        return {out, error};
    }
};

bool isRuntime(std::exception_ptr e, RuntimeKind kind) { return kindOf<NoteTakerRuntimeFailure>(e) == kind; }

} // namespace

TEST(SemanticPreparation, AFirstTakeoverIsPreparedFromTheArtifactTheSameEachTime)
{
    DraftedMeeting m;
    Preparation p{m};
    const auto [first, error] = p.prepare(p.context());
    ASSERT_FALSE(error) << describe(error);
    EXPECT_EQ(first->receipt, m.receipt());
    EXPECT_EQ(first->receipt.contentVersion, 1u);
    EXPECT_EQ(first->receipt.path, m.path);
    // No version, as no names file exists yet for a first takeover to continue from.
    EXPECT_FALSE(first->state.version);
    EXPECT_EQ(p.operations.value(0), NoteTakerIOOperation::semantic);
    // A new context and a second run give the same receipt, so preparing can be repeated without
    // moving the content version on.
    const auto [second, error2] = p.prepare(p.context());
    ASSERT_FALSE(error2);
    EXPECT_EQ(second->receipt, first->receipt);
}

TEST(SemanticPreparation, RefusesWhatAFirstTakeoverMayNotContinueFrom)
{
    struct Case {
        const char *name;
        std::function<void(DraftedMeeting &)> arrange;
        RuntimeKind kind;
    };
    // Decodes, edits and encodes again, so the record stays well formed and differs only in the
    // field that the case is about.
    const auto editRecord = [](DraftedMeeting &m, const std::function<void(Coordinator::Record &)> &edit) {
        auto r = Coordinator::validatedNativeRecord(readAll(m.record));
        edit(r);
        writeAll(m.record, r.encoded());
    };
    const std::vector<Case> cases{
        {"a names file already beside the artifact",
         [](DraftedMeeting &m) {
             Names s = m.state();
             s.semanticRevision = 1;
             // Computed after the revision is set, so the names file agrees with itself and the
             // refusal is due to its presence.
             s.semanticDigest = s.computedSemanticDigest();
             writeAll(m.names, s.record(std::nullopt).encoded());
         },
         RuntimeKind::readOnly},
        {"the artifact named after another intent",
         [&](DraftedMeeting &m) {
             // The copy has the same bytes and a name of the right shape, and the record points to
             // it; only the identifier in the name belongs to another intent.
             const QString other = QStringLiteral("speaker-transcript-") +
                                   QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".json");
             QFile::copy(m.artifact, m.folder + u'/' + other);
             editRecord(m, [&](Coordinator::Record &r) { r.artifact->relativePath = other; });
         },
         RuntimeKind::unavailable},
        {"the draft edited since it was published",
         [](DraftedMeeting &m) { writeAll(m.transcript, m.draft + "an edit\n"); }, RuntimeKind::unavailable},
        {"the artifact's bytes no longer the recorded ones",
         [](DraftedMeeting &m) { writeAll(m.artifact, readAll(m.artifact) + "\n"); }, RuntimeKind::unavailable},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        DraftedMeeting m;
        // Runs before the context is read, so an edited draft matches its own context. The refusal
        // has to come from comparing it with what the record says was published.
        k.arrange(m);
        Preparation p{m};
        const auto [prepared, error] = p.prepare(p.context());
        EXPECT_TRUE(isRuntime(error, k.kind)) << describe(error);
    }
}

TEST(SemanticPreparation, AResumedTakeoverKeepsItsBoundStateAndReceiptAndTheFileMustBeTheOneRead)
{
    DraftedMeeting m;
    auto r = Coordinator::validatedNativeRecord(readAll(m.record));
    // A receipt already bound in the record is what turns the next preparation into a resumed one.
    r.draftPublication->semanticTakeover = m.receipt();
    writeAll(m.record, r.encoded());
    Preparation p{m};
    const auto context = p.context();
    ASSERT_TRUE(context.semanticState);
    // Resuming reads no artifact: the bound state is the context's.
    const auto bound = m.receipt();
    QFile::remove(m.artifact);
    const auto [prepared, error] = p.prepare(context);
    ASSERT_FALSE(error) << describe(error);
    EXPECT_EQ(prepared->receipt, bound);
    EXPECT_EQ(prepared->state.digest, context.semanticState->digest);
    EXPECT_EQ(prepared->state.publishedText(), context.semanticState->publishedText());

    // The same bytes written again after the context was read: another file.
    writeAll(m.transcript, m.draft);
    const auto [none, replaced] = p.prepare(context);
    // The fingerprint of the text still matches, so it is the file's identity that gives the
    // replacement away. The error is a vault failure, unlike the runtime failures of a refused
    // first takeover.
    EXPECT_EQ(kindOf<NoteTakerVaultFailure>(replaced), NoteTakerVaultFailure::Kind::externalChange) << describe(replaced);
}
