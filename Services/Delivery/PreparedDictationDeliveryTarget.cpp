#include "Services/Delivery/PreparedDictationDeliveryTarget.h"

#include "Services/Delivery/DeliveryPasteAnalyzer.h"

#include "Services/Delivery/DeliveryPlatform.h"
#include "Services/Delivery/DeliveryUnderway.h"
#include "Services/Delivery/FocusReturnWait.h"
#include "Services/Delivery/PendingDeliveryCapture.h"
#include "Services/Delivery/TerminalDeliveryTarget.h"
#include "Platform/Pasteboard/FocusedWritePasteboard.h"
#include "Platform/Core/MainThread.h"
#include "Platform/Logging/AppLog.h"

#include <algorithm>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QPointer>
#include <QThread>
#include <QVariant>

namespace brintovale {

using namespace DeliveryPlatform;

namespace {
const AppLog &deliveryTargetLog()
{
    static const AppLog log(QStringLiteral("DeliveryDiagnostics"));
    return log;
}
QString shortID(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toUpper().left(8); }

// A rich text field (a Qt Quick TextArea among them) reads its line breaks back as
// paragraph or line separators, or a lone carriage return: each one unit, as the
// pasted line feed was, so the caret's offset compares as it is.
QString withPlainLineBreaks(QString value)
{
    for (QChar &c : value) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator || c == QLatin1Char('\r'))
            c = QLatin1Char('\n');
    }
    return value;
}
} // namespace

bool equalAsText(const QString &a, const QString &b)
{
    if (a == b)
        return true;
    const QString plainA = withPlainLineBreaks(a), plainB = withPlainLineBreaks(b);
    return plainA == plainB || plainA.normalized(QString::NormalizationForm_C) == plainB.normalized(QString::NormalizationForm_C);
}

QString PreparedDictationDeliveryTarget::toString(CaptureFailureReason reason)
{
    switch (reason) {
    case CaptureFailureReason::invalidSelection: return QStringLiteral("invalidSelection");
    case CaptureFailureReason::observerRegistrationFailed: return QStringLiteral("observerRegistrationFailed");
    case CaptureFailureReason::targetChangedDuringCapture: return QStringLiteral("targetChangedDuringCapture");
    }
    return {};
}

QString PreparedDictationDeliveryTarget::shortCaptureID() const { return shortID(diagnosticCaptureID); }

std::vector<std::shared_ptr<PreparedDeliveryCohort>> &PreparedDictationDeliveryTarget::cohorts()
{
    static std::vector<std::shared_ptr<PreparedDeliveryCohort>> registry;
    return registry;
}

std::shared_ptr<PreparedDeliveryCohort> PreparedDictationDeliveryTarget::cohort(qint32 pid, const AXElement &element,
                                                                               const AXElement &window)
{
    auto &registry = cohorts();
    for (auto &c : registry)
        c->liveMembers();
    registry.erase(std::remove_if(registry.begin(), registry.end(), [](const auto &c) { return c->members.empty(); }),
                   registry.end());
    for (const auto &c : registry)
        if (c->pid == pid && c->element && c->window && *c->element == element && *c->window == window)
            return c;
    auto created = std::make_shared<PreparedDeliveryCohort>(pid, element, window);
    registry.push_back(created);
    return created;
}

std::shared_ptr<PreparedDictationDeliveryTarget>
PreparedDictationDeliveryTarget::create(qint32 pid, AXRetainedTextSnapshot original, QUuid diagnosticCaptureID,
                                        std::shared_ptr<PreparedDeliveryCohort> cohort, ReadFocused readFocused,
                                        ObserveDetailed observeDetailed, std::function<bool()> appInstanceIsCurrent,
                                        Failure failure)
{
    const auto fail = [&](CaptureFailureReason r, std::optional<QString> detail) {
        if (failure)
            failure(r, std::move(detail));
        return nullptr;
    };
    auto t = std::make_shared<PreparedDictationDeliveryTarget>();
    t->pid = pid;
    t->original = original;
    t->baseline = original;
    t->diagnosticCaptureID = diagnosticCaptureID;
    t->cohortRef = std::move(cohort);
    t->readFocused = std::move(readFocused);
    t->appInstanceIsCurrent = std::move(appInstanceIsCurrent);
    if (pid < 1 || !AXRetainedTextSnapshot::validSelection(original.selection, original.value))
        return fail(CaptureFailureReason::invalidSelection, std::nullopt);

    std::weak_ptr<PreparedDictationDeliveryTarget> weak = t;
    AXObservationResult obs = observeDetailed([weak](AXRetainedTargetChange change) {
        auto target = weak.lock();
        if (!target)
            return;
        if (change == AXRetainedTargetChange::focus)
            target->handleFocusChange();
        else
            target->handleContentChange();
    });
    if (!obs.observation)
        return fail(CaptureFailureReason::observerRegistrationFailed, obs.failedNotification.value_or(QStringLiteral("observerCreate")));
    t->observation = std::move(obs.observation);
    if (t->invalidated)
        return fail(CaptureFailureReason::targetChangedDuringCapture, std::nullopt);
    const auto reread = t->readFocused ? t->readFocused() : std::nullopt;
    if (!reread || *reread != original)
        return fail(CaptureFailureReason::targetChangedDuringCapture, std::nullopt);
    if (t->cohortRef)
        t->cohortRef->registerMember(t);
    return t;
}

