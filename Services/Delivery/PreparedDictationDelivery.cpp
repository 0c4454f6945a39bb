/*
 * Pastes finished text into what a recording start admitted and reports how far that got. The
 * clipboard copy yields a receipt, which is compared with the clipboard again before the paste. A
 * retained text field is then read back over the event loop; an application without one, or a
 * terminal known only by its window, gets the paste within one synchronous call. Clipboard, front
 * application and paste keys are reached through Environment, and live() builds the real one.
 */
#include "Services/Delivery/PreparedDictationDelivery.h"
#include "Models/L10n.h"

#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Services/Delivery/AXFocusResolver.h"
#include "Services/Delivery/DeliveryUnderway.h"
#include "Services/Delivery/DeliveryPlatform.h"
#include "Services/Delivery/EarlyEndingWait.h"
#include "Services/Delivery/PreparedDeliveryAdmission.h"
#include "Services/Delivery/PreparedDictationDeliveryTarget.h"
#include "Services/Delivery/TerminalDeliveryTarget.h"
#include "Services/Delivery/TerminalDetection.h"
#include "Services/DictationState/StageError.h"
#include "Platform/Logging/AppLog.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>

namespace brintovale {

using namespace DeliveryPlatform;
using Receipt = PreparedDictationDelivery::ClipboardReceipt;

namespace {
const AppLog &diagLog()
{
    static const AppLog log(QStringLiteral("DeliveryDiagnostics"));
    return log;
}
const AppLog &deliveryLog()
{
    static const AppLog log(QStringLiteral("Delivery"));
    return log;
}

bool blank(const QString &text) { return text.trimmed().isEmpty(); }
// Compares the encoded bytes with no Unicode normalization: é as one character and e with a
// combining accent count as different texts.
bool sameBytes(const QString &a, const QString &b) { return a.toUtf8() == b.toUtf8(); }

// Pairs the clipboard's text with its change count. The count is read on both sides of the text,
// because a write in between would join an old count to a new text: 41 before and 42 after gives
// nothing.
std::optional<Receipt> readReceipt(Pasteboard &pb)
{
    const qint64 first = pb.changeCount();
    const auto s = pb.string();
    if (!s)
        return std::nullopt;
    if (pb.changeCount() != first)
        return std::nullopt;
    return Receipt{first, *s};
}

// The field's change events end the pause; a field that sends none waits it
// out. The field is looked at first only when it changed since the previous
// pause ended (while the re-read after it ran): right after the paste keys, or
// after a re-read that saw no change, there is nothing new to see yet.
QCoro::Task<void> pauseUntilShown(PreparedDictationDeliveryTarget &target, std::function<bool()> arrived,
                                  std::chrono::milliseconds upTo)
{
    // The observer left in the target holds the wait weakly: if this coroutine is destroyed during
    // the pause, a later notification finds an expired pointer. The target is held by reference
    // and must outlive the pause.
    const auto wait = std::make_shared<EarlyEndingWait>();
    std::weak_ptr<EarlyEndingWait> weak = wait;
    target.contentObserver = [weak] {
        if (const auto w = weak.lock())
            w->changed();
    };
    // If the previous pause ended at 4 changes and 5 are counted now, the field is looked at on
    // the first pass of the loop; still at 4, the wait sits until an event or the limit. With no
    // count stored, there is no early look.
    const bool changedMeanwhile = target.contentChangesAtPauseEnd && *target.contentChangesAtPauseEnd != target.contentChanges;
    co_await wait->wait(upTo, std::move(arrived), changedMeanwhile);
    target.contentObserver = nullptr;
    target.contentChangesAtPauseEnd = target.contentChanges;
}

// The one rule both roads into a terminal follow right before the paste keys go:
// what the keyboard, the screen (when the terminal publishes it) and the
// terminal's pseudo-terminals show. `seen` is for the log.
struct TerminalAdmission {
    TerminalPasteDecision decision;
    QString seen;
};

TerminalAdmission admitTerminal(const PreparedDictationDelivery::Environment &env, qint32 pid,
                                const std::optional<QString> &screen)
{
    const std::optional<bool> held = env.keyboardHeldElsewhere ? env.keyboardHeldElsewhere() : std::nullopt;
    const std::vector<TerminalForeground> sessions =
        env.terminalForeground ? env.terminalForeground(pid) : std::vector<TerminalForeground>{};
    const auto names = [](const QStringList &list) {
        return list.isEmpty() ? QStringLiteral("nil") : list.join(QLatin1Char(','));
    };
    // Only whether a screen was read goes into this string, not its text, since callers put the
    // string into the diagnostic log.
    QString seen = QStringLiteral(" screen=") + boolText(screen.has_value()) + QStringLiteral(" sessions=")
        + QString::number(sessions.size());
    for (const TerminalForeground &fg : sessions)
        seen += QStringLiteral(" tty=") + (fg.ttyPath.isEmpty() ? QStringLiteral("nil") : fg.ttyPath)
            + QStringLiteral(" status=") + TerminalForeground::toString(fg.status) + QStringLiteral(" foreground=")
            + (fg.foregroundCommand.isEmpty() ? QStringLiteral("nil") : fg.foregroundCommand)
            + QStringLiteral(" job=") + names(fg.foregroundJob) + QStringLiteral(" holders=") + names(fg.otherHolders)
            + QStringLiteral(" shellInFront=") + boolText(fg.foregroundGroup > 0 && fg.foregroundGroup == fg.sessionLeader)
            + QStringLiteral(" echo=") + boolText(fg.echo) + QStringLiteral(" canonical=") + boolText(fg.canonical)
            + QStringLiteral(" errno=") + QString::number(fg.error);
    return {TerminalPasteDecision::admit(held, screen, sessions), seen};
}

DictationDeliveryReport withNote(DictationDeliveryReport report, QString note)
{
    report.note = std::move(note);
    return report;
}

std::function<bool()> &readBackHold()
{
    static std::function<bool()> holding;
    return holding;
}

StageError verificationError()
{
    return StageError(DictationStage::delivery, PreparedDictationDelivery::clipboardVerificationFailedMessage(), true);
}
} // namespace

void PreparedDictationDelivery::setReadBackHold(std::function<bool()> holding) { readBackHold() = std::move(holding); }

QString PreparedDictationDelivery::clipboardVerificationFailedMessage()
{
    return L10n::translated(QStringLiteral("复制验证失败；原稿和录音已保留"));
}

PreparedDictationDelivery::Environment PreparedDictationDelivery::Environment::live()
{
    Environment env;
    // A successful set is not taken as proof: the clipboard is read back and must hold the same
    // bytes. The receipt carries the count seen at that read, for later checks to compare.
    env.writeClipboard = [](const QString &text) -> std::optional<Receipt> {
        Pasteboard &pb = Pasteboard::general();
        if (!pb.setString(text))
            return std::nullopt;
        const auto receipt = readReceipt(pb);
        if (!receipt || !sameBytes(receipt->text, text))
            return std::nullopt;
        return receipt;
    };
    env.readClipboard = [] { return readReceipt(Pasteboard::general()); };
    env.frontmostPID = [] { return DeliveryPlatform::frontmostPID(); };
    env.postPaste = [](qint32 pid, bool targetIsTerminal) {
        if (!accessibilityTrusted() || !postEventAllowed())
            return false;
        // X11 cannot address one process: check the front one right before posting.
        const auto front = DeliveryPlatform::frontmostApplication();
        if (!front || front->pid != pid)
            return false;
        return postPasteKeys(TerminalDetection::pasteKeys(targetIsTerminal, front->bundleIdentifier));
    };
    env.frontmostApplication = [] { return DeliveryPlatform::frontmostApplication(); };
    env.terminalForeground = [](qint32 pid) { return TerminalForeground::probeSessions(pid); };
    env.keyboardHeldElsewhere = [] { return DeliveryPlatform::keyboardHeldElsewhere(); };
    // Posts into whatever has the focus, without comparing a process. The caller has to check the
    // front window itself just before.
    env.postKeys = [](TerminalDetection::PasteKeys keys) { return postEventAllowed() && postPasteKeys(keys); };
    // The confirmation loops run up to three rounds, so a paste that never shows costs about 3 x
    // 80 = 240 ms of pauses, with the reads between them on top.
    env.confirmationBarrier = earlyEndingBarrier(std::chrono::milliseconds(80));
    env.secureEventInputEnabled = [] { return DeliveryPlatform::secureEventInputEnabled(); };
    env.postCompatibility = [] {
        // Answer honestly when no key can be posted, so the text keeps its urgency.
        if (!postEventAllowed()) {
            deliveryLog().warning(QStringLiteral("simulatePaste: synthetic key events are unavailable in this session. "
                                                 "Content is still in clipboard (Ctrl+V to paste manually)."));
            return false;
        }
        return postPasteKeys(TerminalDetection::pasteKeysForFront(std::nullopt));
    };
    return env;
}

std::function<QCoro::Task<void>(PreparedDictationDeliveryTarget &, std::function<bool()>)>
PreparedDictationDelivery::Environment::earlyEndingBarrier(std::chrono::milliseconds upTo)
{
    // Not a coroutine itself: pauseUntilShown() takes the limit and `arrived` into its own frame,
    // while the target stays a reference the awaiting caller keeps alive.
    return [upTo](PreparedDictationDeliveryTarget &target, std::function<bool()> arrived) {
        return pauseUntilShown(target, std::move(arrived), upTo);
    };
}

// Copies without pasting. Blank text is turned away before the clipboard is touched, so its
// earlier content stays. A receipt is returned only if a second read still finds the same count
// and bytes.
std::optional<Receipt> PreparedDictationDelivery::copyLatestText(const QString &text, const std::optional<Environment> &env)
{
    if (blank(text))
        return std::nullopt;
    const Environment e = env ? *env : Environment::live();
    const auto receipt = e.writeClipboard(text);
    if (!receipt || !sameBytes(receipt->text, text))
        return std::nullopt;
    const auto now = e.readClipboard();
    if (!now || now->changeCount != receipt->changeCount || !sameBytes(now->text, receipt->text))
        return std::nullopt;
    return receipt;
}

// Delivers into a retained field, which must not be null, in four steps: precheck, write, post,
// confirm. A precheck refusal does not invalidate the target; from the write on, each way out goes
// through finish(), which spends it. A clipboard write that cannot be verified throws, while the
// other refusals come back as reports, so a caller has to handle both.
QCoro::Task<DictationDeliveryReport>
PreparedDictationDelivery::deliverContinuousReporting(QString text, std::shared_ptr<PreparedDictationDeliveryTarget> target,
                                                      std::optional<Environment> envArg,
                                                      std::optional<ClipboardReceipt> existingReceipt,
                                                      std::function<bool()> isCancelled)
{
    const Environment env = envArg ? *envArg : Environment::live();
    if (!isCancelled)
        isCancelled = [] { return false; };
    // Two forms of unconfirmed: `attention` while no paste keys have gone, and `background` once
    // they have, when the text may be in the field though it was not seen there.
    const DictationDeliveryReport attention{DictationDeliveryOutcome::unconfirmedDelivery, RecoveryDisposition::attention};
    const DictationDeliveryReport background{DictationDeliveryOutcome::unconfirmedDelivery, RecoveryDisposition::background};
    // Here `terminal` means the end of a delivery: it logs the reason and stage of the exit, and
    // has nothing to do with terminal windows, which target->terminal marks.
    const auto terminal = [&](const QString &reason, const char *stage, const QString &more = {}) {
        diagLog().info(QStringLiteral("[DELIVERY-DIAG] terminal id=") + target->shortCaptureID()
                       + QStringLiteral(" reason=") + reason
                       + QStringLiteral(" stage=") + QString::fromLatin1(stage)
                       + QStringLiteral(" pid=") + QString::number(target->pid)
                       + QStringLiteral(" frontmost=") + optText(env.frontmostPID())
                       + QStringLiteral(" trusted=") + boolText(accessibilityTrusted())
                       + QStringLiteral(" postEvent=") + boolText(postEventAllowed()) + more);
    };
    // Once the paste keys went to a terminal, what it received is not in doubt,
    // only unread: never "copied" alone.
    const auto unreadPaste = [&](DictationDeliveryReport report) {
        if (!target->terminal)
            return report;
        report = withNote(report, TerminalPasteDecision::pastedNotConfirmedText());
        report.terminalResult = TerminalDeliveryResult::pastedNotConfirmed;
        return report;
    };
    DictationDeliveryReport windowChanged = withNote(attention, TerminalPasteDecision::windowChangedText());
    if (target->terminal)
        windowChanged.terminalResult = TerminalDeliveryResult::windowChanged;
    // Closes the element's transaction before the target is spent. The cohort's abort() ignores a
    // transaction that is already closed, so the confirmed road ends here as well after its
    // commit.
    const auto finish = [&] {
        target->abortCohortTransaction();
        target->invalidate();
    };

    // precheck: the target stays as it was
    if (blank(text) || isCancelled()) {
        terminal(QStringLiteral("emptyTextOrCancelled"), "precheck");
        co_return attention;
    }
    if (env.secureEventInputEnabled()) {
        terminal(QStringLiteral("secureEventInput"), "precheck");
        co_return attention;
    }
    if (env.frontmostPID() != std::optional<qint32>(target->pid)) {
        terminal(QStringLiteral("frontmostMismatch"), "precheck");
        co_return windowChanged;
    }
    // The expected content is computed from the baseline further down. Built on an outdated one,
    // it would not match the field even after a paste that worked.
    if (!target->refreshBaselineIfStale()) {
        terminal(QStringLiteral("targetChanged"), "precheck");
        co_return attention;
    }

    // write
    Receipt receipt;
    // A receipt handed in means the text was copied earlier, so the clipboard is not written
    // again. It must carry this very text and still match what the clipboard holds.
    if (existingReceipt) {
        const auto now = env.readClipboard();
        if (!sameBytes(existingReceipt->text, text) || !now || !(*now == *existingReceipt)) {
            terminal(QStringLiteral("clipboardReceiptMismatch"), "write");
            finish();
            co_return attention;
        }
        receipt = *existingReceipt;
    } else {
        const auto written = env.writeClipboard(text);
        const auto now = env.readClipboard();
        if (!written || !sameBytes(written->text, text) || !now || !(*now == *written)) {
            terminal(QStringLiteral("clipboardWriteFailed"), "write");
            finish();
            throw verificationError();
        }
        receipt = *written;
    }
    // The field's content as it should stand after the paste, fixed before any key goes. The
    // cohort transaction and the read-back both measure against this one value.
    const AXRetainedTextSnapshot expected = target->baseline.inserting(text);

    // post
    const auto frontIsTarget = [&] { return env.frontmostPID() == std::optional<qint32>(target->pid); };
    const auto clipboardHoldsReceipt = [&] {
        const auto now = env.readClipboard();
        return now && *now == receipt;
    };
    // The clipboard work took time, in which the user may have cancelled or switched windows, so
    // the precheck's questions are asked again from here to the paste.
    if (isCancelled()) {
        terminal(QStringLiteral("cancelledBeforePost"), "post");
        finish();
        co_return attention;
    }
    if (!frontIsTarget()) {
        terminal(QStringLiteral("frontmostMismatch"), "post");
        finish();
        co_return windowChanged;
    }
    // The field was read in the precheck, a moment ago; a change since then
    // comes in its reports (a read slower than a moment serves them).
    if (target->invalidated || target->needsRefresh) {
        terminal(QStringLiteral("targetChanged"), "post");
        finish();
        co_return attention;
    }
    // Set before the keys go. The check further down stops the paste if the flag was cleared or
    // the target invalidated in the meantime.
    target->posted = true;
    // Claims the element: while another target has a paste in flight there, this one gives way,
    // because two pastes at once could not be told apart in the read-back.
    if (!target->beginCohortTransaction(expected)) {
        terminal(QStringLiteral("cohortTransactionBusy"), "post");
        finish();
        co_return attention;
    }
    // The paste keys insert whatever the clipboard holds at that moment. If another program wrote
    // to it since our copy, its text would land in the field, so this is asked late.
    if (!clipboardHoldsReceipt()) {
        terminal(QStringLiteral("clipboardReceiptMismatch"), "post");
        finish();
        co_return attention;
    }
    if (isCancelled()) {
        terminal(QStringLiteral("cancelledBeforePaste"), "post");
        finish();
        co_return attention;
    }
    if (!target->posted || target->invalidated) {
        terminal(QStringLiteral("targetInvalidatedBeforePaste"), "post");
        finish();
        co_return attention;
    }
    if (env.secureEventInputEnabled()) {
        terminal(QStringLiteral("secureEventInput"), "post");
        finish();
        co_return attention;
    }
    // A terminal's screen shows a prompt that reads its keys itself; only its
    // pseudo-terminals show one that turned the echo off, or who drew it.
    if (target->terminal) {
        std::optional<QString> screen;
        if (target->readFocused)
            if (const auto now = target->readFocused())
                screen = now->value;
        // A field that cannot be read now still has its baseline text, which is older but gives
        // the decision a screen to judge.
        if (!screen)
            screen = target->baseline.value;
        const TerminalAdmission admitted = admitTerminal(env, target->pid, screen);
        if (admitted.decision.verdict != TerminalPasteDecision::Verdict::paste) {
            terminal(admitted.decision.verdict == TerminalPasteDecision::Verdict::secretPrompt
                         ? QStringLiteral("terminalSecretPrompt")
                         : QStringLiteral("terminalUnseen"),
                     "post", QStringLiteral(" why=") + admitted.decision.reason + admitted.seen);
            finish();
            DictationDeliveryReport refused = withNote(attention, TerminalPasteDecision::refusalText(admitted.decision.verdict));
            refused.terminalResult = TerminalPasteDecision::refusalResult(admitted.decision.verdict);
            co_return refused;
        }
    }
    if (!env.postPaste(target->pid, target->terminal)) {
        terminal(QStringLiteral("nativePasteRejected"), "post");
        finish();
        co_return attention;
    }
    target->pasteKeysSent = true;
    if (target->cohortRef) {
        // The open transaction is copied here because finish() closes it. A field that shows the
        // paste only later can then still be matched with this record; a commit clears it.
        target->cohortRef->hasUnconfirmedPost = true;
        target->cohortRef->unconfirmedPost = target->cohortRef->transaction;
    }
    diagLog().info(QStringLiteral("[DELIVERY-DIAG] posted id=") + target->shortCaptureID());
    // Puts off the read-back while the installed predicate says so, asking again every 20 ms. The
    // keys are already out, and cancellation is looked at only in the confirmation loop that
    // follows.
    if (readBackHold())
        while (readBackHold()()) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(20);
            co_await timer;
        }

