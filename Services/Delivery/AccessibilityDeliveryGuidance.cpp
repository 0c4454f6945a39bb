/*
 * Runs a fixed sequence of replaceable hooks that leads the user to the accessibility permission:
 * ask for it, open the window, then show either the settings page or onboarding. The hooks are
 * shared by the whole process and guarded by one mutex, and a run works on a copy taken at its
 * start.
 */
#include "Services/Delivery/AccessibilityDeliveryGuidance.h"

#include "Models/Settings.h"
#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Core/MainThread.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Core/UserDefaults.h"
#include "Services/Delivery/DeliveryPlatform.h"
#include "Platform/Logging/AppLog.h"

#include <mutex>

namespace brintovale {

namespace {
std::mutex g_mutex;

// Made on first use and never deleted, so it stays valid while other statics are torn down.
// Callers hold g_mutex for as long as they use the reference.
AccessibilityDeliveryGuidance::Hooks &g_hooks()
{
    static auto *hooks = new AccessibilityDeliveryGuidance::Hooks(AccessibilityDeliveryGuidance::Hooks::live());
    return *hooks;
}

AppLog appLog() { return AppLog(QStringLiteral("App")); }
} // namespace

AccessibilityDeliveryGuidance::Hooks AccessibilityDeliveryGuidance::Hooks::live()
{
    Hooks h;
    h.requestAccessibilityPermission = [] {
        if (LaunchEnvironment::isUnitTestHost())
            return;
        AppLog log(QStringLiteral("App"));
        log.info(QStringLiteral("[Accessibility] requestAccessibilityPermission: enabling the accessibility bus"));
        const bool granted = Accessibility::shared().requestTrust();
        log.info(QStringLiteral("[Accessibility] requestAccessibilityPermission: result = ") + DeliveryPlatform::boolText(granted));
    };
    h.onboardingCompleted = [] {
        return Settings::shared().defaults->optBool(Settings::onboardingCompletedKey).value_or(false);
    };
    h.showGeneralSettings = [] {
        NotificationCenter::shared().post(navigateToSidebarItemNotification,
                                          {{QStringLiteral("object"), generalSidebarItem}});
    };
    return h;
}

AccessibilityDeliveryGuidance::Hooks AccessibilityDeliveryGuidance::hooks()
{
    // Returns a copy, so present() calls the hooks without the lock. A hook that installs another
    // hook would otherwise block on the mutex its own thread holds.
    std::lock_guard lock(g_mutex);
    return g_hooks();
}

void AccessibilityDeliveryGuidance::setHooks(Hooks hooks)
{
    std::lock_guard lock(g_mutex);
    g_hooks() = std::move(hooks);
}

void AccessibilityDeliveryGuidance::installOpenSettings(std::function<void()> openSettings)
{
    std::lock_guard lock(g_mutex);
    g_hooks().openSettings = std::move(openSettings);
}

void AccessibilityDeliveryGuidance::installResetOnboarding(std::function<void()> resetOnboarding)
{
    std::lock_guard lock(g_mutex);
    g_hooks().resetOnboarding = std::move(resetOnboarding);
}

void AccessibilityDeliveryGuidance::present()
{
    const Hooks h = hooks();
    appLog().info(logMessage);
    if (h.requestAccessibilityPermission)
        h.requestAccessibilityPermission();
    // Without a window to show, neither the page change nor the onboarding restart is attempted,
    // though the permission was already requested.
    if (!h.openSettings)
        return;
    h.openSettings();
    const bool completed = h.onboardingCompleted && h.onboardingCompleted();
    // Holds its own copy of the hooks and the flag as read above, so replacing the hooks meanwhile
    // does not affect this run.
    runOnMain([h, completed] {
        if (completed) {
            if (h.showGeneralSettings)
                h.showGeneralSettings();
        } else if (h.resetOnboarding) {
            h.resetOnboarding();
        }
    });
}

} // namespace brintovale
