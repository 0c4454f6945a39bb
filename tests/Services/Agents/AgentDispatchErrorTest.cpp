/*
 * Checks how AgentDispatchError turns a failed hand-over to an agent into a failure code and into
 * text for logs and users. The first test feeds stderr text to processFailed and compares the code
 * it derives. The second fixes exact wording for several constructors, and the third runs a wide
 * set of errors through userFacingMessage with the language set to English. Only that last test
 * changes shared state, the language in L10n, and it puts the old value back.
 */
#include <gtest/gtest.h>

#include "Models/L10n.h"
#include "Services/Agents/AgentDispatchError.h"

#include <QRegularExpression>
#include <vector>

using namespace brintovale;
using Code = AgentDispatchFailureCode;

// Letter case does not matter in the error text: "Invalid API Key" here and "api key missing" in
// the next test both lead to the authentication result.
TEST(AgentDispatchError, ClassifiesTheDiagnosticTextByRule)
{
    struct Case {
        const char *agent;
        const char *stderrText;
        Code expected;
    };
    // Each row stands for one decision. The two "requires a newer version" rows differ mainly in
    // the agent, so the same wording gives outdatedVersion for Codex but falls through to
    // processFailed for Claude Code.
    const Case cases[] = {
        {"Codex", "error: model requires a newer version of Codex", Code::outdatedVersion},
        {"Claude Code", "requires a newer version of codex", Code::processFailed}, // rule 1 needs the agent codex
        {"Claude Code", "error: unknown option '--print'", Code::cliMismatch},
        {"Codex", "error: unknown option '--json'", Code::processFailed},
        {"Claude Code", "Invalid API Key", Code::authenticationRequired},
        {"Codex", "HTTP 401", Code::authenticationRequired},
        {"OpenClaw", "", Code::noOutput},
        {"Codex", "   \n", Code::noOutput},
        {"WorkBuddy", "", Code::noOutput}, // the exit code is never looked at
    };
    for (const auto &c : cases) {
        // The exit code is 401 in every row on purpose. A classifier that also searched the exit
        // code would turn the rows with empty text from noOutput into authenticationRequired.
        const auto e = AgentDispatchError::processFailed(QString::fromUtf8(c.agent), 401, QString::fromUtf8(c.stderrText));
        EXPECT_EQ(e.code(), c.expected) << c.agent << " / " << c.stderrText;
        EXPECT_EQ(e.agent(), QString::fromUtf8(c.agent));
    }
    EXPECT_EQ(AgentDispatchFailureCodes::fromRawValue(QStringLiteral("no_output")), Code::noOutput);
    // Raw values match by exact case, and an unknown spelling gives an empty result instead of a
    // default code.
    EXPECT_FALSE(AgentDispatchFailureCodes::fromRawValue(QStringLiteral("No_Output")));
}

