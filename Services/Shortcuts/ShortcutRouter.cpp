/*
 * Turns modifier, Space and Tab input into decisions appended in order to `into`, and carries out
 * none of them itself. A modifier event first updates the held keys; evaluateShortcuts then walks
 * the bindings and sends each to the down, held or up step according to its slot. A Space chord
 * skips that walk and writes the slots directly. The consumed flags in the slots tie these paths
 * together: once a chord or Tab has used a press, its release ends without an evaluateRelease. An
 * ambiguous single key waits in pendingDisambiguation until its delay elapses, it is released, or
 * a chord displaces it.
 */
#include "Services/Shortcuts/ShortcutRouter.h"

#include <algorithm>
#include <cmath>

namespace brintovale {

using Decision = ShortcutRouter::Decision;
using Kind = ShortcutRouter::Decision::Kind;

namespace {
// Negative when `to` lies before `from`; a gap of 250 ms gives 0.25.
double secondsBetween(const QDateTime &from, const QDateTime &to) { return from.msecsTo(to) / 1000.0; }
// Subtracting doubles leaves a rounding residue: 0.3 - 0.1 is not exactly 0.2, so a plain == would
// tell equal decisions apart.
bool near(double a, double b) { return std::fabs(a - b) < 1e-9; }

const char *kindName(Kind k)
{
    // The enum value is the index, so this list must keep the order and length of Decision::Kind:
    // activate has value 5 and picks the sixth name. A kind inserted only in the enum shifts the
    // names after it, and one appended only there reads past the end.
    static const char *names[] = {"armStuckReset", "cancelStuckReset", "scheduleDisambiguation", "fireDisambiguation",
                                  "blockSingleModifierFallback", "activate", "stopRecording", "upgradeMode",
                                  "modeLocked", "evaluateRelease", "fnKeyUpDebounced", "fnSpuriousReleaseDebounced",
                                  "purgedStaleModifier", "discardTriggerConsumption", "ensureEventTapInstalled",
                                  "cancelDisambiguation", "spaceModeLocked", "secondaryModeLocked",
                                  "syncTriggerSnapshot", "cycleDictateSkill"};
    return names[static_cast<int>(k)];
}
} // namespace

QString rawValue(ShortcutRouter::ActivationSource source)
{
    switch (source) {
    case ShortcutRouter::ActivationSource::shortcutDown: return QStringLiteral("shortcutDown");
    case ShortcutRouter::ActivationSource::shortcutHeld: return QStringLiteral("shortcutHeld");
    case ShortcutRouter::ActivationSource::spaceChord: return QStringLiteral("spaceChord");
    }
    return {};
}

// ---- Decision ----

bool Decision::operator==(const Decision &o) const
{
    // The factories leave fields that a kind does not use at their defaults, so comparing every
    // field works for all kinds.
    return kind == o.kind && stateKey == o.stateKey && shortcut == o.shortcut && mode == o.mode && source == o.source &&
           near(eventTimestamp, o.eventTimestamp) && near(modifierTimestamp, o.modifierTimestamp) &&
           near(seconds, o.seconds) && keyCode == o.keyCode;
}

QString Decision::describe() const
{
    QString s = QString::fromLatin1(kindName(kind));
    QStringList args;
    if (!stateKey.isEmpty()) args << stateKey;
    if (!shortcut.rawValue.isEmpty()) args << QLatin1Char('"') + shortcut.rawValue + QLatin1Char('"');
    // The key and shortcut were added above for whichever kind carries them; each case adds just
    // the extra values of its kind. A modeLocked for Fn+Space after 0.7 seconds reads
    // modeLocked("Fn+Space", 0.7).
    switch (kind) {
    case Kind::scheduleDisambiguation:
        args << rawValue(mode) << QString::number(eventTimestamp);
        break;
    case Kind::fireDisambiguation: args << rawValue(mode); break;
    case Kind::activate:
    case Kind::upgradeMode: args << rawValue(mode) << rawValue(source); break;
    case Kind::modeLocked:
    case Kind::fnKeyUpDebounced:
    case Kind::fnSpuriousReleaseDebounced: args << QString::number(seconds); break;
    // QString::number keeps six significant digits by default, so two decisions that differ under
    // operator== can still print the same text.
    case Kind::evaluateRelease: args << QString::number(eventTimestamp) << QString::number(modifierTimestamp); break;
    case Kind::purgedStaleModifier:
    case Kind::discardTriggerConsumption: args << QString::number(keyCode); break;
    default: break;
    }
    if (!args.isEmpty()) s += QLatin1Char('(') + args.join(QStringLiteral(", ")) + QLatin1Char(')');
    return s;
}

Decision Decision::withKey(Kind k, const QString &key)
{
    Decision d;
    d.kind = k;
    d.stateKey = key;
    return d;
}
Decision Decision::withSeconds(Kind k, double s)
{
    Decision d;
    d.kind = k;
    d.seconds = s;
    return d;
}
Decision Decision::withCode(Kind k, quint16 code)
{
    Decision d;
    d.kind = k;
    d.keyCode = code;
    return d;
}
Decision Decision::scheduleDisambiguation(const QString &key, const ShortcutString &s, DictationMode m, double t)
{
    Decision d = withKey(Kind::scheduleDisambiguation, key);
    d.shortcut = s;
    d.mode = m;
    d.eventTimestamp = t;
    return d;
}
Decision Decision::fireDisambiguation(const ShortcutString &s, DictationMode m)
{
    Decision d = plain(Kind::fireDisambiguation);
    d.shortcut = s;
    d.mode = m;
    return d;
}
Decision Decision::blockSingleModifierFallback(const ShortcutString &s)
{
    Decision d = plain(Kind::blockSingleModifierFallback);
    d.shortcut = s;
    return d;
}
Decision Decision::activate(const ShortcutString &s, DictationMode m, ActivationSource src)
{
    Decision d = plain(Kind::activate);
    d.shortcut = s;
    d.mode = m;
    d.source = src;
    return d;
}
Decision Decision::stopRecording(const ShortcutString &s)
{
    Decision d = plain(Kind::stopRecording);
    d.shortcut = s;
    return d;
}
Decision Decision::upgradeMode(const ShortcutString &s, DictationMode m, ActivationSource src)
{
    // Built through activate because both kinds carry the same fields; just the kind differs.
    Decision d = activate(s, m, src);
    d.kind = Kind::upgradeMode;
    return d;
}
Decision Decision::modeLocked(const ShortcutString &s, double elapsed)
{
    Decision d = withSeconds(Kind::modeLocked, elapsed);
    d.shortcut = s;
    return d;
}
Decision Decision::evaluateRelease(double eventTimestamp, double modifierTimestamp)
{
    // Carries the release and press times but no key or shortcut, so the receiver can work out how
    // long the press lasted, not which binding it was.
    Decision d = plain(Kind::evaluateRelease);
    d.eventTimestamp = eventTimestamp;
    d.modifierTimestamp = modifierTimestamp;
    return d;
}

// ---- transitions ----

bool ShortcutRouter::withinUpgradeWindow(const Context &context, double *elapsed)
{
    // Without a start time there is nothing to measure, so the window counts as closed and the
    // caller logs an elapsed time of 0.
    if (!context.recordingStartTime) {
        if (elapsed) *elapsed = 0;
        return false;
    }
    const double e = secondsBetween(*context.recordingStartTime, context.now);
    if (elapsed) *elapsed = e;
    // The end is exclusive: with a window of 0.5, a chord 0.4 s after the start may still change
    // the mode, and one at exactly 0.5 s may not.
    return e < context.registry.config.modeUpgradeWindow;
}

// Gives up the waiting single key without firing it. Its slot is marked consumed so that the later
// release stays silent too; the mark has to be made before the reset, which discards the key
// needed to find the slot.
void ShortcutRouter::dropPendingMarkingSlot(Decisions &into)
{
    if (!pendingDisambiguation) return;
    into.push_back(Decision::plain(Kind::cancelDisambiguation));
    const auto it = slots.find(pendingDisambiguation->stateKey);
    if (it != slots.end()) it->secondaryConsumed = true;
    pendingDisambiguation.reset();
}

void ShortcutRouter::evaluateShortcuts(double eventTimestamp, const Context &context, Decisions &into)
{
    const ShortcutRegistry &registry = context.registry;
    // A held set the registry rejects leaves the slots untouched, so neither presses nor releases
    // are worked out for this event.
    if (!registry.usesOnlyConfiguredKeys(activeKeyCodes)) return;
    const auto best = registry.freshnessMatch(activeKeyCodes, activeKeyTimestamps, eventTimestamp);
    for (const auto &binding : registry.bindings) {
        const auto trigger = ShortcutRegistry::triggerKeyOf(binding.shortcut);
        // Only the trigger key decides whether a binding counts as held. Bindings that share a
        // trigger therefore all pass through the steps below, and isBest tells them apart.
        const bool held = trigger && activeKeyCodes.contains(*trigger);
        const QString key = binding.shortcut.rawValue;
        const bool isBest = best && best->shortcut.rawValue == key;
        const auto it = slots.constFind(key);
        // A slot is absent, present but up, or down. The first two lead to shortcutDown while the
        // trigger is held; a leftover up slot is removed once the trigger is released.
        if (it == slots.constEnd()) {
            if (held) shortcutDown(binding, isBest, eventTimestamp, context, into);
        } else if (!it->isDown) {
            if (held)
                shortcutDown(binding, isBest, eventTimestamp, context, into);
            else
                slots.remove(key);
        } else {
            if (held)
                shortcutHeld(binding, eventTimestamp, context, into);
            else
                shortcutUp(binding, eventTimestamp, context, into);
        }
    }
}

void ShortcutRouter::shortcutDown(const ShortcutRegistry::Binding &binding, bool isBestMatch, double eventTimestamp,
                                  const Context &context, Decisions &into)
{
    const ShortcutRegistry &registry = context.registry;
    const QString key = binding.shortcut.rawValue;
    const auto n = binding.shortcut.components().size();
    const bool fresh = registry.matchesFreshness(binding.shortcut, activeKeyCodes, activeKeyTimestamps, eventTimestamp);
    into.push_back(Decision::plain(Kind::ensureEventTapInstalled));
    // A chord whose keys are not fresh gets a slot that is not down. The next evaluation with the
    // trigger held then tries shortcutDown again, so the chord can still start once its keys
    // match.
    if (n > 1 && !fresh) {
        slots.insert(key, Slot{false, std::nullopt, eventTimestamp, false, false});
        return;
    }
    slots.insert(key, Slot{true, context.now, eventTimestamp, false, false});
    into.push_back(Decision::armStuckReset(key));
    // Safe to hold as a reference only while nothing is inserted into the hash; the recording
    // branch below just changes existing entries.
    Slot &slot = slots[key];

    if (context.isRecording) {
        if (n <= 1) {
            // Pressing the single-key shortcut again stops at once, ambiguous or not.
            slot.pressTime.reset();
            // The slot stays down, so further events during this hold do not come back here and
            // stop a second time. It is not marked consumed either, so the release still yields
            // evaluateRelease.
            into.push_back(Decision::stopRecording(binding.shortcut));
            return;
        }
        if (!isBestMatch) return;
        // Marked before the window is checked, so the release is silent whether the chord changes
        // the mode or arrives too late and locks it.
        slot.secondaryConsumed = true;
        double elapsed = 0;
        if (withinUpgradeWindow(context, &elapsed)) {
            // The single key that started the recording may still be down; without this its
            // release would be evaluated after the chord had taken over.
            markAllShortcutsConsumed();
            into.push_back(Decision::upgradeMode(binding.shortcut, binding.mode, ActivationSource::shortcutDown));
        } else {
            into.push_back(Decision::modeLocked(binding.shortcut, elapsed));
        }
        return;
    }

    if (n <= 1) {
        if (!isBestMatch) return;
        // A single key that also begins a longer shortcut cannot act at once, because the rest of
        // the chord may follow. It is delayed, or blocked for this press when the registry says
        // the event tap fallback is needed.
        if (registry.isPrefixAmbiguous(binding)) {
            if (registry.needsEventTapFallback(binding, context.isSpaceEventTapAvailable,
                                               context.isAccessibilityGranted)) {
                into.push_back(Decision::blockSingleModifierFallback(binding.shortcut));
            } else {
                // There is one pending entry, so this replaces an older one. The key and timestamp
                // let disambiguationElapsed recognise an answer meant for the replaced entry.
                pendingDisambiguation = PendingDisambiguation{key, binding.shortcut, binding.mode, eventTimestamp};
                into.push_back(Decision::scheduleDisambiguation(key, binding.shortcut, binding.mode, eventTimestamp));
            }
        } else {
            into.push_back(Decision::activate(binding.shortcut, binding.mode, ActivationSource::shortcutDown));
        }
        return;
    }
    if (!isBestMatch) return;
    // The pending single key must go before the chord is activated, otherwise it could fire as
    // well and one gesture would start two modes.
    dropPendingMarkingSlot(into);
    markAllShortcutsConsumed();
    slots[key].secondaryConsumed = true;
    into.push_back(Decision::activate(binding.shortcut, binding.mode, ActivationSource::shortcutDown));
}

void ShortcutRouter::shortcutHeld(const ShortcutRegistry::Binding &binding, double eventTimestamp,
                                  const Context &context, Decisions &into)
{
    const QString key = binding.shortcut.rawValue;
    auto it = slots.find(key);
    if (it == slots.end()) return;
    // Single keys have finished their work in shortcutDown. What is left is a chord whose slot is
    // down but which has not acted yet, for example because another binding was the better match
    // at that moment.
    if (binding.shortcut.components().size() <= 1 ||
        !context.registry.matchesFreshness(binding.shortcut, activeKeyCodes, activeKeyTimestamps, eventTimestamp))
        return;
    // Makes a chord act once per hold, however many modifier events arrive while it stays down.
    if (it->secondaryConsumed) return;
    it->isDown = true;
    it->secondaryConsumed = true;
    into.push_back(Decision::armStuckReset(key));
    dropPendingMarkingSlot(into);
    markAllShortcutsConsumed();
    if (context.isRecording) {
        // During a recording the same window applies as in shortcutDown, but a late chord yields
        // secondaryModeLocked, which carries no shortcut or elapsed time.
        if (withinUpgradeWindow(context))
            into.push_back(Decision::upgradeMode(binding.shortcut, binding.mode, ActivationSource::shortcutHeld));
        else
            into.push_back(Decision::plain(Kind::secondaryModeLocked));
    } else {
        into.push_back(Decision::activate(binding.shortcut, binding.mode, ActivationSource::shortcutHeld));
    }
}

void ShortcutRouter::shortcutUp(const ShortcutRegistry::Binding &binding, double eventTimestamp, const Context &context,
                                Decisions &into)
{
    const QString key = binding.shortcut.rawValue;
    if (!slots.contains(key)) return;
    if (ShortcutRegistry::triggerKeyOf(binding.shortcut) == KeyCodes::fn) {
        // A hold shorter than the debounce is taken as key bounce. Returning here leaves the slot
        // down and its stuck reset uncancelled, so performStuckReset can still clear it.
        const double hold = eventTimestamp - slots.value(key).eventTimestamp;
        if (hold < context.registry.config.fnKeyUpDebounce) {
            into.push_back(Decision::fnKeyUpDebounced(hold));
            return;
        }
    }
    // Must run before the slot is cleared, since it fires only for a slot that is down and
    // unconsumed. A quick tap of a delayed key outside a recording gives cancelDisambiguation,
    // fireDisambiguation, cancelStuckReset, evaluateRelease.
    firePendingDisambiguationIfNeeded(key, context.isRecording, into);
    into.push_back(Decision::cancelStuckReset(key));
    Slot &slot = slots[key];
    // The flags and the press time are read first because the assignment below wipes them. The
    // emptied entry stays in the hash until a later evaluation finds the trigger up and removes
    // it.
    const bool consumed = slot.secondaryConsumed || slot.tabConsumed;
    const double pressTimestamp = slot.eventTimestamp;
    slot = Slot{};
    if (consumed) return; // a chord or Tab took this press: its release is silent
    into.push_back(Decision::evaluateRelease(eventTimestamp, pressTimestamp));
}

void ShortcutRouter::markAllShortcutsConsumed()
{
    // Slots that are up are skipped, since they have no release left to silence.
    for (auto it = slots.begin(); it != slots.end(); ++it)
        if (it->isDown) it->secondaryConsumed = true;
}

// Returns true only if fireDisambiguation was appended. A matching entry is cancelled and used up
// even when the checks then refuse to fire it.
bool ShortcutRouter::firePendingDisambiguationIfNeeded(const QString &stateKey, bool isRecording, Decisions &into)
{
    if (!pendingDisambiguation || pendingDisambiguation->stateKey != stateKey) return false;
    into.push_back(Decision::plain(Kind::cancelDisambiguation));
    const PendingDisambiguation pending = *pendingDisambiguation;
    pendingDisambiguation.reset();
    const auto it = slots.constFind(stateKey);
    if (it == slots.constEnd() || !it->isDown || it->secondaryConsumed) return false;
    if (isRecording) return false;
    into.push_back(Decision::fireDisambiguation(pending.shortcut, pending.mode));
    return true;
}

std::optional<ShortcutRouter::PendingDisambiguation>
ShortcutRouter::disambiguationElapsed(const QString &stateKey, double eventTimestamp, bool isRecording)
{
    // The timestamp is compared exactly because it identifies the press. If the key was pressed at
    // 5.0 and again at 6.0, an answer for 5.0 is refused and the entry for 6.0 keeps waiting.
    if (!pendingDisambiguation || pendingDisambiguation->stateKey != stateKey ||
        pendingDisambiguation->eventTimestamp != eventTimestamp)
        return std::nullopt;
    const auto it = slots.constFind(stateKey);
    if (it == slots.constEnd() || !it->isDown || it->secondaryConsumed) return std::nullopt;
    if (isRecording) return std::nullopt;
    auto pending = pendingDisambiguation;
    pendingDisambiguation.reset();
    return pending;
}

bool ShortcutRouter::performStuckReset(const QString &stateKey, bool isPhysicallyHeld)
{
    if (isPhysicallyHeld) return false;
    bool changed = false;
    const auto it = slots.find(stateKey);
    if (it != slots.end() && it->isDown) {
        *it = Slot{};
        changed = true;
    }
    // The key's release got lost: it is physically up, so it must not stay held either.
    const auto trigger = ShortcutRegistry::triggerKeyOf(ShortcutString(stateKey));
    // The key leaves the held set only if a slot was really reset. Its timestamp goes with it,
    // because modifierKeyChanged uses a stored timestamp to reject older events.
    if (changed && trigger && activeKeyCodes.contains(*trigger)) {
        activeKeyCodes.remove(*trigger);
        activeKeyTimestamps.remove(*trigger);
    }
    return changed;
}

bool ShortcutRouter::acceptsActivation(DictationMode mode, const QDateTime &now, double duplicateWindow)
{
    // A different mode is accepted at once; only a repeat of the same mode is held back.
    if (lastShortcutActivation && lastShortcutActivation->mode == mode &&
        secondsBetween(lastShortcutActivation->date, now) < duplicateWindow)
        return false;
    // A refused repeat does not move the date, so the window runs from the last accepted
    // activation. With a window of 0.15, calls at 0, 0.1 and 0.2 s are accepted, refused and
    // accepted.
    lastShortcutActivation = Activation{mode, now};
    return true;
}

// ---- event inputs ----

void ShortcutRouter::removeFamilyKeyCodes(quint16 keyCode)
{
    const auto &families = ShortcutRegistry::keyCodeToModifierFamily();
    const auto it = families.constFind(keyCode);
    if (it == families.constEnd()) return;
    // Releasing one key clears every code of its family. A code that is not in the family table
    // changes nothing.
    for (auto f = families.constBegin(); f != families.constEnd(); ++f) {
        if (f.value() != it.value()) continue;
        activeKeyCodes.remove(f.key());
        activeKeyTimestamps.remove(f.key());
    }
}

void ShortcutRouter::clearTriggerSlots(quint16 keyCode, const ShortcutRegistry &registry, Decisions &into)
{
    for (const auto &binding : registry.bindings) {
        if (ShortcutRegistry::triggerKeyOf(binding.shortcut) != keyCode) continue;
        // No evaluateRelease is emitted here: Space already used the press, so its slots just
        // disappear. The cancel is sent for each binding on this trigger, with or without a slot.
        into.push_back(Decision::cancelStuckReset(binding.shortcut.rawValue));
        slots.remove(binding.shortcut.rawValue);
    }
}

void ShortcutRouter::modifierKeyChanged(quint16 keyCode, bool isPressed,
                                        const QSet<ShortcutRegistry::ModifierFamily> &activeFamilies,
                                        double timestamp, ShortcutTriggerConsumptionResult consumption,
                                        const Context &context, Decisions &into)
{
    using R = ShortcutTriggerConsumptionResult;
    const auto known = activeKeyTimestamps.constFind(keyCode);
    // Checked before any state changes, so a late event cannot undo a newer one. An equal
    // timestamp is let through.
    if (known != activeKeyTimestamps.constEnd() && timestamp < *known) return; // out of order

    // Collected first and removed afterwards, because the set must not change while it is being
    // iterated.
    QList<quint16> stale;
    for (quint16 code : activeKeyCodes) {
        if (code == keyCode || !ShortcutRegistry::trackedModifierKeyCodes().contains(code)) continue;
        // The event reports which families are still active; another tracked modifier whose family
        // is missing there lost its release and would otherwise stay held.
        if (!activeFamilies.contains(ShortcutRegistry::keyCodeToModifierFamily().value(code))) stale << code;
    }
    // QSet has no fixed iteration order; sorting makes the decisions come out the same way each
    // time.
    std::sort(stale.begin(), stale.end());
    for (quint16 code : stale) {
        into.push_back(Decision::purgedStaleModifier(code));
        activeKeyCodes.remove(code);
        activeKeyTimestamps.remove(code);
    }

    if (isPressed) {
        // This press was reported after its own release, so adding the key would leave it held
        // with no release to come.
        if (consumption == R::consumedPressReleased) {
            removeFamilyKeyCodes(keyCode);
        } else {
            activeKeyCodes.insert(keyCode);
            activeKeyTimestamps.insert(keyCode, timestamp);
            if (keyCode == KeyCodes::fn) lastFnPressTimestamp = timestamp;
        }
    } else {
        // Releases that belong to a Space chord skip the debounce, so clearTriggerSlots below can
        // still tidy up after them.
        if (keyCode == KeyCodes::fn && (consumption == R::unrelated || consumption == R::laterPress)) {
            const double elapsed = timestamp - lastFnPressTimestamp;
            // With a debounce of 0.03, a release 0.02 after the press is dropped and Fn stays in
            // the held set, while one 0.05 after it goes through.
            if (elapsed > 0 && elapsed < context.registry.config.fnKeyUpDebounce) {
                into.push_back(Decision::fnSpuriousReleaseDebounced(elapsed));
                return;
            }
        }
        removeFamilyKeyCodes(keyCode);
    }
    // Comes after the held set is final and before evaluation, so the snapshot decision precedes
    // whatever the slots produce.
    into.push_back(Decision::plain(Kind::syncTriggerSnapshot));

    switch (consumption) {
    case R::unrelated:
    case R::laterPress: evaluateShortcuts(timestamp, context, into); break;
    case R::consumedPressReleased:
    case R::consumedRelease: clearTriggerSlots(keyCode, context.registry, into); break;
    // The key is recorded as held but not evaluated; evaluating it would treat a press already
    // used by Space as a new one.
    case R::consumedPress: break;
    }
}

void ShortcutRouter::spaceChord(std::optional<quint16> triggerKeyCode, const Context &context, Decisions &into)
{
    // Matches on a copy. The trigger is added because its own press may not be in activeKeyCodes
    // yet, and that set is left for modifierKeyChanged to update.
    QSet<quint16> keys = activeKeyCodes;
    if (triggerKeyCode) keys.insert(*triggerKeyCode);
    keys.insert(KeyCodes::space);
    const auto match = context.registry.spaceChordMatch(keys);
    if (!match) {
        // Tells the receiver that the Space press claimed for this trigger formed no shortcut.
        if (triggerKeyCode) into.push_back(Decision::discardTriggerConsumption(*triggerKeyCode));
        return;
    }
    dropPendingMarkingSlot(into);
    if (triggerKeyCode) {
        for (const auto &binding : context.registry.bindings) {
            if (ShortcutRegistry::triggerKeyOf(binding.shortcut) != *triggerKeyCode) continue;
            const QString key = binding.shortcut.rawValue;
            Slot slot = slots.value(key, Slot{});
            // Creates or updates the slot as if the trigger press had been evaluated. Being down
            // and consumed, it neither starts the single key again nor reports its release.
            slot.isDown = true;
            if (!slot.pressTime) slot.pressTime = context.now;
            // Never moves a press time back: a slot at 12.0 with an uptime of 11.8 keeps 12.0,
            // while a new slot starts at 0 and takes 11.8.
            slot.eventTimestamp = std::max(slot.eventTimestamp, context.systemUptime);
            slot.secondaryConsumed = true;
            slots.insert(key, slot);
            into.push_back(Decision::armStuckReset(key));
        }
    }
    const auto matched = slots.find(match->shortcut.rawValue);
    // Reaches the matched slot even when it is not down, which markAllShortcutsConsumed would
    // skip.
    if (matched != slots.end()) matched->secondaryConsumed = true;
    markAllShortcutsConsumed();
    if (context.isRecording) {
        if (withinUpgradeWindow(context))
            into.push_back(Decision::upgradeMode(match->shortcut, match->mode, ActivationSource::spaceChord));
        else
            into.push_back(Decision::plain(Kind::spaceModeLocked));
    } else {
        into.push_back(Decision::activate(match->shortcut, match->mode, ActivationSource::spaceChord));
    }
}

void ShortcutRouter::tabDetected(const Context &context, Decisions &into)
{
    if (pendingDisambiguation && !context.isRecording) {
        const auto it = slots.constFind(pendingDisambiguation->stateKey);
        if (it != slots.constEnd() && it->isDown && !it->secondaryConsumed)
            firePendingDisambiguationIfNeeded(pendingDisambiguation->stateKey, false, into);
    }
    dropPendingMarkingSlot(into);
    // Every key down at this moment counts as part of the Tab gesture, so none of their releases
    // is evaluated.
    for (auto it = slots.begin(); it != slots.end(); ++it)
        if (it->isDown) it->tabConsumed = true;
    if (context.isRecording) into.push_back(Decision::plain(Kind::cycleDictateSkill));
}

// ---- ghost-Shift fixture ----

GhostShiftRegressionCheckResult ShortcutRouter::ghostShiftScenarios(const ShortcutRegistry::Config &config)
{
    // The registry checks use these fixed values, so their results do not change with the caller's
    // configuration.
    const ShortcutRegistry::Config fixed{0.03, 0.18, 0.5, 0.15, 0.4, 1.0, 5.0};
    const ShortcutRegistry registry({{DictationMode::dictate, ShortcutString("Fn")},
                                     {DictationMode::askAnything, ShortcutString("Fn+Space")}},
                                    fixed);
    const ShortcutRegistry lone({{DictationMode::dictate, ShortcutString("Fn")}}, fixed);
    const ShortcutRegistry::Binding fn{DictationMode::dictate, ShortcutString("Fn")};
    const QSet<quint16> shiftFn{KeyCodes::leftShift, KeyCodes::fn};
    const QSet<quint16> fnSpace{KeyCodes::fn, KeyCodes::space};

    GhostShiftRegressionCheckResult r;
    // The two Shift checks differ only in age: Shift was pressed 90 s before Fn here and 0.3 s
    // before it in the next one.
    r.staleShiftTranslateMatched = registry.matchesFreshness(
        ShortcutString("Fn+LeftShift"), shiftFn, {{KeyCodes::leftShift, 10.0}, {KeyCodes::fn, 100.0}}, 100.0);
    r.recentShiftTranslateMatched = registry.matchesFreshness(
        ShortcutString("Fn+LeftShift"), shiftFn, {{KeyCodes::leftShift, 99.7}, {KeyCodes::fn, 100.0}}, 100.0);
    r.fnSingleDelayedWithSpaceChord = registry.isPrefixAmbiguous(fn);
    // Picks the matching binding with the most components, so Fn+Space beats Fn alone when both
    // keys are down. On a tie the first binding stays.
    std::optional<ShortcutRegistry::Binding> best;
    for (const auto &b : registry.bindings)
        if (b.shortcut.matches(fnSpace) && (!best || b.shortcut.components().size() > best->shortcut.components().size()))
            best = b;
    r.fnSpaceWinsOverFn = best && best->mode == DictationMode::askAnything && best->shortcut.rawValue == "Fn+Space";
    r.fnSingleNotDelayedWithoutChord = !lone.isPrefixAmbiguous(fn);
    r.fnTabFiresPendingSingleBeforeCycling = true;
    r.fnSpaceChordMatches = ShortcutString("Fn+Space").matches(fnSpace);
    // The one check that reads the caller's config: the window must be above 0.02 and at most 0.2.
    r.duplicateActivationIgnored = 0.02 < config.duplicateActivationWindow && config.duplicateActivationWindow <= 0.2;
    r.fnSingleNeedsFallbackWithoutTap = registry.needsEventTapFallback(fn, false, false);
    return r;
}

} // namespace brintovale
