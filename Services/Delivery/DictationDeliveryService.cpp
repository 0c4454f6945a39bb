/*
 * Delivers a text to the focused field by trying a ladder of methods: a direct write, then the
 * clipboard with a synthetic paste, then a scripted paste. Each rung that acts is judged by
 * comparing a reading of the field taken beforehand with one taken afterwards, and a confirmed
 * rung ends the ladder. Desktop access goes through a set of replaceable operations, whose gaps
 * are filled with the real ones before the first step. A diagnostics record is filled in along the
 * way and stored at the exit, together with the decision whether vocabulary learning goes on.
 */
#include "Services/Delivery/DictationDeliveryService.h"

#include "Models/DeliveryPreferences.h"
#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Input/SyntheticKeyboard.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Services/Delivery/DeliveryPasteAnalyzer.h"
#include "Services/Delivery/AXValueObservation.h"
#include "Services/Delivery/DeliveryPlatform.h"
#include "Services/Delivery/EarlyEndingWait.h"
#include "Services/Delivery/ScriptedPasteRunner.h"
#include "Services/Delivery/TerminalDetection.h"
#include "Services/Delivery/TextDeliveryCoordinator.h"
#include "Services/Delivery/VocabularyDeliveryLearner.h"
#include "Platform/Logging/AppLogger.h"
#include "Platform/Logging/DeliveryDiagnostics.h"

#include <QCoroTimer>
#include <QGuiApplication>
#include <QInputMethod>
#include <QTimer>

