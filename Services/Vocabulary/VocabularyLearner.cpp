/*
 * Watches the text field after dictated text is delivered and turns the user's edits into
 * vocabulary candidates in the store. A delivery first cancels and waits out the capture before
 * it, then arms an edit machine and starts a polling coroutine that feeds it observed values,
 * elapsed time and field snapshots. When the machine finishes with an edit, the text before and
 * after is compared and eligible replacements are recorded. A delivery epoch tells a capture
 * whether the learner's shared state is still its own. Field access, settings, the store and
 * sleeping go through replaceable ports.
 */
#include "Services/Vocabulary/VocabularyLearner.h"

#include "Models/PostProcessingPreferences.h"
#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Workspace/Workspace.h"
#include "Services/Delivery/AXValueObservation.h"
#include "Services/Delivery/TextDeliveryCoordinator.h"
#include "Services/Vocabulary/VocabularyCaptureSession.h"
#include "Services/Vocabulary/VocabularyEntry.h"
#include "Services/Vocabulary/VocabularyStore.h"
#include "Services/Vocabulary/VocabularySystemLog.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QSet>
#include <QTimer>

namespace brintovale {

namespace {

using VocabularyLearnerKind = EditCaptureMachine::Decision::Kind;
using Trigger = EditCaptureMachine::Trigger;

const AppLog &appLog()
{
    static const AppLog log(QStringLiteral("VocabularyLearner"), QStringLiteral("com.brintovale"));
    return log;
}

void sysLog(const QString &line) { VocabularySystemLog::learner(line); }

QString eventText(const QUuid &id) { return VocabularyFileCodec::uuidText(id); }
QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

void logNote(const EditCaptureMachine::PollNote &note)
{
    using NK = EditCaptureMachine::PollNote::Kind;
    switch (note.kind) {
    case NK::stableIDUpgraded: sysLog(QStringLiteral("vocablearn.poll stableID upgraded to ") + note.stableID); break;
    case NK::revertedToOriginal: sysLog(QStringLiteral("vocablearn.poll reverted to original")); break;
    case NK::deliveredNotInField: sysLog(QStringLiteral("vocablearn.poll fallback.abort reason=deliveredNotInField")); break;
    }
}

// A waker per sleep, so a stale timer never ends a later sleep.
class SleepWaker : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void woke();
};

// Ends when the timer fires or the task is cancelled, whichever comes first. The task is passed by
// value, so the coroutine's copy keeps the sender of the signal alive during the wait.
QCoro::Task<void> realSleep(std::chrono::milliseconds ms, std::shared_ptr<VocabularyCaptureTask> task)
{
    // The cancel signal is emitted only once, so a sleep begun after it would otherwise run its
    // full time.
    if (task->isCancelled())
        co_return;
    auto waker = std::make_unique<SleepWaker>();
    SleepWaker *w = waker.get();
    // The waker is the context of both connections, so destroying it on return also drops the one
    // that has not fired.
    QTimer::singleShot(ms, w, [w] { Q_EMIT w->woke(); });
    QObject::connect(task.get(), &VocabularyCaptureTask::cancelRequested, w, [w] { Q_EMIT w->woke(); });
    co_await qCoro(w, &SleepWaker::woke);
}

} // namespace

// The flag is set before the signal, so a coroutine woken by it already finds the task cancelled.
// Further calls do nothing.
void VocabularyCaptureTask::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    Q_EMIT cancelRequested();
}

void VocabularyCaptureTask::markDone()
{
    m_done = true;
    Q_EMIT done();
}

// The numbers go to the Config members by position, so reordering those members would change their
// meaning. The sleep lengths in runCapture come from here.
const EditCaptureMachine::Config VocabularyLearner::captureConfig{250, 1000, 3000, 3000, 15000, 120000, 3};

