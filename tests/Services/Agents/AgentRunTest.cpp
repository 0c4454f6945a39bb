/*
 * Runs the agent adapters and their process supervisor against fixture programs whose behaviour is
 * picked by the FIXTURE_MODE variable. Some tests call an adapter's dispatch and check the answer,
 * the progress events or the classified error. Others call the supervisor directly with a short
 * limit, then hand its outcome to the adapter's static classify or interpret step. The rest cover
 * parsing rules, cancellation, input that cannot be written and programs that cannot be started.
 */
#include "Services/Agents/AgentDispatchError.h"
#include "Services/Agents/AgentProcessSupervisor.h"
#include "Services/Agents/ClaudeCodeAdapter.h"
#include "Services/Agents/CodexAdapter.h"
#include "Services/Agents/OpenClawAdapter.h"
#include "Services/Agents/StreamingAgentAdapter.h"
#include "Services/Agents/WorkBuddyAdapter.h"
#include "tests/Support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace brintovale;

namespace {

QString fixture(const QString &name) { return test::sourceDir() + QStringLiteral("/tests/Services/Agents/fixtures/bin/") + name; }

// Gathers progress events under a lock, so reports may come from another thread; all() returns a
// copy that later reports cannot change.
struct CollectingSink : AgentDispatchProgressSink {
    void report(const AgentHookEvent &e) override
    {
        std::lock_guard lock(mutex);
        events << e;
    }
    QList<AgentHookEvent> all()
    {
        std::lock_guard lock(mutex);
        return events;
    }
    std::mutex mutex;
    QList<AgentHookEvent> events;
};

// The adapters' surroundings with the fixture programs on the PATH, a short kill
// grace and drain, and a working folder of their own.
struct Fixture {
    explicit Fixture(const QString &mode, double timeout = 120)
    {
        // Lookups go to the fixture folder alone, so an agent installed on the machine is not
        // picked up by mistake.
        env.findBinary = [](const QString &name) -> std::optional<QString> {
            const QString p = fixture(name);
            return QFile::exists(p) ? std::optional<QString>(p) : std::nullopt;
        };
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        // insert replaces a value of the same name inherited from the system environment, so the
        // mode given here always reaches the child.
        e.insert(QStringLiteral("FIXTURE_MODE"), mode);
        e.insert(QStringLiteral("FIXTURE_ARGS_FILE"), argsFile);
        env.environment = [e] { return e; };
        env.timeoutSetting = [timeout] { return timeout; };
        // The folder is copied into the lambda, as are the environment and the timeout above, so
        // these callbacks do not point back into the Fixture.
        env.workingDirectory = [dir = workDir] { return dir; };
        env.toolsPreapproved = [] { return false; };
        env.sink = sink;
        env.killGraceMs = 500;
        env.drainAfterExitMs = 300;
    }
    // Must stay above argsFile, whose initialiser reads it; members are initialised in declaration
    // order.
    QString workDir = test::makeTempDir(QStringLiteral("agent-work"));
    QString argsFile = workDir + QStringLiteral("/args");
    std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
    AgentAdapterEnvironment env;
};

// Runs the callable and hands back the AgentDispatchError it throws, so a test can check several
// of its properties. Other exception types pass through. If nothing is thrown, the test is marked
// as failed and a placeholder error is returned, because ASSERT macros cannot be used in a
// function that returns a value.
template <typename F>
AgentDispatchError dispatchError(F &&f)
{
    try {
        f();
    } catch (const AgentDispatchError &e) {
        return e;
    }
    ADD_FAILURE() << "no dispatch error";
    return AgentDispatchError::binaryNotFound(QStringLiteral("none"));
}

// Gives direct supervisor calls the same 500 ms grace and 300 ms drain that Fixture sets for the
// adapters.
AgentRunOptions quickOptions(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    AgentRunOptions o;
    o.environment = env;
    o.killGraceMs = 500;
    o.drainAfterExitMs = 300;
    return o;
}

} // namespace