namespace {

// The focused control of our own windows hides its text (a password or key field).
// Focus belongs to the GUI thread; asked from any other, the answer is "hidden".
bool ownFocusHidesInput()
{
    auto *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return true;
    const QObject *focus = QGuiApplication::focusObject();
    if (!focus)
        return false;
    // Text inputs and line edits alike: 0 is the normal echo.
    const QVariant echo = focus->property("echoMode");
    return echo.isValid() && echo.toInt() != 0;
}

} // namespace

PreparedDeliveryAdmission PreparedDictationDeliveryTarget::captureAdmission()
{
    // A write lends the focus for well under four seconds even on a slow desktop.
    // Once it is back, the delivery that lent it is still underway for a moment, and
    // the field's reports of the lend come in that moment: a start then waits too.
    return captureAdmission([] { return FocusedWritePasteboard::isFocusLent() || DeliveryUnderway::anyHasLentTheFocus(); },
                            FocusReturnWait::kDeadlineMs);
}

PreparedDeliveryAdmission PreparedDictationDeliveryTarget::captureAdmission(const std::function<bool()> &focusLent,
                                                                            int focusDeadlineMs)
{
    if (!focusLent || !focusLent())
        return captureAdmissionNow();
    // The last round's delivery has lent the focus to our clipboard window (or has
    // just had it back): in front is that window (or nothing), or the one the user
    // is in with its reports of the lend still to come. The recording starts
    // now all the same; its target is captured once the focus is back and that
    // round's delivery has ended (its paste posted and looked for): captured in
    // between, the field's late reports of the lend and that paste reach the new
    // target while the paste is in flight and leave it unusable. That round never
    // waits for this capture; at the deadline this reads whatever is there, as it
    // does when the focus stays away.
    deliveryTargetLog().info(QStringLiteral("[DELIVERY-DIAG] capture deferred reason=focusLent"));
    PreparedDeliveryAdmission admission;
    admission.pendingCapture = std::make_shared<PendingDeliveryCapture>(
        [] { return captureAdmissionNow(); }, [focusLent] { return focusLent() || DeliveryUnderway::any(); },
        focusDeadlineMs);
    return admission;
}