// The lambdas look up their shared objects when called, so building the ports does not touch them
// yet.
VocabularyLearner::Ports VocabularyLearner::livePorts()
{
    Ports p;
    p.learningEnabled = [] { return PostProcessingPreferences::shared().enableAutoVocabularyLearning(); };
    p.store = []() -> VocabularyStore & { return VocabularyStore::shared(); };
    p.captureSnapshotWithRetry = [] { return TextDeliveryCoordinator::shared().captureSnapshotWithRetry(3, std::chrono::milliseconds(80)); };
    // Gives nothing without accessibility permission or a focused element; a poll then hands the
    // machine an empty snapshot.
    p.fieldSnapshot = []() -> std::optional<EditCaptureMachine::FieldSnapshot> {
        TextDeliveryCoordinator &c = TextDeliveryCoordinator::shared();
        if (!Accessibility::shared().isTrusted())
            return std::nullopt;
        const auto element = c.focusedElement();
        if (!element)
            return std::nullopt;
        const AXDeliverySnapshot s = c.snapshot(*element);
        return EditCaptureMachine::FieldSnapshot{s.stableID, s.elementID, s.value, s.isSecure};
    };
    p.frontmostProcessID = [] { return Workspace::shared().frontmostPID(); };
    p.observeFocusedField = [](const QUuid &elementID,
                               std::function<void(const QString &)> handler) -> std::unique_ptr<AXValueObservation> {
        TextDeliveryCoordinator &c = TextDeliveryCoordinator::shared();
        const auto element = c.focusedElement();
        // Focus may have moved since the snapshot was taken, and watching another field would
        // credit its text to this delivery. With a null result the capture works from polling
        // alone.
        if (!element || c.elementIdentity(*element) != elementID)
            return nullptr;
        return AXValueObservation::create(*element, std::move(handler));
    };
    p.sleep = realSleep;
    return p;
}

std::shared_ptr<VocabularyLearner> VocabularyLearner::shared()
{
    static std::shared_ptr<VocabularyLearner> learner = std::make_shared<VocabularyLearner>(livePorts());
    return learner;
}

// Only sleep gets a default. The other ports are tested before use, apart from store, which the
// caller must supply for learning to work.
VocabularyLearner::VocabularyLearner(Ports ports, QObject *parent) : QObject(parent), m_ports(std::move(ports))
{
    if (!m_ports.sleep)
        m_ports.sleep = realSleep;
}

// With realSleep, cancelling wakes a sleeping capture instead of leaving it to its timer. The
// coroutine holds its own reference to the task, so the task may outlive the learner.
VocabularyLearner::~VocabularyLearner()
{
    if (m_pollingTask)
        m_pollingTask->cancel();
}

// The polling task stays set after a capture ends and is dropped when the next delivery starts, so
// this can be true when hasRunningCapture is not.
bool VocabularyLearner::hasActiveCaptureForSelfCheck() const
{
    return m_pollingTask || m_activeSession || m_deliverySourceEventID;
}

bool VocabularyLearner::hasRunningCapture() const { return m_pollingTask && !m_pollingTask->isDone(); }

// The snapshot is mandatory here, so a capture started this way is prearmed and does not wait for
// captureSnapshotWithRetry.
QCoro::Task<std::optional<VocabularyDeliveryLearner::Handle>>
VocabularyLearner::recordDelivery(QString deliveredText, std::optional<QString> frontmostBundleID, DictationMode mode,
                                  QUuid sourceEventID, AXDeliverySnapshot initialSnapshot)
{
    co_return co_await recordDeliveryWith(std::move(deliveredText), std::move(frontmostBundleID), mode, sourceEventID,
                                          std::move(initialSnapshot));
}

