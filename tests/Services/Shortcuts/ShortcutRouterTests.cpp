/*
 * Feeds one router key, Space and Tab events at chosen times and compares the list of decisions it
 * returns, order included. The router remembers slots, held keys and a pending press between
 * calls; the rest, such as the bindings, the recording state and the time, reaches it in a context
 * built for each event. It returns decisions and does not carry them out, so the tests play the
 * caller: they mark a recording as running, let the disambiguation time elapse or perform a stuck
 * reset themselves.
 */
#include <gtest/gtest.h>

#include "Services/Shortcuts/ShortcutRouter.h"
#include "Platform/Core/UtcZone.h"

using namespace brintovale;
using D = ShortcutRouter::Decision;
using K = ShortcutRouter::Decision::Kind;
using Src = ShortcutRouter::ActivationSource;
using R = ShortcutTriggerConsumptionResult;
using Fam = ShortcutRegistry::ModifierFamily;

namespace {

// Both longer chords contain Fn, so a plain Fn press cannot be settled until it is known whether
// another key follows.
const ShortcutString kFn("Fn"), kFnShift("Fn+LeftShift"), kFnSpace("Fn+Space");

// Drives one router like the manager does: a physical key set gives each event its
// family flags, and event time t doubles as the wall clock offset.
struct Harness {
    ShortcutRouter router;
    ShortcutRegistry registry{{{DictationMode::dictate, kFn},
                               {DictationMode::translate, kFnShift},
                               {DictationMode::askAnything, kFnSpace}}};
    // The keys that are really down, kept apart from the router's own `activeKeyCodes` so that a
    // test can make the two disagree.
    QSet<quint16> physical;
    QDateTime base = QDateTime::fromSecsSinceEpoch(1'700'000'000, utcZone());
    bool recording = false;
    // Seconds on the same scale as the event times. Left empty, it stands for a recording whose
    // start time is not known.
    std::optional<double> recordingStart;
    bool tap = true;
    bool accessibility = true;

    ShortcutRouter::Context context(double t) const
    {
        ShortcutRouter::Context c;
        c.registry = registry;
        c.isRecording = recording;
        c.isSpaceEventTapAvailable = tap;
        c.isAccessibilityGranted = accessibility;
        c.now = at(t);
        c.systemUptime = t;
        if (recordingStart) c.recordingStartTime = at(*recordingStart);
        return c;
    }
    QDateTime at(double t) const { return base.addMSecs(qRound64(t * 1000)); }

    // Left and right keys of a modifier fall into one family, and codes without a family are left
    // out.
    QSet<Fam> families() const
    {
        QSet<Fam> f;
        for (quint16 k : physical)
            if (ShortcutRegistry::keyCodeToModifierFamily().contains(k))
                f.insert(ShortcutRegistry::keyCodeToModifierFamily().value(k));
        return f;
    }

    ShortcutRouter::Decisions key(quint16 code, bool pressed, double t, R consumption = R::unrelated)
    {
        // The physical set changes before the flags are worked out, so a press counts itself and a
        // release no longer does.
        if (pressed)
            physical.insert(code);
        else
            physical.remove(code);
        const auto fam = ShortcutRegistry::keyCodeToModifierFamily().value(code);
        // Tells whether the family as a whole is still down: letting go of one Shift while the
        // other is held gives true, and the router has to cope with that.
        bool familyDown = false;
        for (quint16 k : physical)
            if (ShortcutRegistry::keyCodeToModifierFamily().value(k) == fam) familyDown = true;
        ShortcutRouter::Decisions out;
        router.modifierKeyChanged(code, familyDown, families(), t, consumption, context(t), out);
        return out;
    }
    ShortcutRouter::Decisions down(quint16 code, double t, R c = R::unrelated) { return key(code, true, t, c); }
    ShortcutRouter::Decisions up(quint16 code, double t, R c = R::unrelated) { return key(code, false, t, c); }
    ShortcutRouter::Decisions space(std::optional<quint16> trigger, double t)
    {
        ShortcutRouter::Decisions out;
        router.spaceChord(trigger, context(t), out);
        return out;
    }
    ShortcutRouter::Decisions tab(double t)
    {
        ShortcutRouter::Decisions out;
        router.tabDetected(context(t), out);
        return out;
    }
};

QString describe(const ShortcutRouter::Decisions &ds)
{
    QStringList out;
    for (const auto &d : ds) out << d.describe();
    return out.join(QStringLiteral("; "));
}

// The expected decisions are variadic because their list contains commas; with none given, the
// check is that nothing was decided. The first argument is evaluated once, which matters because
// the call changes the router.
#define EXPECT_DECISIONS(actual, ...)                                                                              \
    do {                                                                                                           \
        const ShortcutRouter::Decisions _a = (actual);                                                             \
        const ShortcutRouter::Decisions _e{__VA_ARGS__};                                                           \
        EXPECT_TRUE(_a == _e) << "actual:   " << qPrintable(describe(_a)) << "\nexpected: " << qPrintable(describe(_e)); \
    } while (0)

const D kSync = D::plain(K::syncTriggerSnapshot);
const D ensure = D::plain(K::ensureEventTapInstalled);
const D cancelDis = D::plain(K::cancelDisambiguation);

} // namespace

TEST(ShortcutRouter, ShortTapOfAmbiguousFnFiresOnRelease)
{
    Harness h;
    EXPECT_DECISIONS(h.down(63, 10.0), kSync, ensure, D::armStuckReset("Fn"),
                     D::scheduleDisambiguation("Fn", kFn, DictationMode::dictate, 10.0), ensure, ensure);
    // `value` returns a default slot without inserting one, so this look does not disturb the
    // `contains` check further down.
    EXPECT_FALSE(h.router.slots.value("Fn+LeftShift").isDown);
    // The release after 0.1 s comes before the wait has run out, so it fires the pending dictation
    // itself. The start has to come before the release is evaluated with its times 10.1 and 10.0.
    EXPECT_DECISIONS(h.up(63, 10.1), kSync, cancelDis, D::fireDisambiguation(kFn, DictationMode::dictate),
                     D::cancelStuckReset("Fn"), D::evaluateRelease(10.1, 10.0));
    EXPECT_FALSE(h.router.slots.contains("Fn+LeftShift"));
}

TEST(ShortcutRouter, DisambiguationTimerFiresOnceAndIgnoresStaleTimers)
{
    Harness h;
    h.down(63, 10.0);
    // A timer is recognised by the time of its press. One from 9.0 does not fit the press at 10.0
    // and leaves it pending.
    EXPECT_FALSE(h.router.disambiguationElapsed("Fn", 9.0, false)); // an older press's timer
    EXPECT_TRUE(h.router.pendingDisambiguation);
    // While something is recording the press is kept, not used up, which is why the next call can
    // still fire it.
    EXPECT_FALSE(h.router.disambiguationElapsed("Fn", 10.0, true)); // recording: kept
    const auto fired = h.router.disambiguationElapsed("Fn", 10.0, false);
    ASSERT_TRUE(fired);
    EXPECT_EQ(fired->mode, DictationMode::dictate);
    EXPECT_FALSE(h.router.disambiguationElapsed("Fn", 10.0, false));
}

TEST(ShortcutRouter, ShiftChordActivatesTranslateAndSilencesReleases)
{
    Harness h;
    h.down(63, 10.0);
    // Shift arrives while Fn is still pending, so the pending dictation is cancelled before
    // translate is activated; otherwise two modes could start.
    EXPECT_DECISIONS(h.down(56, 10.2), kSync, ensure, D::armStuckReset("Fn+LeftShift"), cancelDis,
                     D::activate(kFnShift, DictationMode::translate, Src::shortcutDown), ensure);
    EXPECT_DECISIONS(h.up(56, 10.6), kSync, ensure);
    // No evaluateRelease appears, so the hold is not measured and the chord's recording goes on.
    EXPECT_DECISIONS(h.up(63, 10.8), kSync, D::cancelStuckReset("Fn"), D::cancelStuckReset("Fn+LeftShift"));
}

TEST(ShortcutRouter, SecondKeyWhileTriggerHeldGoesThroughTheHoldPath)
{
    Harness h;
    h.down(63, 10.0);
    // Disambiguation already fired as dictation; now Shift arrives before the upgrade window closes.
    ASSERT_TRUE(h.router.disambiguationElapsed("Fn", 10.0, false));
    // The router does not learn by itself that a recording began, so the test sets it the way the
    // caller's context would.
    h.recording = true;
    h.recordingStart = 10.18;
    // 10.48 - 10.18 is 0.30 s since the recording started, which is still inside the upgrade
    // window.
    EXPECT_DECISIONS(h.down(56, 10.48), kSync, ensure, D::armStuckReset("Fn+LeftShift"),
                     D::upgradeMode(kFnShift, DictationMode::translate, Src::shortcutDown), ensure);
    // Upgrade windows: 0.7 s after the start is too late; no start time reports 0.
    for (auto [start, elapsed] : {std::pair<std::optional<double>, double>{10.0, 0.7}, {std::nullopt, 0.0}}) {
        Harness late;
        late.down(63, 10.0);
        late.router.disambiguationElapsed("Fn", 10.0, false);
        late.recording = true;
        late.recordingStart = start;
        EXPECT_DECISIONS(late.down(56, 10.7), kSync, ensure, D::armStuckReset("Fn+LeftShift"),
                         D::modeLocked(kFnShift, elapsed), ensure);
    }
}

TEST(ShortcutRouter, GhostShiftDoesNotTurnFnIntoTranslate)
{
    Harness h;
    EXPECT_DECISIONS(h.down(56, 10.0), kSync);
    // Shift is still physically held, but its press is 90 s old. It is too stale to form a chord,
    // so Fn is treated as a plain press.
    EXPECT_DECISIONS(h.down(63, 100.0), kSync, ensure, D::armStuckReset("Fn"),
                     D::scheduleDisambiguation("Fn", kFn, DictationMode::dictate, 100.0), ensure, ensure);
}

TEST(ShortcutRouter, PressWhileRecordingStopsAtOnce)
{
    Harness h;
    h.recording = true;
    h.recordingStart = 0.0;
    // Stopping does not wait for a possible chord, so no disambiguation is scheduled.
    EXPECT_DECISIONS(h.down(63, 10.0), kSync, ensure, D::armStuckReset("Fn"), D::stopRecording(kFn), ensure, ensure);
    // Without a press time, the release of this press has no hold to measure and cannot act a
    // second time.
    EXPECT_FALSE(h.router.slots.value("Fn").pressTime);
}

TEST(ShortcutRouter, FnDebounces)
{
    {
        Harness h; // Fn key-up 0.01 s after its press: spurious, Fn stays held.
        h.down(63, 10.0);
        // Even the snapshot sync is missing from the result: the event is dropped as a whole.
        EXPECT_DECISIONS(h.up(63, 10.01), D::fnSpuriousReleaseDebounced(0.01));
        EXPECT_TRUE(h.router.activeKeyCodes.contains(63));
    }
    {
        Harness h; // A chord that went down 0.02 s before Fn was let go.
        h.down(63, 10.0);
        h.down(56, 10.5);
        // Shift went down at 10.5 and Fn came up at 10.52, so the chord's slot is kept down and
        // only Fn's own reset is cancelled. A later stuck reset then clears the chord.
        EXPECT_DECISIONS(h.up(63, 10.52), kSync, D::cancelStuckReset("Fn"), D::fnKeyUpDebounced(0.02));
        EXPECT_TRUE(h.router.slots.value("Fn+LeftShift").isDown);
        EXPECT_TRUE(h.router.performStuckReset("Fn+LeftShift", false));
        EXPECT_FALSE(h.router.slots.value("Fn+LeftShift").isDown);
    }
}

TEST(ShortcutRouter, HeldKeyBookkeeping)
{
    Harness h;
    h.down(63, 5.0);
    EXPECT_DECISIONS(h.down(63, 4.0)); // out of order: nothing
    // Shift recorded held, but the next Fn event shows only the function family.
    h.router.activeKeyCodes.insert(56);
    h.router.activeKeyTimestamps.insert(56, 4.5);
    const auto out = h.up(63, 6.0);
    ASSERT_FALSE(out.empty());
    // The purge comes ahead of the release's own decisions, so the stale Shift is gone before they
    // are worked out.
    EXPECT_EQ(out.front(), D::purgedStaleModifier(56));
    EXPECT_FALSE(h.router.activeKeyCodes.contains(56));

    Harness shifts;
    shifts.down(56, 1.0);
    // Plants the second Shift as held without an event. After the physical set loses both keys,
    // the release of 60 reports the family as up, and both codes have to go.
    shifts.router.activeKeyCodes.insert(60);
    shifts.physical.insert(60);
    shifts.physical.remove(56);
    shifts.up(60, 2.0);
    EXPECT_TRUE(shifts.router.activeKeyCodes.isEmpty()); // releasing one Shift drops both
}

TEST(ShortcutRouter, ConsumptionResultsOfTheModifierPath)
{
    {
        Harness h;
        // The press belongs to a Space chord already claimed: the key is noted as held, but
        // nothing is armed or scheduled for it.
        EXPECT_DECISIONS(h.down(63, 10.0, R::consumedPress), kSync);
        EXPECT_TRUE(h.router.activeKeyCodes.contains(63));
        EXPECT_DECISIONS(h.up(63, 10.5, R::consumedRelease), kSync, D::cancelStuckReset("Fn"),
                         D::cancelStuckReset("Fn+LeftShift"), D::cancelStuckReset("Fn+Space"));
    }
    {
        Harness h;
        h.down(63, 10.0);
        // A consumed release is not checked against the Fn debounce.
        EXPECT_DECISIONS(h.up(63, 10.01, R::consumedRelease), kSync, D::cancelStuckReset("Fn"),
                         D::cancelStuckReset("Fn+LeftShift"), D::cancelStuckReset("Fn+Space"));
        EXPECT_TRUE(h.router.slots.isEmpty());
    }
    {
        Harness h;
        // Press and release were both used up before the router saw this event. Noting the key as
        // held would leave it stuck, since no release will follow.
        EXPECT_DECISIONS(h.down(63, 10.0, R::consumedPressReleased), kSync, D::cancelStuckReset("Fn"),
                         D::cancelStuckReset("Fn+LeftShift"), D::cancelStuckReset("Fn+Space"));
        EXPECT_FALSE(h.router.activeKeyCodes.contains(63));
    }
}

TEST(ShortcutRouter, SpaceChord)
{
    {
        Harness h; // idle, Fn pending
        h.down(63, 10.0);
        // The three slots that contain Fn are armed together, not just the one for Space, so the
        // later release of Fn finds no plain press to evaluate.
        EXPECT_DECISIONS(h.space(63, 10.1), cancelDis, D::armStuckReset("Fn"), D::armStuckReset("Fn+LeftShift"),
                         D::armStuckReset("Fn+Space"), D::activate(kFnSpace, DictationMode::askAnything, Src::spaceChord));
        // The trigger's later release stays silent.
        EXPECT_DECISIONS(h.up(63, 10.6), kSync, D::cancelStuckReset("Fn"), D::cancelStuckReset("Fn+LeftShift"),
                         D::cancelStuckReset("Fn+Space"));
    }
    {
        Harness h; // Space reported before the router saw the trigger press
        EXPECT_DECISIONS(h.space(63, 10.1), D::armStuckReset("Fn"), D::armStuckReset("Fn+LeftShift"),
                         D::armStuckReset("Fn+Space"), D::activate(kFnSpace, DictationMode::askAnything, Src::spaceChord));
        EXPECT_DECISIONS(h.down(63, 10.0, R::consumedPress), kSync);
        EXPECT_DECISIONS(h.up(63, 10.4, R::consumedRelease), kSync, D::cancelStuckReset("Fn"),
                         D::cancelStuckReset("Fn+LeftShift"), D::cancelStuckReset("Fn+Space"));
    }
    // 10.0 - 9.8 is 0.2 s after the start and upgrades the mode; 10.0 - 9.2 is 0.8 s and comes too
    // late. Only the last decision is compared.
    for (auto [start, upgrade] : {std::pair{9.8, true}, {9.2, false}}) {
        Harness h;
        h.recording = true;
        h.recordingStart = start;
        const auto out = h.space(63, 10.0);
        EXPECT_EQ(out.back(), upgrade ? D::upgradeMode(kFnSpace, DictationMode::askAnything, Src::spaceChord)
                                      : D::plain(K::spaceModeLocked));
    }
    Harness h;
    // Code 59 begins no configured Space chord, so the claim on that trigger is given back.
    EXPECT_DECISIONS(h.space(59, 10.0), D::discardTriggerConsumption(59));
    EXPECT_DECISIONS(h.space(std::nullopt, 10.0));
}

TEST(ShortcutRouter, Tab)
{
    Harness h;
    h.down(63, 10.0);
    // Nothing is recording yet, so Tab makes the pending dictation start at once and does not
    // switch a preset.
    EXPECT_DECISIONS(h.tab(10.1), cancelDis, D::fireDisambiguation(kFn, DictationMode::dictate));
    EXPECT_TRUE(h.router.slots.value("Fn").tabConsumed);
    // The release is not evaluated because Tab used up the press, so holding Fn on does not end
    // the recording.
    EXPECT_DECISIONS(h.up(63, 10.5), kSync, D::cancelStuckReset("Fn"));

    Harness rec;
    rec.down(63, 10.0);
    rec.recording = true;
    // With a recording running, the pending press is dropped instead of fired, and Tab switches
    // the preset.
    EXPECT_DECISIONS(rec.tab(10.1), cancelDis, D::plain(K::cycleDictateSkill));
}

TEST(ShortcutRouter, UnconfiguredModifierAndMissingTapBlockActivation)
{
    Harness h;
    // Code 55 is in no binding. While it is held, Fn is probably part of some other shortcut, so
    // the press only syncs.
    h.down(55, 10.0);
    EXPECT_DECISIONS(h.down(63, 10.1), kSync);

    Harness noTap;
    noTap.tap = false;
    noTap.accessibility = false;
    // With both the tap and accessibility missing, a Space after Fn could not be noticed, so plain
    // Fn is blocked rather than started by mistake.
    EXPECT_DECISIONS(noTap.down(63, 10.0), kSync, ensure, D::armStuckReset("Fn"), D::blockSingleModifierFallback(kFn),
                     ensure, ensure);

    Harness lone;
    // With Fn as the sole binding there is no longer chord to wait for, so the press activates at
    // once.
    lone.registry = ShortcutRegistry({{DictationMode::dictate, kFn}});
    EXPECT_DECISIONS(lone.down(63, 10.0), kSync, ensure, D::armStuckReset("Fn"),
                     D::activate(kFn, DictationMode::dictate, Src::shortcutDown));
}

TEST(ShortcutRouter, StuckResetReleasesTheKeySoSpaceIsNoLongerAChord)
{
    Harness h;
    h.down(63, 10.0);
    h.router.disambiguationElapsed("Fn", 10.0, false);
    // True says that the key is still physically down, so the reset leaves the slot alone.
    EXPECT_FALSE(h.router.performStuckReset("Fn", true));
    EXPECT_TRUE(h.router.slots.value("Fn").isDown);
    // The release was lost: the key is physically up when the timer fires.
    EXPECT_TRUE(h.router.performStuckReset("Fn", false));
    EXPECT_FALSE(h.router.slots.value("Fn").isDown);
    // The key itself must be forgotten along with the slot, or it would go on counting as held in
    // later matches.
    EXPECT_FALSE(h.router.activeKeyCodes.contains(63));
    EXPECT_FALSE(h.router.activeKeyTimestamps.contains(63));
    // A Space typed afterwards (no trigger reported) matches no chord.
    EXPECT_DECISIONS(h.space(std::nullopt, 20.0));
    EXPECT_FALSE(h.router.performStuckReset("Fn", false)); // already up
}

TEST(ShortcutRouter, DuplicateActivationFilter)
{
    ShortcutRouter r;
    const QDateTime t = QDateTime::fromSecsSinceEpoch(1'700'000'000, utcZone());
    EXPECT_TRUE(r.acceptsActivation(DictationMode::dictate, t, 0.15));
    // 0.1 s after the accepted activation lies inside the 0.15 s window. The same distance is fine
    // for translate below, because the filter compares the mode as well.
    EXPECT_FALSE(r.acceptsActivation(DictationMode::dictate, t.addMSecs(100), 0.15));
    EXPECT_FALSE(r.acceptsActivation(DictationMode::dictate, t.addMSecs(-100), 0.15)); // clock stepped back
    EXPECT_TRUE(r.acceptsActivation(DictationMode::translate, t.addMSecs(100), 0.15));
    EXPECT_TRUE(r.acceptsActivation(DictationMode::dictate, t.addMSecs(200), 0.15));
}
