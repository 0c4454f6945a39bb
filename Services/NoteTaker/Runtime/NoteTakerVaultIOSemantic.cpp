// The vault reader's two operations for the speaker-named correction: what a takeover
// is to publish (built from the speaker artifact, or the one already bound), and the
// proof that a transcript snapshot is exactly a named publication. Both only read.
#include "Services/NoteTaker/Runtime/NoteTakerVaultIO.h"

#include "Services/NoteTaker/Runtime/NoteTakerRuntimeFailure.h"
#include "Services/NoteTaker/TranscriptPublisher/NoteTakerSpeakerNamedPublisher.h"
#include "Services/NoteTaker/Transcripts/TranscriptRenderer.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include <QFileInfo>

namespace brintovale {

namespace {

using NoteTakerVaultIOSemanticNames = NoteTakerSpeakerNames;

QByteArray vaultRead(const QString &file, const QString &root, qint64 limit)
{
    return NoteTakerLegacyEvidencePackage::bytes(file, root, limit);
}

// The stored semantic digest when there is one, else the computed one, else none.
QString semanticDigestOf(const NoteTakerVaultIOSemanticNames &state)
{
    if (!state.semanticDigest.isEmpty())
        return state.semanticDigest;
    try {
        return state.computedSemanticDigest();
    } catch (...) {
        return {};
    }
}

// The transcript must still be the very file the draft context read.
void requireSameTranscript(const NoteTakerVaultIO::DraftContext &context)
{
    if (!(MeetingAudioFileIdentity::capture(context.transcriptURL, context.identity.root, false) == context.identity))
        throw NoteTakerVaultFailure::externalChange();
}

} // namespace

NoteTakerTranscriptPublisher::PreparedSemantic
NoteTakerVaultIO::prepareSemantic(const DraftContext &context, const NoteTakerPostMeetingCoordinator::Record &record,
                                  const QString &path)
{
    report(NoteTakerIOOperation::semantic);
    requireSameTranscript(context);

    // A takeover already bound continues with its own state and receipt.
    if (context.semanticState) {
        if (!record.draftPublication || !record.draftPublication->semanticTakeover)
            throw NoteTakerRuntimeFailure::unavailable();
        const NoteTakerPublicationReceipt bound = *record.draftPublication->semanticTakeover;
        if (bound.finalDigest != semanticDigestOf(*context.semanticState))
            throw NoteTakerRuntimeFailure::unavailable();
        return {*context.semanticState, bound};
    }

    // A first takeover: the draft must be the record's own, still in place, made from
    // the record's own artifact.
    if (!record.artifact || !record.draftPublication || !record.draftPublication->artifactDigest
        || *record.draftPublication->artifactDigest != record.artifact->digest || !record.draftPublication->draftDigest
        || *record.draftPublication->draftDigest != context.preimage
        || record.artifact->relativePath != QStringLiteral("speaker-transcript-")
                                                + record.intentID.toString(QUuid::WithoutBraces).toUpper()
                                                + QStringLiteral(".json"))
        throw NoteTakerRuntimeFailure::unavailable();
    const QString artifactURL = context.folder + u'/' + record.artifact->relativePath;
    const QByteArray bytes = vaultRead(artifactURL, QFileInfo(artifactURL).path(), NoteTakerVaultIOSemanticNames::maximumFileBytes);
    NoteTakerVaultIOSemanticNames::decodedArtifact(bytes);
    if (NoteTakerVaultIOSemanticNames::fingerprint(bytes) != record.artifact->digest)
        throw NoteTakerRuntimeFailure::unavailable();

    NoteTakerVaultIOSemanticNames state = NoteTakerVaultIOSemanticNames::load(artifactURL, std::nullopt, vaultRead);
    state.removeLegacyAutomaticHistoricalUnknownAssignment();
    state.installDeterministicParticipantsForUnassignedLabels();
    state.coalesceNamedParticipants();
    state.pruneUnreferencedParticipants();
    // A names file the draft context did not account for is not continued from.
    if (state.version)
        throw NoteTakerRuntimeFailure::readOnly();
    const QString digest = semanticDigestOf(state);
    const auto rendered = TranscriptRenderer::render(context.text, path, state.publishedText(), 1, digest);
    requireSameTranscript(context);
    return {state, NoteTakerPublicationReceipt{path, 1, digest, rendered.transcriptDigest}};
}

NoteTakerPublishedTranscript NoteTakerVaultIO::verifySemantic(const QString &path, const NoteTakerSpeakerNames &state,
                                                              const NoteTakerDocumentStore::Snapshot &snapshot,
                                                              const NoteTakerPublicationReceipt &receipt,
                                                              const MeetingAudioFileIdentity &identity)
{
    report(NoteTakerIOOperation::semantic);
    return NoteTakerSpeakerNamedPublisher::verifiedPublication(path, state, snapshot, receipt, identity);
}

NoteTakerSpeakerNames NoteTakerVaultIO::loadSemanticState(const QString &artifactURL,
                                                          const std::optional<QString> &finalRecordURL,
                                                          const MeetingAudioFileIdentity &identity)
{
    report(NoteTakerIOOperation::semantic);
    identity.validateParents(artifactURL);
    const NoteTakerVaultIOSemanticNames loaded = NoteTakerVaultIOSemanticNames::load(artifactURL, finalRecordURL, vaultRead);
    identity.validateParents(artifactURL);
    return loaded;
}

} // namespace brintovale
