#pragma once
#include <QObject>
#include <QPointer>
#include "Services/FileJobs/TranscriptionJobManager.h"
#include <QString>
#include <functional>
#include <optional>

namespace brintovale {

class LocalAPIServer;
class TranscriptionAPIRouter;

// Owns the local agent API's lifetime: the one shared job manager, the loopback server on
// port 8978 with the transcription routes, and, while the server listens, the owner-only
// connection manifest and instruction file agents read. Main thread.
class LocalAPIConnectionService : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 kDefaultPort = 8978;

    struct Ports {
        std::function<TranscriptionJobManager *()> jobManagerFactory; // empty: every default
        std::function<void(TranscriptionJobManager *)> onJobManagerCreated; // binds the queue once
        std::function<void(bool)> setServerRunning;                    // the shell's running flag
        std::function<bool()> engineReady;
        std::function<QString()> outputDirectory; // empty: the output preference
    };

    explicit LocalAPIConnectionService(std::optional<QString> agentDirectory = std::nullopt, Ports ports = {},
                                       QObject *parent = nullptr);
    ~LocalAPIConnectionService() override;

    static QString defaultAgentDirectory();
    static QString makeAccessToken();

    TranscriptionJobManager *ensureTranscriptionJobManager();
    TranscriptionJobManager *transcriptionJobManager() const { return m_jobManager; }
    void start(quint16 port = kDefaultPort);
    // Stops the listener (termination).
    void stopServer();
    bool refreshConnectionManifest();
    void clearConnectionFiles();

    bool isServerRunning() const { return m_running; }
    LocalAPIServer *server() const { return m_server; }
    QString agentDirectory() const { return m_agentDirectory; }
    QString manifestPath() const;
    QString skillPath() const;
    std::optional<QString> recordedManifestPath() const { return m_manifestPath; }
    // Tests and the page read it; it is never logged.
    const QString &accessToken() const { return m_token; }

    static QString skillText(const QString &manifestPath);
    // Who listens on a local TCP port, as far as this user may see ("name (pid, user)").
    static QString describePortHolder(quint16 port);

Q_SIGNALS:
    void serverRunningChanged(bool running);

private:
    void setRunning(bool running);

    QString m_agentDirectory;
    Ports m_ports;
    QString m_token;
    QPointer<TranscriptionJobManager> m_jobManager;
    LocalAPIServer *m_server = nullptr;
    TranscriptionAPIRouter *m_router = nullptr;
    std::optional<QString> m_manifestPath;
    std::optional<QString> m_skillPath;
    bool m_running = false;
    quint16 m_port = kDefaultPort;
};

// The text an AI assistant is given to register the MCP companion program.
class MCPAgentBootstrap {
public:
    static QString instruction(const QString &helperPath, const QString &language);
};

} // namespace brintovale
