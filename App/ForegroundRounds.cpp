/*
 * Decides which piece of dictation work the HUD's cancel acts on, and carries captured audio
 * through the continuous rounds. Capture events, foreground runs and round events each move one
 * shared visual owner, and rebinding turns that owner into the cancel action given to the host.
 * Continuous rounds are reserved at admission, committed from the event loop and then drained by a
 * coordinator built on first use, with a context per token linking its callbacks to the recording.
 * The busy predicates at the end combine recorder, session, handoff and round state without
 * sharing one definition of busy.
 */
#include "App/ForegroundRounds.h"

#include "Platform/Logging/AppLog.h"
#include "Services/DictationState/DictationEvent.h"
#include "Services/DictationState/DictationResult.h"
#include "Services/DictationState/DictationRoundCoordinator.h"

#include <QMetaObject>
#include <QPointer>

namespace brintovale {

namespace {
// Dictate leaves the switch by break, so it shares the final return with any value outside the
// enumerators.
QString modeLabel(DictationMode mode)
{
    switch (mode) {
    case DictationMode::translate: return QStringLiteral("translate");
    case DictationMode::askAnything: return QStringLiteral("ask");
    case DictationMode::dictate: break;
    }
    return QStringLiteral("dictate");
}

// The switch has no default, so a compiler that checks enum switches can point out a new
// enumerator; until one is named here it logs as "unknown".
QString commitOutcomeName(DictationRoundCoordinator::CommitOutcome::Kind kind)
{
    using K = DictationRoundCoordinator::CommitOutcome::Kind;
    switch (kind) {
    case K::queued: return QStringLiteral("queued");
    case K::notDurable: return QStringLiteral("notDurable");
    case K::cancelledDuringCommit: return QStringLiteral("cancelledDuringCommit");
    case K::commitInProgress: return QStringLiteral("commitInProgress");
    case K::incompleteReservation: return QStringLiteral("incompleteReservation");
    case K::cancelled: return QStringLiteral("cancelled");
    case K::notFound: return QStringLiteral("notFound");
    case K::alreadyCommitted: return QStringLiteral("alreadyCommitted");
    }
    return QStringLiteral("unknown");
}

// A coroutine of its own (not a lambda): its arguments live in its frame.
QCoro::Task<> commitRound(QPointer<DictationRoundCoordinator> coordinator, std::weak_ptr<bool> alive,
                          ForegroundRounds::Claim claim)
{
    // The commit was queued, so the coordinator may have been destroyed before this body got to
    // run.
    if (!coordinator)
        co_return;
    const DictationRoundQueue::RoundToken token{claim.token};
    // A claim whose cancel was requested is still committed, through the cancelled variant, so the
    // coordinator learns what became of the token instead of keeping an open reservation.
    auto running = claim.cancelRequested
        ? coordinator->commitCancelled(token, claim.artifact, claim.origin, claim.targetLanguageOverride)
        : coordinator->commit(token, claim.artifact, claim.origin, claim.targetLanguageOverride);
    const auto outcome = co_await std::move(running);
    static const AppLog log(QStringLiteral("App"));
    log.info(QStringLiteral("round.commit %1 cancelRequested=%2 outcome=%3")
                 .arg(token.description(), claim.cancelRequested ? QStringLiteral("true") : QStringLiteral("false"),
                      commitOutcomeName(outcome.kind)));
    // Both conditions are checked again because the owner or the coordinator may have gone while
    // the commit was suspended. Outcomes other than queued request no drain here.
    if (coordinator && !alive.expired() && outcome.kind == DictationRoundCoordinator::CommitOutcome::Kind::queued)
        coordinator->startDrainIfNeeded();
}
} // namespace

// The host is held by reference and must outlive this object; the factory is kept for the first
// call that needs a coordinator.
ForegroundRounds::ForegroundRounds(ForegroundWorkHost &host, CoordinatorFactory makeCoordinator)
    : m_host(host), m_makeCoordinator(std::move(makeCoordinator))
{
}

ForegroundRounds::~ForegroundRounds()
{
    // Expires the weak copies held by cancel actions, coordinator callbacks and queued commits, so
    // those that run later return before touching members. It comes first so that this already
    // holds while the callbacks are being detached.
    m_alive.reset();
    if (m_coordinator) {
        // A drain still in flight may report back; nothing of ours is left to hear it.
        m_coordinator->onRoundEvent = nullptr;
        m_coordinator->onRoundTerminal = nullptr;
        m_coordinator->onRoundFinished = nullptr;
        m_coordinator->onRoundUnprojectedTerminal = nullptr;
        m_coordinator->onRoundAbandoned = nullptr;
        // Replaced with a refusal instead of being cleared, so the coordinator still gets an
        // answer, and that answer starts no new work.
        m_coordinator->canStartWorker = [] { return false; };
    }
}

// --- capture lifecycle -------------------------------------------------------

void ForegroundRounds::handleCaptureLifecycle(const CaptureLifecycleEvent &event)
{
    const quint64 g = event.generation.rawValue;
    // True while no pending or started event has come since this generation started. For example,
    // if generation 7 started at sequence 4, a new pending event moves the sequence to 5 and later
    // events for 7 are no longer the latest.
    const bool latest = m_lastStartedCaptureGeneration == g && m_lastStartedCaptureSequence == m_ownerSequence;
    switch (event.kind) {
    case CaptureLifecycleEvent::Kind::pending:
        ++m_ownerSequence;
        // A failure of the earlier capture that arrives from now on must not be shown over the new
        // request.
        m_failureEligibleGeneration.reset();
        m_lastVisualOwner = VisualCancelOwner::pending(event.requestID);
        m_host.capturePending(event.requestID);
        rebindHUDCancel();
        return;
    case CaptureLifecycleEvent::Kind::pendingEnded:
        // The owner is cleared only if it is still this request; a capture that has started
        // meanwhile keeps its cancel.
        if (m_lastVisualOwner == VisualCancelOwner::pending(event.requestID))
            m_lastVisualOwner.reset();
        m_host.capturePendingEnded(event.requestID);
        rebindHUDCancel();
        return;
    case CaptureLifecycleEvent::Kind::started:
        ++m_ownerSequence;
        m_lastStartedCaptureGeneration = g;
        // Recorded after the increment, so the stored sequence matches the current one until the
        // next pending or started event.
        m_lastStartedCaptureSequence = m_ownerSequence;
        m_failureEligibleGeneration.reset();
        m_host.captureStarted(g);
        m_lastVisualOwner = VisualCancelOwner::capture(g);
        rebindHUDCancel();
        return;
    case CaptureLifecycleEvent::Kind::ended:
        // The cancel passes to whatever is processing, or to nothing. If a newer request already
        // owns the HUD, the end of this older capture leaves it alone.
        if (m_lastVisualOwner == VisualCancelOwner::capture(g)) {
            m_lastVisualOwner = currentProcessingOwner();
            rebindHUDCancel();
        }
        if (latest)
            m_failureEligibleGeneration = g;
        else if (m_failureEligibleGeneration == g)
            m_failureEligibleGeneration.reset();
        m_host.captureEnded(g);
        rebindHUDCancel();
        return;
    case CaptureLifecycleEvent::Kind::failed:
        // Only the failure of the latest capture, reported after its end and with
        // no processing owning the HUD, is shown; any other is only an end.
        if (m_failureEligibleGeneration == g && latest) {
            // Used up here, so a repeated failure for the same generation takes the other branch
            // and shows nothing. With events started 7, ended 7, failed 7 the message is shown
            // once, and the host is told of the end twice.
            m_failureEligibleGeneration.reset();
            m_host.captureEnded(g);
            if (!currentProcessingOwner())
                m_host.showCaptureFailure(event.message);
        } else {
            if (m_failureEligibleGeneration == g)
                m_failureEligibleGeneration.reset();
            m_host.captureEnded(g);
        }
        rebindHUDCancel();
        return;
    }
}

// The owner and the bound action have to change together. Code that assigns the owner field
// directly, as the capture handler does, must call rebindHUDCancel itself.
void ForegroundRounds::setVisualOwner(std::optional<VisualCancelOwner> owner)
{
    m_lastVisualOwner = owner;
    rebindHUDCancel();
}

// The coordinator's active round wins over a session operation, and a round that can't be looked
// up falls through to the session check. It reads the coordinator without creating one.
std::optional<VisualCancelOwner> ForegroundRounds::currentProcessingOwner() const
{
    if (m_coordinator) {
        if (const auto active = m_coordinator->activeRound())
            if (const auto round = m_coordinator->round(*active))
                return VisualCancelOwner::processing(round->artifact.sourceEventID);
    }
    // The operation id stays set until the next lifecycle refresh, so it counts only while the
    // session is still active.
    if (m_host.sessionIsActive() && m_legacyOperationID)
        return VisualCancelOwner::legacy(*m_legacyOperationID);
    return std::nullopt;
}

void ForegroundRounds::rebindHUDCancel()
{
    // Without an owner an empty function is bound, which runHUDCancel treats as nothing to do.
    m_currentHUDCancelAction = m_lastVisualOwner ? cancelAction(*m_lastVisualOwner) : std::function<void()>();
    m_host.bindHUDCancel(m_currentHUDCancelAction);
}

void ForegroundRounds::runHUDCancel()
{
    if (m_currentHUDCancelAction) {
        auto action = m_currentHUDCancelAction; // the action may rebind while it runs
        action();
    }
}

std::function<void()> ForegroundRounds::cancelAction(const VisualCancelOwner &owner)
{
    // Each action is made for exactly one owner: a late tap finds a newer run
    // under a different identity and does nothing to it.
    std::weak_ptr<bool> alive = m_alive;
    return [this, alive, owner] {
        if (alive.expired())
            return;
        switch (owner.kind) {
        case VisualCancelOwner::Kind::pending: m_host.cancelPendingStart(owner.id); return;
        case VisualCancelOwner::Kind::capture:
            // The generation must match and the capture must still be active. An action made for
            // generation 7 does nothing once the recorder is on 8, or once 7 has stopped.
            if (m_host.recorderActiveCaptureGeneration() != owner.generation || !m_host.recorderHasActiveCapture())
                return;
            if (m_host.recorderIsContinuousCapture())
                m_host.cancelContinuousCapture(owner.generation);
            else
                m_host.cancelRecording();
            return;
        case VisualCancelOwner::Kind::processing: cancelProcessingOwner(owner.id); return;
        case VisualCancelOwner::Kind::legacy: m_host.cancelSessionOperation(owner.id); return;
        }
    };
}

void ForegroundRounds::cancelProcessingOwner(const QUuid &sourceEventID)
{
    const auto token = tokenForSourceEvent(sourceEventID);
    // A round still waiting in line is left alone: only the running one is cancelled.
    if (!token || !m_coordinator || m_coordinator->activeRound() != *token)
        return;
    // The answer window's request is settled before the coordinator is told, so a callback raised
    // by the cancel would find it already closed.
    m_host.answerWindowCancelRequest(sourceEventID);
    finishAssistantRequest(sourceEventID);
    m_coordinator->cancel(*token);
}

// --- foreground runs ---------------------------------------------------------

void ForegroundRounds::foregroundRunStarted(const QUuid &operationID, const DictationRequest &request)
{
    // Set before the owner changes and kept until a refresh finds the session idle, so the HUD can
    // return to this operation when a capture ends during the run.
    m_legacyOperationID = operationID;
    // While a capture still records, its owner keeps the HUD's cancel.
    if (!m_host.recorderHasActiveCapture())
        setVisualOwner(VisualCancelOwner::legacy(operationID));
    if (request.mode == DictationMode::askAnything && request.execution == DictationRequest::Execution::interactive) {
        const QUuid id = request.artifact.sourceEventID;
        // The set is shared with startContinuousRound, so a source event that reaches both paths
        // begins its window request once.
        if (!m_pendingAssistantRequestIDs.contains(id)) {
            m_pendingAssistantRequestIDs.insert(id);
            m_host.answerWindowBeginRequest(id);
        }
        m_currentAssistantRequestID = id;
    }
}

// Removing the id lets a later run of the same source event begin a window request again. The
// current id is cleared only on a match, so finishing an older request doesn't disturb a newer
// one.
void ForegroundRounds::finishAssistantRequest(const QUuid &requestID)
{
    m_pendingAssistantRequestIDs.remove(requestID);
    if (m_currentAssistantRequestID == requestID)
        m_currentAssistantRequestID.reset();
}

void ForegroundRounds::refreshForegroundLifecycle()
{
    bool busy = m_host.sessionIsActive();
    const bool sessionActive = busy;
    if (!sessionActive) {
        m_legacyOperationID.reset();
        // An owner is replaced but not introduced here: with no owner set, or with a capture still
        // active, the HUD's cancel stays as it is.
        if (m_lastVisualOwner && !m_host.recorderHasActiveCapture())
            setVisualOwner(currentProcessingOwner());
        // An idle session still counts as busy while a handoff holds the input path or the
        // coordinator has rounds, so the recorder's transcribing flag stays on between two rounds.
        busy = m_host.handoffHoldsActiveInputPath() || (m_coordinator && m_coordinator->hasRounds());
    }
    m_host.setRecorderTranscribing(busy);
    // The drain depends on the session alone, not on the busy flag, because waiting rounds
    // themselves make that flag true and would otherwise hold themselves back.
    if (!sessionActive && m_coordinator)
        m_coordinator->startDrainIfNeeded();
}

// --- continuous rounds -------------------------------------------------------

DictationRoundCoordinator &ForegroundRounds::continuousRounds()
{
    // Building the coordinator and attaching its callbacks happen together, so callers of this
    // method get one that is fully wired. Code that only asks about state tests m_coordinator
    // instead and treats none as no rounds.
    if (m_coordinator)
        return *m_coordinator;
    m_coordinator = m_makeCoordinator();
    std::weak_ptr<bool> alive = m_alive;
    m_coordinator->canStartWorker = [this, alive] { return !alive.expired() && canStartWorker(); };
    m_coordinator->onRoundEvent = [this, alive](DictationRoundQueue::RoundToken token, const DictationEvent &event) {
        if (!alive.expired()) handleRoundEvent(token, event);
    };
    // The body has no co_await, so the context is dropped in one run once the task starts, with no
    // suspension between the alive check and its use.
    m_coordinator->onRoundTerminal = [this, alive](DictationRoundQueue::RoundToken token,
                                                   DictationResult) -> QCoro::Task<> {
        if (!alive.expired()) forgetRound(token);
        co_return;
    };
    m_coordinator->onRoundFinished = [this, alive](DictationRoundQueue::RoundToken, const DictationResult &) {
        if (!alive.expired()) refreshForegroundLifecycle();
    };
    m_coordinator->onRoundUnprojectedTerminal = [this, alive](DictationRoundQueue::RoundToken token,
                                                              const DictationResult &result) {
        if (!alive.expired()) projectUnprojectedTerminal(token, result);
    };
    m_coordinator->onRoundAbandoned = [this, alive](DictationRoundQueue::RoundToken token) {
        if (!alive.expired()) finalizeAbandonedRound(token);
    };
    return *m_coordinator;
}

bool ForegroundRounds::startContinuousRound(const Claim &claim)
{
    DictationRoundCoordinator &coordinator = continuousRounds();
    const DictationRoundQueue::RoundToken token{claim.token};
    // Stored before the commit is queued, because round events, abandonment and cancellation all
    // look the token up here and ignore one they can't find.
    m_contexts[token] = {claim.artifact, claim.mode, claim.origin, claim.inputPath, claim.captureGeneration};
    const QUuid id = claim.artifact.sourceEventID;
    // Balanced by ownerDequeued in either forgetRound or finalizeAbandonedRound; both go through
    // the context, so whichever erases it first is the one that reports.
    m_host.ownerQueued(id);
    if (claim.mode == DictationMode::askAnything && !m_pendingAssistantRequestIDs.contains(id)) {
        m_pendingAssistantRequestIDs.insert(id);
        m_host.answerWindowBeginRequest(id);
    }
    // The commit runs on its own so the forwarder's hook returns at once.
    QPointer<DictationRoundCoordinator> target(&coordinator);
    std::weak_ptr<bool> alive = m_alive;
    // The claim is copied into the queued call, since the caller's reference may be gone by the
    // time the event loop runs it.
    QMetaObject::invokeMethod(&coordinator, [target, alive, claim] { commitRound(target, alive, claim); },
                              Qt::QueuedConnection);
    return true;
}

bool ForegroundRounds::canStartWorker() const
{
    if (m_host.sessionIsActive())
        return false;
    // A continuous capture may keep recording while a worker processes earlier rounds; another
    // kind of capture holds the worker back until its audio I/O ends.
    if (m_host.recorderHasActiveCaptureIO() && !m_host.recorderIsContinuousCapture())
        return false;
    if (m_host.recorderTwoStageExclusiveActive())
        return false;
    return !m_host.fileJobRunnerActive();
}

void ForegroundRounds::handleRoundEvent(DictationRoundQueue::RoundToken token, const DictationEvent &event)
{
    const auto it = m_contexts.find(token);
    if (it == m_contexts.end())
        return;
    const ContinuousRoundContext context = it->second; // the projection may settle the round
    // While a capture is active its own cancel stays on the HUD; the event is projected either
    // way.
    if (!m_host.recorderHasActiveCapture())
        setVisualOwner(VisualCancelOwner::processing(context.artifact.sourceEventID));
    m_host.projectRoundEvent(event, context);
}

void ForegroundRounds::forgetRound(DictationRoundQueue::RoundToken token)
{
    const auto it = m_contexts.find(token);
    if (it == m_contexts.end())
        return;
    // The id is read through the iterator, so the host has to be told before the entry is erased.
    m_host.ownerDequeued(it->second.artifact.sourceEventID);
    m_contexts.erase(it);
}

void ForegroundRounds::projectUnprojectedTerminal(DictationRoundQueue::RoundToken token, const DictationResult &result)
{
    const auto it = m_contexts.find(token);
    if (it == m_contexts.end())
        return;
    const ContinuousRoundContext context = it->second;
    // Recovery details go out ahead of the terminal event, both with the same copied context. The
    // context is not erased here.
    if (const auto recovery = result.recoveryValue())
        m_host.projectRoundEvent(DictationEvent::recovery(*recovery), context);
    m_host.projectRoundEvent(DictationEvent::terminal(result), context);
}

void ForegroundRounds::finalizeAbandonedRound(DictationRoundQueue::RoundToken token)
{
    const auto it = m_contexts.find(token);
    if (it == m_contexts.end())
        return;
    const ContinuousRoundContext context = it->second;
    // Erased before the host calls, so a callback that comes back for this token finds nothing and
    // the round can't be dequeued or finalized twice.
    m_contexts.erase(it);
    const QUuid id = context.artifact.sourceEventID;
    m_host.ownerDequeued(id);
    m_host.releaseHandoff(context.artifact.url);
    m_host.recorderDeviceProcessingFinished(context.artifact.url, true);
    if (context.mode == DictationMode::askAnything) {
        m_host.answerWindowCancelRequest(id);
        finishAssistantRequest(id);
    }
    // The recording is kept: copied aside and listed for recovery.
    if (const auto url = m_host.preserveBusyArtifact(context.artifact, context.mode))
        m_host.projectBusyPreservedRecovery(*url, modeLabel(context.mode), id);
    // Must run before the refresh: an owner cleared here stays cleared, whereas the refresh could
    // first hand the HUD to another round and make this step give up.
    finishAbandonedVisual(context);
    refreshForegroundLifecycle();
}

void ForegroundRounds::finishAbandonedVisual(const ContinuousRoundContext &context)
{
    if (!context.captureGeneration)
        return;
    const quint64 g = *context.captureGeneration;
    // Goes on only if no newer capture has replaced this generation and it has stopped recording.
    // With the recorder already on 8, abandoning the round of capture 7 leaves the visuals alone.
    if (m_host.recorderActiveCaptureGeneration() != g || m_host.recorderHasActiveCapture())
        return;
    // The HUD may have no owner, this capture or this round's processing; any other owner belongs
    // to different work and keeps its cancel.
    if (m_lastVisualOwner && *m_lastVisualOwner != VisualCancelOwner::capture(g)
        && *m_lastVisualOwner != VisualCancelOwner::processing(context.artifact.sourceEventID))
        return;
    if (m_host.captureAbandoned(g, context.artifact.sourceEventID))
        setVisualOwner(std::nullopt);
}

// A scan over the contexts, so an event whose round was already forgotten gives no token and
// cancelProcessingOwner does nothing.
std::optional<DictationRoundQueue::RoundToken> ForegroundRounds::tokenForSourceEvent(const QUuid &sourceEventID) const
{
    for (const auto &[token, context] : m_contexts)
        if (context.artifact.sourceEventID == sourceEventID)
            return token;
    return std::nullopt;
}

// --- admission and busy predicates -------------------------------------------

ContinuousAdmissionDecision ForegroundRounds::admitContinuousCapture(DictationMode mode,
                                                                     DictationCaptureIntent::InputSource source)
{
    ContinuousAdmissionDecision refused;
    refused.kind = ContinuousAdmissionDecision::Kind::refused;
    if (m_host.recorderTwoStageExclusiveActive() || m_host.hasPreparedClaim())
        return refused;
    const auto askContext = m_host.captureAskContext(mode);
    DictationCaptureIntent intent = m_host.captureIntent(mode, source, askContext);
    DictationRoundCoordinator &coordinator = continuousRounds();
    if (mode == DictationMode::askAnything && !askContext)
        return refused;
    // Mode, source and selection are set again from the values checked here, so the reserved
    // intent agrees with them whatever the host filled in.
    intent.mode = mode;
    intent.inputSource = source;
    intent.askSelection = askContext;
    // Reserved after the other checks, so none of the earlier refusals has a reservation to give
    // back.
    const auto token = coordinator.reserve(intent);
    if (!token)
        return refused;
    ContinuousAdmissionDecision admitted;
    admitted.kind = ContinuousAdmissionDecision::Kind::admitted;
    admitted.admission.reservationToken = token->rawValue;
    std::weak_ptr<bool> alive = m_alive;
    const DictationRoundQueue::RoundToken reserved = *token;
    // Gives the reservation back by cancelling its token. The admission may be kept longer than
    // this object, hence the alive check.
    admitted.admission.release = [this, alive, reserved] {
        if (!alive.expired())
            continuousRounds().cancel(reserved);
    };
    return admitted;
}

bool ForegroundRounds::twoStageExclusiveAdmission()
{
    if (m_host.recorderTwoStageExclusiveActive() || m_host.sessionIsActive())
        return false;
    // Any round refuses the exclusive capture, even one that is only waiting, and asking may
    // create the coordinator.
    if (continuousRounds().hasRounds())
        return false;
    return !m_host.handoffHoldsActiveInputPath() && !m_host.hasPreparedClaim() && !m_host.fileJobRunnerActive()
        && !m_host.fileTranscriptionQueueProcessing();
}

void ForegroundRounds::twoStageQuiesced()
{
    // canStartWorker refuses while the two-stage capture is exclusive, so rounds that queued up
    // meanwhile need a new request to start.
    if (m_coordinator)
        m_coordinator->startDrainIfNeeded();
}

bool ForegroundRounds::upgradeContinuousMode(quint64 token, DictationMode mode)
{
    return continuousRounds().upgradeCaptureMode(DictationRoundQueue::RoundToken{token}, mode)
        == DictationRoundCoordinator::ModeUpgradeOutcome::upgraded;
}

// An active session counts as voice work only when no round is active; a session that is running a
// round gives false.
bool ForegroundRounds::voiceBusy()
{
    if (!m_host.sessionIsActive())
        return false;
    // The session runs a foreground dictation, not a round.
    return !continuousRounds().activeRound().has_value();
}

// Counts only an active round, unlike isForegroundTranscriptionBusy, which counts any. With two
// rounds waiting and nothing else going on, this one is false and the other true.
bool ForegroundRounds::isForegroundEngineBusy() const
{
    // The recorder's transcribing flag is left out: it lags the work it stands for.
    return m_host.recorderStartRequested() || m_host.recorderIsRecording() || m_host.recorderHasCaptureSession()
        || m_host.recorderCaptureHandoffPending() || m_host.recorderTwoStageExclusiveActive()
        || m_host.hasPreparedClaim() || m_host.sessionIsActive() || m_host.handoffHoldsActiveInputPath()
        || (m_coordinator && m_coordinator->activeRound().has_value());
}

bool ForegroundRounds::isForegroundTranscriptionBusy() const
{
    return m_host.recorderStartRequested() || m_host.recorderIsRecording() || m_host.recorderIsTranscribing()
        || m_host.recorderHasCaptureSession() || m_host.sessionIsActive() || m_host.handoffHoldsActiveInputPath()
        || (m_coordinator && m_coordinator->hasRounds());
}

// Leaves the recorder out, so a recording that has produced no session, handoff or round yet is
// not a task here.
bool ForegroundRounds::hasDictationTask() const
{
    return m_host.sessionIsActive() || m_host.handoffHoldsActiveInputPath()
        || (m_coordinator && m_coordinator->hasRounds());
}

} // namespace brintovale