// Returns a handle once a capture has been started, or nothing when the delivery is skipped. The
// earlier capture is ended even if this delivery then turns out to be ineligible.
QCoro::Task<std::optional<VocabularyDeliveryLearner::Handle>>
VocabularyLearner::recordDeliveryWith(QString deliveredText, std::optional<QString> frontmostBundleID, DictationMode mode,
                                      QUuid sourceEventID, std::optional<AXDeliverySnapshot> initialSnapshot)
{
    // The learner can be destroyed while this coroutine is suspended, so the pointer is tested
    // after each wait before a member is touched.
    QPointer<VocabularyLearner> self(this);
    co_await cancelActiveDeliveryForNewDelivery();
    if (!self)
        co_return std::nullopt;
    // Read after the cancel has raised it. If this delivery holds 5 and another starts during the
    // snapshot wait, the member becomes 6 and this one gives up as superseded.
    const quint64 epoch = m_deliveryEpoch;

    const bool enabled = m_ports.learningEnabled ? m_ports.learningEnabled() : false;
    // Counts learned entries that are not rejected, for the eligibility rule. With learning off or
    // in another mode the store is not read and the count stays 0.
    qsizetype autoCount = 0;
    if (enabled && mode == DictationMode::dictate) {
        for (const VocabularyEntry &e : m_ports.store().entries())
            if (e.source == VocabularyEntry::Source::autoLearned
                && e.resolvedLearningStatus() != VocabularyEntry::LearningStatus::rejected)
                ++autoCount;
    }
    if (const auto reason = VocabularyCorrectionStrategy::ineligibilityReason(enabled, mode, autoCount, frontmostBundleID)) {
        sysLog(QStringLiteral("vocablearn.skip reason=") + *reason);
        co_return std::nullopt;
    }

    std::optional<AXDeliverySnapshot> snapshot = initialSnapshot;
    if (!snapshot && m_ports.captureSnapshotWithRetry)
        snapshot = co_await m_ports.captureSnapshotWithRetry();
    if (!self)
        co_return std::nullopt;
    if (m_deliveryEpoch != epoch) {
        sysLog(QStringLiteral("vocablearn.skip reason=superseded"));
        co_return std::nullopt;
    }
    // Tested before anything is stored or observed, so the value of a secure field does not enter
    // a capture.
    if (snapshot && snapshot->isSecure) {
        sysLog(QStringLiteral("vocablearn.skip reason=secureField"));
        co_return std::nullopt;
    }

    m_deliveredText = deliveredText;
    m_deliverySnapshot = snapshot;
    m_deliveryBundleID = frontmostBundleID;
    m_deliverySourceEventID = sourceEventID;
    auto session = std::make_shared<VocabularyCaptureSession>();
    m_activeSession = session;

    if (snapshot && m_ports.observeFocusedField) {
        // The session owns the observation, which is given this handler, so a strong pointer here
        // could make the two keep each other alive. Values that arrive after the session is gone
        // are dropped.
        std::weak_ptr<VocabularyCaptureSession> weak = session;
        session->observation = m_ports.observeFocusedField(snapshot->elementID, [weak](const QString &value) {
            if (auto s = weak.lock())
                s->record(value);
        });
    }

    const std::optional<Utf16Range> range = VocabularyCorrectionStrategy::deliveryRange(deliveredText, snapshot);
    const int chars = UnicodeText::characterCount(deliveredText);
    EditCaptureMachine::Arming arming;
    arming.sourceEventID = sourceEventID;
    arming.epoch = epoch;
    arming.delivered = deliveredText;
    if (snapshot) {
        arming.stableID = snapshot->stableID;
        arming.baselineValue = snapshot->value;
        arming.elementID = snapshot->elementID;
        sysLog(QStringLiteral("vocablearn.recorded stableID=%1 chars=%2").arg(arming.stableID).arg(chars));
    } else {
        // Without a snapshot the delivered text serves as the baseline and the id is built from
        // the process: 412 gives "412:unknown", and no known process gives "0:unknown".
        const qint32 pid = m_ports.frontmostProcessID ? m_ports.frontmostProcessID().value_or(0) : 0;
        arming.stableID = QString::number(pid) + QStringLiteral(":unknown");
        arming.baselineValue = deliveredText;
        sysLog(QStringLiteral("vocablearn.recorded stableID=%1 chars=%2 fallback=deliveredText").arg(arming.stableID).arg(chars));
    }
    // Looks at the caller's snapshot, not at one fetched above, so a delivery that had to fetch
    // its own is not prearmed.
    arming.startsPrearmed = initialSnapshot.has_value();
    arming.isSyntheticBaseline = !snapshot.has_value();
    arming.config = captureConfig;
    // Walks from the newest staged value to the oldest and returns the first that differs from the
    // baseline and can still be scoped to the delivered region. With baseline A and staged values
    // B, A, the last is skipped and B is tried. It captures copies because it travels with the
    // machine beyond this function.
    arming.scopedValueResolver = [deliveredText, range](const QString &baseline, const QStringList &staged) -> std::optional<QString> {
        for (qsizetype i = staged.size() - 1; i >= 0; --i) {
            if (staged[i] == baseline)
                continue;
            if (VocabularyCorrectionStrategy::scopeToDeliveredRegion(deliveredText, baseline, staged[i], range))
                return staged[i];
        }
        return std::nullopt;
    };
    EditCaptureMachine machine(std::move(arming));
    const Handle handle{machine.handle().sourceEventID, machine.handle().epoch};
    m_captureWatchesForEdits = machine.watchesForEdits();

    auto task = std::make_shared<VocabularyCaptureTask>();
    // Stored before the capture starts, because runCapture begins at once and a later delivery
    // finds the task to cancel through this member.
    m_pollingTask = task;
    // Runs up to its first sleep now, then on the main loop.
    runCapture(task, std::move(machine), session, sourceEventID, deliveredText, frontmostBundleID, range, epoch);
    co_return handle;
}

