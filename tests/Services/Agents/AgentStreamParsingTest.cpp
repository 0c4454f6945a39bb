#include "Services/Agents/AgentStreamParsing.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

QList<AgentHookEvent> feed(AgentStreamSupervisionState &state, const QByteArray &text)
{
    return state.consume(text, true);
}

} // namespace

TEST(CodexStreamParsing, SessionToolsAnswerAndEnd)
{
    CodexStreamParseState state(77, QStringLiteral("codex-local-77"));
    const auto events = feed(state, R"({"type":"thread.started","thread_id":"t-1"}
{"type":"turn.started"}
{"type":"item.started","item":{"type":"command_execution","command":["git","status"]}}
{"type":"item.started","item":{"type":"reasoning"}}
{"type":"item.completed","item":{"type":"agent_message","text":"first"}}
{"type":"item.completed","item":{"type":"agent_message","text":""}}
{"type":"error","message":"transient"}
{"type":"turn.completed"}
)");
    ASSERT_EQ(events.size(), 8);
    for (const auto &e : events) {
        EXPECT_EQ(e.sessionId, QStringLiteral("t-1")); // already under the thread's id
        EXPECT_EQ(e.pid, 77);
        EXPECT_EQ(e.source, AgentClientSource::codex);
    }
    EXPECT_EQ(events[2].status, QStringLiteral("running_tool"));
    EXPECT_EQ(events[2].tool, QStringLiteral("exec_command"));
    EXPECT_EQ(events[2].toolInput->value(QStringLiteral("cmd")), QStringLiteral("git status"));
    EXPECT_EQ(events[3].status, QStringLiteral("processing"));
    EXPECT_FALSE(events[3].tool);
    EXPECT_EQ(events[7].status, QStringLiteral("ended"));
    // An empty message keeps the earlier text; a completed turn clears the stream's error.
    EXPECT_EQ(state.summary(), (AgentStreamRunSummary{QStringLiteral("t-1"), QStringLiteral("first"), true, false, std::nullopt}));
}

TEST(CodexStreamParsing, MalformedAndFailedLines)
{
    CodexStreamParseState state(5, QStringLiteral("codex-local-5"));
    const auto events = feed(state, "   \n[1,2]\nnot json\n{\"type\":\"thread.started\"}\n"
                                    "{\"type\":\"error\",\"message\":\"boom\"}\n{\"type\":\"turn.failed\"}");
    ASSERT_EQ(events.size(), 2); // the error and the failed turn; the last line came without a break
    const auto s = state.summary();
    EXPECT_EQ(s.sessionId, QStringLiteral("codex-local-5"));
    EXPECT_TRUE(s.didEmitTerminal);
    EXPECT_TRUE(s.didFail);
    EXPECT_EQ(s.errorMessage, QStringLiteral("boom"));
}