TEST(AgentRuns, StreamedRunReachesItsSummaryAndReportsProgress)
{
    Fixture f(QStringLiteral("stream"));
    CodexAdapter codex(f.env);
    QStringList terminal;
    AgentDispatchContext context;
    context.onTerminalOutput = [&](const QString &t) { terminal << t; };
    const DispatchResult r = codex.dispatch(QStringLiteral("hi"), context);
    EXPECT_EQ(r, DispatchResult::sentWithOutput(QStringLiteral("answer: hi")));
    EXPECT_EQ(terminal, QStringList{QStringLiteral("answer: hi")});
    const auto events = f.sink->all();
    // Fatal on purpose: the checks below index into the list, and events[3] would be out of range
    // on a short one.
    ASSERT_GE(events.size(), 6);
    EXPECT_TRUE(events.first().sessionId.startsWith(QStringLiteral("codex-local-"))); // the placeholder start event
    EXPECT_EQ(events.first().event, QStringLiteral("turn.started"));
    EXPECT_EQ(events.last().event, QStringLiteral("turn.completed"));
    // The session id has changed from the local placeholder to the thread's own id by the end of
    // the run.
    EXPECT_EQ(events.last().sessionId, QStringLiteral("thread-42"));
    EXPECT_EQ(events[3].tool, QStringLiteral("exec_command"));
}

TEST(AgentRuns, ClaudeCodeRunsInTheAgentsFolderWithoutPreapprovedTools)
{
    Fixture f(QStringLiteral("stream"));
    ClaudeCodeAdapter claude(f.env);
    EXPECT_TRUE(claude.detect());
    EXPECT_EQ(claude.dispatch(QStringLiteral("q"), {}), DispatchResult::sentWithOutput(QStringLiteral("claude says q")));
    QFile args(f.argsFile);
    // Also fatal: reading an unopened file gives no bytes, and the check for an absent
    // --allowedTools would then pass without testing anything.
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_FALSE(args.readAll().contains("--allowedTools"));
    EXPECT_TRUE(ClaudeCodeAdapter::arguments(true).contains(ClaudeCodeAdapter::preapprovedTools));
    // The child started in the agents' folder: the fixture wrote its args file there.
    EXPECT_TRUE(f.argsFile.startsWith(f.workDir));

    Fixture noResult(QStringLiteral("noresult"));
    ClaudeCodeAdapter silent(noResult.env);
    const auto error = dispatchError([&] { silent.dispatch(QStringLiteral("q"), {}); });
    EXPECT_EQ(error.kind(), AgentDispatchError::Kind::processFailed);
    EXPECT_EQ(error.code(), AgentDispatchFailureCode::processFailed); // classified from "未返回最终 result 事件"
    // The supervisor's own end event closes the session.
    EXPECT_EQ(noResult.sink->all().last().status, QStringLiteral("ended"));

    // A program with the right name is not enough for detection. Here one is found but rejected,
    // and the hint tells the user which path it was.
    Fixture impostor(QStringLiteral("impostor"));
    ClaudeCodeAdapter other(impostor.env);
    EXPECT_FALSE(other.detect());
    ASSERT_TRUE(other.detectionHint());
    EXPECT_TRUE(other.detectionHint()->contains(fixture(QStringLiteral("claude"))));
}

TEST(AgentRuns, OneShotJsonAnswers)
{
    Fixture ok(QStringLiteral("ok"));
    EXPECT_EQ(OpenClawAdapter(ok.env).dispatch(QStringLiteral("x"), {}),
              DispatchResult::sentWithOutput(QStringLiteral("A\n\nB")));
    WorkBuddyAdapter buddy(ok.env);
    EXPECT_TRUE(buddy.detect());
    // The override reaches the child; the trailing line feed of the answer stays.
    EXPECT_EQ(buddy.dispatch(QStringLiteral("x"), {}), DispatchResult::sentWithOutput(QStringLiteral("done 1\n")));

    Fixture auth(QStringLiteral("auth"));
    const auto e = dispatchError([&] { OpenClawAdapter(auth.env).dispatch(QStringLiteral("x"), {}); });
    // The failure gets a specific code rather than the general processFailed, and the message to
    // the user still names the agent.
    EXPECT_EQ(e.code(), AgentDispatchFailureCode::authenticationRequired);
    EXPECT_TRUE(e.userFacingMessage().contains(QStringLiteral("OpenClaw 未返回这次指令的完整结果。")));

    Fixture plain(QStringLiteral("plain"));
    EXPECT_EQ(dispatchError([&] { OpenClawAdapter(plain.env).dispatch(QStringLiteral("x"), {}); }).code(),
              AgentDispatchFailureCode::processFailed);
}