    // confirm
    // A look during a pause that saw the paste, with no change of the field
    // reported after it began, stands for the read after the pause.
    std::optional<int> shownAtChanges;
    const auto pasteShown = [&] {
        shownAtChanges.reset();
        if (!target->posted || target->invalidated || !target->readFocused)
            return false;
        // The count is taken before the read, which may serve events. If it was 7 and a change
        // during the read made it 8, the sighting no longer matches below and the field is read
        // afresh.
        const int changes = target->contentChanges;
        const auto now = target->readFocused();
        if (!now || !target->showsPaste(*now, expected, text))
            return false;
        shownAtChanges = changes;
        return true;
    };
    // Each round pauses, then checks cancellation, front process and clipboard before it judges
    // the field. If one of them fails the search ends, as what the field shows could then have
    // another source.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        co_await env.confirmationBarrier(*target, pasteShown);
        if (isCancelled()) {
            terminal(QStringLiteral("cancelledDuringConfirm"), "confirm");
            finish();
            co_return unreadPaste(background);
        }
        if (!frontIsTarget()) {
            terminal(QStringLiteral("frontmostMismatch"), "confirm");
            finish();
            co_return unreadPaste(background);
        }
        if (!clipboardHoldsReceipt()) {
            terminal(QStringLiteral("clipboardReceiptMismatch"), "confirm");
            finish();
            co_return unreadPaste(background);
        }
        if (target->posted && !target->invalidated) {
            bool shown = shownAtChanges && *shownAtChanges == target->contentChanges;
            if (!shown) {
                const auto now = target->readFocused ? target->readFocused() : std::nullopt;
                shown = now && target->showsPaste(*now, expected, text);
            }
            if (shown) {
                // The commit has to come before finish(): the abort in there would tell the other
                // targets of this element that the paste was called off, and the unconfirmed post
                // would stay on record.
                target->commitCohortTransaction(expected);
                DeliveryUnderway::confirmed();
                terminal(QStringLiteral("confirmed"), "confirm");
                finish();
                co_return DictationDeliveryReport{DictationDeliveryOutcome::confirmedDelivery, RecoveryDisposition::background};
            }
        }
    }
    terminal(QStringLiteral("notConfirmed"), "confirm");
    finish();
    co_return unreadPaste(background);
}

