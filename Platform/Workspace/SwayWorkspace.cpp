/*
 * Talks to sway over its IPC socket, with a new connection for each request, and turns the focused
 * node of the layout tree into a RunningApplication. Tree and command requests both go through
 * ask(), which frames the message, collects the length-prefixed JSON reply and gives nullopt on
 * failure or timeout. connect() hands out an object only after a first tree request has succeeded.
 */
#include "Platform/Workspace/SwayWorkspace.h"
#include "Platform/Core/JsonInteger.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QtEndian>

namespace brintovale {

namespace {
constexpr char kMagic[] = "i3-ipc";
constexpr quint32 kGetTree = 4;
constexpr int kTimeoutMs = 500;
constexpr qint64 kMaxReply = 16 * 1024 * 1024;

// Searches depth first, tiled children before floating ones. A focused node without a pid, such as
// an empty workspace, is not a match.
std::optional<QJsonObject> findFocused(const QJsonObject &node)
{
    if (node.value(QStringLiteral("focused")).toBool() && node.contains(QStringLiteral("pid")))
        return node;
    for (const char *key : {"nodes", "floating_nodes"}) {
        for (const QJsonValue &child : node.value(QLatin1String(key)).toArray()) {
            if (auto found = findFocused(child.toObject()))
                return found;
        }
    }
    return std::nullopt;
}
} // namespace

std::shared_ptr<SwayWorkspace> SwayWorkspace::connect(QString socketPath)
{
    if (socketPath.isEmpty())
        socketPath = qEnvironmentVariable("SWAYSOCK");
    if (socketPath.isEmpty())
        return nullptr;
    std::shared_ptr<SwayWorkspace> ws(new SwayWorkspace(socketPath));
    if (!ws->tree())
        return nullptr;
    return ws;
}

std::optional<QJsonObject> SwayWorkspace::tree() const
{
    const auto doc = ask(kGetTree, {});
    if (!doc || !doc->isObject())
        return std::nullopt;
    return doc->object();
}

bool SwayWorkspace::runCommand(const QString &command) const
{
    const auto doc = ask(0, command.toUtf8());
    if (!doc || !doc->isArray())
        return false;
    // A result without a success field reads as false and so counts as a refusal.
    for (const QJsonValue &result : doc->array())
        if (!result.toObject().value(QStringLiteral("success")).toBool())
            return false;
    return true;
}

std::optional<QJsonDocument> SwayWorkspace::ask(quint32 type, const QByteArray &payload) const
{
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(kTimeoutMs))
        return std::nullopt;
    // The 6 leaves out the literal's terminating null. Length and type follow as 32-bit values,
    // which makes a header of 6 + 4 + 4 = 14 bytes.
    QByteArray request(kMagic, 6);
    const quint32 header[2] = {qToLittleEndian(quint32(payload.size())), qToLittleEndian(type)};
    request.append(reinterpret_cast<const char *>(header), sizeof header);
    request.append(payload);
    socket.write(request);
    if (!socket.waitForBytesWritten(kTimeoutMs))
        return std::nullopt;
    QByteArray reply;
    qint64 expected = -1;
    // The reply may arrive in pieces, and expected stays -1 until the 14 header bytes are in. For
    // a payload of 100 bytes it then becomes 114, and reading goes on to that size. The timeout
    // limits each wait, not the whole reply.
    while (expected < 0 || reply.size() < expected) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(kTimeoutMs))
            return std::nullopt;
        reply.append(socket.readAll());
        if (expected < 0 && reply.size() >= 14) {
            if (!reply.startsWith(kMagic))
                return std::nullopt;
            const qint64 length = qFromLittleEndian<quint32>(reply.constData() + 6);
            // Checked before the payload is awaited, so an oversized announced length ends the
            // request at once.
            if (length > kMaxReply)
                return std::nullopt;
            expected = 14 + length;
        }
    }
    const QJsonDocument doc = QJsonDocument::fromJson(reply.mid(14, expected - 14));
    if (doc.isNull())
        return std::nullopt;
    return doc;
}

std::optional<RunningApplication> SwayWorkspace::focusedApplication(const QJsonObject &tree)
{
    const auto node = findFocused(tree);
    if (!node)
        return std::nullopt;
    // toInt() gives 0 for a value that is not a number, which the check below rejects.
    const qint32 pid = node->value(QStringLiteral("pid")).toInt();
    if (pid <= 0)
        return std::nullopt;
    RunningApplication app;
    app.pid = pid;
    app.windowId = quint64(jsonInteger(node->value(QStringLiteral("id")), 0).value_or(0));
    app.executablePath = processExecutable(pid);
    QString id = node->value(QStringLiteral("app_id")).toString();
    if (id.isEmpty()) // an XWayland window: its class, as on X11
        id = node->value(QStringLiteral("window_properties")).toObject().value(QStringLiteral("class")).toString();
    if (id.isEmpty())
        id = QFileInfo(app.executablePath).fileName();
    app.bundleIdentifier = id;
    app.localizedName = id;
    app.startTicks = processStartTicks(pid).value_or(0);
    app.launchDate = processStartDate(pid);
    return app;
}

// A failed request and a tree without a focused window both give nullopt, and observers are told
// of that too. The queued lambda holds its own copy of the answer because it runs after this call
// has returned.
std::optional<RunningApplication> SwayWorkspace::frontmostApplication()
{
    const auto t = tree();
    auto app = t ? focusedApplication(*t) : std::nullopt;
    // As on X11: observers hear of a change after the caller has its answer.
    QMetaObject::invokeMethod(this, [this, app] { noteFrontmost(app); }, Qt::QueuedConnection);
    return app;
}

} // namespace brintovale
