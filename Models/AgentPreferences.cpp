/*
 * Loads the agent settings from the defaults store into members and writes changes back. The
 * constructor reads each key once and supplies a fallback where no usable value is found. After
 * that, each setter hands assignPreference the member, the new value, one callback that stores it
 * and one that emits the change signal.
 */
#include "Models/AgentPreferences.h"

#include "Models/PreferenceAssignment.h"
#include "Models/Settings.h"
#include "Platform/Core/UserDefaults.h"

#include <cmath>

namespace brintovale {

AgentPreferences::AgentPreferences(std::shared_ptr<UserDefaults> defaults, QObject *parent)
    : PreferenceGroup(std::move(defaults), parent)
{
    m_modeEnabled = m_defaults->optBool(enabledKey).value_or(false);
    // Written before the read below, because that read falls back to false: without this step a
    // first start would come up with the island off.
    if (!m_defaults->contains(islandKey))
        m_defaults->set(islandKey, true);
    m_islandEnabled = m_defaults->optBool(islandKey).value_or(false);
    m_defaultAgent = m_defaults->optString(defaultAgentKey).value_or(QStringLiteral("auto"));
    const double timeout = m_defaults->optDouble(timeoutKey).value_or(0);
    // Zero, negative, NaN and infinite values become 120. NaN already fails the comparison with 0,
    // while infinity passes it and needs isfinite.
    m_timeout = (timeout > 0 && std::isfinite(timeout)) ? timeout : defaultTimeout;
    m_remoteURL = m_defaults->optString(remoteURLKey).value_or(QString());
    m_workingDirectory = m_defaults->optString(workingDirectoryKey).value_or(QString());
    m_toolsPreapproved = m_defaults->optBool(toolsPreapprovedKey).value_or(false);
}

AgentPreferences &AgentPreferences::shared()
{
    // Settings owns the instance; its agent pointer must be set before this is called.
    return *Settings::shared().agent;
}

void AgentPreferences::setAgentModeEnabled(bool value)
{
    assignPreference(m_modeEnabled, value, [&] { m_defaults->set(enabledKey, value); },
                     [&] { Q_EMIT agentModeEnabledChanged(); });
}

void AgentPreferences::setAgentIslandEnabled(bool value)
{
    // Unlike the other setters here, this one also passes a notification name to assignPreference.
    assignPreference(
        m_islandEnabled, value, [&] { m_defaults->set(islandKey, value); }, [&] { Q_EMIT agentIslandEnabledChanged(); },
        QStringLiteral("AgentIslandEnabledDidChange"));
}

void AgentPreferences::setDefaultAgentIdentifier(const QString &value)
{
    assignPreference(m_defaultAgent, value, [&] { m_defaults->set(defaultAgentKey, value); },
                     [&] { Q_EMIT defaultAgentIdentifierChanged(); });
}

void AgentPreferences::setAgentDispatchTimeout(double value)
{
    assignPreference(m_timeout, value, [&] { m_defaults->set(timeoutKey, value); },
                     [&] { Q_EMIT agentDispatchTimeoutChanged(); });
}

void AgentPreferences::setOpenClawRemoteURL(const QString &value)
{
    assignPreference(m_remoteURL, value, [&] { m_defaults->set(remoteURLKey, value); },
                     [&] { Q_EMIT openClawRemoteURLChanged(); });
}

void AgentPreferences::setAgentWorkingDirectory(const QString &value)
{
    assignPreference(m_workingDirectory, value, [&] { m_defaults->set(workingDirectoryKey, value); },
                     [&] { Q_EMIT agentWorkingDirectoryChanged(); });
}

void AgentPreferences::setAgentToolsPreapproved(bool value)
{
    assignPreference(m_toolsPreapproved, value, [&] { m_defaults->set(toolsPreapprovedKey, value); },
                     [&] { Q_EMIT agentToolsPreapprovedChanged(); });
}

} // namespace brintovale
