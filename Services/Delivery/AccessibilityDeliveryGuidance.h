#pragma once
#include <QString>
#include <functional>

namespace brintovale {

// Leads the user to the missing accessibility permission when a delivery could
// only leave its text on the clipboard: asks the desktop to turn accessibility
// on, brings the main window forward and opens the general settings page (or
// restarts onboarding for a user who has not finished it). Main thread.
class AccessibilityDeliveryGuidance {
public:
    static inline const QString logMessage = QStringLiteral("delivery.axUnavailable.promptingAccessibilityPermission");
    // Posted with the page to show as "object" in the user info.
    static inline const QString navigateToSidebarItemNotification = QStringLiteral("NavigateToSidebarItem");
    static inline const QString generalSidebarItem = QStringLiteral("general");

    // What present() reaches outside itself. The shell installs openSettings and
    // resetOnboarding while wiring its services; the others have live defaults.
    struct Hooks {
        // Asks the desktop to turn accessibility on (nothing in a unit-test host).
        std::function<void()> requestAccessibilityPermission;
        // Brings the main window forward, creating it if needed; absent until installed.
        std::function<void()> openSettings;
        // The stored onboarding flag ("com.brintovale.onboardingCompleted", false when absent).
        std::function<bool()> onboardingCompleted;
        // Posts the page change to the general settings page.
        std::function<void()> showGeneralSettings;
        // Restarts onboarding at its permissions step.
        std::function<void()> resetOnboarding;

        static Hooks live();
    };

    // Logs, prompts and, when openSettings is installed, opens the window; the
    // page change or onboarding restart runs afterwards on the main thread.
    static void present();

    static void installOpenSettings(std::function<void()> openSettings);
    static void installResetOnboarding(std::function<void()> resetOnboarding);
    static Hooks hooks();
    static void setHooks(Hooks hooks);
};

} // namespace brintovale