// Waits until the old capture has reported done, so its last edits are handed on under the old
// epoch before the state is reset.
QCoro::Task<void> VocabularyLearner::cancelActiveDeliveryForNewDelivery()
{
    QPointer<VocabularyLearner> self(this);
    if (std::shared_ptr<VocabularyCaptureTask> task = m_pollingTask) {
        task->cancel();
        // A finished task does not emit done again, so waiting for it here would not end.
        if (!task->isDone())
            co_await qCoro(task.get(), &VocabularyCaptureTask::done);
        if (!self)
            co_return;
    }
    m_pollingTask.reset();
    if (m_activeSession)
        m_activeSession->observation.reset();
    m_activeSession.reset();
    // Raised even when nothing was running, so a delivery never reuses the number of an earlier
    // one.
    ++m_deliveryEpoch;
    m_deliveredText.reset();
    m_deliverySnapshot.reset();
    m_deliveryBundleID.reset();
    m_deliverySourceEventID.reset();
}

// The session's observation is released whatever the epoch, since it belongs to that capture
// alone. The shared members are cleared only when the epoch is current, and m_pollingTask is left
// in place.
void VocabularyLearner::clearState(quint64 epoch, const std::shared_ptr<VocabularyCaptureSession> &session)
{
    if (session)
        session->observation.reset();
    if (epoch != m_deliveryEpoch)
        return; // a stale capture never touches a newer one
    if (m_activeSession && session && m_activeSession->id == session->id)
        m_activeSession.reset();
    m_deliveredText.reset();
    m_deliverySnapshot.reset();
    m_deliveryBundleID.reset();
    m_deliverySourceEventID.reset();
}