// Polls our own field until the dictated text shows or the time is up. The admission is taken by
// value, which keeps its reader callable across the suspensions.
QCoro::Task<bool> PreparedDictationDelivery::ownFieldShowsPaste(QString text, PreparedDeliveryAdmission admission,
                                                                std::chrono::milliseconds within)
{
    if (!admission.readOwnField || text.isEmpty())
        co_return false;
    // A rich text field keeps its line breaks as paragraph separators.
    const auto plain = [](QString value) {
        value.replace(QChar::ParagraphSeparator, QLatin1Char('\n')).replace(QChar::LineSeparator, QLatin1Char('\n'));
        return value;
    };
    // The text must be there and the field must differ from its state at the capture. With "hello"
    // in the field at the start and "hello" dictated, the unchanged field does not count, but
    // "hellohello" does.
    const auto shows = [&] {
        const auto now = admission.readOwnField();
        return now && *now != admission.ownFieldTextAtCapture && plain(*now).contains(plain(text));
    };
    QElapsedTimer clock;
    clock.start();
    // Looks first and checks the clock after, so there is a last look once the time is over: with
    // 100 ms, at about 0, 25, 50, 75 and 100 ms. A limit of zero still gives one look.
    while (!shows()) {
        if (clock.elapsed() >= within.count())
            co_return false;
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(25);
        co_await timer;
    }
    diagLog().info(QStringLiteral("[DELIVERY-DIAG] compatibility confirmed in our own field"));
    co_return true;
}

