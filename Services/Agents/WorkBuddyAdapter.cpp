/*
 * Drives the codebuddy program for WorkBuddy, first probing that it offers the headless options
 * and later running one instruction and reading its JSON answer. detect leaves a hint behind when
 * the program exists but the probe fails, and detectionHint returns it under the same mutex. Both
 * dispatch overloads end in one supervised run whose outcome goes through the shared interpreter
 * to parseResponse.
 */
#include "Services/Agents/WorkBuddyAdapter.h"

#include "Platform/Logging/AppLog.h"
#include "Services/Agents/AgentDispatchError.h"
#include "Services/Agents/OneShotAgentAdapter.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace brintovale {

WorkBuddyAdapter::WorkBuddyAdapter(AgentAdapterEnvironment env, QString name, QString iconName)
    : AgentAdapter(std::move(name), std::move(iconName)), m_env(std::move(env))
{
}

std::optional<QString> WorkBuddyAdapter::detectionHint() const
{
    std::lock_guard lock(m_mutex);
    return m_hint;
}

bool WorkBuddyAdapter::detect()
{
    {
        // The lock covers just the reset and is released before the probe, so a reader of the hint
        // does not wait for the child process. A hint from an earlier scan is gone even if the
        // binary is not found now.
        std::lock_guard lock(m_mutex);
        m_hint.reset();
    }
    const auto binary = m_env.findBinary(QStringLiteral("codebuddy"));
    if (!binary)
        return false;
    bool usable = false;
    try {
        AgentRunOptions options = OneShotAgentAdapter::runOptions(m_env, {});
        // Whole-number division turns 1500 ms into 1 s and 500 ms into 0, so the limit is raised
        // to at least one second.
        const AgentRawRunOutcome help = AgentProcessSupervisor::runRaw(
            *binary, {QStringLiteral("--help")}, name(), std::nullopt, std::max(1, m_env.probeTimeoutMs / 1000), {}, options);
        // The help text must name both options that dispatch passes; a clean exit alone does not
        // prove the headless mode exists.
        usable = !help.didTimeout && help.terminationStatus == 0 && !help.inputError && !help.stdoutText.isEmpty() &&
                 help.stdoutText.contains(QLatin1String("--print")) &&
                 help.stdoutText.contains(QLatin1String("--output-format"));
        if (!help.didTimeout && help.terminationStatus != 0) {
            const AgentDispatchError error = AgentDispatchError::processFailed(
                QStringLiteral("WorkBuddy"), help.terminationStatus,
                help.stderrText.isEmpty() ? help.stdoutText : help.stderrText);
            AppLog(QStringLiteral("AgentAdapter"))
                .error(QStringLiteral("WorkBuddy exited with code %1, classified=%2")
                           .arg(help.terminationStatus)
                           .arg(AgentDispatchFailureCodes::rawValue(error.code())));
        }
    } catch (const std::exception &) {
        // A probe that throws makes the adapter unusable instead of ending the scan, and the hint
        // below is still set.
        usable = false;
    }
    if (!usable) {
        std::lock_guard lock(m_mutex);
        m_hint = QStringLiteral("WorkBuddy：已找到 codebuddy，但未能确认其 headless 接口。请在终端检查 codebuddy "
                                "--help，更新 CodeBuddy Code CLI 后重新扫描。");
    }
    return usable;
}

DispatchResult WorkBuddyAdapter::dispatch(const QString &text, const AgentDispatchContext &context)
{
    const auto binary = m_env.findBinary(QStringLiteral("codebuddy"));
    if (!binary)
        throw AgentDispatchError::binaryNotFound(QStringLiteral("codebuddy"));
    return dispatch(*binary, text, OneShotAgentAdapter::settingSeconds(m_env), context);
}

DispatchResult WorkBuddyAdapter::dispatch(const QString &binary, const QString &text, int timeout,
                                          const AgentDispatchContext &context)
{
    const AgentRawRunOutcome outcome = AgentProcessSupervisor::runRaw(
        binary,
        {QStringLiteral("-p"), QStringLiteral("--output-format"), QStringLiteral("json"), QStringLiteral("--session-id"),
         OneShotAgentAdapter::newSessionID()},
        QStringLiteral("WorkBuddy"), text, timeout, {{QStringLiteral("CODEBUDDY_CODE_DISABLE_BACKGROUND_TASKS"), QStringLiteral("1")}},
        OneShotAgentAdapter::runOptions(m_env, context));
    return OneShotAgentAdapter::interpret(
        outcome, QStringLiteral("WorkBuddy"), timeout,
        QStringLiteral("CodeBuddy Code CLI 未返回正文。请在终端运行 codebuddy，确认已登录并配置可用模型。"), parseResponse);
}

DispatchResult WorkBuddyAdapter::parseResponse(const QString &stdoutText)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(stdoutText.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw AgentDispatchError::processFailed(
            QStringLiteral("WorkBuddy"), 0,
            QStringLiteral("CodeBuddy Code CLI 返回格式无法识别。请检查其版本与 --output-format json 支持。"));
    const QJsonObject o = doc.object();
    const QJsonValue result = o.value(QLatin1String("result"));
    const QJsonValue isError = o.value(QLatin1String("is_error"));
    // The error flag is tested before the text, because a failed task may carry its explanation in
    // result, which would otherwise pass as an answer.
    if (isError.isBool() && isError.toBool())
        throw AgentDispatchError::processFailed(QStringLiteral("WorkBuddy"), 0,
                                                result.isString() ? result.toString()
                                                                  : QStringLiteral("CodeBuddy Code CLI 未完成本次任务。"));
    // The text is trimmed for the test alone; the answer is handed on with its own white space.
    if (result.isString() && !result.toString().trimmed().isEmpty())
        return DispatchResult::sentWithOutput(result.toString());
    throw AgentDispatchError::processFailed(
        QStringLiteral("WorkBuddy"), 0, QStringLiteral("CodeBuddy Code CLI 未返回正文。请在终端检查登录、模型配置与任务授权。"));
}

} // namespace brintovale
