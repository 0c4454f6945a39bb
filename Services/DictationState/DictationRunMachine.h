/*
 * Declares the stateless rules a dictation run consults, together with the small values they
 * exchange. A run calls checkCancellation at named points, passes its transcript through
 * noContentReason, and hands a caught exception to mapError, which answers with an ErrorOutcome.
 * All functions are static and take what they need as arguments, so the caller keeps the run's
 * state.
 */
#pragma once
#include "Services/DictationState/DictationNoContentReason.h"
#include "Services/DictationState/DictationStage.h"
#include "Services/DictationState/StageError.h"

#include <QString>
#include <array>
#include <exception>
#include <optional>
#include <set>

namespace brintovale {

class CancellationToken;

// Namespace of a dictation run's pure rules: the terminal gate, the named
// cancellation points, no-content detection and error mapping.
struct DictationRunMachine {
    // Prevents construction; the struct only groups static functions and nested types.
    DictationRunMachine() = delete;

    struct TerminalGate {
        // Starts false for a new run. The gate is a bare flag, so whoever holds it must test and
        // set it.
        bool hasTerminated = false;
        friend bool operator==(const TerminalGate &, const TerminalGate &) = default;
    };

    // Declared in road order.
    enum class CancellationPoint {
        // A new point also needs an entry in allCancellationPoints, a name in rawValue and a place
        // in one of the two groups, and the array sizes 20, 15 and 5 have to follow.
        sourcePreflight,
        afterBackgroundASRDrain,
        afterDurationMeasurement,
        beforeASR,
        afterProgressStarted,
        afterTranscription,
        afterTranscriptCheckpoint,
        beforeAskPreprocessing,
        afterAskPreprocessing,
        afterSelectionCapture,
        beforeAgentDispatch,
        afterSkillProcessing,
        afterProcessedCheckpoint,
        afterAskDeliveringCheckpoint,
        afterDeliveringCheckpoint,
        beforeTailFullFileFallback,
        beforeTailTranscription,
        afterTailTranscription,
        beforeMergedFullFileFallback,
        fullFileFallbackEntry,
    };
    static const std::array<CancellationPoint, 20> &allCancellationPoints();
    static QString rawValue(CancellationPoint p);
    // Inverse of rawValue; nullopt for text that names no point.
    static std::optional<CancellationPoint> cancellationPoint(const QString &rawValue);

    // Points 1-15, tested by the session itself.
    static const std::array<CancellationPoint, 15> &executeCancellationPoints();
    // Points 16-20, tested by the background-recognition transcriber.
    static const std::array<CancellationPoint, 5> &asrHelperCancellationPoints();
    static const std::set<CancellationPoint> &gatedCancellationPoints();

    // Throws CancellationError when the point is gated and the token is cancelled.
    static void checkCancellation(CancellationPoint point, const CancellationToken &token);

    struct ErrorOutcome {
        enum class Kind { cancelled, failure };
        Kind kind = Kind::cancelled;
        // Filled by failed() and empty after cancelled(); check kind before reading it.
        std::optional<StageError> failure;
        static ErrorOutcome cancelled() { return {}; }
        static ErrorOutcome failed(StageError e) { return {Kind::failure, std::move(e)}; }
        friend bool operator==(const ErrorOutcome &, const ErrorOutcome &) = default;
    };

    // nullopt means the transcript has content worth processing. The duration is in seconds and
    // matters only to the hallucination test, which applies below 2.0.
    static std::optional<DictationNoContentReason> noContentReason(const QString &transcript, double duration);
    static bool isLikelyHallucination(const QString &text);
    // A null error is accepted and gives cancelled or a generic failure, depending on
    // taskCancelled.
    static ErrorOutcome mapError(const std::exception_ptr &error, DictationStage stage, bool taskCancelled);
    static QString actionableMessage(const QString &message, bool recoveryAvailable);
    static QString agentDispatchText(const std::optional<QString> &adapterOutput, const QString &rawTranscript);
    static bool hasAgentOutput(const std::optional<QString> &adapterOutput);

private:
    static QString normalizeHallucinationSentence(const QString &sentence);
};

} // namespace brintovale