PreparedDeliveryAdmission PreparedDictationDeliveryTarget::captureAdmissionNow()
{
    const QUuid captureID = QUuid::createUuid();
    const auto front = frontmostApplication();
    const std::optional<qint32> frontPID = front ? std::optional<qint32>(front->pid) : std::nullopt;

    PreparedDeliveryAdmission admission;
    if (front) {
        admission.admissionPID = front->pid;
        admission.admissionBundleID = front->bundleIdentifier;
        admission.appInstance = front;
        admission.appInstanceIsCurrent = appInstancePredicate(*front);
    }

    if (frontPID && *frontPID == qint32(QCoreApplication::applicationPid())) {
        // Our own window is in front (its start button, the walkthrough's practice area):
        // a blocking accessibility call into our own process would wait on the thread that
        // has to answer it, so nothing here asks the accessibility bus: the field is asked
        // in-process. The paste key goes to our own field unless it hides what is typed
        // (a key or password field).
        deliveryTargetLog().info(QStringLiteral("[DELIVERY-DIAG] capture skipped id=") + shortID(captureID)
                       + QStringLiteral(" reason=ownWindow pid=") + QString::number(*frontPID));
        const bool hidden = ownFocusHidesInput();
        admission.captureFailureReason = hidden ? AXCaptureFailureReason::secure : AXCaptureFailureReason::noFocusedElement;
        admission.compatibilityEligible = !hidden;
        QObject *focus = hidden ? nullptr : QGuiApplication::focusObject();
        if (focus && focus->property("text").metaType().id() == QMetaType::QString) {
            admission.ownFieldTextAtCapture = focus->property("text").toString();
            admission.readOwnField = [field = QPointer<QObject>(focus)]() -> std::optional<QString> {
                if (!field)
                    return std::nullopt;
                return field->property("text").toString();
            };
            admission.insertIntoOwnField = [field = QPointer<QObject>(focus)](const QString &text) {
                if (!field || QThread::currentThread() != field->thread() || QGuiApplication::focusObject() != field.data())
                    return false;
                QInputMethodQueryEvent query(Qt::ImEnabled | Qt::ImReadOnly);
                QCoreApplication::sendEvent(field.data(), &query);
                if (!query.value(Qt::ImEnabled).toBool() || query.value(Qt::ImReadOnly).toBool())
                    return false;
                QInputMethodEvent commit;
                commit.setCommitString(text);
                QCoreApplication::sendEvent(field.data(), &commit);
                return true;
            };
        }
        return admission;
    }
    const bool trusted = accessibilityTrusted();
    const bool secureInput = secureEventInputEnabled();
    const auto captured = AXRetainedTextTarget::captureDetailed(frontPID);
    if (const auto *failure = std::get_if<AXCaptureFailure>(&captured)) {
        const QString line = QStringLiteral("[DELIVERY-DIAG] capture fail id=") + shortID(captureID)
            + QStringLiteral(" reason=") + brintovale::toString(failure->reason)
            + QStringLiteral(" notification=") + optText(failure->notification)
            + QStringLiteral(" pid=") + optText(failure->pid)
            + QStringLiteral(" frontmost=") + optText(failure->frontmostPID ? failure->frontmostPID : frontPID)
            + QStringLiteral(" role=") + optText(failure->role)
            + QStringLiteral(" trusted=") + boolText(trusted)
            + QStringLiteral(" postEvent=") + boolText(postEventAllowed())
            + QStringLiteral(" axError=") + optText(failure->systemError)
            + QStringLiteral(" appError=") + optText(failure->applicationError)
            + QStringLiteral(" source=") + (failure->focusSource ? brintovale::toString(*failure->focusSource) : QStringLiteral("nil"))
            + QStringLiteral(" attribute=") + optText(failure->attribute)
            + QStringLiteral(" attributeError=") + optText(failure->attributeError)
            + QStringLiteral(" attributeIssue=") + (failure->attributeIssue ? brintovale::toString(*failure->attributeIssue) : QStringLiteral("nil"))
            + QStringLiteral(" secureEventInput=") + boolText(secureInput);
        deliveryTargetLog().info(line);
        admission.captureFailureReason = failure->reason;
        // A field that could not be read may be a password prompt (xterm's, a terminal's
        // getpass): nothing proves otherwise, so no paste key is ever posted blind into
        // it. The text stays on the clipboard for the user to paste.
        admission.compatibilityEligible = false;
        // A terminal that publishes no text is admitted by its window: the delivery
        // asks its pseudo-terminal whether a secret is being read before any paste.
        if (front && front->windowId != 0 && TerminalDetection::isTerminalWindowClass(front->bundleIdentifier)
            && failure->reason != AXCaptureFailureReason::secure) {
            auto terminal = std::make_shared<TerminalDeliveryTarget>();
            terminal->pid = front->pid;
            terminal->windowId = front->windowId;
            terminal->windowClass = front->bundleIdentifier;
            terminal->diagnosticCaptureID = captureID;
            terminal->appInstanceIsCurrent = admission.appInstanceIsCurrent;
            admission.terminalTarget = std::move(terminal);
            deliveryTargetLog().info(QStringLiteral("[DELIVERY-DIAG] capture terminal id=") + shortID(captureID)
                                     + QStringLiteral(" pid=") + QString::number(front->pid) + QStringLiteral(" class=")
                                     + front->bundleIdentifier + QStringLiteral(" window=")
                                     + QString::number(front->windowId));
        }
        return admission;
    }

    const auto retained = std::get<std::shared_ptr<AXRetainedTextTarget>>(captured);
    auto cohortRef = cohort(retained->pid(), retained->element(), retained->window());
    const QString role = retained->role();
    const qint32 retainedPID = retained->pid();
    admission.target = create(
        retained->pid(), retained->original(), captureID, cohortRef, [retained] { return retained->readFocused(); },
        [retained](std::function<void(AXRetainedTargetChange)> changed) { return retained->observe(std::move(changed)); },
        admission.appInstanceIsCurrent,
        [&](CaptureFailureReason reason, std::optional<QString> detail) {
            deliveryTargetLog().info(QStringLiteral("[DELIVERY-DIAG] capture fail id=") + shortID(captureID)
                           + QStringLiteral(" reason=") + toString(reason)
                           + QStringLiteral(" notification=") + optText(detail)
                           + QStringLiteral(" pid=") + QString::number(retainedPID)
                           + QStringLiteral(" frontmost=") + optText(frontPID)
                           + QStringLiteral(" role=") + role
                           + QStringLiteral(" trusted=") + boolText(trusted)
                           + QStringLiteral(" postEvent=") + boolText(postEventAllowed()));
        });
    if (admission.target) {
        admission.target->terminal = retained->isTerminal();
        admission.target->stillFocused = [retained] { return retained->stillFocused(); };
        deliveryTargetLog().info(QStringLiteral("[DELIVERY-DIAG] capture ok id=") + shortID(captureID)
                       + QStringLiteral(" pid=") + QString::number(retainedPID) + QStringLiteral(" role=") + role
                       + QStringLiteral(" frontmost=") + optText(frontPID) + QStringLiteral(" trusted=") + boolText(trusted)
                       + QStringLiteral(" postEvent=") + boolText(postEventAllowed()));
    }
    admission.compatibilityEligible = false;
    return admission;
}

