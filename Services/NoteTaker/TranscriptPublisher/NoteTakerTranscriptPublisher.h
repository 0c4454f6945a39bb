#pragma once
#include "Errors/DescribedError.h"
#include "Services/NoteTaker/PostMeeting/NoteTakerDraftRenderer.h"
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"
#include "Services/NoteTaker/Vault/MeetingAudioFileIdentity.h"
#include "Services/NoteTaker/Vault/NoteTakerCommitAuthority.h"
#include "Services/NoteTaker/Vault/NoteTakerDocumentStore.h"

#include <qcoro/qcorotask.h>

namespace brintovale {

// Writes the transcript versions the system itself produces into a meeting's
// "transcript.md", and never over content it cannot prove to be the one a run started
// from: every write is a compare-and-swap through the meeting's document store, and
// between its steps every operation re-checks cancellation, the vault generation, the
// commit authority and the folders above the transcript. Main thread between awaits.
class NoteTakerTranscriptPublisher {
public:
    enum class FailureKind { staleVaultGeneration, finalRecordUnavailable, externalTranscriptChange, inconsistentPublication };
    class Failure : public DescribedError<FailureKind> {
    public:
        explicit Failure(FailureKind kind);
        static QString message(FailureKind kind);
    };

    NoteTakerTranscriptPublisher(QString transcriptURL, MeetingAudioFileIdentity trustedIdentity,
                                 std::shared_ptr<NoteTakerDocumentStore> documentStore,
                                 std::function<bool(quint64)> generationIsCurrent);

    // Puts the run's ASR draft into the transcript only over the exact content the run
    // started from (`preimage`); the coordinator's record names the draft first.
    QCoro::Task<> publishDraft(NoteTakerPostMeetingCoordinator *owner, QString preimage, quint64 expectedVaultGeneration,
                               std::shared_ptr<NoteTakerCommitAuthority> authority,
                               std::function<NoteTakerRenderedDraft()> renderDraft, CancellationToken cancel = {});

    // What a speaker-named takeover is to publish: the normalised names state (its
    // version missing while no names file was written for it) and the receipt its
    // publication must have.
    struct PreparedSemantic {
        NoteTakerSpeakerNames state;
        NoteTakerPublicationReceipt receipt;
    };

    // True for the store's externalChange, bare or inside a SaveFailure at any depth.
    static bool isExternalChange(std::exception_ptr error);

private:
    // The currency check; `staleAsCancellation` makes a stale generation a cancellation.
    void requireCurrent(quint64 generation, const std::shared_ptr<NoteTakerCommitAuthority> &authority,
                        const CancellationToken &cancel, bool staleAsCancellation) const;

    QString m_transcriptURL;
    MeetingAudioFileIdentity m_trustedIdentity;
    std::shared_ptr<NoteTakerDocumentStore> m_store;
    std::function<bool(quint64)> m_generationIsCurrent;
};

} // namespace brintovale
