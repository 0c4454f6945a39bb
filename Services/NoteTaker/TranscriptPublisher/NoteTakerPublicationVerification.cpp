/*
 * Proves, without writing anything, that a transcript on disk is what a names state and a receipt
 * together produce. readVerified loads the transcript through the store between checks that the
 * work is still current, then hands the snapshot to the injected verifier or, without one, to
 * verifiedPublication. That method reads the names file afresh, compares it with the receipt, and
 * renders the snapshot again to see whether it comes out unchanged.
 */
#include "Services/NoteTaker/TranscriptPublisher/NoteTakerSpeakerNamedPublisher.h"

#include "Services/NoteTaker/Transcripts/TranscriptRenderer.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"

#include <qcoro/qcorofuture.h>

namespace brintovale {

using Named = NoteTakerSpeakerNamedPublisher;
using Store = NoteTakerDocumentStore;
using Names = NoteTakerSpeakerNames;

NoteTakerPublishedTranscript Named::verifiedPublication(const QString &path, const Names &state,
                                                        const Store::Snapshot &snapshot,
                                                        const NoteTakerPublicationReceipt &receipt,
                                                        const MeetingAudioFileIdentity &identity,
                                                        const CancellationToken &cancel)
{
    const auto inconsistent = [] { return Failure(FailureKind::inconsistentPublication); };
    cancel.throwIfCancelled();
    // The folders are validated on both sides of the read, so a folder exchanged while the names
    // file was being loaded is noticed before its content is used.
    identity.validateParents(state.artifactURL);
    const Names loaded = Names::load(state.artifactURL, state.finalRecordURL,
                                     [](const QString &file, const QString &root, qint64 limit) {
                                         return NoteTakerLegacyEvidencePackage::bytes(file, root, limit);
                                     });
    cancel.throwIfCancelled();
    identity.validateParents(state.artifactURL);

    // The names file must record exactly this publication as complete.
    if (loaded.digest != state.digest || loaded.semanticRevision != receipt.contentVersion
        || loaded.semanticDigest != receipt.finalDigest || receipt.path != path)
        throw inconsistent();
    // The pending part is empty on purpose: a names file that still records a write in flight
    // fails here, even if its completed digests match the receipt.
    const Names::Publication completed{receipt.finalDigest, receipt.transcriptDigest, receipt.contentVersion,
                                       std::nullopt};
    if (!(loaded.publication == completed))
        throw inconsistent();
    if (snapshot.version.isMissing() || snapshot.version.digestText() != receipt.transcriptDigest)
        throw inconsistent();

    cancel.throwIfCancelled();
    identity.validateParents(loaded.artifactURL);
    // The snapshot's own text is the input, so a true publication must be a fixed point:
    // publishing the same state over it changes nothing. An edit the renderer would replace shows
    // up as a difference.
    const TranscriptRenderer::Rendered rendered = TranscriptRenderer::render(
        snapshot.text, path, loaded.publishedText(), receipt.contentVersion, loaded.semanticDigest);
    cancel.throwIfCancelled();
    identity.validateParents(loaded.artifactURL);
    // Byte for byte the file this state and receipt produce, front matter included.
    if (rendered.text != snapshot.text || rendered.transcriptDigest != receipt.transcriptDigest)
        throw inconsistent();
    return {TranscriptRenderer::parse(snapshot.text).body, receipt};
}

QCoro::Task<NoteTakerPublishedTranscript> Named::readVerified(QString path, Names state,
                                                              NoteTakerPublicationReceipt expected,
                                                              quint64 expectedVaultGeneration, CancellationToken cancel)
{
    // Cancellation, generation and the folders above the transcript; no authority,
    // since nothing is written.
    const auto check = [&] { requireCurrent(expectedVaultGeneration, nullptr, cancel); };
    check();
    auto loading = m_store->load(m_transcriptURL);
    const Store::Snapshot snapshot = co_await loading;
    check();
    // An injected verifier gets no cancellation token, so a cancellation during its run is noticed
    // only by the check that follows.
    const NoteTakerPublishedTranscript verified =
        m_verify ? m_verify(path, state, snapshot, expected)
                 : verifiedPublication(path, state, snapshot, expected, m_trustedIdentity, cancel);
    check();
    co_return verified;
}

} // namespace brintovale
