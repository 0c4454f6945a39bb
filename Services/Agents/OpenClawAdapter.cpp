/*
 * Runs one instruction through the openclaw program and turns its single JSON answer into a
 * dispatch result. dispatch finds the binary, passes the instruction as process input under a
 * fresh session id, and hands the raw outcome together with parseResponse to the shared
 * interpreter. Failures found here leave as AgentDispatchError exceptions, so a returned result
 * means the task was accepted.
 */
#include "Services/Agents/OpenClawAdapter.h"
#include "Models/L10n.h"

#include "Services/Agents/AgentDispatchError.h"
#include "Services/Agents/OneShotAgentAdapter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <limits>

namespace brintovale {

OpenClawAdapter::OpenClawAdapter(AgentAdapterEnvironment env, QString name, QString iconName)
    : AgentAdapter(std::move(name), std::move(iconName)), m_env(std::move(env))
{
}

bool OpenClawAdapter::detect() { return m_env.findBinary(QStringLiteral("openclaw")).has_value(); }

QStringList OpenClawAdapter::arguments(const QString &sessionID, int timeout)
{
    // The instruction is not among the arguments: the message file is /dev/stdin, so the child
    // reads the text that runRaw feeds to its standard input.
    return {QStringLiteral("agent"),          QStringLiteral("--session-id"), sessionID,
            QStringLiteral("--message-file"), QStringLiteral("/dev/stdin"),   QStringLiteral("--json"),
            QStringLiteral("--timeout"),      QString::number(timeout)};
}

DispatchResult OpenClawAdapter::dispatch(const QString &text, const AgentDispatchContext &context)
{
    const auto binary = m_env.findBinary(QStringLiteral("openclaw"));
    if (!binary)
        throw AgentDispatchError::binaryNotFound(QStringLiteral("openclaw"));
    const int s = OneShotAgentAdapter::settingSeconds(m_env);
    // The outer limit is five seconds longer than the one given to openclaw, which leaves it time
    // to report its own time-out: a setting of 600 gives --timeout 600 and a limit of 605. Close
    // to the largest int the addition would overflow, so s is then used unchanged.
    const int limit = s > std::numeric_limits<int>::max() - 5 ? s : s + 5;
    const AgentRawRunOutcome outcome = AgentProcessSupervisor::runRaw(
        *binary, arguments(OneShotAgentAdapter::newSessionID(), s), name(), text, limit, {},
        OneShotAgentAdapter::runOptions(m_env, context));
    return OneShotAgentAdapter::interpret(outcome, QStringLiteral("OpenClaw"), limit,
                                          QStringLiteral("OpenClaw 未返回可验证的任务结果。"), parseResponse);
}

DispatchResult OpenClawAdapter::parseResponse(const QString &stdoutText)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(stdoutText.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw AgentDispatchError::processFailed(QStringLiteral("OpenClaw"), 0,
                                                QStringLiteral("OpenClaw 返回格式无法识别。请确认已安装当前 OpenClaw CLI。"));
    const QJsonObject o = doc.object();
    const QString status = o.value(QLatin1String("status")).toString();
    if (status == QLatin1String("ok") || status == QLatin1String("completed")) {
        QStringList pieces;
        // A missing or wrongly typed result or payloads converts to an empty object or array, so
        // the loop just does not run. Blank texts are skipped and the others kept untrimmed: "A",
        // " ", "B" become "A", an empty line, "B".
        for (const QJsonValue &p : o.value(QLatin1String("result")).toObject().value(QLatin1String("payloads")).toArray()) {
            const QJsonValue t = p.toObject().value(QLatin1String("text"));
            if (t.isString() && !t.toString().trimmed().isEmpty())
                pieces << t.toString();
        }
        const QString joined = pieces.join(QStringLiteral("\n\n"));
        // Success without text still counts as sent, for instance a bare {"status":"ok"}.
        return joined.isEmpty() ? DispatchResult::sent() : DispatchResult::sentWithOutput(joined);
    }
    QString failure;
    const QJsonValue summary = o.value(QLatin1String("summary"));
    const QJsonValue message = o.value(QLatin1String("error")).toObject().value(QLatin1String("message"));
    if (summary.isString())
        failure = summary.toString();
    else if (message.isString())
        failure = message.toString();
    else
        failure = L10n::render(QStringLiteral("OpenClaw 任务尚未成功完成（状态：{0}）。"), {status.isEmpty() ? QStringLiteral("未知") : status});
    throw AgentDispatchError::processFailed(QStringLiteral("OpenClaw"), 0, failure);
}

} // namespace brintovale
