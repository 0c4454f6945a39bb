/*
 * Declares a router whose state is public plain data, so a test can set it up, feed one input and
 * compare both the state and the decisions. Inputs append to a list owned by the caller and do not
 * clear it. The caller passes a current Context each time, because the router keeps no clock,
 * registry or recording flag. Some decisions expect an answer later: scheduleDisambiguation leads
 * to disambiguationElapsed and armStuckReset to performStuckReset, and both refuse if the state
 * has moved on meanwhile.
 */
#pragma once
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <optional>
#include <vector>

#include "Services/Shortcuts/GhostShiftRegressionCheckResult.h"
#include "Services/Shortcuts/ShortcutRegistry.h"
#include "Services/Shortcuts/ShortcutTriggerConsumption.h"

namespace brintovale {

// The decision engine of the global shortcuts: a plain value that turns each input
// into an ordered list of decisions. No timers, locks, I/O or logging.
class ShortcutRouter {
public:
    struct Slot {
        // An entry may exist with this false: a chord whose keys were not fresh yet, or a press
        // already released or reset.
        bool isDown = false;
        std::optional<QDateTime> pressTime;
        double eventTimestamp = 0;
        // Set when a chord has used this press, in the chord's own slot as well. It keeps
        // shortcutHeld from acting twice and shortcutUp from evaluating the release.
        bool secondaryConsumed = false;
        // Separate from secondaryConsumed because it silences only the release; shortcutHeld does
        // not look at it.
        bool tabConsumed = false;
        bool operator==(const Slot &) const = default;
    };

    // A snapshot for one input. The router does not change it, so after an activate the caller has
    // to report the new recording state in the next Context.
    struct Context {
        ShortcutRegistry registry;
        bool isRecording = false;
        bool isSpaceEventTapAvailable = false;
        bool isAccessibilityGranted = false;
        QDateTime now;
        // Must be on the same scale as the event timestamps, since spaceChord takes the larger of
        // the two. It is unrelated to `now`, which is compared with recordingStartTime.
        double systemUptime = 0;
        std::optional<QDateTime> recordingStartTime;
        bool operator==(const Context &) const = default;
    };

    struct PendingDisambiguation {
        QString stateKey;
        ShortcutString shortcut;
        DictationMode mode = DictationMode::dictate;
        // Doubles as the identity of the press: disambiguationElapsed compares it exactly, so it
        // must be handed back unrounded.
        double eventTimestamp = 0;
        bool operator==(const PendingDisambiguation &) const = default;
    };

    struct Activation {
        DictationMode mode = DictationMode::dictate;
        QDateTime date;
        bool operator==(const Activation &) const = default;
    };

    enum class ActivationSource { shortcutDown, shortcutHeld, spaceChord };

    struct Decision {
        // The order is tied to the name table in kindName; change both together.
        enum class Kind {
            armStuckReset,
            cancelStuckReset,
            scheduleDisambiguation,
            fireDisambiguation,
            blockSingleModifierFallback,
            activate,
            stopRecording,
            upgradeMode,
            modeLocked,
            evaluateRelease,
            fnKeyUpDebounced,
            fnSpuriousReleaseDebounced,
            purgedStaleModifier,
            discardTriggerConsumption,
            ensureEventTapInstalled,
            cancelDisambiguation,
            spaceModeLocked,
            secondaryModeLocked,
            syncTriggerSnapshot,
            cycleDictateSkill,
        };
        Kind kind = Kind::syncTriggerSnapshot;
        QString stateKey;
        ShortcutString shortcut;
        DictationMode mode = DictationMode::dictate;
        ActivationSource source = ActivationSource::shortcutDown;
        double eventTimestamp = 0;    // scheduleDisambiguation, evaluateRelease
        double modifierTimestamp = 0; // evaluateRelease
        double seconds = 0;           // modeLocked elapsed, fnKeyUpDebounced hold, fnSpuriousReleaseDebounced elapsed
        quint16 keyCode = 0;          // purgedStaleModifier, discardTriggerConsumption

        // Times compare with a small tolerance: they are differences of event times.
        bool operator==(const Decision &other) const;
        QString describe() const;