void PreparedDictationDeliveryTarget::invalidate()
{
    invalidated = true;
    // Often called from inside the observation's own callback: release it later.
    if (observation)
        runOnMain([keep = std::move(observation)] {});
    observation.reset();
}

void PreparedDictationDeliveryTarget::handleFocusChange()
{
    if (invalidated)
        return;
    if (posted || (cohortRef && cohortRef->transaction))
        invalidate();
    else
        needsRefresh = true;
}

bool PreparedDictationDeliveryTarget::showsPaste(const AXRetainedTextSnapshot &now, const AXRetainedTextSnapshot &expected,
                                                 const QString &text) const
{
    if (now == expected)
        return true;
    if (now.selection == expected.selection && withPlainLineBreaks(now.value) == withPlainLineBreaks(expected.value))
        return true;
    return terminal && DeliveryPasteAnalyzer::terminalShowsPastedTail(baseline.value, now.value, text);
}

void PreparedDictationDeliveryTarget::handleContentChange()
{
    ++contentChanges;
    if (contentObserver)
        contentObserver();
    if (invalidated)
        return;
    auto self = shared_from_this();
    if (cohortRef && cohortRef->transaction) {
        const auto &tx = *cohortRef->transaction;
        const auto poster = tx.poster.lock();
        if (poster != self) {
            ++bufferedContentEvents;
            const auto now = readFocused();
            if (now && *now == tx.expected)
                return;
            bufferedContentSawUnexpectedValue = true;
            return;
        }
        // A terminal echoes a paste in pieces and reflows its screen, and once
        // the paste keys are out any field shows what they did: the
        // confirmation's look at the field judges it, reading it once.
        if (terminal || pasteKeysSent)
            return;
        const auto now = readFocused();
        if (now && equalAsText(now->value, tx.expected.value))
            return;
        invalidate();
        abortCohortTransaction();
        return;
    }
    if (expectedSelfPost) {
        const auto now = readFocused();
        if (now && equalAsText(now->value, expectedSelfPost->value))
            return;
        invalidate();
        return;
    }
    if (selfPostReceipt) {
        const auto now = readFocused();
        if (now && *now == *selfPostReceipt)
            return;
    }
    if (!posted)
        needsRefresh = true;
    else
        invalidate();
}

bool PreparedDictationDeliveryTarget::unchanged()
{
    if (invalidated || posted || needsRefresh)
        return false;
    const auto now = readFocused();
    if (!now || invalidated || posted)
        return false;
    return *now == baseline;
}

void PreparedDictationDeliveryTarget::readAhead()
{
    readAheadAtChanges.reset();
    if (invalidated || posted || needsRefresh || !stillFocused)
        return;
    const int changes = contentChanges;
    const auto now = readFocused();
    if (!now || invalidated || posted || needsRefresh || changes != contentChanges || *now != baseline)
        return;
    readAheadAtChanges = changes;
}

