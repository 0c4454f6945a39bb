/*
 * Declares the inputs, decisions and state of a capture that follows one delivered text until the
 * user stops editing it. The owner builds the machine from an Arming and calls advance() with one
 * Input at a time, acting on the Decision it gets back. A request for a snapshot has to be
 * answered with a Snapshot before the next Tick counts, and a finished or aborted machine answers
 * none from then on. The replay class at the end is the stateless rule the machine uses to fold
 * observed values.
 */
#pragma once
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <optional>
#include <variant>

namespace brintovale {

// Decides, from what the learner feeds it, when the user has finished editing a
// delivered text and which field texts stood before and after. A plain value:
// no clock, no timer, no input or output.
class EditCaptureMachine {
public:
    // The defaults are not working values: with a maximum of 0, the first Tick already finishes
    // the capture. The machine itself does not read the first three durations; it only exposes
    // them through config().
    struct Config {
        qint64 startupIntervalMilliseconds = 0;
        qint64 pollIntervalMilliseconds = 0;
        qint64 startupWindowMilliseconds = 0;
        qint64 editIdleThresholdMilliseconds = 0;
        qint64 settleTimeoutMilliseconds = 0;
        qint64 absoluteMaxTimeoutMilliseconds = 0;
        int nilSnapshotTolerance = 0;
        bool operator==(const Config &) const = default;
    };

    // Carried unchanged from the Arming, so the owner can tell which capture a machine belongs to;
    // no decision depends on it.
    struct Handle {
        QUuid sourceEventID;
        quint64 epoch = 0;
        bool operator==(const Handle &) const = default;
    };

    using ScopedValueResolver = std::function<std::optional<QString>(const QString &baseline, const QStringList &observed)>;

    struct Arming {
        QUuid sourceEventID;
        quint64 epoch = 0;
        QString delivered;
        // Serves as both the first baseline and the first last-known text, so a capture starts
        // with no edit.
        QString baselineValue;
        QString stableID;
        // May be empty when the baseline is synthetic, because the first accepted snapshot
        // supplies it. Otherwise the first poll that returns a field finishes as focusLost.
        std::optional<QUuid> elementID;
        // The baseline is the text expected after delivery; polls that read something else are
        // ignored until it, or an observation, has appeared.
        bool startsPrearmed = false;
        bool isSyntheticBaseline = false;
        Config config;
        ScopedValueResolver scopedValueResolver;
    };

    struct FieldSnapshot {
        QString stableID;
        QUuid elementID;
        QString value;
        bool isSecure = false;
        bool operator==(const FieldSnapshot &) const = default;
    };

    struct Observed {
        // In the order seen. A blank entry stands for the field being cleared.
        QStringList texts;
    };
    struct Tick {
        // The time passed since the previous tick, not a timestamp: the machine adds these up.
        qint64 milliseconds = 0;
    };
    struct Cancelled {
        qint64 milliseconds = 0;
    };
    struct Snapshot {
        // Empty when no field could be read; the machine counts such misses in a row.
        std::optional<FieldSnapshot> snapshot;
        bool learningEnabled = true;
        // Consulted only while a synthetic baseline waits to be replaced.
        std::optional<qint32> frontmostProcessID;
    };
    using Input = std::variant<Observed, Tick, Cancelled, Snapshot>;

    struct PollNote {
        enum class Kind { stableIDUpgraded, revertedToOriginal, deliveredNotInField };
        Kind kind = Kind::revertedToOriginal;
        QString stableID; // stableIDUpgraded
        bool operator==(const PollNote &) const = default;
    };

    // Two triggers report an emptied field: axObserverCleared comes from staged observations,
    // fieldCleared from a polled snapshot.
    enum class Trigger { axObserverCleared, cancelledNewRecording, absoluteTimeout, editIdle, settle, focusLost, fieldCleared };
    // An abort carries no Finish, so no field text leaves the machine with it.
    enum class AbortReason { settingDisabled, secureFieldOnUpgrade };

    struct Finish {
        Trigger trigger = Trigger::editIdle;
        // The baseline at the end, which is the real field text if a synthetic baseline was
        // replaced.
        QString before;
        // The last non-blank text, so a cleared field still reports what it held before.
        QString after;
        bool edited = false;
        // Set only together with cancelledNewRecording.
        bool wasCancelled = false;
        qint64 absoluteElapsedSeconds = 0;
        qint64 idleSinceLastEditMilliseconds = 0;
        qint64 totalSinceLastEditMilliseconds = 0;
        // Filled only when the delivered text was not found in the field; the other notes travel
        // with continued decisions.
        std::optional<PollNote> precedingNote;
        bool operator==(const Finish &) const = default;
    };

