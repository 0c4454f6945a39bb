/*
 * Holds the state a recorder carries between events and the commands it gets back. The owner calls
 * a method for each event, performs the returned list in order and reports outcomes through later
 * calls, such as captureStopResolved after stopCaptureFile. The capture and the realtime run are
 * tracked separately, and the finished file is routed by the realtime phase. Two optionals bridge
 * the gaps between calls: pendingStopKind from the stop to its result, and heldFinishedRecording
 * from the file to the realtime outcome.
 */
#pragma once
#include "Models/CaptureFailure.h"
#include "Models/DictationMode.h"
#include "Services/DictationState/RealtimeStartupStatus.h"
#include <QString>
#include <optional>
#include <vector>

namespace brintovale {

// The decision core of the recorder: a plain value. Every input changes the
// fields in place and returns the ordered commands the recorder performs. No I/O.
struct RecordingStateMachine {
    // flushing begins with an accepted stop and lasts until the run is delivered, fails or is
    // discarded. interrupted is set by captureFailed alone.
    enum class State { idle, requestingPermission, arming, recording, flushing, interrupted };
    // When a file is routed, inactive, starting, degraded and failed all lead to plain delivery,
    // while active, succeeded and cancelled have branches of their own. A new value would fall
    // into the plain delivery.
    enum class RealtimePhase { inactive, starting, active, succeeded, degraded, cancelled, failed };

    struct PendingRecording {
        QString url;
        DictationMode mode = DictationMode::dictate;
        bool operator==(const PendingRecording &) const = default;
    };

    struct StopKind {
        enum class Kind { realtime, batch };
        Kind kind = Kind::batch;
        bool finalize = false; // realtime only
        static StopKind batch() { return {Kind::batch, false}; }
        static StopKind realtime(bool finalize) { return {Kind::realtime, finalize}; }
        bool operator==(const StopKind &o) const
        {
            // finalize has no meaning for a batch stop, so two batch values are equal even if that
            // flag differs.
            return kind == o.kind && (kind == Kind::batch || finalize == o.finalize);
        }
    };

    struct RealtimeStatusLog {
        enum class Severity { info, warning, error };
        Severity severity = Severity::info;
        QString message;
        bool operator==(const RealtimeStatusLog &) const = default;
    };

    struct Command {
        // Fixed order: the ten cases with a payload first.
        enum class Kind {
            // The numeric values index the name table in commandName, so a new case needs its name
            // at the same position and a higher caseCount. A case with a payload also needs
            // branches in operator== and description, whose defaults would ignore the payload.
            setRecording,
            setTranscribing,
            setRealtimeStatus,
            asyncTranscribingTransition,
            finalizeRealtimeRun,
            deliverFinishedRecording,
            releaseProcessingCancellation,
            forwardInterrupted,
            reportRealtimeError,
            finishRealtime,
            requestPermission,
            showStorageBusy,
            showPermissionDenied,
            beginSession,
            startCountdown,
            postRecordingStarted,
            hudBeginRecording,
            stopCaptureFile,
            failStopAsRealtimeError,
            postRecordingStopped,
            cancelBackgroundASR,
            cancelRealtimeRun,
            handoffReset,
            cancelCaptureSession,
            unmuteSystemOutput,
            asyncCancelledTransition,
            removeRecordingFile,
            cleanupArchiveFolderIfEmpty,
            clearCurrentRecordingArtifacts,
            clearLastStopInstant,
            invalidateCountdown,
            clearAudioLevel,
            deliverHeldRecording,
            deliverRealtimeCompletion,
            drainHeldRecording,
            dropCaptureSession,
            removeEmptyRecordingFile,
            hudTranscribing,
            hudSetRecording,
        };
        // Has to be kept equal to the number of enumerators by hand: the name table is checked
        // against it at compile time, the enum is not.
        static constexpr int caseCount = 39;

        Kind kind = Kind::requestPermission;
        // Payloads; only the fields of the case are meaningful (and compared).
        bool flag = false; // setRecording, setTranscribing, asyncTranscribingTransition,
                           // finalizeRealtimeRun, finishRealtime
        RealtimeStartupStatus status = RealtimeStartupStatus::disabled;
        std::optional<RealtimeStatusLog> log;
        QString url;     // deliverFinishedRecording, releaseProcessingCancellation
        DictationMode mode = DictationMode::dictate;
        CaptureFailure failure; // forwardInterrupted
        QString message;        // reportRealtimeError