bool PreparedDictationDeliveryTarget::refreshBaselineIfStale()
{
    if (invalidated || posted)
        return false;
    // Read during the recognition and neither its content nor its focus reported
    // changed since: its focus is all that is asked.
    if (readAheadAtChanges && *readAheadAtChanges == contentChanges && !needsRefresh && stillFocused)
        return stillFocused() && !invalidated && !posted && !needsRefresh;
    // One read serves both: the field as it was captured, or as the user left
    // it while the recording ran.
    const auto now = readFocused();
    if (!now || invalidated || posted)
        return false;
    if (!needsRefresh && *now == baseline)
        return true;
    if (refreshAttempted)
        return false;
    refreshAttempted = true;
    if (cohortRef && cohortRef->transaction)
        return false;
    // After a paste into this field that was never seen to arrive, no other content
    // is taken for the user's: only the content this target was captured on (the
    // field reported a change, or the focus, and reads as it did), and exactly what
    // that paste makes of it (the paste showing late: a slow desktop's reports come
    // after its confirmation has given up).
    bool lateArrival = false;
    if (cohortRef && cohortRef->hasUnconfirmedPost && *now != baseline) {
        const auto &late = cohortRef->unconfirmedPost;
        if (!late || late->baseline != baseline || *now != late->expected)
            return false;
        lateArrival = true;
    }
    if (!appInstanceIsCurrent || !appInstanceIsCurrent())
        return false;
    baseline = *now;
    if (lateArrival)
        selfPostReceipt = *now;
    needsRefresh = false;
    resetBuffered();
    return true;
}

bool PreparedDictationDeliveryTarget::beginCohortTransaction(const AXRetainedTextSnapshot &expected)
{
    if (invalidated || !posted || cohortTransactionID || !cohortRef || cohortRef->transaction)
        return false;
    PreparedDeliveryCohort::Transaction tx{QUuid::createUuid(), weak_from_this(), baseline, expected};
    cohortRef->transaction = tx;
    for (const auto &m : cohortRef->liveMembers())
        if (!m->invalidated && !m->posted)
            m->resetBuffered();
    expectedSelfPost = expected;
    cohortTransactionID = tx.id;
    return true;
}

void PreparedDictationDeliveryTarget::commitCohortTransaction(const AXRetainedTextSnapshot &expected)
{
    if (!cohortTransactionID)
        return;
    const QUuid id = *cohortTransactionID;
    if (cohortRef && cohortRef->commit(id, expected))
        selfPostReceipt = expected;
    cohortTransactionID.reset();
    expectedSelfPost.reset();
}

void PreparedDictationDeliveryTarget::abortCohortTransaction()
{
    if (!cohortTransactionID)
        return;
    const QUuid id = *cohortTransactionID;
    cohortTransactionID.reset();
    expectedSelfPost.reset();
    if (cohortRef)
        cohortRef->abort(id);
}

void PreparedDictationDeliveryTarget::transactionCommitted(const PreparedDeliveryCohort::Transaction &tx)
{
    if (invalidated || posted) {
        resetBuffered();
        return;
    }
    const auto now = readFocused();
    if (!now) {
        invalidate();
    } else if (*now == tx.expected && !bufferedContentSawUnexpectedValue) {
        if (baseline == tx.baseline) {
            baseline = tx.expected;
            selfPostReceipt = tx.expected;
        } else if (*now == baseline) {
            selfPostReceipt = *now;
        }
    } else if (*now != baseline || bufferedContentEvents != 0) {
        invalidate();
    }
    resetBuffered();
}

void PreparedDictationDeliveryTarget::transactionAborted(const PreparedDeliveryCohort::Transaction &tx)
{
    if (invalidated || posted) {
        resetBuffered();
        return;
    }
    // A paste that was posted and never confirmed, and all this target saw of it
    // was its own content: the field may show it yet. That is for the baseline's
    // one refresh to judge (it takes exactly that paste's content, nothing else).
    const auto &late = cohortRef ? cohortRef->unconfirmedPost : std::nullopt;
    if (bufferedContentEvents != 0 && !bufferedContentSawUnexpectedValue && late && late->id == tx.id
        && baseline == tx.baseline) {
        needsRefresh = true;
        resetBuffered();
        return;
    }
    const bool quiet = bufferedContentEvents == 0 && !bufferedContentSawUnexpectedValue;
    const auto now = quiet ? readFocused() : std::nullopt;
    if (!(quiet && now && *now == baseline))
        invalidate();
    resetBuffered();
}

} // namespace brintovale