    struct Decision {
        enum class Kind { none, pollSnapshot, confirmSnapshot, continued, finished, aborted };
        Kind kind = Kind::none;
        std::optional<PollNote> note; // continued
        std::optional<Finish> finish; // finished
        // Has no empty value, so it means something only when kind is aborted.
        AbortReason abortReason = AbortReason::settingDisabled; // aborted
        bool operator==(const Decision &) const = default;

        static Decision of(Kind k) { return Decision{k, std::nullopt, std::nullopt, AbortReason::settingDisabled}; }
        static Decision continuedWith(std::optional<PollNote> n = std::nullopt)
        {
            return Decision{Kind::continued, std::move(n), std::nullopt, AbortReason::settingDisabled};
        }
    };

    explicit EditCaptureMachine(Arming arming);

    Decision advance(const Input &input);

    const Config &config() const { return m_config; }
    qint64 elapsedMilliseconds() const { return m_elapsedMilliseconds; }
    const Handle &handle() const { return m_handle; }
    const QString &currentBaseline() const { return m_currentBaseline; }
    const QString &lastNonEmptyValue() const { return m_lastNonEmptyValue; }
    bool hasDetectedEdit() const { return m_hasDetectedEdit; }
    // The delivered text has been seen in the field, so later reads count as edits.
    bool watchesForEdits() const { return m_hasObservedDelivery && !m_needsStableIDUpgrade; }
    qint64 idleSinceLastEditMilliseconds() const { return m_idleSinceLastEditMilliseconds; }
    qint64 totalSinceLastEditMilliseconds() const { return m_totalSinceLastEditMilliseconds; }
    const QString &currentStableID() const { return m_currentStableID; }

    static qint32 originalProcessID(const QString &stableID);
    static QString triggerName(Trigger t);
    static QString abortReasonName(AbortReason r);

private:
    // Ticks and cancellations are accepted only in polling. The two awaiting phases each take one
    // Snapshot, and the last two are final.
    enum class Phase { polling, awaitingPollSnapshot, awaitingEditIdleConfirmation, finished, aborted };

    Decision finishWith(Trigger trigger, bool wasCancelled = false, std::optional<PollNote> note = std::nullopt);
    Decision abortWith(AbortReason reason);
    std::optional<Finish> drainAndReplay();
    Decision interpretPoll(const Snapshot &s);
    void countTime(qint64 ms);

    Handle m_handle;
    QString m_delivered;
    Config m_config;
    bool m_startsPrearmed = false;
    ScopedValueResolver m_scopedValueResolver;
    // The text edits are measured against. It changes only when a synthetic baseline is replaced.
    QString m_currentBaseline;
    QString m_currentStableID;
    std::optional<QUuid> m_currentElementID;
    bool m_needsStableIDUpgrade = false;
    bool m_hasObservedDelivery = true;
    bool m_hasDetectedEdit = false;
    QString m_lastNonEmptyValue;
    // Grows only on polls that find the edited text unchanged, whereas the total below grows on
    // every accepted tick; an edit sets both to zero.
    qint64 m_idleSinceLastEditMilliseconds = 0;
    qint64 m_totalSinceLastEditMilliseconds = 0;
    qint64 m_elapsedMilliseconds = 0;
    qint64 m_lastTickMilliseconds = 0;
    int m_consecutiveNilCount = 0;
    // Observations held since the last replay. Blank ones are recorded only in the flag below, so
    // their place in the order is not kept.
    QStringList m_stagedValues;
    bool m_stagedClear = false;
    Phase m_phase = Phase::polling;
};

// What text delivery keeps of a capture it armed.
struct EditCaptureArming {
    enum class Kind { notArmed, armed, confirmed };
    Kind kind = Kind::notArmed;
    EditCaptureMachine::Handle handle;
    bool operator==(const EditCaptureArming &) const = default;
};

// The rule that folds observed field values into the current value.
class VocabularyObservationReplay {
public:
    struct State {
        QString lastNonEmptyValue;
        bool hasDetectedEdit = false;
        bool wasCleared = false;
        bool operator==(const State &) const = default;
    };
    // A clear ignores value, and a change to a blank value is skipped by reduce() instead of being
    // treated as a clear.
    struct Event {
        bool cleared = false;
        QString value; // a change
        static Event changed(QString v) { return Event{false, std::move(v)}; }
        static Event clear() { return Event{true, {}}; }
    };
    // Works on its own copy of the state and returns it, so the caller decides what to take over.
    static State reduce(const QString &baseline, State current, const QList<Event> &events);
};

} // namespace brintovale
