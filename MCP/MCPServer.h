#pragma once
#include <QJsonObject>
#include <QObject>
#include <functional>
#include <mutex>

namespace brintovale_mcp {

class MCPBridge;

// MCP over standard input and output: one UTF-8 JSON-RPC 2.0 message per line. Requests
// other than "initialize" and "ping" are refused until initialize has been answered.
// Every write to standard output goes through one writer, one whole line at a time; after
// a failed write every later write fails at once and writes nothing.
class MCPServer : public QObject {
    Q_OBJECT
public:
    static inline const QString kSupportedVersions[] = {QStringLiteral("2025-11-25"), QStringLiteral("2025-06-18"),
                                                        QStringLiteral("2025-03-26"), QStringLiteral("2024-11-05")};

    MCPServer(MCPBridge &bridge, int inputFd, int outputFd, QObject *parent = nullptr);

    // Starts the reader; the server completes (finished()) when input ends and every call
    // in progress has answered.
    bool start();
    void handleLine(const QByteArray &line);

Q_SIGNALS:
    void finished();

private:
    void send(const QJsonObject &message);
    void respond(const QJsonValue &id, const QJsonObject &result);
    void respondError(const QJsonValue &id, int code, const QString &message);
    void inputEnded();
    void maybeFinish();

    MCPBridge &m_bridge;
    int m_input;
    int m_output;
    bool m_initialized = false;
    bool m_inputEnded = false;
    int m_inFlight = 0;
    std::mutex m_writeLock;
    int m_writeError = 0;
};

} // namespace brintovale_mcp
