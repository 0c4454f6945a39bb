/*
 * Declares the agent settings as Qt properties, each made of a getter, a setter and a change
 * signal. Getters answer from members that the constructor fills from the defaults store, so a
 * later direct write to the store does not show up in them. Changes should therefore go through
 * the setters, which cover member, store and signal. The members are plain values without a lock,
 * so reads and writes belong on one thread.
 */
#pragma once
#include "Models/PreferenceGroup.h"

#include <QString>

namespace brintovale {

// Agent mode: Ask Anything handed to a coding agent.
class AgentPreferences : public PreferenceGroup {
    Q_OBJECT
    Q_PROPERTY(bool agentModeEnabled READ agentModeEnabled WRITE setAgentModeEnabled NOTIFY agentModeEnabledChanged)
    Q_PROPERTY(bool agentIslandEnabled READ agentIslandEnabled WRITE setAgentIslandEnabled NOTIFY
                   agentIslandEnabledChanged)
    Q_PROPERTY(QString defaultAgentIdentifier READ defaultAgentIdentifier WRITE setDefaultAgentIdentifier NOTIFY
                   defaultAgentIdentifierChanged)
    Q_PROPERTY(double agentDispatchTimeout READ agentDispatchTimeout WRITE setAgentDispatchTimeout NOTIFY
                   agentDispatchTimeoutChanged)
    Q_PROPERTY(QString openClawRemoteURL READ openClawRemoteURL WRITE setOpenClawRemoteURL NOTIFY
                   openClawRemoteURLChanged)
    Q_PROPERTY(QString agentWorkingDirectory READ agentWorkingDirectory WRITE setAgentWorkingDirectory NOTIFY
                   agentWorkingDirectoryChanged)
    Q_PROPERTY(bool agentToolsPreapproved READ agentToolsPreapproved WRITE setAgentToolsPreapproved NOTIFY
                   agentToolsPreapprovedChanged)
public:
    // The key strings name saved values: changing one makes the stored setting look absent, and
    // the fallback returns. Being inline, each constant has a single definition however many files
    // include this header.
    static inline const QString enabledKey = QStringLiteral("com.brintovale.agent.enabled");
    static inline const QString islandKey = QStringLiteral("com.brintovale.agent.island.enabled");
    static inline const QString defaultAgentKey = QStringLiteral("com.brintovale.agent.default");
    static inline const QString timeoutKey = QStringLiteral("com.brintovale.agent.timeout");
    static inline const QString remoteURLKey = QStringLiteral("com.brintovale.agent.openclaw.remoteURL");
    // The folder agent runs start in; empty: a dedicated folder in the application's data.
    static inline const QString workingDirectoryKey = QStringLiteral("com.brintovale.agent.workingDirectory");
    // Whether agent runs get shell and file-writing tools without asking; off by default.
    static inline const QString toolsPreapprovedKey = QStringLiteral("com.brintovale.agent.toolsPreapproved");
    // Replaces a stored timeout that is absent, not above zero or not finite.
    static constexpr double defaultTimeout = 120;

    // defaults must not be null, since the constructor reads through it at once.
    explicit AgentPreferences(std::shared_ptr<UserDefaults> defaults, QObject *parent = nullptr);
    static AgentPreferences &shared();

    bool agentModeEnabled() const { return m_modeEnabled; }
    void setAgentModeEnabled(bool value);
    bool agentIslandEnabled() const { return m_islandEnabled; }
    void setAgentIslandEnabled(bool value);
    QString defaultAgentIdentifier() const { return m_defaultAgent; }
    void setDefaultAgentIdentifier(const QString &value);
    double agentDispatchTimeout() const { return m_timeout; }
    void setAgentDispatchTimeout(double value);
    QString openClawRemoteURL() const { return m_remoteURL; }
    void setOpenClawRemoteURL(const QString &value);
    QString agentWorkingDirectory() const { return m_workingDirectory; }
    void setAgentWorkingDirectory(const QString &value);
    bool agentToolsPreapproved() const { return m_toolsPreapproved; }
    void setAgentToolsPreapproved(bool value);

Q_SIGNALS:
    // Property bindings refresh on these signals, so a new setter has to emit its own or bound
    // views keep the old value.
    void agentModeEnabledChanged();
    void agentIslandEnabledChanged();
    void defaultAgentIdentifierChanged();
    void agentDispatchTimeoutChanged();
    void openClawRemoteURLChanged();
    void agentWorkingDirectoryChanged();
    void agentToolsPreapprovedChanged();

private:
    bool m_modeEnabled = false;
    // The constructor overwrites this initial value, so changing it here does not change the
    // default for users.
    bool m_islandEnabled = true;
    // Holds "auto" when no identifier is stored.
    QString m_defaultAgent;
    double m_timeout = defaultTimeout;
    QString m_remoteURL;
    QString m_workingDirectory;
    bool m_toolsPreapproved = false;
};

} // namespace brintovale
