/*
 * Replaces a meeting's transcript with a freshly rendered draft, but only over the exact content
 * the run began with. publishDraft() renders the draft, binds its digests through the coordinator,
 * loads the file, compares digests and saves with the preimage as the expected version.
 * requireCurrent() runs again after the rendering and after both awaits, because the vault, the
 * authority or the folders may have changed meanwhile.
 */
#include "Services/NoteTaker/TranscriptPublisher/NoteTakerTranscriptPublisher.h"

#include "Models/L10n.h"

#include <qcoro/qcorofuture.h>

namespace brintovale {

using Publisher = NoteTakerTranscriptPublisher;
using Store = NoteTakerDocumentStore;

Publisher::Failure::Failure(FailureKind kind) : DescribedError(kind, message(kind)) {}

QString Publisher::Failure::message(FailureKind kind)
{
    const char *text = "";
    switch (kind) {
    case FailureKind::staleVaultGeneration: text = "知识库已切换，请重新打开会议。"; break;
    case FailureKind::finalRecordUnavailable: text = "说话人定稿不可用，转录未发布。"; break;
    case FailureKind::externalTranscriptChange: text = "转录已在 Brintovale 外部修改，未覆盖外部内容。"; break;
    case FailureKind::inconsistentPublication: text = "转录发布状态不一致，原内容保留。"; break;
    }
    return L10n::render(QString::fromUtf8(text), {});
}

Publisher::NoteTakerTranscriptPublisher(QString transcriptURL, MeetingAudioFileIdentity trustedIdentity,
                                        std::shared_ptr<NoteTakerDocumentStore> documentStore,
                                        std::function<bool(quint64)> generationIsCurrent)
    : m_transcriptURL(std::move(transcriptURL)), m_trustedIdentity(std::move(trustedIdentity)),
      m_store(std::move(documentStore)), m_generationIsCurrent(std::move(generationIsCurrent))
{
}

// Rethrows the error to learn its type, so the pointer must not be null. A SaveFailure is
// unwrapped by recursion until a Store::Failure decides; one without an underlying error gives
// false.
bool Publisher::isExternalChange(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Store::Failure &failure) {
        return failure.kind() == Store::Failure::Kind::externalChange;
    } catch (const Store::SaveFailure &failure) {
        return failure.underlying && isExternalChange(failure.underlying);
    } catch (...) {
        return false;
    }
}

void Publisher::requireCurrent(quint64 generation, const std::shared_ptr<NoteTakerCommitAuthority> &authority,
                               const CancellationToken &cancel, bool staleAsCancellation) const
{
    // Cancellation is tested first, so a run both cancelled and stale reports the cancellation. An
    // absent generation callback or authority skips its own test only.
    cancel.throwIfCancelled();
    if (m_generationIsCurrent && !m_generationIsCurrent(generation)) {
        if (staleAsCancellation)
            throw CancellationError();
        throw Failure(FailureKind::staleVaultGeneration);
    }
    if (authority)
        authority->admit()->finish();
    m_trustedIdentity.validateParents(m_transcriptURL);
}

QCoro::Task<> Publisher::publishDraft(NoteTakerPostMeetingCoordinator *owner, QString preimage,
                                      quint64 expectedVaultGeneration,
                                      std::shared_ptr<NoteTakerCommitAuthority> authority,
                                      std::function<NoteTakerRenderedDraft()> renderDraft, CancellationToken cancel)
{
    // A generation already stale on entry is reported as unavailable; one that goes stale later
    // surfaces as a cancellation.
    if (m_generationIsCurrent && !m_generationIsCurrent(expectedVaultGeneration))
        throw NoteTakerPostMeetingCoordinator::Failure(NoteTakerPostMeetingCoordinator::FailureKind::unavailable);
    requireCurrent(expectedVaultGeneration, authority, cancel, true);
    const NoteTakerRenderedDraft draft = renderDraft();
    requireCurrent(expectedVaultGeneration, authority, cancel, true);
    // Must precede the save: if the run stops after writing, the record already names the digest
    // the file now has.
    owner->bindDraft(draft.artifactDigest, draft.draftDigest);
    auto loading = m_store->load(m_transcriptURL);
    const Store::Snapshot loaded = co_await loading;
    requireCurrent(expectedVaultGeneration, authority, cancel, true);
    if (loaded.version.isMissing())
        throw Store::Failure(Store::Failure::Kind::externalChange);
    // Tested before the preimage, since a repeated run finds its own draft here and would
    // otherwise take it for an outside edit.
    if (loaded.version.digestText() == draft.draftDigest)
        co_return; // already in place
    if (loaded.version.digestText() != preimage)
        throw Store::Failure(Store::Failure::Kind::externalChange);
    Store::SaveRequest request;
    request.text = draft.text;
    request.url = m_transcriptURL;
    request.revision = m_store->allocateRevision();
    // Expecting the preimage makes the save itself refuse an edit that lands between the load
    // above and the write.
    request.expected = Store::Version::digest(preimage);
    request.authority = authority;
    request.trustedIdentity = m_trustedIdentity;
    auto saving = m_store->save(request);
    const Store::Snapshot saved = co_await saving;
    Q_UNUSED(saved);
    // A throw here does not undo the save; the draft is already in the file.
    requireCurrent(expectedVaultGeneration, authority, cancel, true);
}

} // namespace brintovale
