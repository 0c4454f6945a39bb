/*
 * Turns lines read from one descriptor into JSON-RPC replies on another. A detached reader thread
 * cuts the input into lines and queues each one to the application's thread, where handleLine
 * answers directly or hands a tool call to the bridge, whose callback replies later. Replies to
 * tool calls may therefore leave in another order than the requests, and the client matches them
 * by id. The reader queues inputEnded last, and finished() waits for that and for the count of
 * open calls to reach zero.
 */
#include "MCP/MCPServer.h"
#include "MCP/MCPBridge.h"
#include <QJsonArray>
#include <QJsonDocument>
#include <QCoreApplication>
#include <QPointer>
#include <cerrno>
#include <thread>
#include <unistd.h>

namespace brintovale_mcp {

MCPServer::MCPServer(MCPBridge &bridge, int inputFd, int outputFd, QObject *parent)
    : QObject(parent), m_bridge(bridge), m_input(inputFd), m_output(outputFd)
{
}

// The queued calls run only inside the application's event loop, so no line is handled before that
// loop runs.
bool MCPServer::start()
{
    // The detached thread can outlive this object, so it carries a guarded pointer and a copy of
    // the descriptor; each queued call tests the pointer at the moment it runs.
    QPointer<MCPServer> self(this);
    const int fd = m_input;
    try {
        std::thread([self, fd] {
            QByteArray pending;
            char chunk[65536];
            for (;;) {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR)
                    continue;
                // Zero is end of input. A read error other than EINTR ends the loop the same way,
                // so calls in progress can still answer.
                if (n <= 0)
                    break;
                pending.append(chunk, n);
                qsizetype newline;
                // One read may bring several messages or part of one: after "A\nB" the loop queues
                // A and keeps B in pending until its newline arrives.
                while ((newline = pending.indexOf('\n')) >= 0) {
                    QByteArray line = pending.left(newline);
                    pending.remove(0, newline + 1);
                    if (line.endsWith('\r'))
                        line.chop(1);
                    QMetaObject::invokeMethod(
                        qApp, [self, line] { if (self) self->handleLine(line); }, Qt::QueuedConnection);
                }
            }
            // Input may end without a final newline. The remainder still counts as a message and
            // must be queued ahead of inputEnded.
            if (!pending.trimmed().isEmpty())
                QMetaObject::invokeMethod(
                    qApp, [self, pending] { if (self) self->handleLine(pending); }, Qt::QueuedConnection);
            QMetaObject::invokeMethod(qApp, [self] { if (self) self->inputEnded(); }, Qt::QueuedConnection);
        }).detach();
    } catch (...) {
        return false;
    }
    return true;
}

void MCPServer::send(const QJsonObject &message)
{
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line.append('\n');
    // Held for the whole loop, so that two messages cannot interleave within a line.
    std::lock_guard guard(m_writeLock);
    if (m_writeError != 0)
        return;
    qsizetype written = 0;
    while (written < line.size()) {
        // write may accept less than asked: if 60 of 100 bytes go out, the next pass starts at
        // offset 60 and asks for 40.
        const ssize_t n = ::write(m_output, line.constData() + written, size_t(line.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Part of the line may already be out, and a later message would be glued to that
            // fragment.
            m_writeError = errno;
            return;
        }
        written += n;
    }
}

void MCPServer::respond(const QJsonValue &id, const QJsonObject &result)
{
    QJsonObject m;
    m.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"));
    m.insert(QStringLiteral("id"), id);
    m.insert(QStringLiteral("result"), result);
    send(m);
}

void MCPServer::respondError(const QJsonValue &id, int code, const QString &message)
{
    QJsonObject error;
    error.insert(QStringLiteral("code"), code);
    error.insert(QStringLiteral("message"), message);
    QJsonObject m;
    m.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"));
    m.insert(QStringLiteral("id"), id);
    m.insert(QStringLiteral("error"), error);
    send(m);
}

void MCPServer::handleLine(const QByteArray &line)
{
    if (line.trimmed().isEmpty())
        return;
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
    // Valid JSON that is not an object, such as an array, gets the same error. The id is null
    // because none could be read.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return respondError(QJsonValue::Null, -32700, QStringLiteral("Parse error"));
    const QJsonObject message = doc.object();
    const QJsonValue method = message.value(QStringLiteral("method"));
    if (!method.isString())
        return; // a response or something we never asked for
    // Presence decides, not the value: a message with a null id is still answered.
    if (!message.contains(QStringLiteral("id")))
        return; // notifications need no answer
    const QJsonValue id = message.value(QStringLiteral("id"));
    const QString name = method.toString();
    const QJsonObject params = message.value(QStringLiteral("params")).toObject();
    if (name == QLatin1String("ping"))
        return respond(id, {});
    if (name == QLatin1String("initialize")) {
        const QString asked = params.value(QStringLiteral("protocolVersion")).toString();
        // A supported version is echoed, anything else gets the first entry: "2025-03-26" returns
        // itself, while an unknown or absent version returns "2025-11-25".
        QString version = kSupportedVersions[0];
        for (const QString &v : kSupportedVersions)
            if (v == asked)
                version = v;
        QJsonObject tools;
        tools.insert(QStringLiteral("listChanged"), false);
        QJsonObject capabilities;
        capabilities.insert(QStringLiteral("tools"), tools);
        QJsonObject info;
        info.insert(QStringLiteral("name"), QStringLiteral("Brintovale"));
        info.insert(QStringLiteral("version"), QStringLiteral("1.0.0"));
        QJsonObject result;
        result.insert(QStringLiteral("protocolVersion"), version);
        result.insert(QStringLiteral("capabilities"), capabilities);
        result.insert(QStringLiteral("serverInfo"), info);
        respond(id, result);
        m_initialized = true;
        return;
    }
    if (!m_initialized)
        return respondError(id, -32600, QStringLiteral("Server is not initialized"));
    if (name == QLatin1String("tools/list")) {
        QJsonObject result;
        result.insert(QStringLiteral("tools"), MCPBridge::tools());
        return respond(id, result);
    }
    if (name == QLatin1String("tools/call")) {
        const QString tool = params.value(QStringLiteral("name")).toString();
        if (!MCPBridge::isTool(tool))
            return respondError(id, -32602, QStringLiteral("Unknown Brintovale tool"));
        const QJsonValue arguments = params.value(QStringLiteral("arguments"));
        if (!arguments.isUndefined() && !arguments.isNull() && !arguments.isObject())
            return respondError(id, -32602, QStringLiteral("Tool arguments must be an object"));
        // Counted before the call, in case the callback runs before call returns; otherwise the
        // count would go to -1 and the test for zero would fail.
        ++m_inFlight;
        QPointer<MCPServer> self(this);
        m_bridge.call(tool, arguments.toObject(), [self, id](QJsonObject result) {
            if (!self)
                return;
            // The reply is written before the count drops, because maybeFinish may then announce
            // the end.
            self->respond(id, result);
            --self->m_inFlight;
            self->maybeFinish();
        });
        return;
    }
    respondError(id, -32601, QStringLiteral("Method not found"));
}

void MCPServer::inputEnded()
{
    m_inputEnded = true;
    maybeFinish();
}

void MCPServer::maybeFinish()
{
    if (m_inputEnded && m_inFlight == 0)
        Q_EMIT finished();
}

} // namespace brintovale_mcp
