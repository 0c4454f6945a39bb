/*
 * Checks how held keys are matched to shortcut bindings, and how a Space typed during a trigger
 * hold is tied to that hold. The registry tests are lookups over bindings, key codes and press
 * times and keep no state between calls. The consumption and capture tests depend on order: a
 * captured Space leaves a record, and the trigger events observed afterwards are matched to it by
 * timestamp until the release closes it. The last test runs the router's built-in scenarios with
 * two configurations.
 */
#include <gtest/gtest.h>

#include "Services/Shortcuts/ShortcutRegistry.h"
#include "Services/Shortcuts/ShortcutRouter.h"
#include "Services/Shortcuts/TriggerCaptureState.h"

using namespace brintovale;
using R = ShortcutTriggerConsumptionResult;

namespace {
// Builds three bindings on one base key: the key alone, with Shift and with Space. The base alone
// is part of both longer chords, which is what makes it ambiguous.
ShortcutRegistry defaults(const QString &base = QStringLiteral("Fn"))
{
    return ShortcutRegistry({{DictationMode::dictate, ShortcutString(base)},
                             {DictationMode::translate, ShortcutString(base + "+LeftShift")},
                             {DictationMode::askAnything, ShortcutString(base + "+Space")}});
}
// Codes used below, as the bindings show: 63 is Fn, 49 Space, 56 left Shift, 55 left Command and
// 62 right Control.
QSet<quint16> keys(std::initializer_list<quint16> l) { return QSet<quint16>(l); }
} // namespace

TEST(ShortcutRegistry, BestChordAndSpaceTriggers)
{
    const ShortcutRegistry r({{DictationMode::dictate, ShortcutString("Fn")},
                              {DictationMode::askAnything, ShortcutString("Fn+Space")}});
    EXPECT_EQ(r.spaceChordMatch(keys({63, 49}))->shortcut.rawValue, "Fn+Space");
    // Fn alone matches these keys as well, but the chord that uses more of them wins.
    EXPECT_EQ(r.freshnessMatch(keys({63, 49}), {{63, 1.0}, {49, 1.0}}, 1.0)->mode, DictationMode::askAnything);
    // Gives the keys that must be held for Space to count as a chord; Space itself is not among
    // them.
    EXPECT_EQ(r.spaceTriggerKeyCodes(), keys({63}));
    EXPECT_EQ(defaults("RightCtrl").spaceTriggerKeyCodes(), keys({62}));

    // Both bindings name the same two keys in a different order, so neither is the longer one. The
    // first in the list comes out.
    const ShortcutRegistry tie({{DictationMode::translate, ShortcutString("Fn+Space")},
                                {DictationMode::askAnything, ShortcutString("Space+Fn")}});
    EXPECT_EQ(tie.spaceChordMatch(keys({63, 49}))->mode, DictationMode::translate);
    EXPECT_FALSE(r.spaceChordMatch(keys({62, 49})));
}

TEST(ShortcutRegistry, Freshness)
{
    const ShortcutRegistry r = defaults();
    const ShortcutString translate("Fn+LeftShift");
    // `ts` maps a key code to the time it went down; the event being judged is at 100.0 in each
    // case.
    struct Case { KeyTimestamps ts; bool fresh; };
    const Case cases[] = {
        {{{56, 10.0}, {63, 100.0}}, false}, // Shift left held long ago
        {{{56, 99.7}, {63, 100.0}}, true},
        {{{56, 99.0}, {63, 100.0}}, true},  // exactly at the boundary
        {{{56, 100.5}, {63, 100.0}}, true}, // later than the event
        {{{63, 100.0}}, false},             // no timestamp for the secondary key
    };
    // What counts is the age of the secondary key, here Shift. Pressed at 99.7 it is 0.3 s old and
    // fresh, at 99.0 it is 1.0 s old and just fresh, and at 10.0 it is 90 s old and stale.
    for (const auto &c : cases) EXPECT_EQ(r.matchesFreshness(translate, keys({56, 63}), c.ts, 100.0), c.fresh);
    // Shift is not held at all, so the chord does not match and freshness cannot save it.
    EXPECT_FALSE(r.matchesFreshness(translate, keys({63}), {{63, 100.0}}, 100.0));
    // Only the trigger and non-Shift modifiers: no secondary keys, fresh whenever it matches.
    EXPECT_TRUE(r.matchesFreshness(ShortcutString("Fn+LeftCmd"), keys({63, 55}), {}, 100.0));
    EXPECT_EQ(ShortcutRegistry::secondaryKeysOf(ShortcutString("Fn+LeftShift")), QList<quint16>{56});
    EXPECT_EQ(ShortcutRegistry::secondaryKeysOf(ShortcutString("Fn+Space")), QList<quint16>{49});
    EXPECT_TRUE(ShortcutRegistry::secondaryKeysOf(ShortcutString("Fn")).isEmpty());
}