        static Decision armStuckReset(const QString &key) { return withKey(Kind::armStuckReset, key); }
        static Decision cancelStuckReset(const QString &key) { return withKey(Kind::cancelStuckReset, key); }
        static Decision scheduleDisambiguation(const QString &key, const ShortcutString &s, DictationMode m, double t);
        static Decision fireDisambiguation(const ShortcutString &s, DictationMode m);
        static Decision blockSingleModifierFallback(const ShortcutString &s);
        static Decision activate(const ShortcutString &s, DictationMode m, ActivationSource src);
        static Decision stopRecording(const ShortcutString &s);
        static Decision upgradeMode(const ShortcutString &s, DictationMode m, ActivationSource src);
        static Decision modeLocked(const ShortcutString &s, double elapsed);
        // The second value is the press time kept in the slot: a press at 10.0 released at 10.4
        // gives evaluateRelease(10.4, 10.0).
        static Decision evaluateRelease(double eventTimestamp, double modifierTimestamp);
        static Decision fnKeyUpDebounced(double hold) { return withSeconds(Kind::fnKeyUpDebounced, hold); }
        static Decision fnSpuriousReleaseDebounced(double e) { return withSeconds(Kind::fnSpuriousReleaseDebounced, e); }
        static Decision purgedStaleModifier(quint16 code) { return withCode(Kind::purgedStaleModifier, code); }
        static Decision discardTriggerConsumption(quint16 code) { return withCode(Kind::discardTriggerConsumption, code); }
        static Decision plain(Kind kind)
        {
            Decision d;
            d.kind = kind;
            return d;
        }

    private:
        static Decision withKey(Kind kind, const QString &key);
        static Decision withSeconds(Kind kind, double s);
        static Decision withCode(Kind kind, quint16 code);
    };
    using Decisions = std::vector<Decision>;

    // Keyed by the rawValue of the shortcut, the same string that decisions carry as stateKey.
    QHash<QString, Slot> slots;
    // Changed together with activeKeyTimestamps: a code is added to or removed from both, so
    // freshness checks find a time for each held key.
    QSet<quint16> activeKeyCodes;
    KeyTimestamps activeKeyTimestamps;
    // At most one single key waits at a time; a newer one replaces it.
    std::optional<PendingDisambiguation> pendingDisambiguation;
    std::optional<Activation> lastShortcutActivation;
    // Kept apart from activeKeyTimestamps, whose Fn entry disappears on release, and used to
    // measure how soon a release follows the press.
    double lastFnPressTimestamp = 0;

    // Compares times exactly, unlike Decision, whose operator== allows a tolerance.
    bool operator==(const ShortcutRouter &) const = default;

    // Inputs.
    void modifierKeyChanged(quint16 keyCode, bool isPressed, const QSet<ShortcutRegistry::ModifierFamily> &activeFamilies,
                            double timestamp, ShortcutTriggerConsumptionResult consumption, const Context &context,
                            Decisions &into);
    // triggerKeyCode names the key whose Space press was claimed; when it is empty, only the keys
    // already held are matched and no trigger slot is written.
    void spaceChord(std::optional<quint16> triggerKeyCode, const Context &context, Decisions &into);
    void tabDetected(const Context &context, Decisions &into);

    // Follow-ups from the manager's timers and checks.
    std::optional<PendingDisambiguation> disambiguationElapsed(const QString &stateKey, double eventTimestamp,
                                                               bool isRecording);
    // Resets a slot the router still believes down while its trigger key is physically
    // up. The key also leaves the held set, so a lost release cannot keep the trigger
    // engaged (which would keep taking Space away from every application).
    bool performStuckReset(const QString &stateKey, bool isPhysicallyHeld);
    // Has a side effect: a true result records the activation, so call it once per activation and
    // not as a mere query.
    bool acceptsActivation(DictationMode mode, const QDateTime &now, double duplicateWindow);

    static GhostShiftRegressionCheckResult ghostShiftScenarios(const ShortcutRegistry::Config &config);

    // Internal steps, public for the table tests.
    void evaluateShortcuts(double eventTimestamp, const Context &context, Decisions &into);
    void shortcutDown(const ShortcutRegistry::Binding &binding, bool isBestMatch, double eventTimestamp,
                      const Context &context, Decisions &into);
    void shortcutHeld(const ShortcutRegistry::Binding &binding, double eventTimestamp, const Context &context,
                      Decisions &into);
    void shortcutUp(const ShortcutRegistry::Binding &binding, double eventTimestamp, const Context &context,
                    Decisions &into);
    void markAllShortcutsConsumed();
    // True only if the waiting key was fired; false can still mean that the entry was cancelled
    // and cleared.
    bool firePendingDisambiguationIfNeeded(const QString &stateKey, bool isRecording, Decisions &into);

private:
    void removeFamilyKeyCodes(quint16 keyCode);
    void clearTriggerSlots(quint16 keyCode, const ShortcutRegistry &registry, Decisions &into);
    void dropPendingMarkingSlot(Decisions &into);
    // Writes the seconds since the recording began to `elapsed`, if given, whether or not the
    // window is still open.
    static bool withinUpgradeWindow(const Context &context, double *elapsed = nullptr);
};

QString rawValue(ShortcutRouter::ActivationSource source);

} // namespace brintovale
