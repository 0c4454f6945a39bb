/*
 * Checks RecordingStateMachine as a plain function: one input is applied to a machine in a known
 * state, and the test compares the commands it returns and the fields it leaves behind. The
 * commands are compared as data and not carried out here. The rows follow a recording from idle
 * through requestingPermission, arming, recording and flushing back to idle, with interrupted
 * entered when a failed capture reports audio or an unverified artifact. stopRequested stores
 * pendingStopKind, captureStopResolved consumes it, and captureFileFinalized then uses
 * realtimePhase to deliver, hold or drop the recording. Three smaller tests cover equality and
 * text conversion of the value types.
 */
#include "Services/DictationState/RecordingStateMachine.h"
#include <gtest/gtest.h>
#include <functional>

namespace brintovale {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// that encloses Command. With it, a mismatch in a command list prints each command's description
// instead of GoogleTest's default rendering of the object.
void PrintTo(const RecordingStateMachine::Command &c, std::ostream *os) { *os << c.description().toStdString(); }
} // namespace brintovale

using namespace brintovale;
using M = RecordingStateMachine;
using C = M::Command;
using K = M::Command::Kind;
using S = M::State;
using P = M::RealtimePhase;

namespace {

// Used only as a value to compare and pass through; the tests neither create nor open this path.
// It must be defined above kCases, whose initializer builds commands and failures from it.
const QString kUrl = QStringLiteral("/tmp/a/recording.wav");

// Fixes the URL and message so that failures built here differ only in their recovery. The message
// matters too: the "failed empty" row expects "boom" to come back as the payload of
// reportRealtimeError.
CaptureFailure recordingStateMachineFailure(CaptureFailure::Recovery r)
{
    return {kUrl, QStringLiteral("boom"), r};
}

// One row of the table: set up a machine, apply one input, compare the result. The rows are
// aggregate-initialized by position, so reordering or inserting members means editing each row as
// well.
struct Case {
    const char *name;
    // Writes the machine's fields directly, so a row can start in the middle of a recording
    // without replaying the inputs that lead there. An empty lambda means the row starts from a
    // default-constructed machine.
    std::function<void(M &)> given;
    // Returns the commands of the input under test; only this list is compared, not anything
    // produced while the row was being set up.
    std::function<M::Commands(M &)> input;
    // Order counts as well as content, because the two sequences are compared element by element.
    // An empty list is a real expectation: the input must ask for nothing to be done.
    M::Commands expected;
    // Looks at the fields after the input. It may be nullptr when the command list alone settles
    // the row, and it takes a const machine so that checking cannot change what is being checked.
    std::function<void(const M &)> check;
};

// The full teardown expected when a capture is cancelled without being kept. Kinds that carry no
// payload convert to a Command on their own, whereas setTranscribing needs its factory to supply
// the flag.
M::Commands discardList()
{
    // The session is cancelled before its file is removed, and the file is removed before the
    // folder is tested for being empty, since a folder still holding the recording would not
    // qualify. The stop notification comes last, after the flags and artifacts are cleared.
    return {K::cancelBackgroundASR, K::cancelRealtimeRun, K::handoffReset, K::cancelCaptureSession,
            K::unmuteSystemOutput, K::asyncCancelledTransition, K::removeRecordingFile,
            K::cleanupArchiveFolderIfEmpty, K::clearCurrentRecordingArtifacts, K::clearLastStopInstant,
            C::setTranscribing(false), K::postRecordingStopped};
}

// The six commands that open the response to each captureFailed row, whatever could be recovered.
// It has to be defined above kCases: the table's initializer calls withHead(), which copies this
// list, and globals within one source file are initialized from top to bottom.
const M::Commands kFailHead = {K::invalidateCountdown, K::dropCaptureSession, K::cancelRealtimeRun,
                               K::clearAudioLevel,     C::setRecording(false),  K::unmuteSystemOutput};

// Appends the recovery-specific commands to a copy of kFailHead, leaving the shared list untouched
// for the next row. For a failure with audio that gives 6 + 4 = 10 commands, for an unverified
// artifact 6 + 3 = 9, and for an empty capture 6 + 5 = 11.
M::Commands withHead(M::Commands tail)
{
    M::Commands out = kFailHead;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Neighbouring rows often differ in one value, which shows what decides the outcome. With a false
// last argument cancelTapped yields discardList() and idle; with true it yields stopCaptureFile
// and flushing, so the recording is still finalized. For drainHeldRecording the phase decides:
// active returns nothing and keeps the hold, succeeded returns deliverRealtimeCompletion,
// cancelled returns nothing and clears the hold, and degraded returns deliverHeldRecording with
// the hold still set, so the recording is there when that command is carried out. Changing the
// order of commands in the machine means changing the matching row.
const Case kCases[] = {
    {"start while idle", [](M &) {}, [](M &m) { return m.startRequested(false); }, {K::requestPermission},
     [](const M &m) { EXPECT_EQ(m.state, S::requestingPermission); EXPECT_TRUE(m.isStartRequested); }},
    {"start while recording", [](M &m) { m.state = S::recording; }, [](M &m) { return m.startRequested(true); }, {},
     [](const M &m) { EXPECT_EQ(m.state, S::recording); }},
    {"start while a start is requested", [](M &m) { m.isStartRequested = true; },
     [](M &m) { return m.startRequested(false); }, {}, [](const M &m) { EXPECT_EQ(m.state, S::idle); }},
    {"start accepted from interrupted", [](M &m) { m.state = S::interrupted; },
     [](M &m) { return m.startRequested(false); }, {K::requestPermission},
     [](const M &m) { EXPECT_EQ(m.state, S::requestingPermission); }},
    {"admitted", [](M &m) { m.isStartRequested = true; }, [](M &m) { return m.startAdmitted(); }, {K::beginSession},
     [](const M &m) { EXPECT_EQ(m.state, S::arming); EXPECT_FALSE(m.isStartRequested); }},
    {"abandoned", [](M &m) { m.isStartRequested = true; m.state = S::requestingPermission; },
     [](M &m) { return m.startAbandoned(); }, {}, [](const M &m) { EXPECT_EQ(m.state, S::idle); }},
    {"session started resets realtime",
     [](M &m) { m.realtimePhase = P::failed; m.realtimeStartupStatus = RealtimeStartupStatus::active;
                // All four realtime fields are given leftovers from an earlier run. Starting from
                // clean defaults would let the row pass even if captureSessionStarted reset
                // nothing.
                m.heldFinishedRecording = M::PendingRecording{kUrl, DictationMode::dictate}; m.realtimeStopRequested = true; },
     [](M &m) { return m.captureSessionStarted(); },
     {C::setRealtimeStatus(RealtimeStartupStatus::disabled, std::nullopt)},
     [](const M &m) { EXPECT_EQ(m.realtimePhase, P::inactive); EXPECT_FALSE(m.heldFinishedRecording);
                      // The startup status is not read here; the row covers it through the
                      // expected setRealtimeStatus(disabled) command.
                      EXPECT_FALSE(m.realtimeStopRequested); }},
    {"capture began", [](M &m) { m.state = S::arming; }, [](M &m) { return m.captureBegan(); },
     {C::setRecording(true), K::startCountdown, K::postRecordingStarted, K::hudBeginRecording},
     [](const M &m) { EXPECT_EQ(m.state, S::recording); }},
    {"capture start failed", [](M &m) { m.state = S::arming; m.realtimePhase = P::failed; },
     [](M &m) { return m.captureStartFailed(); },
     {K::cancelCaptureSession, K::cancelRealtimeRun, K::cancelBackgroundASR, K::cleanupArchiveFolderIfEmpty,
      K::clearCurrentRecordingArtifacts, K::unmuteSystemOutput},
     [](const M &m) { EXPECT_EQ(m.state, S::idle); EXPECT_EQ(m.realtimePhase, P::inactive); }},
    {"stop with nothing to stop", [](M &m) { m.state = S::idle; },
     [](M &m) { return m.stopRequested(false, false, false, false); }, {},
     [](const M &m) { EXPECT_EQ(m.state, S::idle); EXPECT_FALSE(m.pendingStopKind); }},
    {"batch stop", [](M &m) { m.state = S::recording; }, [](M &m) { return m.stopRequested(false, true, true, false); },
     {K::stopCaptureFile},
     [](const M &m) { EXPECT_EQ(m.state, S::flushing); EXPECT_EQ(m.pendingStopKind, M::StopKind::batch()); }},
    {"batch stop with a session but not recording", [](M &m) { m.state = S::arming; },
     [](M &m) { return m.stopRequested(false, true, false, false); }, {K::stopCaptureFile},
     [](const M &m) { EXPECT_EQ(m.state, S::flushing); }},
    {"realtime stop while active finalizes", [](M &m) { m.realtimePhase = P::active; },
     [](M &m) { return m.stopRequested(true, true, true, false); }, {K::stopCaptureFile},
     [](const M &m) { EXPECT_EQ(m.pendingStopKind, M::StopKind::realtime(true)); EXPECT_TRUE(m.realtimeStopRequested); }},
    {"realtime stop with nothing running", [](M &) {}, [](M &m) { return m.stopRequested(true, true, false, false); }, {},
     [](const M &m) { EXPECT_FALSE(m.pendingStopKind); }},
    {"stop resolved with nothing pending", [](M &) {}, [](M &m) { return m.captureStopResolved(true); }, {}, nullptr},
    {"batch stop succeeded", [](M &m) { m.pendingStopKind = M::StopKind::batch(); },
     [](M &m) { return m.captureStopResolved(true); },
     {C::setTranscribing(true), K::unmuteSystemOutput, C::asyncTranscribingTransition(true), K::postRecordingStopped},
     [](const M &m) { EXPECT_FALSE(m.pendingStopKind); }},
    {"batch stop failed", [](M &m) { m.pendingStopKind = M::StopKind::batch(); },
     [](M &m) { return m.captureStopResolved(false); }, {}, [](const M &m) { EXPECT_FALSE(m.pendingStopKind); }},
    {"stop resolved twice", [](M &m) { m.pendingStopKind = M::StopKind::batch(); (void)m.captureStopResolved(true); },
     [](M &m) { return m.captureStopResolved(true); }, {}, nullptr},
    {"realtime stop not finalized, status already startedButNoInput",
     [](M &m) { m.pendingStopKind = M::StopKind::realtime(false); m.realtimePhase = P::degraded;
                // A status that already explains why realtime did not work is kept and repeated as
                // the reason in the warning log, here "realtime.stopped reason=startedButNoInput".
                // The next row shows the same for prewarmNotReady, while the row after it, with
                // status active, expects no setRealtimeStatus command at all. In this row the
                // phase also falls from degraded to inactive, whereas a finalized stop leaves it
                // active.
                m.realtimeStartupStatus = RealtimeStartupStatus::startedButNoInput; },
     [](M &m) { return m.captureStopResolved(true); },
     {K::unmuteSystemOutput,
      C::setRealtimeStatus(RealtimeStartupStatus::startedButNoInput,
                           M::RealtimeStatusLog{M::RealtimeStatusLog::Severity::warning,
                                                QStringLiteral("realtime.stopped reason=startedButNoInput")}),
      C::asyncTranscribingTransition(true), K::postRecordingStopped, C::finalizeRealtimeRun(false)},
     [](const M &m) { EXPECT_EQ(m.realtimePhase, P::inactive); }},
    {"realtime stop not finalized keeps prewarmNotReady",
     [](M &m) { m.pendingStopKind = M::StopKind::realtime(false); m.realtimeStartupStatus = RealtimeStartupStatus::prewarmNotReady; },
     [](M &m) { return m.captureStopResolved(true); },
     {K::unmuteSystemOutput,
      C::setRealtimeStatus(RealtimeStartupStatus::prewarmNotReady,
                           M::RealtimeStatusLog{M::RealtimeStatusLog::Severity::warning,
                                                QStringLiteral("realtime.stopped reason=prewarmNotReady")}),
      C::asyncTranscribingTransition(true), K::postRecordingStopped, C::finalizeRealtimeRun(false)},
     nullptr},
    {"realtime stop not finalized with status active adds no status",
     [](M &m) { m.pendingStopKind = M::StopKind::realtime(false); m.realtimeStartupStatus = RealtimeStartupStatus::active; },
     [](M &m) { return m.captureStopResolved(true); },
     {K::unmuteSystemOutput, C::asyncTranscribingTransition(true), K::postRecordingStopped, C::finalizeRealtimeRun(false)},
     nullptr},
    {"realtime stop finalized", [](M &m) { m.pendingStopKind = M::StopKind::realtime(true); m.realtimePhase = P::active; },
     [](M &m) { return m.captureStopResolved(true); },
     {K::unmuteSystemOutput, C::asyncTranscribingTransition(false), K::postRecordingStopped, C::finalizeRealtimeRun(true)},
     [](const M &m) { EXPECT_EQ(m.realtimePhase, P::active); }},
    {"realtime stop failed", [](M &m) { m.pendingStopKind = M::StopKind::realtime(true); m.realtimeStopRequested = true; },
     [](M &m) { return m.captureStopResolved(false); }, {K::failStopAsRealtimeError},
     [](const M &m) { EXPECT_EQ(m.realtimePhase, P::failed); EXPECT_FALSE(m.realtimeStopRequested); }},
    {"finalized while inactive with a deferred cancel", [](M &m) { m.state = S::flushing; },
     [](M &m) { return m.captureFileFinalized(kUrl, DictationMode::translate, true); },
     {K::dropCaptureSession, C::deliverFinishedRecording(kUrl, DictationMode::translate),
      C::releaseProcessingCancellation(kUrl)},
     [](const M &m) { EXPECT_EQ(m.state, S::idle); }},
    {"finalized while active holds (replacing)",
     [](M &m) { m.realtimePhase = P::active; m.heldFinishedRecording = M::PendingRecording{QStringLiteral("/old"), DictationMode::dictate}; },
     [](M &m) { return m.captureFileFinalized(kUrl, DictationMode::dictate, false); }, {K::dropCaptureSession},
     [](const M &m) { ASSERT_TRUE(m.heldFinishedRecording); EXPECT_EQ(m.heldFinishedRecording->url, kUrl); }},
    {"finalized after success", [](M &m) { m.realtimePhase = P::succeeded; m.state = S::flushing; },
     [](M &m) { return m.captureFileFinalized(kUrl, DictationMode::dictate, false); },
     {K::dropCaptureSession, K::deliverRealtimeCompletion}, [](const M &m) { EXPECT_EQ(m.state, S::flushing); }},
    {"finalized after cancel", [](M &m) { m.realtimePhase = P::cancelled; m.state = S::flushing; },
     [](M &m) { return m.captureFileFinalized(kUrl, DictationMode::dictate, true); }, {K::dropCaptureSession},
     [](const M &m) { EXPECT_EQ(m.state, S::idle); }},
    {"drain with nothing held", [](M &) {}, [](M &m) { return m.drainHeldRecording(); }, {}, nullptr},
    {"drain while active", [](M &m) { m.realtimePhase = P::active; m.heldFinishedRecording = M::PendingRecording{kUrl}; },
     [](M &m) { return m.drainHeldRecording(); }, {}, [](const M &m) { EXPECT_TRUE(m.heldFinishedRecording); }},
    {"drain after success", [](M &m) { m.realtimePhase = P::succeeded; m.heldFinishedRecording = M::PendingRecording{kUrl}; },
     [](M &m) { return m.drainHeldRecording(); }, {K::deliverRealtimeCompletion}, nullptr},
    {"drain after cancel drops, state stays",
     [](M &m) { m.state = S::flushing; m.realtimePhase = P::cancelled; m.heldFinishedRecording = M::PendingRecording{kUrl}; },
     [](M &m) { return m.drainHeldRecording(); }, {},
     [](const M &m) { EXPECT_FALSE(m.heldFinishedRecording); EXPECT_EQ(m.state, S::flushing); }},
    {"drain after degradation delivers",
     [](M &m) { m.state = S::flushing; m.realtimePhase = P::degraded; m.heldFinishedRecording = M::PendingRecording{kUrl}; },
     [](M &m) { return m.drainHeldRecording(); }, {K::deliverHeldRecording},
     [](const M &m) { EXPECT_TRUE(m.heldFinishedRecording); EXPECT_EQ(m.state, S::idle); EXPECT_EQ(m.realtimePhase, P::inactive); }},
    {"realtime delivery finished", [](M &m) { m.state = S::flushing; m.heldFinishedRecording = M::PendingRecording{kUrl}; },
     [](M &m) { return m.realtimeDeliveryFinished(); },
     {K::clearCurrentRecordingArtifacts, C::setTranscribing(false), C::setRecording(false), K::clearAudioLevel},
     [](const M &m) { EXPECT_EQ(m.state, S::idle); EXPECT_FALSE(m.heldFinishedRecording); }},
    {"failed with audio", [](M &m) { m.state = S::recording; m.pendingStopKind = M::StopKind::batch(); },
     [](M &m) { return m.captureFailed(recordingStateMachineFailure(CaptureFailure::Recovery::audio(5))); },
     withHead({C::setTranscribing(true), K::hudTranscribing, K::postRecordingStopped,
               C::forwardInterrupted(recordingStateMachineFailure(CaptureFailure::Recovery::audio(5)))}),
     [](const M &m) { EXPECT_EQ(m.state, S::interrupted); EXPECT_EQ(m.realtimePhase, P::failed); EXPECT_FALSE(m.pendingStopKind); }},
    {"failed unverified", [](M &m) { m.state = S::recording; },
     [](M &m) { return m.captureFailed(recordingStateMachineFailure(CaptureFailure::Recovery::unverifiedArtifact())); },
     withHead({K::cancelBackgroundASR, C::setTranscribing(false),
               C::forwardInterrupted(recordingStateMachineFailure(CaptureFailure::Recovery::unverifiedArtifact()))}),
     [](const M &m) { EXPECT_EQ(m.state, S::interrupted); }},
    {"failed empty", [](M &m) { m.state = S::recording; },
     [](M &m) { return m.captureFailed(recordingStateMachineFailure(CaptureFailure::Recovery::empty())); },
     withHead({K::cancelBackgroundASR, C::setTranscribing(false), K::removeEmptyRecordingFile,
               K::clearCurrentRecordingArtifacts, C::reportRealtimeError(QStringLiteral("boom"))}),
     [](const M &m) { EXPECT_EQ(m.state, S::idle); EXPECT_EQ(m.realtimePhase, P::failed); }},
    {"status reset", [](M &m) { m.realtimeStartupStatus = RealtimeStartupStatus::ready; },
     [](M &m) { return m.realtimeStatusReset(); }, {C::setRealtimeStatus(RealtimeStartupStatus::disabled, std::nullopt)},
     [](const M &m) { EXPECT_EQ(m.realtimeStartupStatus, RealtimeStartupStatus::disabled); }},
    {"hand-off claimed from interrupted", [](M &m) { m.state = S::interrupted; },
     [](M &m) { return m.handoffClaimed(); }, {}, [](const M &m) { EXPECT_EQ(m.state, S::idle); }},
    {"hand-off claimed while a new start is admitted", [](M &m) { m.state = S::interrupted; m.isStartRequested = true; },
     [](M &m) { return m.handoffClaimed(); }, {}, [](const M &m) { EXPECT_EQ(m.state, S::interrupted); }},
    {"cancel discarding a capture", [](M &m) { m.state = S::recording; m.isStartRequested = true; },
     [](M &m) { return m.cancelTapped(false, true, true, false); }, discardList(),
     [](const M &m) { EXPECT_EQ(m.state, S::idle); EXPECT_FALSE(m.isStartRequested); }},
    {"cancel preserving a capture", [](M &m) { m.state = S::recording; },
     [](M &m) { return m.cancelTapped(false, true, true, true); },
     {K::cancelBackgroundASR, K::cancelRealtimeRun, K::handoffReset, K::stopCaptureFile},
     [](const M &m) { EXPECT_EQ(m.state, S::flushing); EXPECT_EQ(m.pendingStopKind, M::StopKind::batch()); }},
    {"cancel preserving while already flushing", [](M &m) { m.state = S::flushing; },
     [](M &m) { return m.cancelTapped(false, true, false, true); },
     {K::cancelBackgroundASR, K::cancelRealtimeRun, K::handoffReset}, nullptr},
    {"cancel with a realtime coordinator and no capture", [](M &m) { m.state = S::requestingPermission; },
     [](M &m) { return m.cancelTapped(true, false, false, false); },
     {K::cancelBackgroundASR, K::cancelRealtimeRun, K::handoffReset},
     [](const M &m) { EXPECT_EQ(m.realtimePhase, P::cancelled); EXPECT_EQ(m.state, S::idle); }},
};

// Needs no shared state: each row runs as its own test with its own machine, so a row cannot
// depend on the ones before it.
class RecordingStateMachineTable : public ::testing::TestWithParam<Case> {};

// Runs a single row. The order is fixed: prepare the machine, apply the input once, then compare
// the commands and finally the fields.
TEST_P(RecordingStateMachineTable, InputYieldsCommandsAndFields)
{
    const Case &c = GetParam();
    M m;
    // Any commands returned by inputs called during setup are dropped here. "stop resolved twice"
    // relies on this: its first captureStopResolved consumes the pending stop, and only the empty
    // answer to the second is compared.
    c.given(m);
    const M::Commands got = c.input(m);
    // EXPECT rather than ASSERT, so a wrong command list does not hide what check would report
    // about the fields.
    EXPECT_EQ(got, c.expected) << c.name;
    // Calling an empty std::function throws std::bad_function_call, hence the test before the call
    // for rows that pass nullptr.
    if (c.check) c.check(m);
}

// Registers one test per row and names it after the row rather than by index, so a single row can
// be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Inputs, RecordingStateMachineTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string n = info.param.name;
                             // GoogleTest accepts only ASCII letters, digits and underscores in a
                             // parameter name. "hand-off claimed from interrupted" therefore
                             // becomes "hand_off_claimed_from_interrupted". The cast matters
                             // because isalnum is undefined for negative char values other than
                             // EOF.
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             // The results must be unique within the suite, so two row names may
                             // not differ only in spaces or punctuation.
                             return n;
                         });