// The road for an application that was in front at the start but gave no target to read back. It
// does not write the clipboard: the caller's receipt must still match it. Even a paste that went
// out is reported as unconfirmed.
DictationDeliveryReport PreparedDictationDelivery::deliverCompatibilityReporting(const QString &text,
                                                                             const PreparedDeliveryAdmission &admission,
                                                                             const ClipboardReceipt &receipt,
                                                                             const std::optional<Environment> &envArg,
                                                                             std::function<bool()> isCancelled)
{
    const Environment env = envArg ? *envArg : Environment::live();
    if (!isCancelled)
        isCancelled = [] { return false; };
    const DictationDeliveryReport attention{DictationDeliveryOutcome::unconfirmedDelivery, RecoveryDisposition::attention};
    const QString tail = QStringLiteral(" pid=") + optText(admission.admissionPID) + QStringLiteral(" source=")
        + optText(admission.admissionBundleID);
    const auto blocked = [&](const char *reason) {
        diagLog().info(QStringLiteral("[DELIVERY-DIAG] compatibility blocked reason=") + QString::fromLatin1(reason) + tail);
        return attention;
    };
    // Two unknown processes would compare equal as empty optionals, so an empty front is ruled out
    // first.
    const auto frontIsAdmitted = [&] {
        const auto front = env.frontmostPID();
        return front && front == admission.admissionPID;
    };
    // An admission without this callback counts as a changed application; the terminal road below
    // treats its own missing callback the opposite way, as no objection.
    const auto sameInstance = [&] { return admission.appInstanceIsCurrent && admission.appInstanceIsCurrent(); };

    if (blank(text) || isCancelled() || admission.target || !admission.compatibilityEligible || !admission.admissionPID)
        return blocked("notEligible");
    if (!frontIsAdmitted())
        return blocked("differentApp");
    if (env.secureEventInputEnabled())
        return blocked("secureEventInput");
    if (!sameInstance())
        return blocked("appInstanceChanged");
    const auto now = env.readClipboard();
    if (!now || now->changeCount != receipt.changeCount || !sameBytes(now->text, receipt.text) || !sameBytes(now->text, text))
        return blocked("receiptChanged");
    // The clipboard read may have taken a while, so the answers that can change by themselves are
    // asked again immediately before the text goes out.
    if (isCancelled() || !frontIsAdmitted() || env.secureEventInputEnabled() || !sameInstance())
        return blocked("cancelledOrChangedBeforePost");
    // Our own field takes the text in-process: no synthetic key is needed for it, nor
    // the desktop's consent to send one (a walkthrough's practice comes before that).
    if (admission.insertIntoOwnField && admission.insertIntoOwnField(text)) {
        diagLog().info(QStringLiteral("[DELIVERY-DIAG] compatibility inserted ownField") + tail);
        return {DictationDeliveryOutcome::unconfirmedDelivery, RecoveryDisposition::background};
    }
    // Also reached when our own field did not take the text; the synthetic paste is then tried
    // instead.
    const bool posted = env.postCompatibility();
    diagLog().info(QStringLiteral("[DELIVERY-DIAG] compatibility dispatched success=") + boolText(posted) + tail);
    return posted ? DictationDeliveryReport{DictationDeliveryOutcome::unconfirmedDelivery, RecoveryDisposition::background}
                  : attention;
}

