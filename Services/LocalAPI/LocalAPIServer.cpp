/*
 * Answers HTTP requests on the loopback address, one per connection, driven by the event loop. New
 * sockets are admitted under a cap and buffered until a request is whole; it then goes to the
 * handler for its path, whose future yields the reply, and the connection closes after it. A
 * per-socket state record marks the moment of dispatch, when cleanup passes from the accepting
 * code to the replying code. A shared answer object settles whether a slow handler or the deadline
 * replies. Routes belong before the start, and the outcome of listening is reported later through
 * a callback.
 */
#include "Services/LocalAPI/LocalAPIServer.h"
#include <QStringDecoder>
#include "Platform/Logging/AppLog.h"
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <csignal>

namespace brintovale {

namespace {

const AppLog &localAPIServerLog()
{
    static const AppLog instance(QStringLiteral("LocalAPIServer"));
    return instance;
}

const QByteArray kHeadEnd("\r\n\r\n");

// The trim of header names and values: Unicode space separators and the tab.
QString trimSpaces(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    auto isSpace = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    while (start < end && isSpace(text.at(start)))
        ++start;
    // Stops at start, so a text of spaces alone gives an empty string and not a negative length.
    while (end > start && isSpace(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

// A decimal integer with an optional sign and nothing else, within 64 bits.
std::optional<qint64> parseContentLength(const QString &value)
{
    // An absent header arrives here as an empty string and so counts as no declared length.
    if (value.isEmpty())
        return std::nullopt;
    qsizetype i = 0;
    if (value.at(0) == QLatin1Char('+') || value.at(0) == QLatin1Char('-'))
        i = 1;
    // A sign without digits is no number.
    if (i == value.size())
        return std::nullopt;
    // Checked by hand because toLongLong by itself also accepts white space around the number.
    for (qsizetype k = i; k < value.size(); ++k)
        if (value.at(k) < QLatin1Char('0') || value.at(k) > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const qint64 n = value.toLongLong(&ok);
    // Digits alone can still overflow: 9223372036854775808 is one more than 64 signed bits hold.
    if (!ok)
        return std::nullopt;
    return n;
}

// What the server remembers about one socket, kept as a raw pointer in the socket's "state"
// property and deleted when the socket is destroyed. Once dispatched is set, the timers and
// cleanup from accept leave the socket alone.
struct ConnectionState {
    QByteArray buffer;
    bool dispatched = false;
    QElapsedTimer sinceStart;
};

} // namespace

LocalAPIServer::HTTPResponse LocalAPIServer::HTTPResponse::json(const QByteArray &compactJson, int status)
{
    return HTTPResponse{status, compactJson, QStringLiteral("application/json")};
}

LocalAPIServer::HTTPResponse LocalAPIServer::HTTPResponse::error(int status, const QString &message, const QString &code,
                                                                 const std::optional<QString> &recoverySuggestion)
{
    QJsonObject o;
    o.insert(QStringLiteral("error"), message);
    o.insert(QStringLiteral("code"), code);
    // Left out when there is none, rather than sent as null.
    if (recoverySuggestion)
        o.insert(QStringLiteral("recoverySuggestion"), *recoverySuggestion);
    return json(QJsonDocument(o).toJson(QJsonDocument::Compact), status);
}

QString LocalAPIServer::reasonPhrase(int status)
{
    switch (status) {
    case 200: return QStringLiteral("OK");
    case 201: return QStringLiteral("Created");
    case 400: return QStringLiteral("Bad Request");
    case 401: return QStringLiteral("Unauthorized");
    case 404: return QStringLiteral("Not Found");
    case 409: return QStringLiteral("Conflict");
    case 413: return QStringLiteral("Payload Too Large");
    case 415: return QStringLiteral("Unsupported Media Type");
    case 429: return QStringLiteral("Too Many Requests");
    case 500: return QStringLiteral("Internal Server Error");
    case 503: return QStringLiteral("Service Unavailable");
    // A status without an entry still goes out with its number, as in "418 Unknown".
    default: return QStringLiteral("Unknown");
    }
}

QByteArray LocalAPIServer::serialize(const HTTPResponse &r)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.statusCode) + ' ' + reasonPhrase(r.statusCode).toUtf8() + "\r\n";
    head += "Content-Type: " + r.contentType.toUtf8() + "\r\n";
    // Counts bytes, not characters: the body is already encoded.
    head += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head + r.body;
}

// Has no failure result: it starts from a plain GET of "/" and returns just that when the bytes
// are not valid UTF-8.
LocalAPIServer::HTTPRequest LocalAPIServer::parseHTTPRequest(const QByteArray &buffer)
{
    HTTPRequest request{QStringLiteral("GET"), QStringLiteral("/"), {}, std::nullopt};
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(buffer);
    if (decoder.hasError())
        return request;
    const qsizetype split = text.indexOf(QStringLiteral("\r\n\r\n"));
    const QString head = split < 0 ? text : text.left(split);
    request.body = split < 0 ? QByteArray() : text.mid(split + 4).toUtf8();
    const QStringList lines = head.split(QStringLiteral("\r\n"));
    const QStringList fields = lines.value(0).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!fields.isEmpty())
        request.method = fields.at(0);
    const QString target = fields.size() > 1 ? fields.at(1) : QStringLiteral("/");
    // Drops the query, so "/jobs?x=1" is routed as "/jobs".
    request.path = target.section(QLatin1Char('?'), 0, 0);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines.at(i).indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        // Names are lower-cased so that lookups such as "content-length" match however the client
        // wrote them. Cutting at the first colon keeps later ones: "Host: a:80" gives "a:80".
        request.headers.insert(trimSpaces(lines.at(i).left(colon)).toLower(), trimSpaces(lines.at(i).mid(colon + 1)));
    }
    return request;
}

// Nothing is bound before start; the signal setting below holds for the whole process.
LocalAPIServer::LocalAPIServer(quint16 port, QObject *parent) : QObject(parent), m_port(port)
{
    // A client that hangs up before the reply must give a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
}

LocalAPIServer::~LocalAPIServer() = default;

// A path enters the order list once, with its first method. Adding the same method and path again
// replaces the handler.
void LocalAPIServer::addRoute(const QString &method, const QString &path, Handler handler)
{
    if (!m_routes.contains(path))
        m_routeOrder.append(path);
    m_routes[path].insert(method.toUpper(), std::move(handler));
}

// While listening this is the port really bound, which matters when 0 was asked for; otherwise it
// is the requested one.
quint16 LocalAPIServer::port() const { return m_server && m_server->isListening() ? m_server->serverPort() : m_port; }

// The result of listening is known at once but reported through a queued call, so onStateChange
// never runs inside start and the caller can finish its own setup.
void LocalAPIServer::start()
{
    m_server = new QTcpServer(this);
    // A burst of connections must not overflow the kernel's queue: those beyond it
    // would wait for a retransmit (a second or more) before they are even seen.
    m_server->setListenBacklogSize(std::max(maxConnections, 128));
    connect(m_server, &QTcpServer::newConnection, this, &LocalAPIServer::accept);
    const bool ok = m_server->listen(QHostAddress::LocalHost, m_port);
    const QString error = m_server->errorString();
    QPointer<LocalAPIServer> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, ok, error] {
            if (!self)
                return;
            if (ok)
                localAPIServerLog().info(QStringLiteral("API server listening on 127.0.0.1:") + QString::number(self->port()));
            else
                localAPIServerLog().error(QStringLiteral("API server failed: ") + error);
            if (self->onStateChange)
                self->onStateChange(ok);
        },
        Qt::QueuedConnection);
}

