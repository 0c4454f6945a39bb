#include "Services/NoteTaker/TranscriptPublisher/NoteTakerSpeakerNamedPublisher.h"

#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include <qcoro/qcorofuture.h>

namespace brintovale {

using Named = NoteTakerSpeakerNamedPublisher;
using Coordinator = NoteTakerPostMeetingCoordinator;
using Receipt = NoteTakerPublicationReceipt;

namespace {

// The runtime's refusal to touch the meeting ("nothing was replaced"): the record no
// longer describes a takeover this publisher may continue.
[[noreturn]] void unavailable() { throw Coordinator::Failure(Coordinator::FailureKind::unavailable); }

} // namespace

void Named::requireTakeoverCurrent(quint64 generation, const std::shared_ptr<NoteTakerCommitAuthority> &authority,
                                   Coordinator *owner, const CancellationToken &cancel) const
{
    cancel.throwIfCancelled();
    // Another meeting, vault or load since the takeover began: it is abandoned, not failed.
    if (m_generationIsCurrent && !m_generationIsCurrent(generation))
        throw CancellationError();
    authority->admit()->finish();
    m_trustedIdentity.validateParents(m_transcriptURL);
    owner->validateSemanticParents(m_transcriptURL);
}

QCoro::Task<> Named::publishSemanticTakeover(QString path, NoteTakerPostMeetingCoordinator *owner,
                                             quint64 expectedVaultGeneration,
                                             std::shared_ptr<NoteTakerCommitAuthority> authority,
                                             std::function<QCoro::Task<PreparedSemantic>()> prepare,
                                             std::function<QCoro::Task<std::optional<NoteTakerSpeakerNames>>()> reload,
                                             CancellationToken cancel)
{
    // The owner outlives the takeover: the runtime keeps a retired coordinator until it
    // is idle, and the correction keeps it busy while this runs.
    const quint64 generation = expectedVaultGeneration;
    const auto check = [&] { requireTakeoverCurrent(generation, authority, owner, cancel); };

    // 1. The transcript is still exactly the file the draft context read.
    check();
    if (!(MeetingAudioFileIdentity::capture(m_transcriptURL, m_trustedIdentity.root, false) == m_trustedIdentity))
        throw NoteTakerVaultFailure::externalChange();

    // 2. The record names an applied draft of its own artifact.
    QString draftDigest;
    {
        const Coordinator::Record &record = owner->record();
        if (!record.artifact || !record.draftPublication || !record.draftPublication->artifactDigest
            || *record.draftPublication->artifactDigest != record.artifact->digest
            || !record.draftPublication->draftDigest)
            unavailable();
        draftDigest = *record.draftPublication->draftDigest;
    }

    // 3. What is to be published.
    auto preparing = prepare();
    const PreparedSemantic prepared = co_await preparing;
    check();

    // 4. Bind the intent (the only write while the transcript holds the draft).
    if (!owner->record().draftPublication || !owner->record().draftPublication->semanticTakeover) {
        auto binding = owner->bindSemanticIntent(prepared.receipt, m_store, authority, cancel);
        co_await binding;
        check();
    }

    // 5. From here on the bound intent is the target.
    Receipt bound;
    {
        const auto &draft = owner->record().draftPublication;
        if (!draft || !draft->semanticTakeover || !(*draft->semanticTakeover == prepared.receipt))
            unavailable();
        bound = *draft->semanticTakeover;
    }

    // 6. Acknowledged earlier: only prove the transcript still is that publication.
    if (owner->record().draftPublication->semanticReceipt) {
        auto reading = readVerified(path, prepared.state, bound, generation, cancel);
        const NoteTakerPublishedTranscript verified = co_await reading;
        Q_UNUSED(verified);
        check();
        co_return;
    }

    // 7. The names file, once, while the transcript still holds the draft.
    if (!prepared.state.version) {
        const quint64 revision = m_store->allocateRevision();
        auto saving = prepared.state.saving(m_store, revision, draftDigest, authority, m_trustedIdentity, cancel);
        const NoteTakerSpeakerNames saved = co_await saving;
        Q_UNUSED(saved);
        check();
    }

    // 8. Published from the names state as it now stands on disk.
    auto reloading = reload();
    const std::optional<NoteTakerSpeakerNames> reloaded = co_await reloading;
    check();
    if (!reloaded)
        unavailable();

    // 9. The transcript, by compare-and-publish.
    auto publishing = publish(path, generation, *reloaded, authority, cancel);
    const Receipt receipt = co_await publishing;
    check();
    if (!(receipt == bound))
        unavailable();

    // 10. Read back.
    auto reading = readVerified(path, *reloaded, receipt, generation, cancel);
    const NoteTakerPublishedTranscript verified = co_await reading;
    Q_UNUSED(verified);
    check();

    // 11-12. Acknowledge against the names file exactly as stored.
    auto loadingState = takeoverState(*reloaded);
    const NoteTakerSpeakerNames stored = co_await loadingState;
    check();
    auto acknowledging = owner->acknowledgeSemantic(receipt, stored, m_transcriptURL, m_store, authority, cancel);
    co_await acknowledging;
}

QCoro::Task<NoteTakerSpeakerNames> Named::takeoverState(NoteTakerSpeakerNames state) const
{
    if (m_takeoverLoadState) {
        auto loading = m_takeoverLoadState(state.artifactURL, state.finalRecordURL);
        const NoteTakerSpeakerNames loaded = co_await loading;
        co_return loaded;
    }
    co_return loadState(state);
}

} // namespace brintovale
