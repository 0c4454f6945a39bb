#pragma once
#include "MCP/LocalAPIClient.h"
#include <QJsonArray>
#include <QJsonObject>
#include <functional>

namespace brintovale_mcp {

// The four tools: their definitions, strict argument checks, one API request per call and
// the shaping of each reply into a tool result.
class MCPBridge {
public:
    explicit MCPBridge(LocalAPIClient &client) : m_client(client) {}

    static const QJsonArray &tools();
    static bool isTool(const QString &name);
    // Calls done exactly once with the tool result ({"content", "structuredContent", "isError"}).
    void call(const QString &name, const QJsonObject &arguments, std::function<void(QJsonObject)> done);

    static QJsonObject response(const QJsonObject &object, bool isError);
    static QByteArray compactSorted(const QJsonObject &object);
    static QJsonObject errorObject(const BridgeError &error);
    // Pages a text by Unicode scalar values.
    static QString scalarSlice(const QString &text, qsizetype offset, qsizetype count, qsizetype *total);

private:
    void shape(const QString &name, QJsonObject reply, const QJsonObject &arguments, std::function<void(QJsonObject)> done);
    LocalAPIClient &m_client;
};

} // namespace brintovale_mcp