// Ends listening only: connections already accepted carry on, and onStateChange is not called.
void LocalAPIServer::stop()
{
    if (m_server)
        m_server->close();
}

// Claim and expire exclude each other, and the first one wins. A handler that claims in time keeps
// the right to reply past the deadline; after expiry it gets false.
bool LocalAPIServer::Answer::claim()
{
    if (m_expired)
        return false;
    m_claimed = true;
    return true;
}

// False means that a handler has claimed the reply, so the deadline must send nothing. Otherwise
// the handler's work is told to stop through m_expiry.
bool LocalAPIServer::Answer::expire()
{
    if (m_claimed)
        return false;
    m_expired = true;
    m_expiry.cancel();
    return true;
}

// One newConnection signal may stand for several sockets, so the loop takes all that are pending.
void LocalAPIServer::accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // At the cap the oldest connection without a whole request gives way: holders
        // that send nothing useful must never keep a fresh request out.
        while (m_connections >= maxConnections && !m_waiting.isEmpty()) {
            QPointer<QTcpSocket> oldest = m_waiting.takeFirst();
            if (oldest) {
                oldest->abort();
                // The destroyed handler below lowers m_connections during this delete, which is
                // what lets the surrounding loop end.
                delete oldest.data(); // frees its place now, not on the next loop turn
            }
        }
        // Still full means that the remaining connections all have a request in progress; the
        // newcomer is turned away.
        if (m_connections >= maxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++m_connections;
        m_waiting.append(socket);
        auto *state = new ConnectionState;
        state->sinceStart.start();
        // Both timers are children of the socket and go with it. Incoming data restarts this one
        // but not the deadline, so a client that trickles bytes is still cut off.
        auto *idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->start(idleTimeout);
        auto *deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        deadline->start(requestDeadline);
        socket->setProperty("state", QVariant::fromValue(static_cast<void *>(state)));
        auto close = [socket] {
            auto *s = static_cast<ConnectionState *>(socket->property("state").value<void *>());
            if (s && !s->dispatched)
                socket->abort();
        };
        connect(idle, &QTimer::timeout, socket, close);
        // Only a connection without a whole request ends here: a dispatched one has
        // its answer bounded by the dispatch's deadline and its unread reply by the
        // linger after it, and aborting it here cut off replies still going out.
        connect(deadline, &QTimer::timeout, socket, close);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, idle] {
            idle->start(idleTimeout);
            receive(socket);
        });
        // A dispatched socket is deleted by the code that replies to it, so this leaves it alone.
        connect(socket, &QTcpSocket::disconnected, socket, [socket] {
            auto *s = static_cast<ConnectionState *>(socket->property("state").value<void *>());
            if (s && !s->dispatched)
                socket->deleteLater();
        });
        // An aborted socket may close without "disconnected"; it goes all the same.
        connect(socket, &QAbstractSocket::stateChanged, socket, [socket](QAbstractSocket::SocketState st) {
            auto *s = static_cast<ConnectionState *>(socket->property("state").value<void *>());
            if (st == QAbstractSocket::UnconnectedState && s && !s->dispatched)
                socket->deleteLater();
        });
        // The one place where a connection gives back its state and its place under the cap,
        // whichever path deleted the socket.
        connect(socket, &QObject::destroyed, this, [this, state] {
            delete state;
            --m_connections;
            // QPointers to the socket are already null when destroyed is emitted, so this also
            // removes its own entry.
            m_waiting.removeIf([](const QPointer<QTcpSocket> &p) { return p.isNull(); });
        });
        // Data that came before readyRead was connected would raise no signal of its own.
        if (socket->bytesAvailable() > 0)
            receive(socket);
    }
}