namespace brintovale {

using DeliveryPlatform::boolText;
using namespace std::chrono_literals;

namespace {
const AppLog &log()
{
    static const AppLog l(QStringLiteral("Delivery"));
    return l;
}

// Gives the sleep a plain one-argument signature, so that it can serve as the default wait
// operation.
QCoro::Task<void> sleepFor(std::chrono::milliseconds d) { co_await QCoro::sleepFor(d); }

// Keeps the observation that feeds the wait alive for as long as it lasts.
QCoro::Task<void> waitObserved(std::shared_ptr<EarlyEndingWait> wait, std::shared_ptr<void> observation,
                               std::chrono::milliseconds upTo, std::function<bool()> ready)
{
    co_await wait->wait(upTo, std::move(ready));
    // Parameters live as long as the coroutine's frame, which can outlast the wait, so the hold on
    // the observation is given up here rather than left to the frame.
    observation.reset();
}

QString reasonText(const std::optional<DeliveryFailureReason> &r) { return r ? toString(*r) : QStringLiteral("none"); }
QString lengthText(const std::optional<int> &n) { return n ? QString::number(*n) : QStringLiteral("unknown"); }

// What a check saw goes into the log as a count only: the text is the user's,
// and every log line, debug ones too, ends up in the exported report.
QString observedFields(const PasteConfirmation &c)
{
    return QStringLiteral(" deltaLength=") + lengthText(c.observedDeltaLength) + QStringLiteral(" matchedExpected=")
        + boolText(c.matchedExpectedText) + QStringLiteral(" previewChars=")
        + QString::number(c.observedDeltaPreview ? UnicodeText::characterCount(*c.observedDeltaPreview) : 0);
}

// Overwrites what an earlier rung's check left, so the stored trace shows the last check made and
// not a mixture of several.
void copyConfirmation(DeliveryDiagnostics &d, const PasteConfirmation &c)
{
    d.afterLength = c.afterLength;
    d.observedDeltaLength = c.observedDeltaLength;
    d.observedDeltaPreview = c.observedDeltaPreview;
    d.matchedExpectedText = c.matchedExpectedText;
    d.singleCharacterUnexpectedInput = c.singleCharacterUnexpectedInput;
}

// These reasons mean the field could not be compared, which is no evidence that the paste failed.
// An empty reason matches none of them and gives false.
bool fieldUnreadable(const std::optional<DeliveryFailureReason> &r)
{
    return r == DeliveryFailureReason::beforeSnapshotMissing || r == DeliveryFailureReason::targetUnreadable
        || r == DeliveryFailureReason::focusChanged;
}

std::optional<QString> liveInputSource()
{
    // The input method belongs to a GUI application. Under a plain QCoreApplication, or with no
    // application object, the source is reported as unknown instead.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return std::nullopt;
    const QString name = QGuiApplication::inputMethod()->locale().name();
    return name.isEmpty() ? std::nullopt : std::optional<QString>(name);
}

// Fills only the operations the caller left empty, so a test can replace a single one and keep the
// rest. The delivery then calls them without checking for empty functions.
DictationDeliveryService::Operations withDefaults(DictationDeliveryService::Operations o)
{
    using S = DictationDeliveryService;
    if (!o.directWrite)
        o.directWrite = [] { return DirectWriteAttemptResult::notAttempted(); };
    if (!o.clipboardWrite)
        o.clipboardWrite = S::writeClipboard;
    if (!o.clipboardReadback)
        o.clipboardReadback = S::readClipboard;
    if (!o.postPaste)
        o.postPaste = S::postPasteKeystroke;
    if (!o.confirmPasteOverride)
        o.confirmPasteOverride = S::confirmPaste;
    if (!o.axTrusted)
        o.axTrusted = DeliveryPlatform::accessibilityTrusted;
    if (!o.captureSnapshot)
        o.captureSnapshot = [] { return TextDeliveryCoordinator::shared().captureSnapshotWithRetry(3, 80ms); };
    if (!o.appleScriptFallbackEnabled)
        o.appleScriptFallbackEnabled = [] { return DeliveryPreferences::shared().enableAppleScriptPasteFallback(); };
    if (!o.appleScriptAuthorized)
        o.appleScriptAuthorized = S::scriptedPasteAuthorized;
    if (!o.runAppleScript)
        o.runAppleScript = S::runAppleScriptPaste;
    if (!o.microphoneAuthorized)
        o.microphoneAuthorized = [] { return true; }; // no per-application microphone permission here
    if (!o.listenEventAccess)
        o.listenEventAccess = DeliveryPlatform::listenEventAllowed;
    if (!o.postEventAccess)
        o.postEventAccess = DeliveryPlatform::postEventAllowed;
    if (!o.frontmostBundleID)
        o.frontmostBundleID = []() -> std::optional<QString> {
            const auto front = DeliveryPlatform::frontmostApplication();
            // An application without an identifier is reported like no application at all, so
            // callers have one unknown case and never an empty string.
            if (!front || front->bundleIdentifier.isEmpty())
                return std::nullopt;
            return front->bundleIdentifier;
        };
    if (!o.currentInputSource)
        o.currentInputSource = liveInputSource;
    if (!o.setAutomationStatus)
        o.setAutomationStatus = [](AutomationAuthorizationStatus s) {
            DeliveryPreferences::shared().setSystemEventsAutomationStatus(s);
        };
    // A scripted desktop has no live clipboard or field to watch: its own
    // wait stands in for the early-ending ones.
    if (o.wait) {
        const auto scripted = o.wait;
        if (!o.awaitClipboard)
            o.awaitClipboard = scripted;
        if (!o.awaitPaste)
            o.awaitPaste = [scripted](std::optional<AXDeliverySnapshot>, QString, std::chrono::milliseconds upTo) {
                return scripted(upTo);
            };
    }
    // Has to come after the scripted block above. Set any earlier, this default would pass for a
    // scripted wait and turn both early-ending waits into full pauses.
    if (!o.wait)
        o.wait = sleepFor;
    if (!o.awaitClipboard)
        o.awaitClipboard = S::awaitClipboardOwned;
    if (!o.awaitPaste)
        o.awaitPaste = S::awaitPasteShown;
    if (!o.learner)
        o.learner = [] { return VocabularyDeliveryLearner::shared(); };
    return o;
}
} // namespace

// Reports no result; the delivery learns whether the write took by reading the clipboard back.
void DictationDeliveryService::writeClipboard(const QString &text)
{
    Pasteboard &pb = Pasteboard::general();
    pb.clearContents();
    pb.setString(text);
}

std::optional<QString> DictationDeliveryService::readClipboard() { return Pasteboard::general().string(); }

bool DictationDeliveryService::postPasteKeystroke()
{
    SyntheticKeyboard &keyboard = SyntheticKeyboard::shared();
    if (!keyboard.canPost()) {
        log().warning(QStringLiteral("simulatePaste: synthetic key events are unavailable in this session. "
                                     "Content is still in clipboard (Ctrl+V to paste manually)."));
        return false;
    }
    // The keys are chosen at the moment of posting, for what is in front then, and not from what
    // was in front when the delivery began.
    return DeliveryPlatform::postPasteKeys(TerminalDetection::pasteKeysForFront(std::nullopt));
}

namespace {
// Resolves the focus afresh, so the second reading may come from another field than the first.
// Without trust or a focused element it stays empty, and the analyzer judges that case too instead
// of it being skipped here.
PasteConfirmation confirmPasteNow(const std::optional<AXDeliverySnapshot> &before, const QString &expectedText)
{
    std::optional<AXDeliverySnapshot> after;
    if (DeliveryPlatform::accessibilityTrusted()) {
        TextDeliveryCoordinator &coordinator = TextDeliveryCoordinator::shared();
        if (const auto focused = coordinator.focusedElement())
            after = coordinator.snapshot(*focused);
    }
    return DeliveryPasteAnalyzer::confirmPaste(before, after, expectedText, DeliveryPlatform::accessibilityTrusted());
}
} // namespace

// Never suspends; it is a coroutine only to fit the operation's signature, which lets a
// replacement take its time. The arguments are taken by value so that the frame owns them.
QCoro::Task<PasteConfirmation> DictationDeliveryService::confirmPaste(std::optional<AXDeliverySnapshot> before,
                                                                      QString expectedText)
{
    co_return confirmPasteNow(before, expectedText);
}

QCoro::Task<void> DictationDeliveryService::awaitClipboardOwned(std::chrono::milliseconds upTo)
{
    // X11 hands the text over only when the target asks for it: once the
    // selection is ours, the paste keys can go.
    EarlyEndingWait wait;
    // Nothing is returned when the time runs out, so the caller goes on in the same way whether or
    // not ownership was seen.
    co_await wait.wait(upTo, [] { return Pasteboard::general().ownsContents(); });
}

QCoro::Task<void> DictationDeliveryService::awaitPasteShown(std::optional<AXDeliverySnapshot> before,
                                                            QString expectedText, std::chrono::milliseconds upTo)
{
    // The focused field's change events end the pause once it reads as the
    // paste; a field that sends none waits it out. (Not a coroutine itself: the
    // wait below owns everything it reads.)
    auto wait = std::make_shared<EarlyEndingWait>();
    std::shared_ptr<AXValueObservation> observation;
    if (before && DeliveryPlatform::accessibilityTrusted()) {
        if (const auto focused = TextDeliveryCoordinator::shared().focusedElement()) {
            // The callback holds the wait weakly: a change reported after the wait is gone finds
            // nothing to wake, and the observation does not keep the wait alive.
            std::weak_ptr<EarlyEndingWait> weak = wait;
            observation = AXValueObservation::create(*focused, [weak](const QString &) {
                if (const auto w = weak.lock())
                    w->changed();
            });
        }
    }
    // With no earlier reading, no trust, no focused element or no observation, nothing would
    // announce the change, so the whole pause is slept through.
    if (!observation)
        return sleepFor(upTo);
    // Takes over the earlier reading and the text, because this function returns before the wait
    // is over. Each call reads the field anew, so the answer reflects the field at that moment.
    auto shown = [before = std::move(before), expectedText = std::move(expectedText)] {
        return confirmPasteNow(before, expectedText).confirmed;
    };
    return waitObserved(std::move(wait), std::move(observation), upTo, std::move(shown));
}

QCoro::Task<AppleScriptPasteExecution> DictationDeliveryService::runAppleScriptPaste()
{
    // Whether the focus is in a terminal is asked just before the launch, since it may have moved
    // during the earlier rungs.
    auto run = ScriptedPasteRunner::run(ScriptedPasteRunner::standardCommand(TerminalDetection::focusedIsTerminal()));
    auto out = co_await run;
    co_return out;
}

// A stored authorization is enough by itself and a stored denial rules the script out. Any other
// status depends on whether a runner is available, which lets a first attempt settle the question.
bool DictationDeliveryService::scriptedPasteAuthorized()
{
    const auto status = DeliveryPreferences::shared().systemEventsAutomationStatus();
    if (status == AutomationAuthorizationStatus::authorized)
        return true;
    return status != AutomationAuthorizationStatus::denied && ScriptedPasteRunner::available();
}

// Runs the ladder and returns the method, whether the clipboard was read back correctly, and
// whether paste keys or a script were sent. A method other than clipboardOnly means the text was
// confirmed in the field. The clipboardOnly result also covers a paste that was sent but not
// confirmed, and the last flag tells the two apart: false means the user still has to paste, true
// means the text may already be there. Arguments are taken by value because the coroutine suspends
// many times.
QCoro::Task<TextDeliveryAttemptResult>
DictationDeliveryService::attemptTextDelivery(QString text, QString deliveryPath,
                                              std::optional<VocabularyDeliveryContext> vocabularyContext,
                                              std::function<void()> presentAccessibilityGuidance, Operations operations)
{
    const Operations ops = withDefaults(std::move(operations));
    using Method = RealtimeDictationDeliveryMethod;
    using Reason = DeliveryFailureReason;
    const int textLength = UnicodeText::characterCount(text);

    // Learning hand-off state of this one delivery.
    enum class Arming { notArmed, armed, confirmed };
    // Armed means the learner has recorded this delivery but its fate is open; finish cancels
    // learning only in that state. Confirmed also stands for a best-effort paste, where learning
    // is left to run.
    Arming arming = Arming::notArmed;
    std::optional<VocabularyDeliveryLearner::Handle> handle;
    // May be null, in which case the learning steps are passed over and the delivery is otherwise
    // the same.
    const std::shared_ptr<VocabularyDeliveryLearner> learner = ops.learner();

    // 1. start
    const bool trusted = ops.axTrusted();
    // Trust and listening access are read once and reused in the decisions below, so a permission
    // changed midway does not switch this function's rules between rungs.
    const bool listen = ops.listenEventAccess();
    DeliveryDiagnostics d;
    d.timestamp = QDateTime::currentDateTime();
    d.microphoneAuthorized = ops.microphoneAuthorized();
    d.axTrusted = trusted;
    d.inputMonitoringGranted = listen;
    d.inputMonitoringMissing = !listen;
    d.cgEventPostAccess = ops.postEventAccess();
    d.frontmostAppBundleID = ops.frontmostBundleID();
    d.currentInputSource = ops.currentInputSource();
    d.expectedInsertedTextLength = textLength;
    d.realtimeStatus = AppLogger::shared().latestRealtimeStatus();
    d.deliveryPath = deliveryPath;
    // Only the three confirmed exits replace this value, so a delivery that confirms nothing is
    // logged as clipboardOnly without further care.
    d.finalDeliveryMethod = QStringLiteral("clipboardOnly");

    // Taken before anything is written or sent, since the later checks look for the text as the
    // difference from this reading.
    auto capture = ops.captureSnapshot();
    const std::optional<AXDeliverySnapshot> before = co_await capture;
    log().info(QStringLiteral("delivery.start frontmost=") + d.frontmostAppBundleID.value_or(QStringLiteral("unknown"))
               + QStringLiteral(" inputSource=") + d.currentInputSource.value_or(QStringLiteral("unknown"))
               + QStringLiteral(" mic=") + boolText(d.microphoneAuthorized) + QStringLiteral(" ax=") + boolText(trusted)
               + QStringLiteral(" inputMonitoring=") + boolText(listen) + QStringLiteral(" postAccess=")
               + boolText(*d.cgEventPostAccess) + QStringLiteral(" realtimeStatus=") + d.realtimeStatus
               + QStringLiteral(" deliveryPath=") + deliveryPath + QStringLiteral(" beforeSnapshot=")
               + (before ? QStringLiteral("ok(") + before->stableID + QLatin1Char(')') : QStringLiteral("nil")));

    // Every way out: store the trace, write the final line, end learning that
    // was armed but never reached a delivered state.
    const auto finish = [&](Method method, bool verified, bool keystroke) {
        AppLogger::shared().setLatestDeliveryDiagnostics(d);
        const QString line = QStringLiteral("delivery.final method=") + d.finalDeliveryMethod
            + QStringLiteral(" failureReason=") + d.failureReason.value_or(QStringLiteral("none"));
        if (method == Method::clipboardOnly)
            log().warning(line);
        else
            log().info(line);
        // This lambda is no coroutine and cannot await the cancellation, so it is started from the
        // event loop, with copies because this frame may be gone by then. The epoch check leaves
        // learning alone if a newer delivery has taken over in the meantime.
        if (arming == Arming::armed && handle && learner) {
            const auto armedHandle = *handle;
            QTimer::singleShot(0, QCoreApplication::instance(), [learner, armedHandle] {
                if (learner->deliveryEpoch() == armedHandle.epoch)
                    learner->cancelActiveDeliveryForNewDelivery();
            });
        }
        return TextDeliveryAttemptResult{method, verified, keystroke};
    };

    // 2. vocabulary hand-off
    if (learner) {
        // Without a context or a predictable field content there is nothing to learn from this
        // text. The previous delivery's learning is still cancelled, as this text is about to
        // change what it was watching.
        const auto expected = vocabularyContext ? VocabularyDeliveryLearner::expectedSnapshot(text, before) : std::nullopt;
        if (expected) {
            auto record = learner->recordDelivery(text, vocabularyContext->frontmostBundleID, vocabularyContext->mode,
                                                  vocabularyContext->sourceEventID, *expected);
            handle = co_await record;
            // An empty handle means nothing was recorded, so the state stays notArmed and finish
            // has nothing to cancel.
            if (handle)
                arming = Arming::armed;
        } else {
            auto cancel = learner->cancelActiveDeliveryForNewDelivery();
            co_await cancel;
        }
    }

    // 3. rung 1: direct write (never performed by the default operation)
    const DirectWriteAttemptResult attempt = ops.directWrite();
    // The direct write's own earlier reading takes precedence when there is one. The password
    // check and both later paste checks use this same reading.
    const std::optional<AXDeliverySnapshot> rungBefore = attempt.beforeSnapshot ? attempt.beforeSnapshot : before;
    d.axDirectAttempted = d.directWriteAttempted = true;
    d.axDirectSucceeded = d.directWriteSucceeded = attempt.writeCallSucceeded;
    if (rungBefore) {
        d.focusedElementStableID = rungBefore->stableID;
        d.beforeLength = UnicodeText::characterCount(rungBefore->value);
    }
    const PasteConfirmation direct = DeliveryPasteAnalyzer::confirmDirectWrite(attempt, text, trusted);
    copyConfirmation(d, direct);
    // Tells an attempt that left some trace from one that did nothing, so the result and degrade
    // lines are logged only for the former.
    const bool directTried = attempt.writeCallSucceeded || attempt.beforeSnapshot.has_value();
    if (directTried) {
        log().info(QStringLiteral("delivery.axDirect.result attempted=true succeeded=") + boolText(attempt.writeCallSucceeded)
                   + QStringLiteral(" verified=") + boolText(direct.confirmed) + QStringLiteral(" reason=")
                   + reasonText(direct.reason) + observedFields(direct) + QStringLiteral(" path=") + deliveryPath);
    }
    // The clipboard has not been written and no key sent on this path, hence false for both flags.
    if (direct.confirmed) {
        arming = Arming::confirmed;
        d.finalDeliveryMethod = QStringLiteral("directTextField");
        d.failureReason.reset();
        co_return finish(Method::directTextField, false, false);
    }
    // Holds until a later rung replaces or clears it, so an exit further down has a reason to log.
    d.failureReason = toString(DeliveryPasteAnalyzer::classifyDirectWriteFailure(attempt, trusted));
    if (directTried)
        log().warning(QStringLiteral("delivery.axDirect.degrade reason=") + *d.failureReason + QStringLiteral(" path=")
                      + deliveryPath);

    // 4. clipboard, written at most twice
    ops.clipboardWrite(text);
    // An empty readback never equals the text, not even an empty text. A second mismatch does not
    // stop the delivery; it is only passed on in the result.
    bool verified = ops.clipboardReadback() == std::optional<QString>(text);
    if (!verified) {
        log().warning(QStringLiteral("Clipboard verification failed — retrying write"));
        ops.clipboardWrite(text);
        verified = ops.clipboardReadback() == std::optional<QString>(text);
    }
    log().info(QStringLiteral("delivery.clipboard.write chars=") + QString::number(textLength) + QStringLiteral(" verified=")
               + boolText(verified));

    // 5.
    {
        // Gives the clipboard up to 100 ms to become ours before any paste keys ask for its
        // content.
        auto pause = ops.awaitClipboard(100ms);
        co_await pause;
    }

    // 6. rung 2: synthetic paste
    if (rungBefore && rungBefore->isSecure) {
        d.deliveryPath = QStringLiteral("clipboardOnly");
        d.failureReason = toString(Reason::secureField);
        co_return finish(Method::clipboardOnly, verified, false);
    }
    // Tested before the missing reading below, because without trust a reading is likely to be
    // missing too, and trust is then the more useful reason to record.
    if (!trusted) {
        if (presentAccessibilityGuidance)
            presentAccessibilityGuidance();
        d.deliveryPath = QStringLiteral("clipboardOnly");
        d.failureReason = toString(Reason::axUnavailable);
        co_return finish(Method::clipboardOnly, verified, false);
    }
    // Without a reading of the focused field nothing proves it is not a
    // password field: the text stays on the clipboard, no key is sent.
    if (!rungBefore) {
        log().warning(QStringLiteral("delivery.cgEventPaste.skipped reason=focusUnknown"));
        d.deliveryPath = QStringLiteral("clipboardOnly");
        d.failureReason = toString(Reason::beforeSnapshotMissing);
        co_return finish(Method::clipboardOnly, verified, false);
    }
    // Carried to the exits of the scripted rung, so they can report that keys went out even when
    // the script was skipped or failed.
    bool keystrokeSent = false;
    d.cgPasteAttempted = true;
    if (!ops.postPaste()) {
        // When listening access is missing as well, that is recorded as the cause instead of a
        // blocked key event.
        d.failureReason = toString(listen ? Reason::cgEventBlocked : Reason::inputMonitoringMissing);
        log().warning(QStringLiteral("delivery.cgEventPaste.result attempted=true confirmed=false reason=") + *d.failureReason);
    } else {
        keystrokeSent = true;
        // This pause, at most 220 ms, gives no verdict even when it ends early; the separate check
        // after it decides.
        auto pause = ops.awaitPaste(rungBefore, text, 220ms);
        co_await pause;
        auto check = ops.confirmPasteOverride(rungBefore, text);
        const PasteConfirmation pasted = co_await check;

        // 7. its verdict
        copyConfirmation(d, pasted);
        d.cgPasteSucceeded = pasted.confirmed;
        log().info(QStringLiteral("delivery.cgEventPaste.result attempted=true confirmed=") + boolText(pasted.confirmed)
                   + QStringLiteral(" reason=") + reasonText(pasted.reason) + observedFields(pasted));
        if (pasted.confirmed) {
            arming = Arming::confirmed;
            d.finalDeliveryMethod = QStringLiteral("pasteCGEvent");
            d.deliveryPath = QStringLiteral("cgPaste");
            d.failureReason.reset();
            co_return finish(Method::pasteCGEvent, verified, true);
        }
        // Missing listening access replaces the analyzer's reason in the trace only. The branches
        // below still go by the analyzer's own reason.
        d.failureReason = listen ? toString(pasted.reason.value_or(Reason::targetRejectedPaste))
                                 : toString(Reason::inputMonitoringMissing);
        // Whole-number halving: for a text of 9 characters the limit is 4, so 5 new characters
        // count as substantial and 4 do not. An unknown length never counts.
        const bool substantial = pasted.observedDeltaLength && *pasted.observedDeltaLength > textLength / 2;
        const auto logSubstantial = [&] {
            log().info(QStringLiteral("delivery.cgEventPaste.substantialDelta — treating as successful (delta=")
                       + QString::number(*pasted.observedDeltaLength) + QStringLiteral(", expected=")
                       + QString::number(textLength) + QLatin1Char(')'));
        };
        bool bestEffort = false;
        // The keys were sent and the field cannot be compared, so the text may well have landed.
        // Going on to the script could insert it a second time.
        if (fieldUnreadable(pasted.reason)) {
            arming = Arming::confirmed;
            if (substantial)
                logSubstantial();
            bestEffort = true;
        } else if (substantial) {
            arming = Arming::confirmed;
            logSubstantial();
            bestEffort = true;
        }
        // The ladder stops here without claiming success: the method stays clipboardOnly, while
        // the sent flag is true. A readable field that gained half the text or less goes on to the
        // scripted paste.
        if (bestEffort) {
            d.deliveryPath = QStringLiteral("bestEffortPaste.unconfirmed");
            co_return finish(Method::clipboardOnly, verified, true);
        }
    }

    // 8. the scripted paste
    const bool enabled = ops.appleScriptFallbackEnabled();
    const bool authorized = ops.appleScriptAuthorized();
    // Reached when no keys could be posted, or when they were and a readable field did not show
    // enough of the text.
    if (!enabled || !authorized) {
        log().info(QStringLiteral("delivery.appleScriptPaste.skipped reason=")
                   + (enabled ? QStringLiteral("notAuthorized") : QStringLiteral("disabled")));
        d.deliveryPath = QStringLiteral("clipboardOnly");
        co_return finish(Method::clipboardOnly, verified, keystrokeSent);
    }
    d.automationAttempted = d.appleScriptAttempted = true;
    auto script = ops.runAppleScript();
    const AppleScriptPasteExecution run = co_await script;
    d.appleScriptExitCode = run.exitCode;
    d.appleScriptError = run.errorOutput;
    // A missing exit code also differs from 0, so a script that never reported its end is treated
    // as failed.
    if (!run.launched || run.exitCode != 0) {
        const Reason reason = DeliveryPasteAnalyzer::classifyAppleScriptFailure(run.errorOutput);
        // Storing the denial makes the default authorization check turn later deliveries away
        // before they launch a script. Other failures leave the stored status alone, so the script
        // may be tried again.
        if (reason == Reason::automationDenied)
            ops.setAutomationStatus(AutomationAuthorizationStatus::denied);
        d.automationDenied = reason == Reason::automationDenied;
        d.failureReason = toString(reason);
        log().warning(QStringLiteral("delivery.appleScriptPaste.result attempted=true launched=") + boolText(run.launched)
                      + QStringLiteral(" exitCode=") + (run.exitCode ? QString::number(*run.exitCode) : QStringLiteral("nil"))
                      + QStringLiteral(" confirmed=false reason=") + toString(reason) + QStringLiteral(" stderr=")
                      + run.errorOutput.value_or(QStringLiteral("none")));
        d.deliveryPath = QStringLiteral("clipboardOnly");
        co_return finish(Method::clipboardOnly, verified, keystrokeSent);
    }
    {
        // Uses the plain wait, which is not cut short by the field's change reports, unlike the
        // pause after the synthetic paste.
        auto pause = ops.wait(280ms);
        co_await pause;
    }
    // Compares with the reading from before the first paste, so text from that paste showing up
    // late can be confirmed here as well.
    auto scriptCheck = ops.confirmPasteOverride(rungBefore, text);
    const PasteConfirmation scripted = co_await scriptCheck;

    // 9. its verdict
    copyConfirmation(d, scripted);
    d.appleScriptSucceeded = scripted.confirmed;
    log().info(QStringLiteral("delivery.appleScriptPaste.result attempted=true launched=true exitCode=0 confirmed=")
               + boolText(scripted.confirmed) + QStringLiteral(" reason=") + reasonText(scripted.reason)
               + observedFields(scripted));
    if (scripted.confirmed) {
        arming = Arming::confirmed;
        d.finalDeliveryMethod = QStringLiteral("pasteAppleScript");
        d.deliveryPath = QStringLiteral("appleScript");
        d.failureReason.reset();
        // Stored only once the text was seen in the field; an exit code of 0 alone does not count
        // as proof of authorization.
        ops.setAutomationStatus(AutomationAuthorizationStatus::authorized);
        co_return finish(Method::pasteAppleScript, verified, true);
    }
    d.failureReason = toString(scripted.reason.value_or(Reason::targetRejectedPaste));
    // Only an unreadable field counts as best effort here; the size of the change is not weighed
    // as it was after the synthetic paste. In the other branch learning stays armed, so finish
    // cancels it.
    if (fieldUnreadable(scripted.reason)) {
        arming = Arming::confirmed;
        d.deliveryPath = QStringLiteral("bestEffortPaste.unconfirmed");
    } else {
        d.deliveryPath = QStringLiteral("clipboardOnly");
    }
    // The script ran to a clean exit, so a paste counts as sent even if the earlier keys were
    // never posted.
    co_return finish(Method::clipboardOnly, verified, true);
}

} // namespace brintovale
