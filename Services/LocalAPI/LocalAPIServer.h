#pragma once
#include "Platform/Core/CancellationToken.h"
#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <memory>
#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace brintovale {

// The loopback HTTP/1.1 server of the local agent API: 127.0.0.1 only, one request per
// connection (head and body at most 64 KiB), one reply, then close. Routes are exact
// paths or "/prefix/*" patterns; it knows nothing of tokens or jobs. Main thread; handlers
// that do slow work move it off the thread themselves.
class LocalAPIServer : public QObject {
    Q_OBJECT
public:
    struct HTTPResponse {
        int statusCode = 200;
        QByteArray body;
        QString contentType = QStringLiteral("application/json");

        static HTTPResponse json(const QByteArray &compactJson, int status);
        static HTTPResponse error(int status, const QString &message, const QString &code,
                                  const std::optional<QString> &recoverySuggestion = std::nullopt);
    };
    // Who answers a dispatched request: its handler, or the server at requestDeadline.
    // A handler about to do what cannot be undone claims the answer first; once the
    // deadline has answered, the claim fails and the handler makes nothing. Main thread.
    class Answer {
    public:
        // The handler's: true unless the deadline has answered.
        bool claim();
        // The server's at its deadline: true unless the handler claimed the answer.
        bool expire();
        // Cancelled when the deadline answers: work for the request can stop.
        CancellationToken expiry() const { return m_expiry.token(); }
        // What the deadline says, where the handler knows better than "not answered in time".
        std::optional<HTTPResponse> atDeadline;

    private:
        bool m_claimed = false;
        bool m_expired = false;
        CancellationSource m_expiry;
    };
    struct HTTPRequest {
        QString method;
        QString path;
        QHash<QString, QString> headers;
        std::optional<QByteArray> body;
        std::shared_ptr<Answer> answer; // set at dispatch
    };
    using Handler = std::function<QFuture<HTTPResponse>(const HTTPRequest &)>;

    static constexpr qsizetype maxBodyBytes = 65536;

    // port 0 picks a free port (tests).
    explicit LocalAPIServer(quint16 port, QObject *parent = nullptr);
    ~LocalAPIServer() override;

    void addRoute(const QString &method, const QString &path, Handler handler);
    std::function<void(bool)> onStateChange;
    // Listening failures are reported through onStateChange(false), after start returns.
    void start();
    void stop();
    quint16 port() const;
    int openConnections() const { return m_connections; }

    // Hardening against a local process holding sockets: a connection that sends nothing
    // for idleTimeout, or has no whole request after requestDeadline, is closed without a
    // reply; a whole request whose handler has not answered requestDeadline after it
    // arrived is answered 503 "request_timeout" (or with its Answer's atDeadline), unless
    // it claimed its answer first; a reply unread for requestDeadline is
    // dropped; at maxConnections the oldest connection without a whole request is
    // closed to make room for a new one.
    std::chrono::milliseconds idleTimeout{10000};
    std::chrono::milliseconds requestDeadline{30000};
    int maxConnections = 512;

    static HTTPRequest parseHTTPRequest(const QByteArray &buffer);
    static QByteArray serialize(const HTTPResponse &response);
    static QString reasonPhrase(int status);

private:
    void accept();
    void receive(QTcpSocket *socket);
    void dispatch(QTcpSocket *socket, const HTTPRequest &request);
    std::optional<Handler> findHandler(const QString &method, const QString &path) const;

    QTcpServer *m_server = nullptr;
    quint16 m_port;
    QHash<QString, QHash<QString, Handler>> m_routes;
    QList<QString> m_routeOrder;
    int m_connections = 0;
    // Connections still without a whole request, oldest first.
    QList<QPointer<QTcpSocket>> m_waiting;
};

} // namespace brintovale