TEST(CodexStreamParsing, ToolTable)
{
    struct Case {
        const char *item;
        const char *tool;
        const char *inputKey;
        const char *inputValue;
    } cases[] = {
        {R"({"type":"command_execution","command":"make"})", "exec_command", "cmd", "make"},
        {R"({"type":"file_change"})", "apply_patch", nullptr, nullptr},
        {R"({"type":"mcp_tool_call","name":"search"})", "search", nullptr, nullptr},
        {R"({"type":"mcp_tool_call"})", "MCP", nullptr, nullptr},
        {R"({"type":"web_search","query":42})", "WebSearch", "query", "42"},
        {R"({"type":"plan_update"})", "update_plan", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        const auto doc = QJsonDocument::fromJson(c.item).object();
        const auto tool = CodexStreamParseState::toolPresentation(doc);
        ASSERT_TRUE(tool) << c.item;
        EXPECT_EQ(tool->first, QString::fromUtf8(c.tool));
        EXPECT_EQ(tool->second.has_value(), c.inputKey != nullptr) << c.item;
        if (c.inputKey) {
            EXPECT_EQ(tool->second->value(QString::fromUtf8(c.inputKey)), QString::fromUtf8(c.inputValue));
        }
    }
}

TEST(StreamFraming, ALineSplitOverChunksYieldsItsEventOnlyWithTheBreak)
{
    CodexStreamParseState state(1, QStringLiteral("p"));
    EXPECT_TRUE(state.consume("{\"type\":\"tur", false).isEmpty());
    EXPECT_TRUE(state.consume("n.star", false).isEmpty());
    EXPECT_EQ(state.consume("ted\"}\n{\"type\":\"turn.completed\"}", false).size(), 1);
    EXPECT_EQ(state.consume({}, true).size(), 1); // the final flush parses the unterminated line
}

TEST(ClaudeStreamParsing, RecordsToEvents)
{
    ClaudeStreamParseState state(9, QStringLiteral("claude-9"));
    const QString longValue(100, u'x');
    const QByteArray input = QStringLiteral(
        R"({"type":"system","subtype":"hook_started","session_id":"s-0"}
{"type":"system","subtype":"init","session_id":"s-1","cwd":"/home/u/proj"}
{"type":"assistant","message":{"content":[{"type":"text","text":"one"},{"type":"tool_use","name":"Read","input":{"file_path":"%1","limit":5}},{"type":"text","text":"two"}]}}
{"type":"assistant","parent_tool_use_id":"sub","session_id":"sub-session","message":{"content":[{"type":"text","text":"sub text"}]}}
{"type":"user"}
{"type":"result","subtype":"success","result":"final"}
{"type":"assistant","message":{"content":[{"type":"text","text":"late"}]}}
)").arg(longValue).toUtf8();
    const auto events = feed(state, input);
    ASSERT_EQ(events.size(), 4);
    EXPECT_EQ(events[0].event, QStringLiteral("SessionStart"));
    EXPECT_EQ(events[0].sessionId, QStringLiteral("s-1"));
    EXPECT_EQ(events[0].cwd, QStringLiteral("/home/u/proj"));
    EXPECT_EQ(events[1].event, QStringLiteral("PreToolUse"));
    EXPECT_EQ(events[1].tool, QStringLiteral("Read"));
    EXPECT_EQ(*events[1].toolInput, (QMap<QString, QString>{{QStringLiteral("file_path"), longValue.left(80)}}));
    EXPECT_EQ(events[2].event, QStringLiteral("PostToolUse"));
    EXPECT_EQ(events[3].event, QStringLiteral("SessionEnd"));
    EXPECT_EQ(events[3].status, QStringLiteral("ended"));
    EXPECT_EQ(events[3].source, AgentClientSource::unknown);
    EXPECT_EQ(state.summary(), (AgentStreamRunSummary{QStringLiteral("s-1"), QStringLiteral("final"), true, false, std::nullopt}));
}

TEST(ClaudeStreamParsing, FailedResults)
{
    struct Case {
        const char *record;
        const char *message;
        bool failed;
    } cases[] = {
        {R"({"type":"result","subtype":"error_max_turns"})", "Claude Code 任务失败（error_max_turns）。", true},
        {R"({"type":"result","subtype":"success","is_error":true,"result":"quota"})", "quota", true},
        {R"({"type":"result","subtype":"error","errors":["a","b"]})", "a\nb", true},
        {R"({"type":"result","subtype":"success"})", nullptr, false},
    };
    for (const auto &c : cases) {
        ClaudeStreamParseState state(1, QStringLiteral("claude-1"));
        feed(state, c.record);
        const auto s = state.summary();
        EXPECT_EQ(s.didFail, c.failed) << c.record;
        EXPECT_TRUE(s.didEmitTerminal);
        EXPECT_EQ(s.errorMessage, c.message ? std::optional<QString>(QString::fromUtf8(c.message)) : std::nullopt) << c.record;
    }
}
