#pragma once
#include "Services/NoteTaker/TranscriptPublisher/NoteTakerTranscriptPublisher.h"
#include "Services/NoteTaker/Transcripts/NoteTakerPublicationReceipt.h"
#include "Services/NoteTaker/Transcripts/NoteTakerSpeakerNames.h"

namespace brintovale {

// Puts the speaker-named transcript of a names state into "transcript.md" in two
// journalled phases: the names file records the write in flight, the transcript is
// replaced, the names file records it complete. A publication cut short anywhere is
// recognised by the next one and finished; content no journal accounts for is never
// overwritten. Main thread between awaits.
class NoteTakerSpeakerNamedPublisher {
public:
    using Failure = NoteTakerTranscriptPublisher::Failure;
    using FailureKind = NoteTakerTranscriptPublisher::FailureKind;

    // Proves a snapshot of the transcript is exactly the publication a receipt names,
    // for the state, and returns it; throws otherwise.
    using Verify = std::function<NoteTakerPublishedTranscript(const QString &path, const NoteTakerSpeakerNames &state,
                                                              const NoteTakerDocumentStore::Snapshot &snapshot,
                                                              const NoteTakerPublicationReceipt &receipt)>;

    // Without a verifier, verifiedPublication() with the trusted identity is used.
    NoteTakerSpeakerNamedPublisher(QString transcriptURL, MeetingAudioFileIdentity trustedIdentity,
                                   std::shared_ptr<NoteTakerDocumentStore> documentStore,
                                   std::function<bool(quint64)> generationIsCurrent, Verify verify = {});

    // The transcript text while the file is still exactly the publication of the
    // receipt; writes nothing, so it takes no authority.
    QCoro::Task<NoteTakerPublishedTranscript> readVerified(QString path, NoteTakerSpeakerNames state,
                                                           NoteTakerPublicationReceipt expected,
                                                           quint64 expectedVaultGeneration,
                                                           CancellationToken cancel = {});

    // The check behind readVerified: the names state now on disk is the receipt's
    // (same artifact, revision, digest, a completed journal naming these bytes), the
    // snapshot is byte for byte what that state renders to under the path, and the
    // folders above the artifact are still the captured ones. Returns the body.
    static NoteTakerPublishedTranscript verifiedPublication(const QString &path, const NoteTakerSpeakerNames &state,
                                                            const NoteTakerDocumentStore::Snapshot &snapshot,
                                                            const NoteTakerPublicationReceipt &receipt,
                                                            const MeetingAudioFileIdentity &identity,
                                                            const CancellationToken &cancel = {});

    QCoro::Task<NoteTakerPublicationReceipt> publish(QString path, quint64 expectedVaultGeneration,
                                                     NoteTakerSpeakerNames state,
                                                     std::shared_ptr<NoteTakerCommitAuthority> authority,
                                                     CancellationToken cancel = {});

    // Writes the journal into the state's names file by compare-and-swap on the version
    // the state was read at; a completed journal lands only while the transcript holds
    // exactly the bytes it names.
    static QCoro::Task<NoteTakerSpeakerNames> recordingPublication(NoteTakerSpeakerNames state,
                                                                   NoteTakerSpeakerNames::Publication journal,
                                                                   std::shared_ptr<NoteTakerDocumentStore> store,
                                                                   quint64 revision,
                                                                   std::shared_ptr<NoteTakerCommitAuthority> authority,
                                                                   std::optional<MeetingAudioFileIdentity> identity);

    static NoteTakerSpeakerNames loadState(const NoteTakerSpeakerNames &state);

    // ---- Semantic takeover: the published ASR draft replaced by the speaker-named
    // transcript in five durable steps (intent bound in the record, names file, transcript,
    // read-back, acknowledgement), each re-checking what the earlier ones established, so
    // a run stopped anywhere is continued by the next and nothing edited outside is lost.
    using PreparedSemantic = NoteTakerTranscriptPublisher::PreparedSemantic;
    // Reads a names state afresh (artifact URL, explicit names-file URL).
    using LoadState = std::function<QCoro::Task<NoteTakerSpeakerNames>(QString, std::optional<QString>)>;
    // The takeover reads the stored names state through this (the runtime runs it on its
    // vault reader); without one it reads directly.
    void setLoadState(LoadState loadState) { m_takeoverLoadState = std::move(loadState); }
    QCoro::Task<> publishSemanticTakeover(QString path, NoteTakerPostMeetingCoordinator *owner,
                                          quint64 expectedVaultGeneration,
                                          std::shared_ptr<NoteTakerCommitAuthority> authority,
                                          std::function<QCoro::Task<PreparedSemantic>()> prepare,
                                          std::function<QCoro::Task<std::optional<NoteTakerSpeakerNames>>()> reload,
                                          CancellationToken cancel = {});

private:
    void requireTakeoverCurrent(quint64 generation, const std::shared_ptr<NoteTakerCommitAuthority> &authority,
                                NoteTakerPostMeetingCoordinator *owner, const CancellationToken &cancel) const;
    QCoro::Task<NoteTakerSpeakerNames> takeoverState(NoteTakerSpeakerNames state) const;
    LoadState m_takeoverLoadState;

    QCoro::Task<NoteTakerPublicationReceipt> coordinate(QString path, NoteTakerSpeakerNames state, quint64 generation,
                                                        std::shared_ptr<NoteTakerCommitAuthority> authority,
                                                        CancellationToken cancel);
    void requireCurrent(quint64 generation, const std::shared_ptr<NoteTakerCommitAuthority> &authority,
                        const CancellationToken &cancel) const;

    QString m_transcriptURL;
    MeetingAudioFileIdentity m_trustedIdentity;
    std::shared_ptr<NoteTakerDocumentStore> m_store;
    std::function<bool(quint64)> m_generationIsCurrent;
    Verify m_verify;
};

} // namespace brintovale