TEST(AgentRuns, OneShotParsingRules)
{
    struct Case {
        const char *json;
        std::optional<DispatchResult> result;
        const char *failureIncludes;
    } openClaw[] = {
        {R"({"status":"completed","result":{}})", DispatchResult::sent(), nullptr},
        {R"({"status":"running"})", std::nullopt, nullptr},
    };
    for (const auto &c : openClaw) {
        if (c.result)
            EXPECT_EQ(OpenClawAdapter::parseResponse(QString::fromUtf8(c.json)), *c.result);
        else
            EXPECT_EQ(dispatchError([&] { OpenClawAdapter::parseResponse(QString::fromUtf8(c.json)); }).code(),
                      AgentDispatchFailureCode::processFailed);
    }
    EXPECT_EQ(dispatchError([] { WorkBuddyAdapter::parseResponse(QStringLiteral(R"({"is_error":true})")); }).agent(),
              QStringLiteral("WorkBuddy"));
    // A result of nothing but spaces counts as a failure here, unlike the empty result OpenClaw
    // accepts above.
    EXPECT_EQ(dispatchError([] { WorkBuddyAdapter::parseResponse(QStringLiteral(R"({"result":"   "})")); }).code(),
              AgentDispatchFailureCode::processFailed);
    EXPECT_EQ(OpenClawAdapter::arguments(QStringLiteral("ID"), 1).last(), QStringLiteral("1"));
}

TEST(AgentRuns, MalformedLinesAreSkipped)
{
    Fixture f(QStringLiteral("malformed"));
    // The unreadable lines do not end the run; the answer is still taken from the valid ones.
    EXPECT_EQ(CodexAdapter(f.env).dispatch(QStringLiteral("x"), {}), DispatchResult::sentWithOutput(QStringLiteral("still parsed")));
}

TEST(AgentRuns, FailedRunIsClassified)
{
    Fixture f(QStringLiteral("fail"));
    const auto e = dispatchError([&] { CodexAdapter(f.env).dispatch(QStringLiteral("x"), {}); });
    EXPECT_EQ(e.exitCode(), 1);
    // Exit status 1 alone says little, so the code must come from what the program reported; the
    // message then tells the user that the CLI version is too old.
    EXPECT_EQ(e.code(), AgentDispatchFailureCode::outdatedVersion);
    EXPECT_TRUE(e.userFacingMessage().contains(QStringLiteral("Codex CLI 版本过旧")));
}

TEST(AgentRuns, FailureDetails)
{
    // The heading for the diagnostic log appears only when there is both an error and a log;
    // otherwise the one that is present stands alone.
    EXPECT_EQ(StreamingAgentAdapter::failureDetails(QStringLiteral("e"), QStringLiteral("log")),
              QStringLiteral("e\n\n诊断日志：\nlog"));
    EXPECT_EQ(StreamingAgentAdapter::failureDetails(QStringLiteral("e"), QString()), QStringLiteral("e"));
    EXPECT_EQ(StreamingAgentAdapter::failureDetails(QString(), QStringLiteral("log")), QStringLiteral("log"));
    // Codex runs get at least 300 seconds: a setting of 120 is raised to 300, while 450.7 is kept
    // and cut to whole seconds.
    EXPECT_EQ(CodexAdapter::timeLimit(120), 300);
    EXPECT_EQ(CodexAdapter::timeLimit(450.7), 450);
}

TEST(AgentRuns, ChildIgnoringSigtermIsKilledAfterTheGrace)
{
    Fixture f(QStringLiteral("ignore-term"));
    AgentStreamPresentation p{QStringLiteral("codex-local-"), QStringLiteral("turn.started"), QStringLiteral("turn.completed"),
                              AgentClientSource::codex};
    AgentRunOptions o = quickOptions(f.env.environment());
    // The supervisor is called directly with a limit of one second, since going through
    // CodexAdapter::timeLimit would stretch the run to 300.
    const auto outcome = AgentProcessSupervisor::runStreamed(fixture(QStringLiteral("codex")), {}, QStringLiteral("Codex"),
                                                             QStringLiteral("x"), 1, p,
                                                             AgentProcessSupervisor::parseState<CodexStreamParseState>(),
                                                             {}, *f.sink, o);
    EXPECT_TRUE(outcome.didTimeout);
    // The status is the signal number: SIGTERM at the limit was ignored, so SIGKILL followed once
    // the 500 ms grace ran out.
    EXPECT_EQ(outcome.terminationStatus, 9);
    // What came before the limit is a partial answer with the notice.
    const DispatchResult r = CodexAdapter::classify(outcome, 300);
    EXPECT_EQ(r.kind, DispatchResult::Kind::partialOutput);
    EXPECT_TRUE(r.text.startsWith(QStringLiteral("half done\n\n⚠️ ")));
}