TEST(ShortcutRegistry, AmbiguityFallbackAndConfiguredKeys)
{
    const ShortcutRegistry r = defaults();
    const ShortcutRegistry::Binding fn{DictationMode::dictate, ShortcutString("Fn")};
    EXPECT_TRUE(r.isPrefixAmbiguous(fn));
    EXPECT_FALSE(ShortcutRegistry({{DictationMode::dictate, ShortcutString("Fn")}}).isPrefixAmbiguous(fn));
    // Two modes on the very same chord do not make it ambiguous; that takes a longer chord which
    // contains it.
    EXPECT_FALSE(ShortcutRegistry({{DictationMode::dictate, ShortcutString("Fn")},
                                   {DictationMode::translate, ShortcutString("Fn")}})
                     .isPrefixAmbiguous(fn));
    EXPECT_FALSE(r.isPrefixAmbiguous({DictationMode::translate, ShortcutString("Fn+LeftShift")}));

    // The fallback is needed when both flags are false and a Space chord shares the trigger.
    // Either flag being true, or a registry with no Space binding, removes the need.
    EXPECT_TRUE(r.needsEventTapFallback(fn, false, false));
    EXPECT_FALSE(r.needsEventTapFallback(fn, true, false));
    EXPECT_FALSE(r.needsEventTapFallback(fn, false, true));
    const ShortcutRegistry noSpace({{DictationMode::dictate, ShortcutString("Fn")},
                                    {DictationMode::translate, ShortcutString("Fn+LeftShift")}});
    EXPECT_FALSE(noSpace.needsEventTapFallback(fn, false, false));

    EXPECT_TRUE(r.usesOnlyConfiguredKeys(keys({63, 56})));
    EXPECT_FALSE(r.usesOnlyConfiguredKeys(keys({63, 55})));
    // Code 60 is in no binding by itself, but it is the other Shift key, and either side counts as
    // configured once Shift is used.
    EXPECT_TRUE(r.usesOnlyConfiguredKeys(keys({60})));
    EXPECT_TRUE(r.usesOnlyConfiguredKeys({}));

    // With two Control keys held, the flag cannot say which of them is the trigger, so there is no
    // answer rather than a guess.
    EXPECT_FALSE(ShortcutRegistry::triggerKeyCode(ModifierFlags::control, keys({59, 62})));
    EXPECT_FALSE(ShortcutRegistry::triggerKeyCode(ModifierFlags::function, keys({59, 62})));
    // The extra Shift flag does no harm: Fn is the one held key that fits the flags.
    EXPECT_EQ(ShortcutRegistry::triggerKeyCode(ModifierFlags::function | ModifierFlags::shift, keys({63})), 63);
    EXPECT_FALSE(ShortcutRegistry::triggerKeyCode(ModifierFlags::shift, keys({63})));
}

TEST(ShortcutTriggerConsumption, Observe)
{
    // A record for a Space typed at 10.2 whose trigger press and release have not been seen yet.
    ShortcutTriggerConsumption c{10.2, std::nullopt, std::nullopt, false, false};
    // A release at 10.1 lies before the Space, so it cannot end the hold in which the Space was
    // typed. A press at 10.3 lies after it and cannot have begun that hold.
    EXPECT_EQ(c.observe(ShortcutTriggerEvent::up(10.1)), R::unrelated);
    EXPECT_EQ(c.observe(ShortcutTriggerEvent::down(10.3)), R::laterPress);
    EXPECT_EQ(c.observe(ShortcutTriggerEvent::down(10.0)), R::consumedPress);
    // Seeing the same press again must leave the record as it is, because an event may be reported
    // twice.
    const auto before = c;
    EXPECT_EQ(c.observe(ShortcutTriggerEvent::down(10.0)), R::consumedPress);
    EXPECT_EQ(c, before);
    // Once the press is known to be 10.0, another time before the Space no longer fits.
    EXPECT_EQ(c.observe(ShortcutTriggerEvent::down(9.0)), R::unrelated);
    EXPECT_EQ(c.observe(ShortcutTriggerEvent::up(10.5)), R::consumedRelease);
    EXPECT_EQ(c.observe(ShortcutTriggerEvent::down(10.0)), R::consumedPressReleased);
    EXPECT_TRUE(c.isFinished());
}

TEST(TriggerCaptureState, SpaceClaimedAfterTheRouterSawThePress)
{
    TriggerCaptureState s;
    // The arguments are the trigger key, the time of the Space and, if the router has already seen
    // it, the time of the trigger's press.
    s.captureSpace(63, 10.20, 10.00);
    auto records = s.consumptions().value(63);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].downTimestamp, 10.00);
    EXPECT_TRUE(records[0].downObserved);
    EXPECT_EQ(s.claimedDownTimestamp(63), 10.00);

    s.captureSpace(63, 10.20, 10.00); // reported twice
    EXPECT_EQ(s.consumptions().value(63).size(), 1);
    s.captureSpace(63, 10.40, 10.00); // a second Space in the same hold
    records = s.consumptions().value(63);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[1].downTimestamp, 10.00); // the same press as the first

    // One release ends the hold and closes both of its records.
    EXPECT_EQ(s.observeTrigger(63, ShortcutTriggerEvent::up(10.50)), R::consumedRelease);
    EXPECT_TRUE(s.consumptions().value(63).isEmpty());
    // The next push-to-talk hold is its own: neither its press nor its release is taken.
    EXPECT_EQ(s.observeTrigger(63, ShortcutTriggerEvent::down(20.00)), R::unrelated);
    EXPECT_EQ(s.observeTrigger(63, ShortcutTriggerEvent::up(21.00)), R::unrelated);
}