// Each round sleeps, feeds the machine what was observed and asks it for a decision, until it
// finishes or aborts. The arguments are held by value because the coroutine outlives the call that
// started it.
QCoro::Task<void> VocabularyLearner::runCapture(std::shared_ptr<VocabularyCaptureTask> task, EditCaptureMachine machine,
                                                std::shared_ptr<VocabularyCaptureSession> session, QUuid sourceEventID,
                                                QString delivered, std::optional<QString> bundleID,
                                                std::optional<Utf16Range> range, quint64 epoch)
{
    QPointer<VocabularyLearner> self(this);
    const EditCaptureMachine::Config &cfg = machine.config();
    for (;;) {
        // Polls at the startup interval while the elapsed time is below the startup window; a time
        // equal to the window already uses the regular interval.
        const qint64 interval = machine.elapsedMilliseconds() < cfg.startupWindowMilliseconds
            ? cfg.startupIntervalMilliseconds
            : cfg.pollIntervalMilliseconds;
        co_await m_ports.sleep(std::chrono::milliseconds(interval), task);
        if (!self)
            break;
        const VocabularyCaptureSession::Drained drained = session->drain();
        QStringList observed = drained.values;
        // A cleared field is appended as an empty string after the other values, so the machine
        // gets it as the latest one.
        if (drained.cleared)
            observed << QString();
        // Observed values go in before the cancel or tick, so an edit made during the last sleep
        // is known when the machine decides.
        machine.advance(EditCaptureMachine::Observed{observed});
        // Read once, so the machine and endCapture act on the same answer even if the task is
        // cancelled later in this round.
        const bool cancelled = task->isCancelled();
        EditCaptureMachine::Decision d = cancelled ? machine.advance(EditCaptureMachine::Cancelled{interval})
                                                   : machine.advance(EditCaptureMachine::Tick{interval});
        if (d.kind == VocabularyLearnerKind::pollSnapshot) {
            EditCaptureMachine::Snapshot input;
            // The setting is asked again at each poll, and this step does not read the field while
            // learning is off.
            if (m_ports.learningEnabled && m_ports.learningEnabled()) {
                input.snapshot = m_ports.fieldSnapshot ? m_ports.fieldSnapshot() : std::nullopt;
                input.learningEnabled = true;
                input.frontmostProcessID = m_ports.frontmostProcessID ? m_ports.frontmostProcessID() : std::nullopt;
            } else {
                input.learningEnabled = false;
            }
            d = machine.advance(input);
            if (d.kind == VocabularyLearnerKind::continued && d.note)
                logNote(*d.note);
        } else if (d.kind == VocabularyLearnerKind::confirmSnapshot) {
            EditCaptureMachine::Snapshot input;
            input.snapshot = m_ports.fieldSnapshot ? m_ports.fieldSnapshot() : std::nullopt;
            input.learningEnabled = true;
            d = machine.advance(input);
        }
        // A capture that is no longer current must not overwrite the flag of a newer one.
        if (epoch == m_deliveryEpoch)
            m_captureWatchesForEdits = machine.watchesForEdits();
        if (d.kind == VocabularyLearnerKind::finished || d.kind == VocabularyLearnerKind::aborted) {
            // Clearing first stops the observation before the edits are processed. The arguments
            // of endCapture carry what it needs, so the cleared members are not missed.
            clearState(epoch, session);
            endCapture(d, cancelled, delivered, bundleID, sourceEventID, range);
            break;
        }
    }
    // Reached by every way out of the loop, since a new delivery may be waiting for done. The
    // learner is tested again afterwards because code resumed by the signal could destroy it.
    task->markDone();
    if (self)
        Q_EMIT captureEnded();
}

