#pragma once
#include "Platform/Core/NotificationCenter.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace brintovale {

class AgentPreferences;

// One agent card of the assistant page.
struct AgentCardState {
    QString name;
    QString icon;
    QString identifier;
    bool isConnected = false;
    QString statusText;
    std::optional<QString> installHint;
    std::optional<QString> detectionHint;
    bool operator==(const AgentCardState &) const = default;
};

// What one detection run found: the detected agents' names in the router's order,
// each agent's hint, and the program paths of the detected catalogue rows.
struct AgentScanResult {
    QStringList detected;
    QHash<QString, QString> hints;
    QHash<QString, QString> paths; // program name -> full path
};

// The assistant page: built-in models or a coding agent for Ask Anything, the agent
// cards from the last scan, the default agent and the remote gateway probe.
class AskAnythingFeatureViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool agentModeEnabled READ agentModeEnabled NOTIFY changed)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY changed)
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
    Q_PROPERTY(QString footer READ footer NOTIFY changed)
    Q_PROPERTY(QVariant remoteTestResult READ remoteTestResult NOTIFY changed)
public:
    struct Catalogue {
        QString name, icon, program, identifier;
    };
    struct Ports {
        AgentPreferences *prefs = nullptr;
        // Runs the router's detection and the path lookups (off the main thread).
        std::function<QCoro::Task<AgentScanResult>(QStringList programs)> scan;
        std::function<QCoro::Task<bool>(QString url)> probeRemote;
        std::function<void(const QString &)> copyText;
        std::function<void(const QString &command)> openTerminal;
    };
    explicit AskAnythingFeatureViewModel(Ports ports, QObject *parent = nullptr);

    static const QList<Catalogue> &catalogue();
    static std::optional<QString> installHint(const QString &identifier);
    static AgentCardState cardState(const Catalogue &row, const AgentScanResult &scan);
    // The router's first detected agent when it has a connected card; none otherwise.
    static std::optional<QString> automaticDefault(const AgentScanResult &scan, const QList<AgentCardState> &cards);

    bool agentModeEnabled() const;
    bool isScanning() const { return m_scanning; }
    QVariantList cards() const;
    QString footer() const;
    QVariant remoteTestResult() const { return m_remote ? QVariant(*m_remote) : QVariant(); }
    QList<AgentCardState> agentStates() const { return m_states; }

    Q_INVOKABLE void sectionAppeared();
    Q_INVOKABLE void chooseBuiltIn();
    Q_INVOKABLE void chooseAgents();
    Q_INVOKABLE void scanAgents();
    Q_INVOKABLE void selectDefault(const QString &identifier);
    Q_INVOKABLE void setIslandEnabled(bool on);
    Q_INVOKABLE void copyInstallCommand(const QString &command);
    Q_INVOKABLE void openTerminal(const QString &command);
    void testRemoteConnection();

Q_SIGNALS:
    void changed();
    void scanFinished();
    // Another part of the application asked for this page: show the agent section.
    void scrollToAgentSection();

private:
    Ports m_ports;
    QList<AgentCardState> m_states;
    bool m_scanning = false;
    bool m_testingRemote = false;
    std::optional<bool> m_remote;
    NotificationObservation m_navigation;
};

} // namespace brintovale
