/*
 * Swaps the guidance's hooks for ones that append a word to one shared step list, so the order of
 * prompt, window, page change and onboarding can be compared as plain strings. The rig installs
 * those hooks and also listens for the page-change notification, which lands in the same list. A
 * test calls present() and drains the event loop before it expects the page change, because that
 * step is posted for later.
 */
#include "Platform/Core/NotificationCenter.h"
#include "Services/Delivery/AccessibilityDeliveryGuidance.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/TestSupport.h"

#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// Records every step of the guidance in order.
struct GuidanceRig {
    QStringList steps;
    bool onboarded = true;
    NotificationObservation navigation;

    GuidanceRig()
        : navigation(AccessibilityDeliveryGuidance::navigateToSidebarItemNotification, [this](const Notification &n) {
              steps << QStringLiteral("navigate:") + n.userInfo.value(QStringLiteral("object")).toString();
          })
    {
        // Starting from the live hooks keeps a usable value in any hook that is not replaced
        // below.
        auto h = AccessibilityDeliveryGuidance::Hooks::live();
        h.requestAccessibilityPermission = [this] { steps << QStringLiteral("prompt"); };
        h.onboardingCompleted = [this] { return onboarded; };
        h.resetOnboarding = [this] { steps << QStringLiteral("onboarding"); };
        h.openSettings = [this] { steps << QStringLiteral("window"); };
        AccessibilityDeliveryGuidance::setHooks(h);
    }
    // The hooks are static and capture this rig's address, so they must be replaced before the rig
    // is gone.
    ~GuidanceRig() { AccessibilityDeliveryGuidance::setHooks(AccessibilityDeliveryGuidance::Hooks::live()); }
};

} // namespace

TEST(AccessibilityDeliveryGuidance, PromptsOpensTheWindowAndThenThePageOrOnboarding)
{
    test::LiveLogCapture logs;
    {
        GuidanceRig rig;
        AccessibilityDeliveryGuidance::present();
        // The page change comes later, on the main thread.
        EXPECT_EQ(rig.steps, (QStringList{"prompt", "window"}));
        test::drainEvents();
        EXPECT_EQ(rig.steps, (QStringList{"prompt", "window", "navigate:general"}));

        // Every call does everything again.
        AccessibilityDeliveryGuidance::present();
        test::drainEvents();
        EXPECT_EQ(rig.steps.count(QStringLiteral("navigate:general")), 2);
        EXPECT_EQ(rig.steps.count(QStringLiteral("prompt")), 2);
    }
    {
        GuidanceRig rig;
        rig.onboarded = false;
        AccessibilityDeliveryGuidance::present();
        test::drainEvents();
        EXPECT_EQ(rig.steps, (QStringList{"prompt", "window", "onboarding"}));
    }
    test::drainEvents();
    // Two calls in the first block and one in the second: one log line for each present().
    EXPECT_EQ(logs.matching(AccessibilityDeliveryGuidance::logMessage).size(), 3);
}

TEST(AccessibilityDeliveryGuidance, BeforeTheShellIsWiredOnlyLogsAndPrompts)
{
    test::LiveLogCapture logs;
    GuidanceRig rig;
    auto h = AccessibilityDeliveryGuidance::hooks();
    // Only the window hook is emptied; the others still record into the rig.
    h.openSettings = {};
    AccessibilityDeliveryGuidance::setHooks(h);

    AccessibilityDeliveryGuidance::present();
    test::drainEvents();
    // No page change follows either, although the rig counts as onboarded.
    EXPECT_EQ(rig.steps, QStringList{"prompt"});
    EXPECT_EQ(logs.matching(AccessibilityDeliveryGuidance::logMessage).size(), 1);

    // Installing the window hook later is enough.
    AccessibilityDeliveryGuidance::installOpenSettings([&] { rig.steps << QStringLiteral("window"); });
    AccessibilityDeliveryGuidance::present();
    test::drainEvents();
    // The list was not cleared, so the first "prompt" still belongs to the earlier call.
    EXPECT_EQ(rig.steps, (QStringList{"prompt", "prompt", "window", "navigate:general"}));
}
