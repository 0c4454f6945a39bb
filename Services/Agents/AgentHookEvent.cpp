/*
 * Turns one JSON message into an AgentHookEvent and back. Decoding checks the fields in turn and
 * stops at the first bad one, returning a description in the variant's other alternative. Tool
 * input is treated more loosely: its values are flattened to short strings, so a decoded event can
 * hold less than the message did. Encoding writes the same keys and leaves out optional fields
 * that are not set.
 */
#include "Services/Agents/AgentHookEvent.h"
#include "Platform/Core/JsonInteger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

namespace brintovale {

namespace {

constexpr int kToolInputMaxCharacters = 120;

// A string cut to n user-perceived characters (code points stand in for
// grapheme clusters, so a CJK text is counted per character, not per byte).
QString cutToCharacters(const QString &text, int n)
{
    // The limit is tested before the next character is counted, so exactly n characters come back
    // unchanged. With n = 120, 121 letters become the first 120 plus "...", and cutting that
    // result again gives the same text.
    int count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (count == n)
            return text.left(i) + QStringLiteral("...");
        // A surrogate pair counts once, so the cut cannot split it.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return text;
}

QString anyString(const QJsonValue &v)
{
    if (v.isString())
        return cutToCharacters(v.toString(), kToolInputMaxCharacters);
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Only whole numbers within the signed 64-bit range are integers here.
    if (const auto whole = jsonInteger(v))
        return QString::number(*whole);
    // Null, fractions, arrays and objects become an empty string; their key still reaches the map.
    return {};
}

} // namespace

std::variant<AgentHookEvent, QString> AgentHookEvent::decode(const QByteArray &json)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError)
        return err.errorString();
    if (!doc.isObject())
        return QStringLiteral("the top level is not an object");
    const QJsonObject o = doc.object();
    AgentHookEvent e;
    // An empty string passes, which matters because the hook script sends an empty session_id when
    // the agent gave none.
    auto required = [&](const char *key, QString &out) -> bool {
        const QJsonValue v = o.value(QLatin1String(key));
        if (!v.isString())
            return false;
        out = v.toString();
        return true;
    };
    // Null counts as absent because the hook script writes null for a turn_id or model it was not
    // given.
    auto optionalString = [&](const char *key, std::optional<QString> &out) -> bool {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return true;
        if (!v.isString())
            return false;
        out = v.toString();
        return true;
    };
    if (!required("session_id", e.sessionId))
        return QStringLiteral("keyNotFound or typeMismatch: session_id");
    if (!required("event", e.event))
        return QStringLiteral("keyNotFound or typeMismatch: event");
    if (!required("status", e.status))
        return QStringLiteral("keyNotFound or typeMismatch: status");
    if (!optionalString("turn_id", e.turnId))
        return QStringLiteral("typeMismatch: turn_id");
    if (!optionalString("cwd", e.cwd))
        return QStringLiteral("typeMismatch: cwd");
    if (!optionalString("tool", e.tool))
        return QStringLiteral("typeMismatch: tool");
    if (!optionalString("model", e.model))
        return QStringLiteral("typeMismatch: model");
    const QJsonValue pid = o.value(QLatin1String("pid"));
    if (!pid.isUndefined() && !pid.isNull()) {
        const auto number = jsonInteger(pid);
        if (!number)
            return QStringLiteral("typeMismatch: pid");
        e.pid = *number;
    }
    // A missing source keeps the default unknown, but text that fromRawValue does not list rejects
    // the whole event.
    const QJsonValue source = o.value(QLatin1String("source"));
    if (!source.isUndefined() && !source.isNull()) {
        const auto s = source.isString() ? AgentClientSources::fromRawValue(source.toString()) : std::nullopt;
        if (!s)
            return QStringLiteral("dataCorrupted: source");
        e.source = *s;
    }
    // Any other type is ignored without an error and leaves toolInput unset, whereas an empty
    // object gives an empty map.
    const QJsonValue input = o.value(QLatin1String("tool_input"));
    if (input.isObject()) {
        QMap<QString, QString> map;
        const QJsonObject io = input.toObject();
        for (auto it = io.begin(); it != io.end(); ++it)
            map.insert(it.key(), anyString(it.value()));
        e.toolInput = map;
    }
    return e;
}

QByteArray AgentHookEvent::encode() const
{
    // The source is written even when it is unknown. Tool input values are already strings, so a
    // number 5 that was decoded earlier goes out as "5".
    QJsonObject o{{QStringLiteral("session_id"), sessionId},
                  {QStringLiteral("event"), event},
                  {QStringLiteral("status"), status},
                  {QStringLiteral("source"), AgentClientSources::rawValue(source)}};
    if (turnId) o.insert(QStringLiteral("turn_id"), *turnId);
    if (cwd) o.insert(QStringLiteral("cwd"), *cwd);
    if (tool) o.insert(QStringLiteral("tool"), *tool);
    if (model) o.insert(QStringLiteral("model"), *model);
    if (pid) o.insert(QStringLiteral("pid"), double(*pid));
    if (toolInput) {
        QJsonObject io;
        for (auto it = toolInput->begin(); it != toolInput->end(); ++it)
            io.insert(it.key(), it.value());
        o.insert(QStringLiteral("tool_input"), io);
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace brintovale
