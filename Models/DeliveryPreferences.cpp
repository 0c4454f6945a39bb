#include "Models/DeliveryPreferences.h"

#include "Models/PreferenceAssignment.h"
#include "Models/Settings.h"
#include "Platform/Core/UserDefaults.h"

namespace brintovale {

DeliveryPreferences::DeliveryPreferences(std::shared_ptr<UserDefaults> defaults, QObject *parent)
    : PreferenceGroup(std::move(defaults), parent)
{
    m_fallback = m_defaults->optBool(fallbackKey).value_or(false);
    m_status = fromRawValue<AutomationAuthorizationStatus>(m_defaults->optString(statusKey))
                   .value_or(AutomationAuthorizationStatus::notPrepared);
}

DeliveryPreferences &DeliveryPreferences::shared()
{
    return *Settings::shared().delivery;
}

void DeliveryPreferences::setEnableAppleScriptPasteFallback(bool value)
{
    assignPreference(
        m_fallback, value, [&] { m_defaults->set(fallbackKey, value); },
        [&] { Q_EMIT enableAppleScriptPasteFallbackChanged(); }, QStringLiteral("AppleScriptPasteFallbackChanged"));
}

void DeliveryPreferences::setSystemEventsAutomationStatus(AutomationAuthorizationStatus value)
{
    assignPreference(
        m_status, value, [&] { m_defaults->set(statusKey, rawValue(value)); },
        [&] { Q_EMIT systemEventsAutomationStatusChanged(); }, QStringLiteral("SystemEventsAutomationStatusChanged"));
}

} // namespace brintovale
