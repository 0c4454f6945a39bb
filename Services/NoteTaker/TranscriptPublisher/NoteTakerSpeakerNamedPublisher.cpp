/*
 * Publishes a speaker-named transcript as a two-phase write across two files, the names file and
 * the transcript. publish checks the caller's state against the disk and passes the fresh copy to
 * coordinate, which records the intended write in the names file, saves the transcript, then
 * records completion. The journal in the names file lets a later run tell its own interrupted
 * write from a change made by someone else. Saves state the version they expect to replace, and
 * requireCurrent is repeated after suspensions because the meeting, authority or folders may have
 * changed meanwhile.
 */
#include "Services/NoteTaker/TranscriptPublisher/NoteTakerSpeakerNamedPublisher.h"

#include "Services/NoteTaker/Transcripts/TranscriptRenderer.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"

#include <QFileInfo>
#include <qcoro/qcorofuture.h>

namespace brintovale {
using Named = NoteTakerSpeakerNamedPublisher;
using Store = NoteTakerDocumentStore;

// Both callbacks may be empty: without generationIsCurrent no generation is ever stale, and
// without verify the read-back uses verifiedPublication.
Named::NoteTakerSpeakerNamedPublisher(QString transcriptURL, MeetingAudioFileIdentity trustedIdentity,
                                      std::shared_ptr<NoteTakerDocumentStore> documentStore,
                                      std::function<bool(quint64)> generationIsCurrent, Verify verify)
    : m_transcriptURL(std::move(transcriptURL)), m_trustedIdentity(std::move(trustedIdentity)),
      m_store(std::move(documentStore)), m_generationIsCurrent(std::move(generationIsCurrent)),
      m_verify(std::move(verify))
{
}

// Throws unless work may go on at this moment. It holds nothing afterwards, so callers repeat it
// after each wait; a null authority skips the admission for callers that only read.
void Named::requireCurrent(quint64 generation, const std::shared_ptr<NoteTakerCommitAuthority> &authority,
                           const CancellationToken &cancel) const
{
    cancel.throwIfCancelled();
    if (m_generationIsCurrent && !m_generationIsCurrent(generation))
        throw Failure(FailureKind::staleVaultGeneration);
    if (authority)
        authority->admit()->finish();
    m_trustedIdentity.validateParents(m_transcriptURL);
}

} // namespace brintovale

// ---- Speaker-named publication