        Command() = default;
        // Being implicit, it lets one list mix bare kinds with factory results, as captureBegan
        // does.
        Command(Kind k) : kind(k) {} // NOLINT: plain cases read naturally in lists

        static Command setRecording(bool v) { return withFlag(Kind::setRecording, v); }
        static Command setTranscribing(bool v) { return withFlag(Kind::setTranscribing, v); }
        // The log may be empty, as it is when the status goes back to disabled.
        static Command setRealtimeStatus(RealtimeStartupStatus s, std::optional<RealtimeStatusLog> l)
        {
            Command c(Kind::setRealtimeStatus);
            c.status = s;
            c.log = std::move(l);
            return c;
        }
        static Command asyncTranscribingTransition(bool hudTranscribing)
        {
            return withFlag(Kind::asyncTranscribingTransition, hudTranscribing);
        }
        static Command finalizeRealtimeRun(bool finalize) { return withFlag(Kind::finalizeRealtimeRun, finalize); }
        static Command deliverFinishedRecording(const QString &url, DictationMode mode)
        {
            Command c(Kind::deliverFinishedRecording);
            c.url = url;
            c.mode = mode;
            return c;
        }
        static Command releaseProcessingCancellation(const QString &url)
        {
            Command c(Kind::releaseProcessingCancellation);
            c.url = url;
            return c;
        }
        static Command forwardInterrupted(const CaptureFailure &f)
        {
            Command c(Kind::forwardInterrupted);
            c.failure = f;
            return c;
        }
        static Command reportRealtimeError(const QString &m)
        {
            Command c(Kind::reportRealtimeError);
            c.message = m;
            return c;
        }
        static Command finishRealtime(bool keepTranscribing) { return withFlag(Kind::finishRealtime, keepTranscribing); }

        bool operator==(const Command &o) const;
        // Readable form for logs and test output, e.g. "setRecording(true)".
        QString description() const;

    private:
        // Does not check that the kind uses the flag; the named factories make that pairing.
        static Command withFlag(Kind k, bool v)
        {
            Command c(k);
            c.flag = v;
            return c;
        }
    };
    using Commands = std::vector<Command>;

    State state = State::idle;
    RealtimePhase realtimePhase = RealtimePhase::inactive;
    RealtimeStartupStatus realtimeStartupStatus = RealtimeStartupStatus::disabled;
    // True while a start request waits for its answer; it blocks further requests and keeps
    // handoffClaimed from changing the state.
    bool isStartRequested = false;
    // Set by a stop with a realtime coordinator and cleared when the run is delivered, fails or a
    // new session starts.
    bool realtimeStopRequested = false;
    // Filled only by captureFileFinalized, and only in phase active.
    std::optional<PendingRecording> heldFinishedRecording;
    // Set by stopRequested or a cancel that preserves the capture, and emptied by
    // captureStopResolved or captureFailed.
    std::optional<StopKind> pendingStopKind;

    Commands startRequested(bool isRecording);
    Commands startAdmitted();
    Commands startAbandoned();
    Commands captureSessionStarted();
    Commands captureBegan();
    Commands captureStartFailed();
    // An empty result means the stop was refused and no field has changed.
    Commands stopRequested(bool hasRealtimeCoordinator, bool captureSessionExists, bool isRecording,
                           bool isTranscribing);
    Commands captureStopResolved(bool succeeded);
    Commands drainHeldRecording();
    Commands realtimeDeliveryFinished();
    // handoffReleased counts only when the file is delivered at once, where it adds
    // releaseProcessingCancellation. It is not remembered for a held file.
    Commands captureFileFinalized(const QString &url, DictationMode mode, bool handoffReleased);
    Commands captureFailed(const CaptureFailure &failure);
    Commands realtimeStatusReset();
    Commands handoffClaimed();
    // preserveCapture has an effect only if a session exists or a recording is running.
    Commands cancelTapped(bool hasRealtimeCoordinator, bool captureSessionExists, bool isRecording,
                          bool preserveCapture);

    bool operator==(const RecordingStateMachine &) const = default;
};

QString rawValue(RecordingStateMachine::State state);
QString commandName(RecordingStateMachine::Command::Kind kind);

} // namespace brintovale