TEST(AgentDispatchError, DescriptionsAndUserMessages)
{
    EXPECT_EQ(AgentDispatchError::timeout(QStringLiteral("Codex"), 120).localizedDescription(),
              QStringLiteral("Codex timed out (120s)"));
    // This overload takes a ready code, so no stderr text is classified.
    EXPECT_EQ(AgentDispatchError::processFailed(QStringLiteral("Codex"), 2, Code::noOutput).errorDescription(),
              QStringLiteral("Codex failed (exit 2, code: no_output)"));
    EXPECT_STREQ(AgentDispatchError::binaryNotFound(QStringLiteral("codex")).what(), "codex not found");

    // An agent rule comes before the generic row; the diagnostic names exit code and failure code.
    EXPECT_EQ(AgentDispatchError::processFailed(QStringLiteral("OpenClaw"), 0, QString()).userFacingMessage(),
              QStringLiteral("OpenClaw 未返回这次指令的完整结果。\n\n**如何恢复**\n\n"
                             "运行 `openclaw gateway status` 和 `openclaw models status` 检查连接与模型；首次使用运行 "
                             "`openclaw onboard`。确认原任务状态后再提交，避免重复执行。"
                             "\n\n**诊断详情**\n```\n退出码：0\nno_output\n```"));
    // A single space counts as no output, which is why the generic sentence carries the remark
    // about missing output.
    const QString generic = AgentDispatchError::processFailed(QStringLiteral("Codex"), 0, QStringLiteral(" ")).userFacingMessage();
    EXPECT_TRUE(generic.startsWith(QStringLiteral("Codex 未完成这次指令，原因尚未确认。（无输出）\n\n**如何恢复**")));
    EXPECT_TRUE(AgentDispatchError::processFailed(QStringLiteral("Claude Code"), 1, QStringLiteral("api key missing"))
                    .userFacingMessage()
                    .startsWith(QStringLiteral("Claude 身份验证失败")));

    // An unresolved agent has no install command and no diagnostic section.
    EXPECT_EQ(AgentDispatchError::binaryNotFound(QStringLiteral("Agent")).userFacingMessage(),
              QStringLiteral("未找到 Agent 命令，这次指令尚未交给 Agent。\n\n**如何恢复**\n\n"
                             "打开 Agent 设置，确认所选 Agent 的安装位置，然后重新扫描。"));
    EXPECT_TRUE(AgentDispatchError::binaryNotFound(QStringLiteral("codex"))
                    .userFacingMessage()
                    .contains(QStringLiteral("在终端运行 `npm install -g @openai/codex` 安装 CLI")));
    // A name that looks like a placeholder is shown as written.
    EXPECT_TRUE(AgentDispatchError::binaryNotFound(QStringLiteral("{1}"))
                    .userFacingMessage()
                    .startsWith(QStringLiteral("未找到 {1} 命令")));
    EXPECT_TRUE(AgentDispatchError::socketConnectionFailed(Code::connectionFailed)
                    .userFacingMessage()
                    .endsWith(QStringLiteral("```\nconnection_failed\n```")));
}

// Every message a failed hand-over can show, in English: no Chinese left from a
// piece that skipped the lookup or a composition filled with Chinese parts.
TEST(AgentDispatchError, EveryUserMessageReadsEnglishInEnglish)
{
    const QString saved = L10n::language();
    // The switch comes before any error is built, so text composed either at construction or in
    // userFacingMessage is covered.
    L10n::setLanguage(QStringLiteral("en"));
    std::vector<AgentDispatchError> errors;
    for (const char *name : {"codex", "claude", "codebuddy", "openclaw", "Agent"})
        errors.push_back(AgentDispatchError::binaryNotFound(QString::fromUtf8(name)));
    for (const char *agent : {"Codex", "Claude Code", "WorkBuddy", "OpenClaw", "Gemini"}) {
        errors.push_back(AgentDispatchError::timeout(QString::fromUtf8(agent), 120));
        // The cast walks the enum from 0 up to connectionFailed. A code added after
        // connectionFailed would not be reached, so this bound and the one in the next loop must
        // move with the enum.
        for (int c = 0; c <= int(Code::connectionFailed); ++c)
            errors.push_back(AgentDispatchError::processFailed(QString::fromUtf8(agent), 3, Code(c)));
    }
    for (int c = 0; c <= int(Code::connectionFailed); ++c)
        errors.push_back(AgentDispatchError::socketConnectionFailed(Code(c)));
    const QRegularExpression han(QStringLiteral("\\p{Han}"));
    for (const auto &e : errors) {
        const QString message = e.userFacingMessage();
        EXPECT_FALSE(message.contains(han)) << message.toStdString();
        EXPECT_TRUE(message.contains(QStringLiteral("**How to recover**"))) << message.toStdString();
    }
    // The checks above are EXPECT, not ASSERT, so a failed check still reaches this restore and
    // later tests do not run in English.
    L10n::setLanguage(saved);
}