// An abort is only logged. A finish logs its trigger and any note that came before it, then passes
// edited text to processEdits.
void VocabularyLearner::endCapture(const EditCaptureMachine::Decision &d, bool cancelled, const QString &delivered,
                                   const std::optional<QString> &bundleID, const QUuid &sourceEventID,
                                   const std::optional<Utf16Range> &range)
{
    if (d.kind == VocabularyLearnerKind::aborted) {
        if (d.abortReason == EditCaptureMachine::AbortReason::secureFieldOnUpgrade)
            sysLog(QStringLiteral("vocablearn.poll fallback.abort reason=secureField"));
        sysLog(QStringLiteral("vocablearn.abort reason=") + EditCaptureMachine::abortReasonName(d.abortReason));
        return;
    }
    // A finished decision has to carry its finish data, as it is read here without a test.
    const EditCaptureMachine::Finish &f = *d.finish;
    if (f.precedingNote)
        logNote(*f.precedingNote);
    switch (f.trigger) {
    case Trigger::axObserverCleared:
        sysLog(QStringLiteral("vocablearn.trigger reason=axValueObserverCleared edited=") + boolText(f.edited));
        appLog().info(QStringLiteral("vocablearn.capture event=") + eventText(sourceEventID)
                      + QStringLiteral(" reason=axObserverClear edited=") + boolText(f.edited));
        break;
    case Trigger::cancelledNewRecording:
        sysLog(QStringLiteral("vocablearn.trigger reason=cancelled(newRecording) absoluteElapsed=%1s edited=%2")
                   .arg(f.absoluteElapsedSeconds)
                   .arg(boolText(f.edited)));
        break;
    case Trigger::absoluteTimeout:
        sysLog(QStringLiteral("vocablearn.trigger reason=absoluteTimeout absoluteElapsed=%1s").arg(f.absoluteElapsedSeconds));
        break;
    case Trigger::editIdle:
        // Whole seconds by integer division: 2900 milliseconds are logged as 2s.
        sysLog(QStringLiteral("vocablearn.trigger reason=editIdle idleSinceLastEdit=%1s").arg(f.idleSinceLastEditMilliseconds / 1000));
        break;
    case Trigger::settle:
        sysLog(QStringLiteral("vocablearn.trigger reason=settle totalSinceLastEdit=%1s").arg(f.totalSinceLastEditMilliseconds / 1000));
        break;
    case Trigger::focusLost:
        sysLog(QStringLiteral("vocablearn.trigger reason=focusLost absoluteElapsed=%1s").arg(f.absoluteElapsedSeconds));
        break;
    case Trigger::fieldCleared:
        sysLog(QStringLiteral("vocablearn.trigger reason=fieldCleared absoluteElapsed=%1s").arg(f.absoluteElapsedSeconds));
        break;
    }
    if (!f.edited) {
        sysLog(QStringLiteral("vocablearn.check.skip reason=noChange"));
        return;
    }
    if (!cancelled) {
        processEdits(f.before, f.after, delivered, bundleID, sourceEventID, range);
        return;
    }
    // A new delivery is waiting: learn from the old edit without holding it up.
    QPointer<VocabularyLearner> self(this);
    // Posted to the event loop with copies of the values, since the originals belong to a
    // coroutine that may be gone by then. The application is the context, so the learner's own
    // lifetime is tested through self.
    QTimer::singleShot(0, QCoreApplication::instance(), [self, f, delivered, bundleID, sourceEventID, range] {
        if (self)
            self->processEdits(f.before, f.after, delivered, bundleID, sourceEventID, range);
    });
}