// Pastes into a terminal window whose text cannot be read. The window, the clipboard receipt and
// the terminal's sessions must all agree; the first that does not ends the call with `attention`
// and no keys sent.
DictationDeliveryReport PreparedDictationDelivery::deliverTerminalReporting(const QString &text,
                                                                          const PreparedDeliveryAdmission &admission,
                                                                          const ClipboardReceipt &receipt,
                                                                          const std::optional<Environment> &envArg,
                                                                          std::function<bool()> isCancelled)
{
    const Environment env = envArg ? *envArg : Environment::live();
    if (!isCancelled)
        isCancelled = [] { return false; };
    DictationDeliveryReport attention{DictationDeliveryOutcome::unconfirmedDelivery, RecoveryDisposition::attention};
    TerminalDeliveryTarget *target = admission.terminalTarget.get();
    if (!target) {
        diagLog().info(QStringLiteral("[DELIVERY-DIAG] terminal reason=targetMissing stage=terminal"));
        return attention;
    }
    const auto line = [&](const QString &reason, const char *stage, const QString &more = {}) {
        diagLog().info(QStringLiteral("[DELIVERY-DIAG] terminal id=") + target->shortCaptureID()
                       + QStringLiteral(" reason=") + reason + QStringLiteral(" stage=") + QString::fromLatin1(stage)
                       + QStringLiteral(" pid=") + QString::number(target->pid) + QStringLiteral(" class=")
                       + target->windowClass + more);
    };
    const auto refused = [&](const QString &reason, const char *stage, const QString &more = {},
                             std::optional<QString> note = std::nullopt,
                             std::optional<TerminalDeliveryResult> result = std::nullopt) {
        line(reason, stage, more);
        DictationDeliveryReport r = attention;
        r.note = std::move(note);
        r.terminalResult = result;
        return r;
    };
    // The very window admitted at the start, of the same process instance, in front.
    const auto sameWindowInFront = [&] {
        // One terminal process can own several windows, so the pid alone would let the text into
        // the wrong one; the window id settles it.
        const auto front = env.frontmostApplication ? env.frontmostApplication() : std::nullopt;
        return front && front->pid == target->pid && front->windowId == target->windowId
               && (!target->appInstanceIsCurrent || target->appInstanceIsCurrent());
    };
    const auto clipboardHoldsReceipt = [&] {
        const auto now = env.readClipboard();
        return now && *now == receipt && sameBytes(now->text, text);
    };

    if (blank(text) || isCancelled() || target->used)
        return refused(QStringLiteral("emptyTextOrCancelled"), "precheck");
    // Marked only now, so a blank or cancelled call does not use up the target, while a later
    // refusal does. A second call is turned away above.
    target->used = true;
    if (!sameWindowInFront())
        return refused(QStringLiteral("frontmostMismatch"), "precheck", {}, TerminalPasteDecision::windowChangedText(),
                       TerminalDeliveryResult::windowChanged);
    if (!clipboardHoldsReceipt())
        return refused(QStringLiteral("clipboardReceiptMismatch"), "precheck");
    // Its screen is not published: the keyboard and the pseudo-terminals decide.
    const TerminalAdmission admitted = admitTerminal(env, target->pid, std::nullopt);
    const QString &seen = admitted.seen;
    if (admitted.decision.verdict != TerminalPasteDecision::Verdict::paste)
        return refused(admitted.decision.reason, "tty", seen, TerminalPasteDecision::refusalText(admitted.decision.verdict),
                       TerminalPasteDecision::refusalResult(admitted.decision.verdict));

    // The look at /proc took a moment: the window and the clipboard are asked again
    // right before the keys go.
    if (isCancelled())
        return refused(QStringLiteral("cancelledBeforePaste"), "post");
    if (!sameWindowInFront())
        return refused(QStringLiteral("frontmostMismatch"), "post", {}, TerminalPasteDecision::windowChangedText(),
                       TerminalDeliveryResult::windowChanged);
    if (!clipboardHoldsReceipt())
        return refused(QStringLiteral("clipboardReceiptMismatch"), "post");
    if (!env.postKeys || !env.postKeys(target->pasteKeys()))
        return refused(QStringLiteral("nativePasteRejected"), "post");
    // Nothing reads the terminal's screen back: it was pasted, not confirmed.
    line(QStringLiteral("pastedNotConfirmed"), "post", seen);
    return {DictationDeliveryOutcome::unconfirmedDelivery, RecoveryDisposition::background,
            TerminalPasteDecision::pastedNotConfirmedText(), TerminalDeliveryResult::pastedNotConfirmed};
}

