/*
 * Turns line-delimited JSON printed by a coding agent into progress events and keeps the final
 * result of the run alongside. consume() buffers bytes, cuts them at newlines and passes each
 * complete line to handleLine() of the concrete state, which appends events and updates the
 * session id, result text, terminal flag and error. summary() reads those fields under the same
 * lock, so it can be called from a different thread than the one feeding data. Lines that do not
 * parse as a JSON object yield no event and change nothing.
 */
#include "Services/Agents/AgentStreamParsing.h"
#include "Models/L10n.h"
#include "Platform/Core/JsonInteger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

namespace brintovale {

namespace {

// Arrays, bare values and malformed text all give nullopt, so stray output between records is
// skipped by the callers.
std::optional<QJsonObject> parseObject(const QByteArray &bytes)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

// A missing key yields an undefined value, which takes the fallback just like a value of the wrong
// type.
QString stringOr(const QJsonValue &v, const QString &fallback = {}) { return v.isString() ? v.toString() : fallback; }

// Flattens a JSON value of whatever type into one text under the given key. An absent or null
// value gives no input at all, as opposed to an empty text.
std::optional<QMap<QString, QString>> stringInput(const QString &key, const QJsonValue &value)
{
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    QString text;
    if (value.isString()) {
        text = value.toString();
    } else if (value.isArray()) {
        const QJsonArray a = value.toArray();
        QStringList parts;
        bool allStrings = true;
        for (const QJsonValue &e : a) {
            if (!e.isString()) {
                allStrings = false;
                break;
            }
            parts << e.toString();
        }
        // ["git","status"] becomes "git status", while ["a",1] stays as compact JSON. The join
        // adds no quoting, so the boundaries between arguments are lost and the text suits
        // display, not execution.
        text = allStrings ? parts.join(u' ') : QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
    } else if (value.isDouble()) {
        const auto whole = jsonInteger(value);
        // Whole numbers go through an integer because QString::number on a double keeps six
        // significant digits by default and would print 1234567 as 1.23457e+06.
        text = whole ? QString::number(*whole) : QString::number(value.toDouble());
    } else if (value.isBool()) {
        text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    } else {
        text = QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    return QMap<QString, QString>{{key, text}};
}

} // namespace

// A chunk may end in the middle of a line; the tail stays in the buffer until a later call brings
// its newline. Given {"a": and then 1} with a newline, the first call handles nothing and the
// second handles the whole record. Cutting at newline bytes also keeps multi-byte UTF-8 characters
// whole.
QList<AgentHookEvent> AgentStreamSupervisionState::consume(const QByteArray &data, bool flushRemainder)
{
    std::lock_guard lock(m_lock);
    m_buffer.append(data);
    // Makes the loop below treat an unterminated tail as a line. Flush only once the output has
    // ended, otherwise a half-received record is parsed as two broken ones.
    if (flushRemainder && !m_buffer.isEmpty() && !m_buffer.endsWith('\n'))
        m_buffer.append('\n');
    QList<AgentHookEvent> out;
    qsizetype start = 0;
    for (qsizetype nl = m_buffer.indexOf('\n'); nl >= 0; nl = m_buffer.indexOf('\n', start)) {
        // Runs with the lock held; makeEvent() relies on that and takes no lock of its own.
        handleLine(m_buffer.mid(start, nl - start), out);
        start = nl + 1;
    }
    // Here start is one past the last newline, or 0 if there was none, so exactly the incomplete
    // tail remains.
    m_buffer.remove(0, start);
    return out;
}

AgentStreamRunSummary AgentStreamSupervisionState::summary() const
{
    std::lock_guard lock(m_lock);
    // The values are positional and must follow the field order of AgentStreamRunSummary. Before a
    // terminal record arrives they hold what has been seen so far.
    return {m_sessionId, m_resultText, m_didEmitTerminal, m_didFail, m_errorMessage};
}

// Stamps the current session id, so a handler that learns a new id has to store it before building
// the event.
AgentHookEvent AgentStreamSupervisionState::makeEvent(const QString &name, const QString &status,
                                                      AgentClientSource source) const
{
    AgentHookEvent e;
    e.sessionId = m_sessionId;
    e.event = name;
    e.status = status;
    e.pid = m_pid;
    e.source = source;
    return e;
}

// Maps an item to a tool name and optional input. Nullopt means the item is not shown as a tool,
// and item.started is then reported as plain processing.
std::optional<std::pair<QString, std::optional<QMap<QString, QString>>>>
CodexStreamParseState::toolPresentation(const QJsonObject &item)
{
    const QString type = stringOr(item.value(QLatin1String("type")));
    using R = std::pair<QString, std::optional<QMap<QString, QString>>>;
    if (type == QLatin1String("command_execution"))
        return R{QStringLiteral("exec_command"), stringInput(QStringLiteral("cmd"), item.value(QLatin1String("command")))};
    if (type == QLatin1String("file_change"))
        return R{QStringLiteral("apply_patch"), std::nullopt};
    if (type == QLatin1String("mcp_tool_call")) {
        const QJsonValue tool = item.value(QLatin1String("tool"));
        const QJsonValue name = item.value(QLatin1String("name"));
        return R{tool.isString() ? tool.toString() : name.isString() ? name.toString() : QStringLiteral("MCP"), std::nullopt};
    }
    if (type == QLatin1String("web_search"))
        return R{QStringLiteral("WebSearch"), stringInput(QStringLiteral("query"), item.value(QLatin1String("query")))};
    if (type == QLatin1String("plan_update"))
        return R{QStringLiteral("update_plan"), std::nullopt};
    return std::nullopt;
}

void CodexStreamParseState::handleLine(const QByteArray &line, QList<AgentHookEvent> &out)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = QString(decoder(line)).trimmed();
    // Invalid UTF-8 drops the whole line, so no replacement characters reach the texts. Trimming
    // also removes a trailing carriage return.
    if (decoder.hasError() || text.isEmpty())
        return;
    const auto object = parseObject(text.toUtf8());
    if (!object)
        return;
    const QJsonObject &o = *object;
    const QString type = stringOr(o.value(QLatin1String("type")));
    const auto source = AgentClientSource::codex;
    if (type == QLatin1String("thread.started")) {
        const QString thread = stringOr(o.value(QLatin1String("thread_id")));
        // A record without an id is dropped and the id held so far stays in force.
        if (thread.isEmpty())
            return;
        m_sessionId = thread;
        out << makeEvent(type, QStringLiteral("processing"), source);
    } else if (type == QLatin1String("turn.started")) {
        out << makeEvent(type, QStringLiteral("processing"), source);
    } else if (type == QLatin1String("item.started")) {
        const QJsonValue item = o.value(QLatin1String("item"));
        const auto tool = item.isObject() ? toolPresentation(item.toObject()) : std::nullopt;
        AgentHookEvent e = makeEvent(type, tool ? QStringLiteral("running_tool") : QStringLiteral("processing"), source);
        if (tool) {
            e.tool = tool->first;
            e.toolInput = tool->second;
        }
        out << e;
    } else if (type == QLatin1String("item.completed")) {
        const QJsonObject item = o.value(QLatin1String("item")).toObject();
        const QString itemText = stringOr(item.value(QLatin1String("text")));
        if (stringOr(item.value(QLatin1String("type"))) == QLatin1String("agent_message") && !itemText.isEmpty())
            m_resultText = itemText;
        out << makeEvent(type, QStringLiteral("processing"), source);
    } else if (type == QLatin1String("turn.completed")) {
        m_didEmitTerminal = true;
        // Clears what an earlier error record or failed turn left behind, so a run that recovered
        // does not end up reporting it.
        m_didFail = false;
        m_errorMessage.reset();
        out << makeEvent(type, QStringLiteral("ended"), source);
    } else if (type == QLatin1String("turn.failed")) {
        m_didEmitTerminal = true;
        m_didFail = true;
        const QJsonValue error = o.value(QLatin1String("error"));
        // Without a message here, the text from an earlier error record is kept.
        if (error.isObject() && error.toObject().value(QLatin1String("message")).isString())
            m_errorMessage = error.toObject().value(QLatin1String("message")).toString();
        out << makeEvent(type, QStringLiteral("ended"), source);
    } else if (type == QLatin1String("error")) {
        // Only remembers the text. The run is neither ended nor marked failed until a turn record
        // says so.
        if (o.value(QLatin1String("message")).isString())
            m_errorMessage = o.value(QLatin1String("message")).toString();
        out << makeEvent(type, QStringLiteral("processing"), source);
    }
}

void ClaudeStreamParseState::handleLine(const QByteArray &line, QList<AgentHookEvent> &out)
{
    const auto object = parseObject(line);
    if (!object)
        return;
    const QJsonObject &o = *object;
    // This test comes before the session id is read, so nested records cannot change the id, the
    // result or the events. A null parent is not a string and passes.
    if (o.value(QLatin1String("parent_tool_use_id")).isString())
        return; // a sub-agent's record
    const QString session = stringOr(o.value(QLatin1String("session_id")));
    if (!session.isEmpty())
        m_sessionId = session;
    const QJsonValue typeValue = o.value(QLatin1String("type"));
    if (!typeValue.isString())
        return;
    const QString type = typeValue.toString();
    const auto source = AgentClientSource::unknown;
    if (type == QLatin1String("system")) {
        const QJsonValue subtype = o.value(QLatin1String("subtype"));
        // A missing subtype counts as init; other subtypes produce no event.
        if (!subtype.isUndefined() && !(subtype.isString() && subtype.toString() == QLatin1String("init")))
            return;
        AgentHookEvent e = makeEvent(QStringLiteral("SessionStart"), QStringLiteral("processing"), source);
        if (o.value(QLatin1String("cwd")).isString())
            e.cwd = o.value(QLatin1String("cwd")).toString();
        out << e;
    } else if (type == QLatin1String("assistant")) {
        const QJsonArray content = o.value(QLatin1String("message")).toObject().value(QLatin1String("content")).toArray();
        if (content.isEmpty())
            return;
        QStringList texts;
        for (const QJsonValue &blockValue : content) {
            const QJsonObject block = blockValue.toObject();
            const QString blockType = stringOr(block.value(QLatin1String("type")));
            if (blockType == QLatin1String("text") && block.value(QLatin1String("text")).isString()) {
                texts << block.value(QLatin1String("text")).toString();
            } else if (blockType == QLatin1String("tool_use")) {
                AgentHookEvent e = makeEvent(QStringLiteral("PreToolUse"), QStringLiteral("running_tool"), source);
                e.tool = stringOr(block.value(QLatin1String("name")), QStringLiteral("tool"));
                QMap<QString, QString> input;
                const QJsonObject in = block.value(QLatin1String("input")).toObject();
                // Keeps string inputs only, each cut to 80 characters: a 200-character command
                // arrives as its first 80, and numbers or nested objects are left out.
                for (auto it = in.begin(); it != in.end(); ++it)
                    if (it.value().isString())
                        input.insert(it.key(), it.value().toString().left(80));
                e.toolInput = input;
                out << e;
            }
        }
        // Text blocks of one message are joined by a blank line and replace the text of the
        // previous message. Once the result record has arrived, later messages no longer overwrite
        // it.
        if (!texts.isEmpty() && !m_didEmitTerminal)
            m_resultText = texts.join(QStringLiteral("\n\n"));
    } else if (type == QLatin1String("user")) {
        out << makeEvent(QStringLiteral("PostToolUse"), QStringLiteral("processing"), source);
    } else if (type == QLatin1String("result")) {
        m_didEmitTerminal = true; // the state's "result received" flag
        const QString subtype = stringOr(o.value(QLatin1String("subtype")));
        // A true is_error means failure whatever the subtype. Otherwise, including when is_error
        // is not a boolean, a non-empty subtype other than "success" also means failure, and a
        // missing subtype means success.
        const bool failed = o.value(QLatin1String("is_error")).toBool(false) == true && o.value(QLatin1String("is_error")).isBool()
                                ? true
                                : (!subtype.isEmpty() && subtype != QLatin1String("success"));
        m_didFail = failed;
        const QJsonValue result = o.value(QLatin1String("result"));
        if (result.isString())
            m_resultText = result.toString();
        if (!failed) {
            m_errorMessage.reset();
            // On success the record alone decides: without a result string the collected assistant
            // text is discarded. On failure that text survives unless the record brought its own.
            m_resultText = result.isString() ? result.toString() : QString();
        } else {
            QStringList errors;
            const QJsonValue errorsValue = o.value(QLatin1String("errors"));
            // The list is used only if it is non-empty and holds nothing but strings, so ["a","b"]
            // becomes two lines. Otherwise the result string serves as the message, and failing
            // that a localized sentence naming the subtype.
            bool allStrings = errorsValue.isArray() && !errorsValue.toArray().isEmpty();
            for (const QJsonValue &e : errorsValue.toArray()) {
                if (!e.isString())
                    allStrings = false;
                errors << e.toString();
            }
            if (allStrings)
                m_errorMessage = errors.join(u'\n');
            else if (result.isString())
                m_errorMessage = result.toString();
            else
                m_errorMessage = L10n::render(QStringLiteral("Claude Code 任务失败（{0}）。"), {subtype});
        }
        out << makeEvent(QStringLiteral("SessionEnd"), QStringLiteral("ended"), source);
    }
}

} // namespace brintovale
