/*
 * Advances a state machine that decides when editing of a delivered text is over. A Tick adds
 * time, folds in the staged observations and then either finishes or asks for a field snapshot;
 * the Snapshot that answers is interpreted and returns the machine to polling unless it ends the
 * capture. Observed texts are only staged, and take effect at the next accepted Tick or Cancelled.
 * Every finish goes through finishWith(), which reports the current baseline against the last
 * non-blank text.
 */
#include "Services/Vocabulary/EditCaptureMachine.h"

#include "Platform/Core/UnicodeText.h"
#include "Services/Vocabulary/VocabularyText.h"

namespace brintovale {

namespace {
// Field texts are compared with this rather than with ==, so what counts as an edit depends on
// canonicallyEqual.
bool same(const QString &a, const QString &b) { return VocabularyText::canonicallyEqual(a, b); }
bool blank(const QString &s) { return UnicodeText::isBlank(s); }
using Kind = EditCaptureMachine::Decision::Kind;
} // namespace

// baselineValue is copied into m_currentBaseline and later moved into m_lastNonEmptyValue. Members
// are initialised in declaration order, so the baseline must stay declared first or it would copy
// a moved-from string.
EditCaptureMachine::EditCaptureMachine(Arming arming)
    : m_handle{arming.sourceEventID, arming.epoch},
      m_delivered(std::move(arming.delivered)),
      m_config(arming.config),
      m_startsPrearmed(arming.startsPrearmed),
      m_scopedValueResolver(std::move(arming.scopedValueResolver)),
      m_currentBaseline(arming.baselineValue),
      m_currentStableID(std::move(arming.stableID)),
      m_currentElementID(arming.elementID),
      m_needsStableIDUpgrade(arming.isSyntheticBaseline),
      m_hasObservedDelivery(!arming.startsPrearmed),
      m_lastNonEmptyValue(std::move(arming.baselineValue))
{
}

QString EditCaptureMachine::triggerName(Trigger t)
{
    switch (t) {
    case Trigger::axObserverCleared: return QStringLiteral("axObserverCleared");
    case Trigger::cancelledNewRecording: return QStringLiteral("cancelledNewRecording");
    case Trigger::absoluteTimeout: return QStringLiteral("absoluteTimeout");
    case Trigger::editIdle: return QStringLiteral("editIdle");
    case Trigger::settle: return QStringLiteral("settle");
    case Trigger::focusLost: return QStringLiteral("focusLost");
    case Trigger::fieldCleared: return QStringLiteral("fieldCleared");
    }
    return {};
}

QString EditCaptureMachine::abortReasonName(AbortReason r)
{
    return r == AbortReason::settingDisabled ? QStringLiteral("settingDisabled") : QStringLiteral("secureFieldOnUpgrade");
}

qint32 EditCaptureMachine::originalProcessID(const QString &stableID)
{
    // The process ID is the first non-empty part between colons: "412:field:7" gives 412. An empty
    // or non-numeric start gives 0, which interpretPoll() does not accept as a match.
    const QStringList parts = stableID.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return 0;
    bool ok = false;
    const qint32 pid = parts.first().toInt(&ok, 10);
    return ok ? pid : 0;
}

EditCaptureMachine::Decision EditCaptureMachine::finishWith(Trigger trigger, bool wasCancelled, std::optional<PollNote> note)
{
    m_phase = Phase::finished;
    Finish f;
    f.trigger = trigger;
    f.before = m_currentBaseline;
    f.after = m_lastNonEmptyValue;
    // Compared afresh instead of using m_hasDetectedEdit, because the confirming snapshot and the
    // resolver can change the final text shortly before this.
    f.edited = !same(f.after, f.before);
    f.wasCancelled = wasCancelled;
    // Whole seconds, rounded down: 2999 ms is reported as 2.
    f.absoluteElapsedSeconds = m_elapsedMilliseconds / 1000;
    f.idleSinceLastEditMilliseconds = m_idleSinceLastEditMilliseconds;
    f.totalSinceLastEditMilliseconds = m_totalSinceLastEditMilliseconds;
    f.precedingNote = std::move(note);
    Decision d = Decision::of(Kind::finished);
    d.finish = f;
    return d;
}

EditCaptureMachine::Decision EditCaptureMachine::abortWith(AbortReason reason)
{
    m_phase = Phase::aborted;
    Decision d = Decision::of(Kind::aborted);
    d.abortReason = reason;
    return d;
}

// Leaves the idle counter alone: interpretPoll() adds the remembered tick to it once a poll shows
// the edited text unchanged.
void EditCaptureMachine::countTime(qint64 ms)
{
    m_lastTickMilliseconds = ms;
    m_elapsedMilliseconds += ms;
    m_totalSinceLastEditMilliseconds += ms;
}

std::optional<EditCaptureMachine::Finish> EditCaptureMachine::drainAndReplay()
{
    if (m_stagedValues.isEmpty() && !m_stagedClear)
        return std::nullopt;
    // Staging is emptied as it is read, so no observation is replayed twice.
    const QStringList staged = std::exchange(m_stagedValues, {});
    const bool clear = std::exchange(m_stagedClear, false);
    // An observation, even a lone clear, is taken as proof that the delivery reached the field.
    if (m_startsPrearmed)
        m_hasObservedDelivery = true;
    QList<VocabularyObservationReplay::Event> events;
    for (const QString &v : staged)
        events << VocabularyObservationReplay::Event::changed(v);
    // The clear goes last wherever it was observed, so texts staged with it still count: "a",
    // blank, "b" finishes with "b" as the text after.
    if (clear)
        events << VocabularyObservationReplay::Event::clear();
    const auto state = VocabularyObservationReplay::reduce(
        m_currentBaseline, {m_lastNonEmptyValue, m_hasDetectedEdit, false}, events);
    // Only the net result matters: values that end where they began do not restart the edit
    // timers.
    if (!same(state.lastNonEmptyValue, m_lastNonEmptyValue)) {
        m_lastNonEmptyValue = state.lastNonEmptyValue;
        m_hasDetectedEdit = state.hasDetectedEdit;
        m_idleSinceLastEditMilliseconds = 0;
        m_totalSinceLastEditMilliseconds = 0;
    }
    if (state.wasCleared)
        return finishWith(Trigger::axObserverCleared).finish;
    return std::nullopt;
}

EditCaptureMachine::Decision EditCaptureMachine::advance(const Input &input)
{
    if (const auto *o = std::get_if<Observed>(&input)) {
        // Observations are accepted while a snapshot is awaited as well, and wait for the next
        // Tick.
        if (m_phase == Phase::finished || m_phase == Phase::aborted)
            return Decision::of(Kind::none);
        for (const QString &t : o->texts) {
            if (blank(t))
                m_stagedClear = true;
            else
                m_stagedValues << t;
        }
        return Decision::of(Kind::none);
    }
    if (const auto *t = std::get_if<Tick>(&input)) {
        // A Tick that comes before the requested Snapshot is ignored and its time is not counted,
        // so the caller has to answer first.
        if (m_phase != Phase::polling)
            return Decision::of(Kind::none);
        // Time is added before the replay, so an edit found in this tick starts again from zero
        // instead of inheriting the tick's length.
        countTime(t->milliseconds);
        if (auto f = drainAndReplay()) {
            Decision d = Decision::of(Kind::finished);
            d.finish = f;
            return d;
        }
        // Both sides are cut to whole seconds, so a limit of 90500 ms is reached at 90000 ms.
        if (m_elapsedMilliseconds / 1000 >= m_config.absoluteMaxTimeoutMilliseconds / 1000)
            return finishWith(Trigger::absoluteTimeout);
        // With a threshold of 3000 and ticks of 1000, an edit polled on tick 1 is seen unchanged
        // on ticks 2 to 4, which brings idle time to 3000; tick 5 then asks for one last reading.
        if (m_hasDetectedEdit && m_idleSinceLastEditMilliseconds >= m_config.editIdleThresholdMilliseconds) {
            m_phase = Phase::awaitingEditIdleConfirmation;
            return Decision::of(Kind::confirmSnapshot);
        }
        // This total also grows over ticks whose poll found no field, which add no idle time, so
        // it can run out first.
        if (m_hasDetectedEdit && m_totalSinceLastEditMilliseconds >= m_config.settleTimeoutMilliseconds)
            return finishWith(Trigger::settle);
        m_phase = Phase::awaitingPollSnapshot;
        return Decision::of(Kind::pollSnapshot);
    }
    if (const auto *c = std::get_if<Cancelled>(&input)) {
        if (m_phase != Phase::polling)
            return Decision::of(Kind::none);
        countTime(c->milliseconds);
        // Copied before the replay empties the list, because the resolver is given the raw
        // observations.
        const QStringList staged = m_stagedValues;
        // A staged clear wins over the cancellation and finishes as axObserverCleared, with
        // wasCancelled false.
        if (auto f = drainAndReplay()) {
            Decision d = Decision::of(Kind::finished);
            d.finish = f;
            return d;
        }
        if (m_scopedValueResolver) {
            // A resolved value replaces what was observed; without one the last known text stands.
            if (const auto value = m_scopedValueResolver(m_currentBaseline, staged)) {
                m_lastNonEmptyValue = *value;
                m_hasDetectedEdit = !same(*value, m_currentBaseline);
            }
        }
        return finishWith(Trigger::cancelledNewRecording, true);
    }
    const auto &s = std::get<Snapshot>(input);
    if (m_phase == Phase::awaitingPollSnapshot) {
        Decision d = interpretPoll(s);
        // Only a continued decision resumes polling; finishing and aborting have already set their
        // own final phase.
        if (d.kind == Kind::continued)
            m_phase = Phase::polling;
        return d;
    }
    if (m_phase == Phase::awaitingEditIdleConfirmation) {
        // The last reading counts only if it comes from the same element and is not blank.
        // Otherwise the known text is kept, and the capture finishes either way.
        if (s.snapshot && m_currentElementID && *m_currentElementID == s.snapshot->elementID && !blank(s.snapshot->value)
            && !same(s.snapshot->value, m_lastNonEmptyValue))
            m_lastNonEmptyValue = s.snapshot->value;
        return finishWith(Trigger::editIdle);
    }
    return Decision::of(Kind::none);
}

EditCaptureMachine::Decision EditCaptureMachine::interpretPoll(const Snapshot &s)
{
    if (!s.learningEnabled)
        return abortWith(AbortReason::settingDisabled);
    if (!s.snapshot) {
        // The count includes this miss: a tolerance of 3 lets two misses in a row pass and
        // finishes on the third, while 0 or 1 finishes on the first.
        if (++m_consecutiveNilCount >= m_config.nilSnapshotTolerance)
            return finishWith(Trigger::focusLost);
        return Decision::continuedWith();
    }
    m_consecutiveNilCount = 0;
    const FieldSnapshot &snap = *s.snapshot;
    // A synthetic baseline is replaced by the first real reading, provided the field is not
    // secure, the original process is in front and the delivered text is present.
    if (m_needsStableIDUpgrade) {
        if (snap.isSecure)
            return abortWith(AbortReason::secureFieldOnUpgrade);
        // Zero is refused outright, since originalProcessID() also returns 0 when it finds no
        // number and the two would compare equal.
        if (!s.frontmostProcessID || *s.frontmostProcessID == 0
            || *s.frontmostProcessID != originalProcessID(m_currentStableID))
            return finishWith(Trigger::focusLost);
        if (snap.value.contains(m_delivered) || VocabularyText::nfc(snap.value).contains(VocabularyText::nfc(m_delivered))) {
            m_currentStableID = snap.stableID;
            m_currentElementID = snap.elementID;
            m_needsStableIDUpgrade = false;
            // The whole field becomes the baseline, so text around the delivery is not taken for
            // an edit: delivering "hello" into "Hi, hello" starts from "Hi, hello".
            m_currentBaseline = m_lastNonEmptyValue = snap.value;
            return Decision::continuedWith(PollNote{PollNote::Kind::stableIDUpgraded, snap.stableID});
        }
        return finishWith(Trigger::focusLost, false, PollNote{PollNote::Kind::deliveredNotInField, {}});
    }
    const QString &v = snap.value;
    if (!m_currentElementID || *m_currentElementID != snap.elementID)
        return finishWith(Trigger::focusLost);
    // Until the expected text has been seen, a different value is the field before delivery, not
    // an edit.
    if (m_startsPrearmed && !m_hasObservedDelivery) {
        if (!same(v, m_currentBaseline))
            return Decision::continuedWith();
        m_hasObservedDelivery = true;
    }
    // A field whose baseline was already blank cannot be cleared, so it does not finish here.
    if (blank(v) && !blank(m_currentBaseline))
        return finishWith(Trigger::fieldCleared);
    if (!same(v, m_lastNonEmptyValue) && !same(v, m_currentBaseline)) {
        m_lastNonEmptyValue = v;
        m_hasDetectedEdit = true;
        m_idleSinceLastEditMilliseconds = m_totalSinceLastEditMilliseconds = 0;
        return Decision::continuedWith();
    }
    // Going back to the baseline withdraws the edit, so the idle and settle limits no longer apply
    // until another edit is seen.
    if (same(v, m_currentBaseline) && m_hasDetectedEdit) {
        m_lastNonEmptyValue = m_currentBaseline;
        m_hasDetectedEdit = false;
        m_idleSinceLastEditMilliseconds = m_totalSinceLastEditMilliseconds = 0;
        return Decision::continuedWith(PollNote{PollNote::Kind::revertedToOriginal, {}});
    }
    if (same(v, m_currentBaseline))
        return Decision::continuedWith();
    // Reached only when the text differs from the baseline and equals the last value seen, so just
    // this quiet time counts as idle.
    m_idleSinceLastEditMilliseconds += m_lastTickMilliseconds;
    return Decision::continuedWith();
}

VocabularyObservationReplay::State VocabularyObservationReplay::reduce(const QString &baseline, State state,
                                                                       const QList<Event> &events)
{
    for (const Event &e : events) {
        if (e.cleared) {
            // Ends the fold at once: later events are dropped and the last non-blank value
            // survives the clear.
            state.wasCleared = true;
            return state;
        }
        if (blank(e.value))
            continue;
        state.lastNonEmptyValue = e.value;
        // Judged against the baseline, not the previous value: with baseline "cat", the values
        // "cart" then "cat" end with no edit.
        state.hasDetectedEdit = !same(e.value, baseline);
        // True only if the state passed in was already cleared; one non-blank value is then folded
        // in and the rest are ignored.
        if (state.wasCleared)
            return state;
    }
    return state;
}

} // namespace brintovale