// The shorter road, which returns an outcome without a note or result. Unless cancelled at the
// start it copies the text first, so a delivery without a target still leaves it on the clipboard.
// It opens no cohort transaction.
QCoro::Task<DictationDeliveryOutcome> PreparedDictationDelivery::deliver(QString text,
                                                                         std::shared_ptr<PreparedDictationDeliveryTarget> target,
                                                                         std::optional<Environment> envArg,
                                                                         std::function<bool()> isCancelled)
{
    const Environment env = envArg ? *envArg : Environment::live();
    if (!isCancelled)
        isCancelled = [] { return false; };
    constexpr auto unconfirmed = DictationDeliveryOutcome::unconfirmedDelivery;
    if (isCancelled())
        co_return unconfirmed;
    const auto receipt = env.writeClipboard(text);
    if (!receipt || !sameBytes(receipt->text, text)) {
        if (target)
            target->invalidate();
        throw verificationError();
    }
    if (!target)
        co_return unconfirmed;
    // From here on each return passes through this, so a target serves one delivery, confirmed or
    // not.
    const auto end = [&](DictationDeliveryOutcome o) {
        target->invalidate();
        return o;
    };
    if (blank(text))
        co_return end(unconfirmed);
    const AXRetainedTextSnapshot expected = target->baseline.inserting(text);
    target->expectedSelfPost = expected;
    const auto frontIsTarget = [&] { return env.frontmostPID() == std::optional<qint32>(target->pid); };
    const auto clipboardHoldsReceipt = [&] {
        const auto now = env.readClipboard();
        return now && *now == *receipt;
    };
    if (isCancelled() || !frontIsTarget() || !target->unchanged() || !target->unchanged())
        co_return end(unconfirmed);
    target->posted = true;
    // The order counts: the paste is the last operand, so the keys go out only after each check
    // before it has passed.
    if (!clipboardHoldsReceipt() || isCancelled() || !target->posted || target->invalidated
        || !env.postPaste(target->pid, target->terminal))
        co_return end(unconfirmed);
    // This look only ends the pause early. The verdict comes from a fresh read after it, once
    // cancellation, front process and clipboard have been checked.
    const auto pasteShown = [&] {
        const auto now = (target->posted && !target->invalidated && target->readFocused) ? target->readFocused() : std::nullopt;
        return now && target->showsPaste(*now, expected, text);
    };
    for (int attempt = 1; attempt <= 3; ++attempt) {
        co_await env.confirmationBarrier(*target, pasteShown);
        if (isCancelled() || !frontIsTarget() || !clipboardHoldsReceipt())
            co_return end(unconfirmed);
        const auto now = (target->posted && !target->invalidated && target->readFocused) ? target->readFocused() : std::nullopt;
        if (now && target->showsPaste(*now, expected, text))
            co_return end(DictationDeliveryOutcome::confirmedDelivery);
    }
    co_return end(unconfirmed);
}

} // namespace brintovale