namespace brintovale {

namespace {

QString folderOf(const QString &path) { return QFileInfo(path).path(); }

} // namespace

// Takes only the two file locations from the given state; digests, revision, version and journal
// all come from disk. The read is synchronous.
NoteTakerSpeakerNames Named::loadState(const NoteTakerSpeakerNames &state)
{
    return NoteTakerSpeakerNames::load(state.artifactURL, state.finalRecordURL,
                                       [](const QString &file, const QString &root, qint64 limit) {
                                           return NoteTakerLegacyEvidencePackage::bytes(file, root, limit);
                                       });
}

// Writes the given journal into the names file and returns the state with the version just
// written. Callers need that version, since the one they passed in no longer matches the file.
QCoro::Task<NoteTakerSpeakerNames> Named::recordingPublication(
    NoteTakerSpeakerNames state, NoteTakerSpeakerNames::Publication journal, std::shared_ptr<NoteTakerDocumentStore> store,
    quint64 revision, std::shared_ptr<NoteTakerCommitAuthority> authority, std::optional<MeetingAudioFileIdentity> identity)
{
    using Names = NoteTakerSpeakerNames;
    if (state.semanticRevision == 0)
        throw Names::Failure(Names::FailureKind::conflict);
    // While a write is pending, the pending part must belong to the state, because the completed
    // part may still describe the previous publication. With revision 2 completed and revision 3
    // pending, the state must be at revision 3.
    const QString owner = journal.pending ? journal.pending->semanticDigest : journal.semanticDigest;
    const quint64 version = journal.pending ? journal.pending->contentVersion : journal.contentVersion;
    if (owner != state.semanticDigest || version != state.semanticRevision)
        throw Names::Failure(Names::FailureKind::conflict);
    const QString namesURL = state.namesFileURL();
    auto loading = store->load(namesURL);
    const Store::Snapshot current = co_await loading;
    // A state without a version was never stored, so the file must not exist yet. The same
    // expectation goes into the save, which covers a change between this load and the write.
    const Store::Version expected = state.version ? Store::Version::digest(*state.version) : Store::Version::missing();
    if (!(current.version == expected))
        throw Names::Failure(Names::FailureKind::conflict);
    Store::SaveRequest request;
    request.text = QString::fromUtf8(state.record(journal).encoded());
    request.url = namesURL;
    request.revision = revision;
    request.expected = expected;
    request.authority = authority;
    request.trustedIdentity = identity;
    request.sourceArtifact = Store::SourceArtifact{state.artifactURL, state.digest};
    // Only a completed journal claims that the transcript already holds these bytes, so only then
    // is the transcript bound as a source. During the pending phase it still has its old content
    // and the claim would be false.
    if (!journal.pending)
        request.sourceVersions = {{Names::transcriptURL(namesURL), Store::Version::digest(journal.transcriptDigest)}};
    auto saving = store->save(request);
    const Store::Snapshot written = co_await saving;
    Names out = state;
    out.version = written.version.digestText();
    out.loadedSchema = 4;
    out.publication = journal;
    co_return out;
}

QCoro::Task<NoteTakerPublicationReceipt> Named::publish(QString path, quint64 generation, NoteTakerSpeakerNames state,
                                                            std::shared_ptr<NoteTakerCommitAuthority> authority,
                                                            CancellationToken cancel)
{
    cancel.throwIfCancelled();
    if (m_generationIsCurrent && !m_generationIsCurrent(generation))
        throw Failure(FailureKind::staleVaultGeneration);
    // The names file and the artifact must be siblings of the transcript, and revision 0 is
    // refused here before anything is read or written.
    const QString transcriptFolder = folderOf(m_transcriptURL);
    if (folderOf(state.namesFileURL()) != transcriptFolder || folderOf(state.artifactURL) != transcriptFolder
        || state.semanticRevision == 0)
        throw Failure(FailureKind::finalRecordUnavailable);
    const NoteTakerSpeakerNames fresh = loadState(state);
    requireCurrent(generation, authority, cancel);
    // Only revision and digest are compared. A journal that differs from the caller's copy is
    // accepted, since coordinate works from the fresh one and can resume its pending write.
    if (fresh.semanticRevision != state.semanticRevision || fresh.semanticDigest != state.semanticDigest)
        throw Failure(FailureKind::inconsistentPublication);
    auto coordinating = coordinate(path, fresh, generation, authority, cancel);
    const NoteTakerPublicationReceipt receipt = co_await coordinating;
    co_return receipt;
}

// Brings transcript and journal to the same publication from whatever point an earlier run
// reached. If both already agree, it writes nothing and just returns the receipt.
QCoro::Task<NoteTakerPublicationReceipt> Named::coordinate(QString path, NoteTakerSpeakerNames state,
                                                               quint64 generation,
                                                               std::shared_ptr<NoteTakerCommitAuthority> authority,
                                                               CancellationToken cancel)
{
    using Journal = NoteTakerSpeakerNames::Publication;
    // A. Read and render.
    requireCurrent(generation, authority, cancel);
    auto loading = m_store->load(m_transcriptURL);
    const Store::Snapshot loaded = co_await loading;
    requireCurrent(generation, authority, cancel);
    const TranscriptRenderer::Rendered rendered = TranscriptRenderer::render(
        loaded.text, path, state.publishedText(), state.semanticRevision, state.semanticDigest);
    requireCurrent(generation, authority, cancel);

    const std::optional<Journal> journal = state.publication;
    const bool missing = loaded.version.isMissing();
    const QString d = loaded.version.digestText();
    QString written;
    if (!missing && d == rendered.transcriptDigest && loaded.text == rendered.text) {
        // B.1: already exactly this publication.
        written = d;
        // The transcript was written but its completion was not recorded. The same bytes are saved
        // again under the present authority, tied to the names file as it stands, before the
        // journal is closed.
        if (authority && journal && journal->pending) {
            Store::SaveRequest again;
            again.text = rendered.text;
            again.url = m_transcriptURL;
            again.revision = m_store->allocateRevision();
            again.expected = loaded.version;
            again.authority = authority;
            again.trustedIdentity = m_trustedIdentity;
            again.sourceArtifact = Store::SourceArtifact{state.artifactURL, state.digest};
            again.sourceVersions = {{state.namesFileURL(), state.version ? Store::Version::digest(*state.version)
                                                                          : Store::Version::missing()}};
            auto confirming = m_store->save(again);
            const Store::Snapshot confirmed = co_await confirming;
            written = confirmed.version.digestText();
        }
    } else {
        Journal base;
        if (!journal) {
            // Without a journal only a missing or empty transcript may be filled. The base then
            // describes zero bytes at revision 0.
            if (!loaded.text.isEmpty())
                throw Failure(FailureKind::externalTranscriptChange); // content no journal accounts for
            base = Journal{QString(), noteTakerFingerprint(QByteArray()), 0, std::nullopt};
        } else {
            // A pending write that was to create the file and never did (stopped before
            // its rename) leaves the file missing: finishing it overwrites nothing.
            const bool unfinishedCreation = journal->pending && !journal->pending->preimageDigest;
            if (missing && !unfinishedCreation)
                throw Failure(FailureKind::externalTranscriptChange);
            // Three digests are accounted for: the completed one, the pending target and the
            // pending preimage. If the journal says A is completed and A to B is pending, finding
            // A means the write did not happen and B means it did; finding C means an outside
            // change, which must not be overwritten.
            const bool known = (missing && unfinishedCreation) || d == journal->transcriptDigest
                               || (journal->pending && (d == journal->pending->transcriptDigest
                                                        || journal->pending->preimageDigest == d));
            if (!known)
                throw Failure(FailureKind::externalTranscriptChange);
            base = *journal;
            base.pending.reset();
        }
        // C. Two-phase write: the names file names the write in flight first.
        Journal pending = base;
        // An absent preimage marks a write that creates the file, which is what unfinishedCreation
        // looks for on a later run. The completed part in base stays unchanged until the
        // transcript is written.
        pending.pending = Journal::Pending{state.semanticDigest, rendered.transcriptDigest, state.semanticRevision,
                                           missing ? std::nullopt : std::optional<QString>(d)};
        const quint64 revision = m_store->allocateRevision();
        // This must come before the transcript save. In the reverse order, a stop between the two
        // would leave transcript bytes that no journal explains, and the next run would refuse
        // them as an external change.
        auto recording = recordingPublication(state, pending, m_store, revision, authority, m_trustedIdentity);
        const NoteTakerSpeakerNames recorded = co_await recording;
        try {
            requireCurrent(generation, authority, cancel);
            Store::SaveRequest request;
            request.text = rendered.text;
            request.url = m_transcriptURL;
            request.revision = m_store->allocateRevision();
            request.expected = loaded.version;
            request.authority = authority;
            request.trustedIdentity = m_trustedIdentity;
            request.sourceArtifact = Store::SourceArtifact{state.artifactURL, state.digest};
            // The version is the one returned by the pending write, not state.version, which that
            // write has just made out of date.
            request.sourceVersions = {{state.namesFileURL(), Store::Version::digest(recorded.version.value_or(QString()))}};
            auto saving = m_store->save(request);
            const Store::Snapshot saved = co_await saving;
            written = saved.version.digestText();
        } catch (...) {
            // A lost compare on the transcript is reported as an external change; other errors
            // pass through unchanged. The pending entry stays in the names file for the next run
            // to resolve.
            if (NoteTakerTranscriptPublisher::isExternalChange(std::current_exception()))
                throw Failure(FailureKind::externalTranscriptChange);
            throw;
        }
    }

    // E. Completion.
    requireCurrent(generation, authority, cancel);
    if (written != rendered.transcriptDigest)
        throw Failure(FailureKind::inconsistentPublication);
    const Journal completed{state.semanticDigest, written, state.semanticRevision, std::nullopt};
    // Skipped when the journal read at the start already equals the completed one, so publishing
    // the same state twice does not rewrite the names file.
    if (!(journal == completed)) {
        // The pending write gave the names file a new version, so completing from the old state
        // would fail as a conflict. The reload picks up that version, and the comparison below
        // makes sure the names themselves did not change.
        const NoteTakerSpeakerNames again = loadState(state);
        requireCurrent(generation, authority, cancel);
        if (again.semanticDigest != state.semanticDigest || again.semanticRevision != state.semanticRevision)
            throw Failure(FailureKind::inconsistentPublication);
        const quint64 revision = m_store->allocateRevision();
        auto completing = recordingPublication(again, completed, m_store, revision, authority, m_trustedIdentity);
        const NoteTakerSpeakerNames done = co_await completing;
        Q_UNUSED(done);
        requireCurrent(generation, authority, cancel);
    } else {
        requireCurrent(generation, authority, cancel);
    }
    // A last read confirms that the names file still carries the published revision and digest
    // before a receipt is handed out.
    const NoteTakerSpeakerNames last = loadState(state);
    requireCurrent(generation, authority, cancel);
    if (last.semanticRevision != state.semanticRevision || last.semanticDigest != state.semanticDigest)
        throw Failure(FailureKind::inconsistentPublication);
    co_return NoteTakerPublicationReceipt{path, state.semanticRevision, state.semanticDigest, written};
}

} // namespace brintovale