TEST(TriggerCaptureState, SpacesOfAHoldTheRouterHasNotSeenYetCloseTogether)
{
    TriggerCaptureState s;
    s.captureSpace(63, 10.20, std::nullopt);
    s.captureSpace(63, 10.40, std::nullopt);
    // One press fills in both open records, as both Spaces were typed after 10.00.
    EXPECT_EQ(s.observeTrigger(63, ShortcutTriggerEvent::down(10.00)), R::consumedPress);
    s.captureSpace(63, 10.60, 10.00);
    // The third Space was claimed with the press time known, yet it shares the hold, so a single
    // release closes the three records together.
    EXPECT_EQ(s.observeTrigger(63, ShortcutTriggerEvent::up(11.00)), R::consumedRelease);
    EXPECT_TRUE(s.consumptions().value(63).isEmpty());
    EXPECT_EQ(s.observeTrigger(63, ShortcutTriggerEvent::down(20.00)), R::unrelated);
    EXPECT_EQ(s.observeTrigger(63, ShortcutTriggerEvent::up(21.00)), R::unrelated);
}

TEST(TriggerCaptureState, SpaceClaimedBeforeTheRouterSawThePress)
{
    TriggerCaptureState s;
    s.captureSpace(63, 10.20, std::nullopt);
    EXPECT_FALSE(s.consumptions().value(63)[0].downTimestamp);
    EXPECT_EQ(s.observeTrigger(63, ShortcutTriggerEvent::down(10.00)), R::consumedPress);
    EXPECT_EQ(s.claimedDownTimestamp(63), 10.00);
    EXPECT_EQ(s.observeTrigger(63, ShortcutTriggerEvent::up(10.50)), R::consumedRelease);
    EXPECT_TRUE(s.consumptions().isEmpty());
    // A press not later than the claimed one, with no records left.
    EXPECT_EQ(s.observeTrigger(63, ShortcutTriggerEvent::down(10.00)), R::consumedPressReleased);
    EXPECT_EQ(s.observeTrigger(63, ShortcutTriggerEvent::down(11.00)), R::unrelated);
}

TEST(TriggerCaptureState, OrphansAndEarlyReleases)
{
    TriggerCaptureState s;
    s.captureSpace(63, 11.00, std::nullopt);
    // A release before the Space belongs to an earlier hold and must leave the record in place.
    EXPECT_EQ(s.observeTrigger(63, ShortcutTriggerEvent::up(10.00)), R::unrelated);
    EXPECT_EQ(s.consumptions().value(63).size(), 1);
    // A press later than the Space shows that the press the record waited for will not come. The
    // record is dropped, or it would swallow the release of this new hold.
    EXPECT_EQ(s.observeTrigger(63, ShortcutTriggerEvent::down(12.00)), R::unrelated);
    EXPECT_TRUE(s.consumptions().isEmpty());

    EXPECT_FALSE(s.isConfiguredSpaceTriggerKey(63));
    s.setConfiguredSpaceTriggerKeyCodes(defaults().spaceTriggerKeyCodes());
    EXPECT_TRUE(s.isConfiguredSpaceTriggerKey(63));
    TriggerCaptureState copy = s; // copies share the cells
    copy.setTriggerHeld(true);
    EXPECT_TRUE(s.isTriggerHeld());
}

TEST(ShortcutRouter, GhostShiftScenarios)
{
    const auto r = ShortcutRouter::ghostShiftScenarios(ShortcutRegistry::Config{});
    EXPECT_FALSE(r.staleShiftTranslateMatched);
    EXPECT_TRUE(r.recentShiftTranslateMatched);
    EXPECT_TRUE(r.fnSingleDelayedWithSpaceChord);
    EXPECT_TRUE(r.fnSpaceWinsOverFn);
    EXPECT_TRUE(r.fnSingleNotDelayedWithoutChord);
    EXPECT_TRUE(r.fnTabFiresPendingSingleBeforeCycling);
    EXPECT_TRUE(r.fnSpaceChordMatches);
    EXPECT_TRUE(r.duplicateActivationIgnored);
    EXPECT_TRUE(r.fnSingleNeedsFallbackWithoutTap);
    ShortcutRegistry::Config wide;
    // Widening the window changes this one result, which shows that the scenarios use the
    // configuration passed in.
    wide.duplicateActivationWindow = 0.5;
    EXPECT_FALSE(ShortcutRouter::ghostShiftScenarios(wide).duplicateActivationIgnored);
}
