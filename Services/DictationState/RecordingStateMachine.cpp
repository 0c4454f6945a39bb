/*
 * Decides what a recorder does next for each event in the life of a recording, and compares and
 * prints the resulting commands. A run normally goes from startRequested through startAdmitted and
 * captureBegan to stopRequested. captureStopResolved then acts on the stop kind stored there, and
 * captureFileFinalized routes the finished file by realtimePhase. A file that arrives while that
 * phase is active is held until drainHeldRecording is called in another phase. The methods read
 * the phases active and succeeded but assign neither, so the owner has to write them into the
 * public field.
 */
#include "Services/DictationState/RecordingStateMachine.h"

namespace brintovale {

using Cmd = RecordingStateMachine::Command;
using K = RecordingStateMachine::Command::Kind;

// Compares the kind first and then only the payload that kind uses, so a leftover value in another
// field cannot make two commands differ. Kinds without a payload reach the default and are equal
// as soon as the kinds match.
bool Cmd::operator==(const Command &o) const
{
    if (kind != o.kind) return false;
    switch (kind) {
    case K::setRecording:
    case K::setTranscribing:
    case K::asyncTranscribingTransition:
    case K::finalizeRealtimeRun:
    case K::finishRealtime:
        return flag == o.flag;
    case K::setRealtimeStatus:
        return status == o.status && log == o.log;
    case K::deliverFinishedRecording:
        return url == o.url && mode == o.mode;
    case K::releaseProcessingCancellation:
        return url == o.url;
    case K::forwardInterrupted:
        return failure == o.failure;
    case K::reportRealtimeError:
        return message == o.message;
    default:
        return true;
    }
}

QString commandName(K kind)
{
    // Indexed by the numeric value of the kind, so the order must match the enum exactly. The
    // assertion below catches a missing or extra name, but two swapped names would still compile
    // and mislabel commands.
    static const char *const names[] = {
        "setRecording", "setTranscribing", "setRealtimeStatus", "asyncTranscribingTransition",
        "finalizeRealtimeRun", "deliverFinishedRecording", "releaseProcessingCancellation",
        "forwardInterrupted", "reportRealtimeError", "finishRealtime", "requestPermission",
        "showStorageBusy", "showPermissionDenied", "beginSession", "startCountdown",
        "postRecordingStarted", "hudBeginRecording", "stopCaptureFile", "failStopAsRealtimeError",
        "postRecordingStopped", "cancelBackgroundASR", "cancelRealtimeRun", "handoffReset",
        "cancelCaptureSession", "unmuteSystemOutput", "asyncCancelledTransition", "removeRecordingFile",
        "cleanupArchiveFolderIfEmpty", "clearCurrentRecordingArtifacts", "clearLastStopInstant",
        "invalidateCountdown", "clearAudioLevel", "deliverHeldRecording", "deliverRealtimeCompletion",
        "drainHeldRecording", "dropCaptureSession", "removeEmptyRecordingFile", "hudTranscribing",
        "hudSetRecording",
    };
    static_assert(sizeof(names) / sizeof(names[0]) == Cmd::caseCount);
    return QString::fromLatin1(names[static_cast<int>(kind)]);
}

QString Cmd::description() const
{
    const QString name = commandName(kind);
    const auto b = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
    switch (kind) {
    case K::setRecording:
    case K::setTranscribing:
    case K::finalizeRealtimeRun:
    case K::finishRealtime:
    case K::asyncTranscribingTransition:
        return name + u'(' + b(flag) + u')';
    case K::setRealtimeStatus:
        return name + u'(' + rawValue(status) + (log ? QStringLiteral(", ") + log->message : QString()) + u')';
    case K::deliverFinishedRecording:
        return name + u'(' + url + QStringLiteral(", ") + rawValue(mode) + u')';
    case K::releaseProcessingCancellation:
        return name + u'(' + url + u')';
    case K::forwardInterrupted:
        return name + u'(' + failure.recovery.description() + QStringLiteral(", ") + failure.message + u')';
    case K::reportRealtimeError:
        return name + u'(' + message + u')';
    default:
        return name;
    }
}

QString rawValue(RecordingStateMachine::State state)
{
    switch (state) {
    case RecordingStateMachine::State::idle: return QStringLiteral("idle");
    case RecordingStateMachine::State::requestingPermission: return QStringLiteral("requestingPermission");
    case RecordingStateMachine::State::arming: return QStringLiteral("arming");
    case RecordingStateMachine::State::recording: return QStringLiteral("recording");
    case RecordingStateMachine::State::flushing: return QStringLiteral("flushing");
    case RecordingStateMachine::State::interrupted: return QStringLiteral("interrupted");
    }
    // Reached only by a value outside the enum, which gives a null string.
    return {};
}

RecordingStateMachine::Commands RecordingStateMachine::startRequested(bool isRecording)
{
    // A second request while the first still waits for its answer returns no commands, so
    // permission is asked for once. The flag stays set until startAdmitted, startAbandoned, an
    // accepted stop or a cancel clears it.
    if (isRecording || isStartRequested) return {};
    state = State::requestingPermission;
    isStartRequested = true;
    return {K::requestPermission};
}

RecordingStateMachine::Commands RecordingStateMachine::startAdmitted()
{
    isStartRequested = false;
    state = State::arming;
    return {K::beginSession};
}

RecordingStateMachine::Commands RecordingStateMachine::startAbandoned()
{
    isStartRequested = false;
    state = State::idle;
    return {};
}

RecordingStateMachine::Commands RecordingStateMachine::captureSessionStarted()
{
    // A held file or an old phase from the previous run would otherwise steer captureFileFinalized
    // or drainHeldRecording in the new one.
    heldFinishedRecording.reset();
    realtimeStopRequested = false;
    realtimePhase = RealtimePhase::inactive;
    realtimeStartupStatus = RealtimeStartupStatus::disabled;
    return {Cmd::setRealtimeStatus(RealtimeStartupStatus::disabled, std::nullopt)};
}

RecordingStateMachine::Commands RecordingStateMachine::captureBegan()
{
    state = State::recording;
    return {Cmd::setRecording(true), K::startCountdown, K::postRecordingStarted, K::hudBeginRecording};
}

RecordingStateMachine::Commands RecordingStateMachine::captureStartFailed()
{
    state = State::idle;
    realtimeStopRequested = false;
    realtimePhase = RealtimePhase::inactive;
    heldFinishedRecording.reset();
    return {K::cancelCaptureSession,         K::cancelRealtimeRun,
            K::cancelBackgroundASR,          K::cleanupArchiveFolderIfEmpty,
            K::clearCurrentRecordingArtifacts, K::unmuteSystemOutput};
}

// Stores how the stop is to be completed and asks for the capture file to be stopped; the rest
// waits for captureStopResolved. With a realtime coordinator a stop is also accepted while only
// transcribing. Without one it needs a capture session or a running recording.
RecordingStateMachine::Commands RecordingStateMachine::stopRequested(bool hasRealtimeCoordinator,
                                                                     bool captureSessionExists,
                                                                     bool isRecording, bool isTranscribing)
{
    if (hasRealtimeCoordinator) {
        if (!isRecording && !isTranscribing) return {};
        isStartRequested = false;
        realtimeStopRequested = true;
        // The choice is fixed at the moment of the stop. In phase active finalize is true; in
        // phase starting it is false, and it stays false even if the phase changes before the stop
        // resolves.
        pendingStopKind = StopKind::realtime(realtimePhase == RealtimePhase::active);
        state = State::flushing;
        return {K::stopCaptureFile};
    }
    if (!captureSessionExists && !isRecording) return {};
    isStartRequested = false;
    pendingStopKind = StopKind::batch();
    state = State::flushing;
    return {K::stopCaptureFile};
}

RecordingStateMachine::Commands RecordingStateMachine::captureStopResolved(bool succeeded)
{
    // Taking the stored kind out makes a stop resolve once. A repeated result, or one that arrives
    // after captureFailed cleared the kind, returns no commands.
    if (!pendingStopKind) return {};
    const StopKind stop = *pendingStopKind;
    pendingStopKind.reset();
    if (stop.kind == StopKind::Kind::batch) {
        if (!succeeded) return {};
        return {Cmd::setTranscribing(true), K::unmuteSystemOutput, Cmd::asyncTranscribingTransition(true),
                K::postRecordingStopped};
    }
    if (!succeeded) {
        realtimePhase = RealtimePhase::failed;
        realtimeStopRequested = false;
        return {K::failStopAsRealtimeError};
    }
    Commands out{K::unmuteSystemOutput};
    const bool finalize = stop.finalize;
    // The realtime run was not active at the stop, so there is nothing to finalize. A status of
    // prewarmNotReady is kept and another one that is not active becomes startedButNoInput;
    // disabled, for example, ends as startedButNoInput with a warning in the log.
    if (!finalize) {
        if (realtimeStartupStatus != RealtimeStartupStatus::active) {
            const auto next = realtimeStartupStatus == RealtimeStartupStatus::prewarmNotReady
                                  ? RealtimeStartupStatus::prewarmNotReady
                                  : RealtimeStartupStatus::startedButNoInput;
            realtimeStartupStatus = next;
            out.push_back(Cmd::setRealtimeStatus(
                next, RealtimeStatusLog{RealtimeStatusLog::Severity::warning,
                                        QStringLiteral("realtime.stopped reason=") + rawValue(next)}));
        }
        // Inactive makes captureFileFinalized deliver the file at once. On the finalize path the
        // phase is left as it is, so a file that arrives while it is still active is held.
        realtimePhase = RealtimePhase::inactive;
    }
    // The two flags are opposites: finalize true gives asyncTranscribingTransition(false) and
    // finalizeRealtimeRun(true).
    out.push_back(Cmd::asyncTranscribingTransition(!finalize));
    out.push_back(K::postRecordingStopped);
    out.push_back(Cmd::finalizeRealtimeRun(finalize));
    return out;
}

// Settles a file held by captureFileFinalized according to the phase at the time of the call.
// While the phase is active the file stays held and the call can be repeated later.
RecordingStateMachine::Commands RecordingStateMachine::drainHeldRecording()
{
    if (!heldFinishedRecording) return {};
    switch (realtimePhase) {
    case RealtimePhase::active:
        return {};
    case RealtimePhase::succeeded:
        // The held file stays set until realtimeDeliveryFinished clears it, so another drain
        // before that returns the same command again.
        return {K::deliverRealtimeCompletion};
    case RealtimePhase::cancelled:
        heldFinishedRecording.reset();
        realtimeStopRequested = false;
        return {};
    default:
        // Covers inactive, starting, degraded and failed, where the file goes out without a
        // realtime result. deliverHeldRecording has no payload and heldFinishedRecording is not
        // reset here, so the file can still be read when the command is performed.
        realtimeStopRequested = false;
        state = State::idle;
        realtimePhase = RealtimePhase::inactive;
        return {K::deliverHeldRecording};
    }
}

// Closes a successful realtime run. The succeeded branches of the other methods leave the state
// alone, so this call is what returns it to idle.
RecordingStateMachine::Commands RecordingStateMachine::realtimeDeliveryFinished()
{
    heldFinishedRecording.reset();
    realtimeStopRequested = false;
    realtimePhase = RealtimePhase::inactive;
    state = State::idle;
    return {K::clearCurrentRecordingArtifacts, Cmd::setTranscribing(false), Cmd::setRecording(false),
            K::clearAudioLevel};
}

RecordingStateMachine::Commands RecordingStateMachine::captureFileFinalized(const QString &url, DictationMode mode,
                                                                            bool handoffReleased)
{
    switch (realtimePhase) {
    case RealtimePhase::active:
        // Kept together with its mode instead of being delivered, because the realtime run has not
        // settled yet.
        heldFinishedRecording = PendingRecording{url, mode};
        return {K::dropCaptureSession};
    case RealtimePhase::succeeded:
        return {K::dropCaptureSession, K::deliverRealtimeCompletion};
    case RealtimePhase::cancelled:
        state = State::idle;
        return {K::dropCaptureSession};
    default: {
        realtimeStopRequested = false;
        state = State::idle;
        realtimePhase = RealtimePhase::inactive;
        Commands out{K::dropCaptureSession, Cmd::deliverFinishedRecording(url, mode)};
        if (handoffReleased) out.push_back(Cmd::releaseProcessingCancellation(url));
        return out;
    }
    }
}

// Puts the same teardown first for each failure, then appends the commands for its recovery kind.
// Clearing pendingStopKind means a stop result that comes in late is ignored.
RecordingStateMachine::Commands RecordingStateMachine::captureFailed(const CaptureFailure &failure)
{
    realtimePhase = RealtimePhase::failed;
    realtimeStopRequested = false;
    pendingStopKind.reset();
    Commands out{K::invalidateCountdown, K::dropCaptureSession, K::cancelRealtimeRun,
                 K::clearAudioLevel,     Cmd::setRecording(false), K::unmuteSystemOutput};
    using RK = CaptureFailure::Recovery::Kind;
    switch (failure.recovery.kind) {
    // Transcribing is switched on here, unlike in the other two cases, and the background ASR is
    // not cancelled. The state stays interrupted until handoffClaimed or a new start.
    case RK::audio:
        state = State::interrupted;
        out.insert(out.end(), {Cmd::setTranscribing(true), K::hudTranscribing, K::postRecordingStopped,
                               Cmd::forwardInterrupted(failure)});
        break;
    case RK::unverifiedArtifact:
        state = State::interrupted;
        out.insert(out.end(), {K::cancelBackgroundASR, Cmd::setTranscribing(false), Cmd::forwardInterrupted(failure)});
        break;
    // Goes straight to idle because no hand-off follows: the file is removed and only the message
    // is reported, while the other kinds forward the whole failure.
    case RK::empty:
        state = State::idle;
        out.insert(out.end(), {K::cancelBackgroundASR, Cmd::setTranscribing(false), K::removeEmptyRecordingFile,
                               K::clearCurrentRecordingArtifacts, Cmd::reportRealtimeError(failure.message)});
        break;
    }
    return out;
}

RecordingStateMachine::Commands RecordingStateMachine::realtimeStatusReset()
{
    realtimeStartupStatus = RealtimeStartupStatus::disabled;
    return {Cmd::setRealtimeStatus(RealtimeStartupStatus::disabled, std::nullopt)};
}

RecordingStateMachine::Commands RecordingStateMachine::handoffClaimed()
{
    // A start that is already requested keeps its state, and a claim made in a state other than
    // interrupted changes nothing.
    if (state == State::interrupted && !isStartRequested) state = State::idle;
    return {};
}

// Has three outcomes: without a capture it only resets, with preserveCapture it turns the cancel
// into a batch stop, and otherwise it discards the recording.
RecordingStateMachine::Commands RecordingStateMachine::cancelTapped(bool hasRealtimeCoordinator,
                                                                    bool captureSessionExists, bool isRecording,
                                                                    bool preserveCapture)
{
    Commands out{K::cancelBackgroundASR, K::cancelRealtimeRun, K::handoffReset};
    // Lasts only when there is no capture, as both branches below set the phase back to inactive.
    // A file finalized under cancelled is not delivered.
    if (hasRealtimeCoordinator) realtimePhase = RealtimePhase::cancelled;
    isStartRequested = false;
    const bool capture = captureSessionExists || isRecording;
    if (!capture) {
        state = State::idle;
        return out;
    }
    if (preserveCapture) {
        realtimePhase = RealtimePhase::inactive;
        realtimeStopRequested = false;
        // When a stop is already under way, a second stopCaptureFile is not issued. The inactive
        // phase set above lets captureFileFinalized deliver the file.
        if (state != State::flushing) {
            state = State::flushing;
            pendingStopKind = StopKind::batch();
            out.push_back(K::stopCaptureFile);
        }
        return out;
    }
    heldFinishedRecording.reset();
    realtimeStopRequested = false;
    state = State::idle;
    realtimePhase = RealtimePhase::inactive;
    // The order matters: the recording file is removed before the archive folder is checked for
    // being empty, and the artifacts are cleared after both.
    out.insert(out.end(), {K::cancelCaptureSession, K::unmuteSystemOutput, K::asyncCancelledTransition,
                           K::removeRecordingFile, K::cleanupArchiveFolderIfEmpty, K::clearCurrentRecordingArtifacts,
                           K::clearLastStopInstant, Cmd::setTranscribing(false), K::postRecordingStopped});
    return out;
}

} // namespace brintovale