// Runs for each arrival of data and returns without a reply while the request is incomplete; the
// buffer carries over to the next call.
void LocalAPIServer::receive(QTcpSocket *socket)
{
    auto *state = static_cast<ConnectionState *>(socket->property("state").value<void *>());
    if (!state || state->dispatched)
        return;
    // One byte above the limit is enough to detect an oversized request without reading the rest.
    state->buffer += socket->read(maxBodyBytes + 1);
    const auto tooLarge = [&] {
        // Set before the disconnect, so that the cleanup from accept does not act on this socket
        // too.
        state->dispatched = true;
        m_waiting.removeAll(socket);
        const QByteArray reply = serialize(HTTPResponse::error(413, QStringLiteral("Request body too large"),
                                                               QStringLiteral("request_too_large")));
        socket->write(reply);
        socket->disconnectFromHost();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // If the socket closed before the connect above, its disconnected signal has passed and
        // the deletion is due here.
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->deleteLater();
    };
    // At this point the limit covers head and body together.
    if (state->buffer.size() > maxBodyBytes)
        return tooLarge();
    const qsizetype headEnd = state->buffer.indexOf(kHeadEnd);
    if (headEnd < 0)
        return;
    const HTTPRequest request = parseHTTPRequest(state->buffer);
    // Body bytes so far: with 120 buffered and the blank line at 96, 120 - 100 = 20.
    const qsizetype received = state->buffer.size() - (headEnd + 4);
    if (const auto length = parseContentLength(request.headers.value(QStringLiteral("content-length")))) {
        // A declared length over the limit is refused at once, without waiting for the body.
        if (*length > maxBodyBytes)
            return tooLarge();
        if (*length > 0 && *length > received)
            return;
    }
    // From here on further data on this socket is ignored, and accept can no longer evict it to
    // make room.
    state->dispatched = true;
    m_waiting.removeAll(socket);
    dispatch(socket, request);
}

