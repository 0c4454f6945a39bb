#pragma once
#include "Services/DictationState/DictationRound.h"
#include "Services/DictationState/DictationRoundDurability.h"
#include "Services/DictationState/DictationRoundQueue.h"

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>

namespace brintovale {

class DictationRoundExecuting;
struct DictationEvent;
struct DictationResult;

// Owns every continuous-dictation round from the start of its recording until
// its run has ended: reserves a place, commits the round once its recording is
// proven archived, and drains the line strictly one round at a time.
// Main thread only; writes no files and logs nothing.
class DictationRoundCoordinator : public QObject {
    Q_OBJECT
public:
    using RoundToken = DictationRoundQueue::RoundToken;

    enum class CancelOutcome {
        cancelledReservation,
        removedFromLine,
        cancellingActive,
        alreadyCancelling,
        deferredUntilCommitted,
        notFound
    };
    enum class ModeUpgradeOutcome { upgraded, notReserved, askSelectionMissing };
    struct CommitOutcome {
        enum class Kind {
            queued,
            notDurable,
            cancelledDuringCommit,
            commitInProgress,
            incompleteReservation,
            cancelled,
            notFound,
            alreadyCommitted
        };
        Kind kind = Kind::notFound;
        int position = 0; // queued
        friend bool operator==(const CommitOutcome &, const CommitOutcome &) = default;
    };

    DictationRoundCoordinator(int capacity, std::shared_ptr<DictationRoundExecuting> executor,
                              std::shared_ptr<DictationRoundDurability> durability, QObject *parent = nullptr);
    ~DictationRoundCoordinator() override;

    std::optional<RoundToken> reserve(const DictationCaptureIntent &intent);
    ModeUpgradeOutcome upgradeCaptureMode(RoundToken token, DictationMode mode);
    QCoro::Task<CommitOutcome> commit(RoundToken token, RecordingArtifact artifact, DictationRequest::Origin origin,
                                      std::optional<QString> targetLanguageOverride);
    QCoro::Task<CommitOutcome> commitCancelled(RoundToken token, RecordingArtifact artifact,
                                               DictationRequest::Origin origin,
                                               std::optional<QString> targetLanguageOverride);
    CancelOutcome cancel(RoundToken token);
    std::optional<DictationRound> round(RoundToken token) const;
    void startDrainIfNeeded();

    std::optional<RoundToken> activeRound() const { return m_queue.activeRound(); }
    bool hasRounds() const { return m_queue.count() > 0; }
    const DictationRoundQueue &queue() const { return m_queue; }
    bool isDrainScheduledOrRunning() const { return m_drainTaskActive || m_isDraining; }

    // Callbacks, all on the main thread; any may be left unset.
    std::function<void(RoundToken, const DictationEvent &)> onRoundEvent;
    std::function<QCoro::Task<>(RoundToken, DictationResult)> onRoundTerminal;
    std::function<void(RoundToken, const DictationResult &)> onRoundFinished;
    std::function<void(RoundToken, const DictationResult &)> onRoundUnprojectedTerminal;
    std::function<void(RoundToken)> onRoundAbandoned;
    std::function<bool()> canStartWorker = [] { return true; };

private:
    // Takes the reservation's intent and stores the round built from it and the
    // recording; without an intent, the refusal to answer instead.
    std::optional<CommitOutcome::Kind> buildRound(RoundToken token, RecordingArtifact artifact,
                                                  DictationRequest::Origin origin,
                                                  std::optional<QString> targetLanguageOverride, bool keepAdmission);
    struct DurabilityCheck {
        bool coordinatorGone = false;
        std::optional<DictationRoundDurabilityReceipt> receipt;
    };
    // Awaits the durability port for a built round, marked as committing meanwhile.
    QCoro::Task<DurabilityCheck> checkDurability(RoundToken token);
    QCoro::Task<CommitOutcome> durableCommit(RoundToken token);
    void abandonAfterCommitAttempt(RoundToken token);
    QCoro::Task<> runDrainTask();
    QCoro::Task<> drain();
    bool workerAllowed() const { return !canStartWorker || canStartWorker(); }

    int m_capacity;
    DictationRoundQueue m_queue;
    std::map<RoundToken, DictationRound> m_rounds;
    std::map<RoundToken, DictationCaptureIntent> m_pendingIntents;
    std::set<RoundToken> m_pendingCommit;
    std::set<RoundToken> m_cancelDuringCommit;
    bool m_drainTaskActive = false;
    bool m_isDraining = false;
    std::shared_ptr<DictationRoundExecuting> m_executor;
    std::shared_ptr<DictationRoundDurability> m_durability;
};

} // namespace brintovale