// Turns the difference between the two texts into word pairs, records each distinct replacement
// once and asks for a toast if one became confirmed. The returns before the store is fetched leave
// it unchanged.
void VocabularyLearner::processEdits(const QString &before, const QString &after, const QString &delivered,
                                     const std::optional<QString> &bundleID, const QUuid &sourceEventID,
                                     const std::optional<Utf16Range> &range)
{
    if (before == after) {
        sysLog(QStringLiteral("vocablearn.process.skip reason=noChange"));
        return;
    }
    const QString event = eventText(sourceEventID);
    const auto diff = VocabularyCorrectionStrategy::extractStructuralReplacements(delivered, before, after, range);
    // No result is logged as a failed scope, while an empty list further down means the scope was
    // found but held no structural replacement.
    if (!diff) {
        sysLog(QStringLiteral("vocablearn.process.skip reason=scopeFailed"));
        appLog().info(QStringLiteral("vocablearn.decision event=") + event + QStringLiteral(" outcome=ignored reason=scopeFailed"));
        return;
    }
    if (diff->replacements.isEmpty()) {
        sysLog(QStringLiteral("vocablearn.check.skip reason=noStructuralReplacement"));
        appLog().info(QStringLiteral("vocablearn.decision event=") + event
                      + QStringLiteral(" outcome=ignored reason=noStructuralReplacement"));
        return;
    }
    QList<LearnerCorrection> corrections;
    for (const auto &p : VocabularyCorrectionStrategy::vocabularyEligiblePairs(diff->replacements, diff->scopedBefore,
                                                                               diff->scopedAfter))
        corrections.append({VocabularyEntry::EntryType::vocabSubstitution, p.old, p.replacement, std::nullopt});
    if (corrections.isEmpty())
        return;

    VocabularyStore &store = m_ports.store();
    // Replacements are compared in lower case, so "Kubernetes" and "kubernetes" in one edit give
    // one record, from whichever comes first.
    QSet<QString> seen;
    QList<VocabularyToastItem> toast;
    for (const LearnerCorrection &c : corrections) {
        const QString key = UnicodeText::lowercased(c.replacement);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        const bool strong = VocabularyCorrectionStrategy::isStrongLocalEvidence(c.old, c.replacement);
        const auto outcome = store.recordCandidate(c.replacement, c.old, bundleID, sourceEventID, strong);
        appLog().info(QStringLiteral("vocablearn.decision event=") + event + QStringLiteral(" outcome=") + outcome.logForm()
                      + QStringLiteral(" strong=") + boolText(strong) + QStringLiteral(" sourceChars=")
                      + QString::number(UnicodeText::characterCount(c.old)) + QStringLiteral(" targetChars=")
                      + QString::number(UnicodeText::characterCount(c.replacement)));
        if (outcome.kind == VocabularyStore::CandidateOutcome::Kind::confirmed) {
            const auto entry = store.entry(c.replacement);
            // The id stays unset if the lookup finds no entry; the toast item is added all the
            // same.
            toast.append({VocabularyEntry::EntryType::vocabSubstitution, c.replacement,
                          entry ? std::optional<QUuid>(entry->id) : std::nullopt, c.replacement});
        }
    }
    if (!toast.isEmpty()) {
        if (m_ports.showToast)
            m_ports.showToast(toast);
        return;
    }
    QStringList listed;
    for (const LearnerCorrection &c : corrections) {
        // Adds folded sources to retained records, as resolvedLearningStatus does: 3 and 2 give
        // freq=5. A word without an entry shows 0.
        qint64 n = 0;
        if (const auto entry = store.entry(c.replacement))
            n = (entry->evidenceSummary ? entry->evidenceSummary->distinctSourceCount : 0) + entry->corrections.size();
        listed << c.replacement + QStringLiteral("(freq=") + QString::number(n) + QLatin1Char(')');
    }
    sysLog(QStringLiteral("vocablearn.recorded: [") + listed.join(QStringLiteral(", "))
           + QStringLiteral("] (no new threshold crossings)"));
}

// Sets the three members that hasActiveCaptureForSelfCheck looks at and starts a capture that
// reads no field and runs until cancelled. The epoch is raised first and passed along, so that
// clearState accepts it later.
void VocabularyLearner::installLifecycleSelfCheckCapture()
{
    ++m_deliveryEpoch;
    const quint64 epoch = m_deliveryEpoch;
    auto session = std::make_shared<VocabularyCaptureSession>();
    m_activeSession = session;
    m_deliverySourceEventID = QUuid::createUuid();
    auto task = std::make_shared<VocabularyCaptureTask>();
    m_pollingTask = task;
    runLifecycleSelfCheck(task, session, epoch);
}

QCoro::Task<void> VocabularyLearner::runLifecycleSelfCheck(std::shared_ptr<VocabularyCaptureTask> task,
                                                           std::shared_ptr<VocabularyCaptureSession> session,
                                                           quint64 epoch)
{
    QPointer<VocabularyLearner> self(this);
    while (!task->isCancelled()) {
        co_await realSleep(std::chrono::milliseconds(10), task);
        if (!self)
            break;
    }
    // State is cleared before done is signalled, so whoever waits for the task finds the session
    // already released.
    if (self)
        clearState(epoch, session);
    task->markDone();
}

} // namespace brintovale

#include "VocabularyLearner.moc"
