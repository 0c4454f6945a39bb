/*
 * Carries a round from a reserved slot to a finished run. reserve stores the capture intent,
 * commit turns it into a DictationRound and waits until its recording is confirmed durable, and
 * one drain loop then executes queued rounds one at a time. The queue owns phases and order, while
 * m_pendingIntents and m_rounds hold the data for the same tokens. A cancel that arrives during
 * the durability wait is noted and honoured when the wait ends. Nothing here takes a lock, and the
 * coroutines check a QPointer after awaiting, before touching members again.
 */
#include "Services/DictationState/DictationRoundCoordinator.h"

#include "Services/DictationState/DictationEvent.h"
#include "Services/DictationState/DictationRoundDurability.h"
#include "Services/DictationState/DictationRoundExecuting.h"

#include <QMetaObject>
#include <QPointer>

namespace brintovale {

using Outcome = DictationRoundCoordinator::CommitOutcome;

DictationRoundCoordinator::DictationRoundCoordinator(int capacity, std::shared_ptr<DictationRoundExecuting> executor,
                                                     std::shared_ptr<DictationRoundDurability> durability,
                                                     QObject *parent)
    : QObject(parent),
      m_capacity(capacity),
      m_queue(capacity),
      m_executor(std::move(executor)),
      m_durability(std::move(durability))
{
}

DictationRoundCoordinator::~DictationRoundCoordinator() = default;

// The intent is stored only when the queue grants a slot, so a refused reservation leaves nothing
// to clean up.
std::optional<DictationRoundCoordinator::RoundToken> DictationRoundCoordinator::reserve(const DictationCaptureIntent &intent)
{
    const auto admission = m_queue.reserve();
    if (admission.kind != DictationRoundQueue::Admission::Kind::reserved)
        return std::nullopt;
    m_pendingIntents[admission.token] = intent;
    return admission.token;
}

// Possible only between reserve and buildRound, because building the round consumes the intent
// that holds the mode.
DictationRoundCoordinator::ModeUpgradeOutcome DictationRoundCoordinator::upgradeCaptureMode(RoundToken token,
                                                                                           DictationMode mode)
{
    auto it = m_pendingIntents.find(token);
    if (it == m_pendingIntents.end() || m_queue.phase(token) != DictationRoundQueue::Phase::reserved)
        return ModeUpgradeOutcome::notReserved;
    // buildRound makes the ask context from askSelection; without one the round would run in this
    // mode with no context.
    if (mode == DictationMode::askAnything && !it->second.askSelection)
        return ModeUpgradeOutcome::askSelectionMissing;
    it->second.mode = mode;
    return ModeUpgradeOutcome::upgraded;
}

// Returns empty on success and the reason on refusal, so callers treat a value as the outcome to
// report.
std::optional<Outcome::Kind> DictationRoundCoordinator::buildRound(RoundToken token, RecordingArtifact artifact,
                                                                   DictationRequest::Origin origin,
                                                                   std::optional<QString> targetLanguageOverride,
                                                                   bool keepAdmission)
{
    auto it = m_pendingIntents.find(token);
    if (it == m_pendingIntents.end())
        return m_queue.contains(token) ? Outcome::Kind::incompleteReservation : Outcome::Kind::notFound;
    // Taking the intent out makes it single-use: a second call with the same token is refused
    // instead of overwriting the round.
    const DictationCaptureIntent intent = std::move(it->second);
    m_pendingIntents.erase(it);

    DictationRound r;
    r.token = token;
    r.operationID = QUuid::createUuid();
    // Must come before artifact is moved into the round below, since the ask context takes its
    // request ID from artifact.sourceEventID. In other modes only the pending read of the
    // selection is carried over.
    if (intent.mode == DictationMode::askAnything && intent.askSelection)
        r.askContext = DictationRequestAskContext{artifact.sourceEventID, intent.askSelection->selectedText,
                                                  intent.askSelection->appName, intent.askSelection->pending};
    else if (intent.askSelection)
        r.pendingStartRead = intent.askSelection->pending;
    r.artifact = std::move(artifact);
    r.mode = intent.mode;
    r.inputSource = intent.inputSource;
    r.settings = intent.settings;
    r.target = intent.target;
    // commitCancelled passes false, so a round that is being cancelled holds no delivery
    // admission.
    r.deliveryAdmission = keepAdmission ? intent.deliveryAdmission : nullptr;
    r.postProcessingCapture = intent.postProcessing;
    r.origin = std::move(origin);
    r.targetLanguageOverride = std::move(targetLanguageOverride);
    m_rounds[token] = std::move(r);
    return std::nullopt;
}

// The token must already have an entry in m_rounds, as at() throws otherwise. The local copy of
// the durability pointer keeps that service alive if the coordinator is destroyed during the wait.
QCoro::Task<DictationRoundCoordinator::DurabilityCheck> DictationRoundCoordinator::checkDurability(RoundToken token)
{
    // Set before suspending: while the token is in this set, cancel defers and another
    // durableCommit answers commitInProgress.
    m_pendingCommit.insert(token);
    QPointer<DictationRoundCoordinator> self(this);
    auto durability = m_durability;
    // Temporaries stay out of co_await expressions (g++ 12 mishandles them).
    auto check = durability->confirmDurable(m_rounds.at(token));
    auto receipt = co_await std::move(check);
    // Checked before any member is used; the flag tells the caller that it must not touch members
    // either.
    if (!self)
        co_return DurabilityCheck{true, std::nullopt};
    m_pendingCommit.erase(token);
    co_return DurabilityCheck{false, std::move(receipt)};
}

QCoro::Task<Outcome> DictationRoundCoordinator::commit(RoundToken token, RecordingArtifact artifact,
                                                       DictationRequest::Origin origin,
                                                       std::optional<QString> targetLanguageOverride)
{
    // Tested before buildRound, which would find the intent already consumed and report an
    // incomplete reservation instead.
    if (m_rounds.count(token))
        co_return Outcome{Outcome::Kind::alreadyCommitted};
    if (const auto refused =
            buildRound(token, std::move(artifact), std::move(origin), std::move(targetLanguageOverride), true))
        co_return Outcome{*refused};
    auto durable = durableCommit(token);
    co_return co_await std::move(durable);
}

QCoro::Task<Outcome> DictationRoundCoordinator::durableCommit(RoundToken token)
{
    if (m_pendingCommit.count(token))
        co_return Outcome{Outcome::Kind::commitInProgress};
    // An intent without a round means the slot was reserved but no recording has been handed in
    // yet.
    if (!m_rounds.count(token) && m_pendingIntents.count(token))
        co_return Outcome{Outcome::Kind::incompleteReservation};
    // Only a reserved round has to wait for durability. For another phase the queue's own answer
    // below decides, such as notReserved becoming alreadyCommitted.
    if (m_rounds.count(token) && m_queue.phase(token) == DictationRoundQueue::Phase::reserved) {
        auto checking = checkDurability(token);
        const DurabilityCheck check = co_await std::move(checking);
        if (check.coordinatorGone)
            co_return Outcome{Outcome::Kind::notFound};
        // Tested before the receipt, so a round that was cancelled and also not confirmed is
        // reported as cancelledDuringCommit.
        if (m_cancelDuringCommit.erase(token)) {
            abandonAfterCommitAttempt(token);
            co_return Outcome{Outcome::Kind::cancelledDuringCommit};
        }
        if (!check.receipt) {
            abandonAfterCommitAttempt(token);
            co_return Outcome{Outcome::Kind::notDurable};
        }
    }
    const auto result = m_queue.commit(token);
    switch (result.kind) {
    case DictationRoundQueue::CommitResult::Kind::notFound:
        co_return Outcome{Outcome::Kind::notFound};
    case DictationRoundQueue::CommitResult::Kind::notReserved:
        co_return Outcome{Outcome::Kind::alreadyCommitted};
    case DictationRoundQueue::CommitResult::Kind::queued:
        break;
    }
    // Comes after the queue has accepted the round, because an empty line makes this call return
    // without scheduling anything.
    startDrainIfNeeded();
    co_return Outcome{Outcome::Kind::queued, result.position};
}

void DictationRoundCoordinator::abandonAfterCommitAttempt(RoundToken token)
{
    // The round's data goes only if the queue really dropped a reservation; the listener is told
    // in either case.
    if (m_queue.requestCancel(token).kind == DictationRoundQueue::CancelResult::Kind::removedReserved)
        m_rounds.erase(token);
    if (onRoundAbandoned)
        onRoundAbandoned(token);
}

// Builds the round only so that its recording can be confirmed durable, then drops the
// reservation. It is not committed to the queue, so the drain loop does not execute it.
QCoro::Task<Outcome> DictationRoundCoordinator::commitCancelled(RoundToken token, RecordingArtifact artifact,
                                                                DictationRequest::Origin origin,
                                                                std::optional<QString> targetLanguageOverride)
{
    if (m_pendingCommit.count(token))
        co_return Outcome{Outcome::Kind::commitInProgress};
    if (const auto refused =
            buildRound(token, std::move(artifact), std::move(origin), std::move(targetLanguageOverride), false))
        co_return Outcome{*refused};
    auto checking = checkDurability(token);
    const DurabilityCheck check = co_await std::move(checking);
    if (check.coordinatorGone)
        co_return Outcome{Outcome::Kind::notFound};
    // A cancel that came in during the wait has nothing left to do, so its mark is cleared rather
    // than left behind for this token.
    m_cancelDuringCommit.erase(token);
    m_queue.requestCancel(token);
    m_rounds.erase(token);
    m_pendingIntents.erase(token);
    if (onRoundAbandoned)
        onRoundAbandoned(token);
    // The round is gone either way; the receipt only decides whether the caller hears cancelled or
    // notDurable.
    co_return Outcome{check.receipt ? Outcome::Kind::cancelled : Outcome::Kind::notDurable};
}

DictationRoundCoordinator::CancelOutcome DictationRoundCoordinator::cancel(RoundToken token)
{
    // The waiting commit still needs the round's data, so only a mark is left here; the commit
    // acts on it after the check returns.
    if (m_pendingCommit.count(token)) {
        m_cancelDuringCommit.insert(token);
        return CancelOutcome::deferredUntilCommitted;
    }
    using K = DictationRoundQueue::CancelResult::Kind;
    switch (m_queue.requestCancel(token).kind) {
    case K::removedReserved:
        m_rounds.erase(token);
        m_pendingIntents.erase(token);
        if (onRoundAbandoned)
            onRoundAbandoned(token);
        return CancelOutcome::cancelledReservation;
    // No intent to erase here: buildRound consumed it before the round could join the line.
    case K::removedQueued:
        m_rounds.erase(token);
        if (onRoundAbandoned)
            onRoundAbandoned(token);
        return CancelOutcome::removedFromLine;
    // The round stays in m_rounds, since drain removes it once the executor returns. A repeated
    // cancel lands in alreadyCancelling and does not call the executor again.
    case K::cancellingActive:
        if (auto it = m_rounds.find(token); it != m_rounds.end())
            m_executor->cancel(it->second);
        return CancelOutcome::cancellingActive;
    case K::alreadyCancelling:
        return CancelOutcome::alreadyCancelling;
    case K::notFound:
        return CancelOutcome::notFound;
    }
    return CancelOutcome::notFound;
}

std::optional<DictationRound> DictationRoundCoordinator::round(RoundToken token) const
{
    auto it = m_rounds.find(token);
    if (it == m_rounds.end())
        return std::nullopt;
    return it->second;
}

void DictationRoundCoordinator::startDrainIfNeeded()
{
    // The flag is set when the task is posted, not when it runs, so two commits in the same
    // event-loop turn schedule one drain.
    if (m_drainTaskActive || m_isDraining)
        return;
    if (!workerAllowed())
        return;
    if (m_queue.activeRound() || m_queue.isQueuedOrderEmpty())
        return;
    // Like a task started on the main thread: it runs after the caller returns.
    m_drainTaskActive = true;
    QPointer<DictationRoundCoordinator> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->runDrainTask();
        },
        Qt::QueuedConnection);
}