// An exact path wins over patterns. Among patterns the first registered match decides, so a
// narrower one must be added before a wider one.
std::optional<LocalAPIServer::Handler> LocalAPIServer::findHandler(const QString &method, const QString &path) const
{
    const QString upper = method.toUpper();
    const auto exact = m_routes.constFind(path);
    if (exact != m_routes.cend() && exact->contains(upper))
        return exact->value(upper);
    for (const QString &pattern : m_routeOrder) {
        if (!pattern.endsWith(QStringLiteral("/*")))
            continue;
        if (path.startsWith(pattern.left(pattern.size() - 1))) {
            const auto &methods = m_routes[pattern];
            if (methods.contains(upper))
                return methods.value(upper);
            // A matching pattern without this method ends the search; the caller then replies 404.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Sends exactly one reply at most. The answered flag lets the first call of send through, whether
// it comes from the deadline, an error or the handler.
void LocalAPIServer::dispatch(QTcpSocket *socket, const HTTPRequest &request)
{
    QPointer<QTcpSocket> guarded(socket);
    auto answered = std::make_shared<bool>(false);
    const auto linger = requestDeadline;
    auto send = [guarded, answered, linger](const HTTPResponse &response) {
        if (!guarded || *answered)
            return;
        *answered = true;
        guarded->write(serialize(response));
        guarded->disconnectFromHost();
        // An already closed socket gives no further disconnected signal, so waiting for it would
        // leave the socket undeleted.
        if (guarded->state() == QAbstractSocket::UnconnectedState) {
            guarded->deleteLater();
            return;
        }
        QObject::connect(guarded.data(), &QTcpSocket::disconnected, guarded.data(), &QObject::deleteLater);
        // A peer that never reads its reply does not keep the connection.
        QTimer::singleShot(linger, guarded.data(), [guarded] {
            if (guarded) {
                guarded->abort();
                guarded->deleteLater();
            }
        });
    };
    // Every dispatched request is answered within the deadline: a handler still at work
    // then (a file that reads slowly or not at all) gets its late result dropped, unless
    // it claimed the answer first (its answer is then on its way).
    auto answer = std::make_shared<Answer>();
    // Bound to the socket, so the timer dies with the connection.
    QTimer::singleShot(requestDeadline, socket, [send, answer] {
        if (!answer->expire())
            return;
        // A handler may have left its own reply in atDeadline, for instance to describe work that
        // goes on; without one the client gets 503.
        send(answer->atDeadline.value_or(
            HTTPResponse::error(503, QStringLiteral("The request was not answered in time"),
                                QStringLiteral("request_timeout"), QStringLiteral("Retry the request."))));
    });
    // A peer that hangs up while its handler runs is dropped when the reply is ready.
    connect(socket, &QTcpSocket::disconnected, socket, [socket] { socket->setProperty("gone", true); });
    const auto handler = findHandler(request.method, request.path);
    if (!handler) {
        // The path is not repeated: whatever a caller put in it (a token) is not sent back.
        send(HTTPResponse::error(404, QStringLiteral("Not found"), QStringLiteral("request_failed")));
        return;
    }
    QFuture<HTTPResponse> future;
    // A handler can fail before it returns a future; this catch covers that case, and the one
    // below covers a failure stored in the future.
    try {
        HTTPRequest claimed = request;
        claimed.answer = answer;
        future = (*handler)(claimed);
    } catch (...) {
        send(HTTPResponse::error(500, QStringLiteral("Internal error"), QStringLiteral("request_failed")));
        return;
    }
    // A child of the server and not of the socket, so a handler that outlives its client is still
    // collected; send then finds the socket gone and does nothing.
    auto *watcher = new QFutureWatcher<HTTPResponse>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, send] {
        watcher->deleteLater();
        HTTPResponse response;
        try {
            response = watcher->future().result();
        } catch (...) {
            response = HTTPResponse::error(500, QStringLiteral("Internal error"), QStringLiteral("request_failed"));
        }
        send(response);
    });
    // Set after the connection, so that a future already finished still triggers it.
    watcher->setFuture(future);
}

} // namespace brintovale