TEST(AgentRuns, RunPastTheWatchdogEndsInATimeoutError)
{
    Fixture f(QStringLiteral("slow"));
    AgentStreamPresentation p{QStringLiteral("claude-"), QStringLiteral("SessionStart"), QStringLiteral("SessionEnd"),
                              AgentClientSource::unknown};
    // The program is the codex fixture, but the label and the parse state are Claude Code's, and
    // these decide how the outcome is read and named.
    const auto outcome = AgentProcessSupervisor::runStreamed(fixture(QStringLiteral("codex")), {}, QStringLiteral("Claude Code"),
                                                             QStringLiteral("x"), 1, p,
                                                             AgentProcessSupervisor::parseState<ClaudeStreamParseState>(),
                                                             {}, *f.sink, quickOptions(f.env.environment()));
    EXPECT_TRUE(outcome.didTimeout);
    EXPECT_EQ(outcome.terminationStatus, 15); // the shell ends on SIGTERM
    // This outcome becomes an error rather than a partial answer. The 1 passed to interpret is the
    // number of seconds shown in the message.
    const auto e = dispatchError([&] { ClaudeCodeAdapter::interpret(outcome, 1); });
    EXPECT_EQ(e.kind(), AgentDispatchError::Kind::timeout);
    EXPECT_TRUE(e.userFacingMessage().contains(QStringLiteral("Claude Code 响应超时（1 秒）")));
}

TEST(AgentRuns, GrandchildHoldingStdoutCannotHoldTheRun)
{
    Fixture f(QStringLiteral("grandchild"));
    QElapsedTimer clock;
    clock.start();
    // The grandchild inherits stdout, so end of file would not come until it exits. The run must
    // instead stop reading a short drain time after the direct child has ended.
    EXPECT_EQ(CodexAdapter(f.env).dispatch(QStringLiteral("x"), {}), DispatchResult::sentWithOutput(QStringLiteral("done early")));
    // The bound lies well above the 300 ms drain, to allow for slow machines, and below the 30 s
    // sleep, so waiting for the grandchild would fail the test.
    EXPECT_LT(clock.elapsed(), 20000); // the grandchild sleeps 30 s with the pipe open
}

TEST(AgentRuns, CancellationSignalsTheGroupAndFails)
{
    Fixture f(QStringLiteral("slow"));
    CancellationSource source;
    AgentDispatchContext context;
    context.cancellation = source.token();
    // dispatch blocks this thread, so the cancellation has to come from another one; the 300 ms
    // delay gives the child time to start.
    std::thread canceller([&] {
        QThread::msleep(300);
        source.cancel();
    });
    EXPECT_THROW(CodexAdapter(f.env).dispatch(QStringLiteral("x"), context), CancellationError);
    // Reached even when the expectation fails, since EXPECT_THROW does not leave the test.
    // Destroying a thread that has not been joined would end the whole process.
    canceller.join();
}

TEST(AgentRuns, RawRunInputAndLaunchErrors)
{
    // A child that never reads its input and exits: the write fails, the run goes on.
    const QString big(4 * 1024 * 1024, u'x');
    // Four megabytes are far more than a pipe buffers, so the write cannot complete unread. The
    // failure is recorded in inputError while the exit status stays 0.
    const auto outcome = AgentProcessSupervisor::runRaw(QStringLiteral("/bin/true"), {}, QStringLiteral("T"), big, 10, {},
                                                        quickOptions());
    EXPECT_EQ(outcome.terminationStatus, 0);
    EXPECT_TRUE(outcome.inputError.has_value());
    // cat returns only at end of input, so this run finishes only if a child without input does
    // not wait on an open stdin. The echo shows that the extra variable X reached the child.
    const auto noInput = AgentProcessSupervisor::runRaw(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("cat; echo $X")},
                                                        QStringLiteral("T"), std::nullopt, 10, {{QStringLiteral("X"), QStringLiteral("y")}},
                                                        quickOptions());
    EXPECT_FALSE(noInput.inputError);
    EXPECT_EQ(noInput.stdoutText, QStringLiteral("y\n"));
    // A program that cannot be started throws instead of returning an outcome, so callers can tell
    // it from one that ran and failed.
    EXPECT_THROW(AgentProcessSupervisor::runRaw(QStringLiteral("/nonexistent/agent"), {}, QStringLiteral("T"), std::nullopt, 10,
                                                {}, quickOptions()),
                 AgentLaunchError);
}
