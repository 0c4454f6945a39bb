#pragma once
#include "Models/AutomationAuthorizationStatus.h"
#include "Models/PreferenceGroup.h"

namespace brintovale {

// The scripted-paste fallback of text delivery and the last known state of its permission.
class DeliveryPreferences : public PreferenceGroup {
    Q_OBJECT
    Q_PROPERTY(bool enableAppleScriptPasteFallback READ enableAppleScriptPasteFallback WRITE
                   setEnableAppleScriptPasteFallback NOTIFY enableAppleScriptPasteFallbackChanged)
    Q_PROPERTY(QString systemEventsAutomationStatus READ systemEventsAutomationStatusRaw NOTIFY
                   systemEventsAutomationStatusChanged)
public:
    static inline const QString fallbackKey = QStringLiteral("com.brintovale.enableAppleScriptPasteFallback");
    static inline const QString statusKey = QStringLiteral("com.brintovale.systemEventsAutomationStatus");

    explicit DeliveryPreferences(std::shared_ptr<UserDefaults> defaults, QObject *parent = nullptr);
    static DeliveryPreferences &shared();

    bool enableAppleScriptPasteFallback() const { return m_fallback; }
    void setEnableAppleScriptPasteFallback(bool value);
    AutomationAuthorizationStatus systemEventsAutomationStatus() const { return m_status; }
    QString systemEventsAutomationStatusRaw() const { return rawValue(m_status); }
    void setSystemEventsAutomationStatus(AutomationAuthorizationStatus value);

Q_SIGNALS:
    void enableAppleScriptPasteFallbackChanged();
    void systemEventsAutomationStatusChanged();

private:
    bool m_fallback = false;
    AutomationAuthorizationStatus m_status = AutomationAuthorizationStatus::notPrepared;
};

} // namespace brintovale