// The table depends on this. If equality looked at the kind alone, a row expecting
// setTranscribing(true) would also accept setTranscribing(false).
TEST(RecordingStateMachine, CommandEqualityComparesPayload)
{
    EXPECT_EQ(C::setRecording(true), C::setRecording(true));
    EXPECT_NE(C::setRecording(true), C::setRecording(false));
    // Same kind and same URL, so only the mode can make these two differ: each part of a payload
    // with several values has to count.
    EXPECT_NE(C::deliverFinishedRecording(kUrl, DictationMode::dictate),
              C::deliverFinishedRecording(kUrl, DictationMode::translate));
    // Wrapped in C so that Command's own comparison is exercised rather than the built-in one for
    // the enum.
    EXPECT_NE(C(K::hudTranscribing), C(K::hudSetRecording));
    EXPECT_EQ(commandName(K::hudSetRecording), QStringLiteral("hudSetRecording"));
}

// The captureFailed rows compare whole CaptureFailure values inside forwardInterrupted, so
// recovery has to be compared by its case and also by its frame count.
TEST(CaptureFailureRecovery, EqualityAndText)
{
    using R = CaptureFailure::Recovery;
    // The two failures are built separately, so this holds only if their contents are compared.
    EXPECT_EQ(recordingStateMachineFailure(R::audio(10)), recordingStateMachineFailure(R::audio(10)));
    EXPECT_NE(R::audio(10), R::audio(11));
    EXPECT_NE(R::empty(), R::unverifiedArtifact());
    // The number given to audio() is a frame count, not a duration, and the text says so.
    EXPECT_EQ(R::audio(48000).description(), QStringLiteral("audio(frames: 48000)"));
}

// Keeps apart the two texts of a status: the label, which is display wording, and the raw value,
// which is parsed back into the enum.
TEST(RealtimeStartupStatusText, RawValuesAndLabels)
{
    EXPECT_EQ(label(RealtimeStartupStatus::active), QStringLiteral("已进入实时"));
    EXPECT_EQ(realtimeStartupStatusFromRawValue(QStringLiteral("prewarmNotReady")), RealtimeStartupStatus::prewarmNotReady);
    // Parsing is case-sensitive, and an unknown spelling gives an empty optional instead of some
    // default status.
    EXPECT_FALSE(realtimeStartupStatusFromRawValue(QStringLiteral("Active")));
}

} // namespace
