#pragma once
#include "MCP/BridgeError.h"
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace brintovale_mcp {

// The companion's only way to the application: re-reads and checks the connection manifest
// before every request, sends one request to the loopback API with its bearer header (no
// proxy, no redirects, no cookies, 30 s), and returns the answer with the credential removed.
class LocalAPIClient : public QObject {
    Q_OBJECT
public:
    struct Connection {
        QString baseURL;
        QString authorizationHeader;
    };
    using Completion = std::function<void(std::optional<QJsonObject> answer, std::optional<BridgeError> error)>;

    explicit LocalAPIClient(QString manifestPath, QObject *parent = nullptr);

    // Calls completion exactly once, on the calling (event-loop) thread.
    void request(const QString &method, const QString &path, const std::optional<QJsonObject> &body, Completion completion);

    Connection connection() const; // throws BridgeError
    static QJsonValue redact(const QJsonValue &value, const QString &authorization);
    static bool hasLineBreakOrNul(const QString &text);

private:
    QString m_manifestPath;
    QNetworkAccessManager *m_network;
};

} // namespace brintovale_mcp