QCoro::Task<> DictationRoundCoordinator::runDrainTask()
{
    QPointer<DictationRoundCoordinator> self(this);
    auto draining = drain();
    co_await std::move(draining);
    if (!self)
        co_return;
    m_drainTaskActive = false;
    // A round committed while the flag was still set was turned away by startDrainIfNeeded, so the
    // line is looked at again. If drain stopped because the worker is not allowed, that call
    // declines as well.
    if (!m_queue.isQueuedOrderEmpty())
        startDrainIfNeeded();
}

// Runs rounds strictly one after another: the next is activated only after the current one has
// been executed, reported and finished. Permission is asked again before each round, so
// withdrawing it lets the current round end and leaves the others queued.
QCoro::Task<> DictationRoundCoordinator::drain()
{
    if (m_isDraining)
        co_return;
    m_isDraining = true;
    QPointer<DictationRoundCoordinator> self(this);
    while (true) {
        if (!workerAllowed())
            break;
        const auto token = m_queue.activateNext();
        if (!token)
            break;
        auto it = m_rounds.find(*token);
        if (it == m_rounds.end()) {
            // Without data there is nothing to execute, but the token is already active and must
            // be finished to free the queue for the next one.
            m_queue.finish(*token, DictationRoundQueue::Completion::failed);
            continue;
        }
        // A copy, so that changes to m_rounds while the run is suspended cannot invalidate it. The
        // executor pointer below is copied for the same reason.
        const DictationRound round = it->second;
        const RoundToken t = *token;
        auto executor = m_executor;
        DictationRoundExecuting::EventCallback onEvent = [self, t](const DictationEvent &e) {
            if (self && self->onRoundEvent)
                self->onRoundEvent(t, e);
        };
        auto run = executor->execute(round, onEvent);
        const DictationRoundExecution execution = co_await std::move(run);
        if (!self)
            co_return;
        // Covers runs that ended without emitting their own terminal event; the others have
        // already reported it through onEvent.
        if (!execution.emittedTerminal && onRoundUnprojectedTerminal)
            onRoundUnprojectedTerminal(t, execution.result);
        if (onRoundTerminal) {
            // The local copy keeps the callable alive across the await even if the member is
            // replaced meanwhile. Awaiting it before finish holds back the next round until this
            // ending has been handled.
            auto terminal = onRoundTerminal;
            auto projected = terminal(t, execution.result);
            co_await std::move(projected);
            if (!self)
                co_return;
        }
        m_rounds.erase(t);
        // Anything neither completed nor cancelled counts as failed for the queue, so a run with
        // no content does too. The listener still receives the full result.
        DictationRoundQueue::Completion completion = DictationRoundQueue::Completion::failed;
        if (execution.result.isCompleted())
            completion = DictationRoundQueue::Completion::completed;
        else if (execution.result.isCancelled())
            completion = DictationRoundQueue::Completion::cancelled;
        // Finished before the callback, so onRoundFinished sees the queue with this round already
        // closed.
        m_queue.finish(t, completion);
        if (onRoundFinished)
            onRoundFinished(t, execution.result);
    }
    // Reached only through the breaks above; the early returns skip it because the coordinator no
    // longer exists there.
    m_isDraining = false;
}

} // namespace brintovale
