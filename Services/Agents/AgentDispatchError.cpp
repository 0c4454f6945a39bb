/*
 * Builds the failure value for an instruction an agent did not complete, and turns it into a short
 * English line or a localized Markdown message with recovery steps. The factories choose kind and
 * code and pass through one private constructor, which fixes the text of what() at once. Agent
 * stderr is reduced to a code by keyword matching. Both text methods then switch on the stored
 * kind, and for a failed process the user message also picks its advice by code and agent name.
 */
#include "Services/Agents/AgentDispatchError.h"

#include "Models/L10n.h"

#include <QStringList>

namespace brintovale {

namespace {

// The key in the interface language with "{n}" filled in one pass.
QString render(const QString &key, const QStringList &args = {}) { return L10n::render(key, args); }

// Lowercases the name before exact matching, so Codex and codex give the same command. An empty
// result makes userFacingMessage point to the agent settings instead of printing an install step.
QString installCommand(const QString &name)
{
    const QString n = name.toLower();
    if (n == QLatin1String("codex"))
        return QStringLiteral("npm install -g @openai/codex");
    if (n == QLatin1String("claude"))
        return QStringLiteral("npm install -g @anthropic-ai/claude-code");
    if (n == QLatin1String("codebuddy"))
        return QStringLiteral("npm install -g @tencent-ai/codebuddy-code");
    if (n == QLatin1String("openclaw"))
        return QStringLiteral("npm install -g openclaw@latest");
    return {};
}

QString compose(const QString &summary, const QString &recovery, const QString &diagnostic)
{
    // The literal is also the lookup key for L10n, so rewording it changes the key.
    QString message = render(QStringLiteral("{0}\n\n**如何恢复**\n\n{1}"), {summary, recovery});
    // An empty diagnostic drops the whole section, so timeouts and missing commands show no empty
    // code block.
    if (!diagnostic.isEmpty())
        message += render(QStringLiteral("\n\n**诊断详情**\n```\n{0}\n```"), {diagnostic});
    return message;
}

} // namespace

// m_what is declared last and so initialised last, after the members errorDescription reads;
// moving it up in the class would build the text from uninitialised members. Holding the bytes in
// the object lets what() return a pointer without allocating.
AgentDispatchError::AgentDispatchError(Kind kind, QString agent, qint32 number, AgentDispatchFailureCode code)
    : m_kind(kind), m_agent(std::move(agent)), m_number(number), m_code(code), m_what(errorDescription().toUtf8())
{
}

AgentDispatchError AgentDispatchError::binaryNotFound(const QString &name)
{
    return {Kind::binaryNotFound, name, 0, AgentDispatchFailureCode::processFailed};
}

AgentDispatchError AgentDispatchError::timeout(const QString &agent, int seconds)
{
    // The code is only a filler, since neither text for a timeout prints it. The seconds share
    // m_number with the exit code, so kind() decides which accessor has meaning.
    return {Kind::timeout, agent, seconds, AgentDispatchFailureCode::processFailed};
}

AgentDispatchError AgentDispatchError::processFailed(const QString &agent, qint32 exitCode, AgentDispatchFailureCode code)
{
    return {Kind::processFailed, agent, exitCode, code};
}

// Tests lowercased text against the rules in order, and the first hit wins. Agent "Claude Code"
// with "Unknown option --x" gives cliMismatch, while Codex with the same text falls through to
// processFailed. Empty or whitespace-only text leaves the initial noOutput.
AgentDispatchError AgentDispatchError::processFailed(const QString &agent, qint32 exitCode, const QString &stderrText)
{
    const QString l = stderrText.toLower();
    const QString a = agent.toLower();
    using C = AgentDispatchFailureCode;
    C code = C::noOutput;
    if (a == QLatin1String("codex") && l.contains(QLatin1String("requires a newer version of codex")))
        code = C::outdatedVersion;
    else if (l.contains(QLatin1String("unknown option")) && a.contains(QLatin1String("claude")))
        code = C::cliMismatch;
    else if (l.contains(QLatin1String("anthropic_api_key")) || l.contains(QLatin1String("api key")) ||
             l.contains(QLatin1String("authentication")) || l.contains(QLatin1String("unauthorized")) ||
             l.contains(QLatin1String("401")))
        code = C::authenticationRequired;
    else if (!stderrText.trimmed().isEmpty())
        code = C::processFailed;
    return processFailed(agent, exitCode, code);
}

AgentDispatchError AgentDispatchError::socketConnectionFailed(AgentDispatchFailureCode code)
{
    // The agent name stays empty, and neither text for this kind prints one.
    return {Kind::socketConnectionFailed, QString(), 0, code};
}

QString AgentDispatchError::errorDescription() const
{
    // Uses fixed English rather than render, so log lines do not change with the interface
    // language. Codex with exit code 1 and noOutput reads "Codex failed (exit 1, code:
    // no_output)".
    switch (m_kind) {
    case Kind::binaryNotFound:
        return m_agent + QStringLiteral(" not found");
    case Kind::timeout:
        return QStringLiteral("%1 timed out (%2s)").arg(m_agent).arg(m_number);
    case Kind::processFailed:
        return QStringLiteral("%1 failed (exit %2, code: %3)")
            .arg(m_agent)
            .arg(m_number)
            .arg(AgentDispatchFailureCodes::rawValue(m_code));
    case Kind::socketConnectionFailed:
        return QStringLiteral("Socket connection failed (code: %1)").arg(AgentDispatchFailureCodes::rawValue(m_code));
    }
    return {};
}

QString AgentDispatchError::userFacingMessage() const
{
    using C = AgentDispatchFailureCode;
    switch (m_kind) {
    case Kind::binaryNotFound: {
        const QString install = installCommand(m_agent);
        const QString recovery =
            install.isEmpty()
                ? render(QStringLiteral("打开 Agent 设置，确认所选 Agent 的安装位置，然后重新扫描。"))
                : render(QStringLiteral("在终端运行 `{0}` 安装 CLI，然后打开 Agent 设置并点击“重新扫描”。安装完成后再提交指令。"),
                         {install});
        return compose(render(QStringLiteral("未找到 {0} 命令，这次指令尚未交给 Agent。"), {m_agent}), recovery, {});
    }
    case Kind::timeout:
        // The agent may have done the work before time ran out, so the advice is to check the task
        // before sending it again.
        return compose(render(QStringLiteral("{0} 响应超时（{1} 秒），Brintovale 未收到完整结果。"),
                              {m_agent, QString::number(m_number)}),
                       render(QStringLiteral("先在 Agent 中检查这次任务是否已执行，避免重复操作。确认后，在 Agent "
                                             "设置中检查连接；需要时重新提交指令。")),
                       {});
    case Kind::processFailed: {
        QString summary;
        QString recovery;
        // The order of these branches decides the advice. The outdated version and option mismatch
        // codes are tested before any agent name, so they win even for WorkBuddy or OpenClaw.
        if (m_code == C::outdatedVersion) {
            summary = render(QStringLiteral("Codex CLI 版本过旧，不支持当前模型。这次指令未完成。"));
            recovery = render(QStringLiteral(
                "升级 Codex CLI：在终端运行 `npm install -g @openai/codex@latest`。运行 `codex --version` "
                "确认更新后，在 Agent 设置中重新扫描，再提交指令。"));
        } else if (m_code == C::cliMismatch) {
            summary = render(QStringLiteral("Claude 命令不支持所需参数，这次指令未完成。"));
            recovery = render(QStringLiteral(
                "运行 `claude --version` 确认使用 Claude Code CLI。若安装的是 Claude Desktop，请另行安装 CLI：`npm "
                "install -g @anthropic-ai/claude-code`；已有 CLI 请按原安装方式升级，然后在 Agent 设置中重新扫描。"));
        } else if (m_code == C::authenticationRequired && m_agent == QLatin1String("Codex")) {
            summary = render(QStringLiteral("Codex 身份验证失败，这次指令未完成。"));
            recovery = render(QStringLiteral("账号登录请在终端运行 `codex login`；使用 API 密钥时，在 Codex "
                                             "配置中更新密钥。完成后打开 Agent 设置并重新扫描，再提交指令。"));
        } else if (m_agent == QLatin1String("WorkBuddy")) {
            // This branch and the next go by exact name, for any code not taken above, so even
            // authenticationRequired gets their text.
            summary = render(QStringLiteral("WorkBuddy 未完成这次指令，具体原因见诊断详情。"));
            recovery = render(QStringLiteral("在终端运行 `codebuddy` 检查登录；使用密钥时检查 "
                                             "`CODEBUDDY_API_KEY`。修改后，在 Agent "
                                             "设置中重新扫描。重新提交前先确认原任务状态，避免重复执行。"));
        } else if (m_agent == QLatin1String("OpenClaw")) {
            summary = render(QStringLiteral("OpenClaw 未返回这次指令的完整结果。"));
            recovery = render(QStringLiteral("运行 `openclaw gateway status` 和 `openclaw models status` "
                                             "检查连接与模型；首次使用运行 `openclaw onboard`。确认原任务状态后再提交，避免重复执行。"));
        } else if (m_code == C::authenticationRequired && m_agent.contains(QLatin1String("Claude"))) {
            // Uses contains, so both Claude and Claude Code match, unlike the exact Codex test
            // above.
            summary = render(QStringLiteral("Claude 身份验证失败，这次指令未完成。"));
            recovery = render(QStringLiteral("在 Claude Code 中重新登录；使用 API 密钥时检查 "
                                             "`ANTHROPIC_API_KEY`。完成后，在 Agent 设置中重新扫描，再提交指令。"));
        } else {
            summary = render(QStringLiteral("{0} 未完成这次指令，原因尚未确认。"), {m_agent});
            // Only this general branch mentions missing output in the summary; for the named
            // agents it shows in the diagnostic alone.
            if (m_code == C::noOutput)
                summary = render(QStringLiteral("{0}（{1}）"), {summary, render(QStringLiteral("无输出"))});
            recovery = render(QStringLiteral("打开 Agent 设置，重新扫描并确认当前 Agent；检查该 Agent "
                                             "的模型和登录配置。重新提交前先确认原任务是否已执行。"));
        }
        // The raw code stays untranslated below the localized exit code, so a report reads the
        // same in every language on that line.
        const QString diagnostic = render(QStringLiteral("退出码：{0}"), {QString::number(m_number)}) +
                                   QStringLiteral("\n") + AgentDispatchFailureCodes::rawValue(m_code);
        return compose(summary, recovery, diagnostic);
    }
    case Kind::socketConnectionFailed:
        return compose(render(QStringLiteral("Agent 连接失败，这次指令未收到处理结果。")),
                       render(QStringLiteral("启动所选 Agent 的连接服务，在 Agent "
                                             "设置中重新扫描。确认原任务状态后再提交指令，避免重复执行。")),
                       AgentDispatchFailureCodes::rawValue(m_code));
    }
    return {};
}

} // namespace brintovale
