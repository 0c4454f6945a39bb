/*
 * Follows agent hook events from raw JSON through AgentHookServer to the tracked sessions, and
 * through the Unix socket that carries them. The decoding test stops at AgentHookEvent, and the
 * tracking tests hand events straight to processEvent on a fake clock. The socket tests use a
 * started listener, fed once by the real Python script and once by a plain client socket. Ignored
 * events leave no session behind, so several checks read the log to see why an event was dropped.
 */
#include "Services/Agents/AgentHookInstaller.h"
#include "Services/Agents/AgentHookServer.h"
#include "Services/Agents/AgentSystemLog.h"
#include "Services/Agents/HookSocketListener.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <mutex>
#include <QThread>
#include <QTimeZone>
#include <cerrno>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace brintovale;

namespace {

// decode returns either an event or an error text. On an error this records a test failure and
// hands back a default event, so the calling test goes on without an exception from std::get.
AgentHookEvent decodeOk(const QByteArray &json)
{
    auto d = AgentHookEvent::decode(json);
    if (auto *e = std::get_if<AgentHookEvent>(&d))
        return *e;
    ADD_FAILURE() << "undecodable: " << json.constData() << " " << qPrintable(std::get<QString>(d));
    return {};
}

// Fills only what tracking needs at least. The other fields keep their defaults, and the name "X"
// has no special meaning to a test.
AgentHookEvent event(const QString &session, const QString &status, const QString &name = QStringLiteral("X"))
{
    AgentHookEvent e;
    e.sessionId = session;
    e.status = status;
    e.event = name;
    return e;
}

// Collects log messages while it is in scope. The observer is static and points to this object, so
// use one at a time and do not copy it. Create it before the events whose messages matter, as
// earlier ones are not kept.
struct LogLines {
    LogLines()
    {
        AgentSystemLog::setObserverForTesting([this](const QString &, AgentSystemLog::Level, const QString &m) {
            std::lock_guard lock(mutex);
            lines << m;
        });
    }
    // Takes the observer away before lines and mutex are destroyed, so a later log message cannot
    // reach a dead object.
    ~LogLines() { AgentSystemLog::setObserverForTesting({}); }
    bool contains(const QString &needle)
    {
        std::lock_guard lock(mutex);
        for (const QString &l : lines)
            if (l.contains(needle))
                return true;
        return false;
    }
    // Guards lines between the observer callback and contains.
    std::mutex mutex;
    QStringList lines;
};

// The removal of an ended session runs on a real timer, not on the fake clock, so the delay is
// kept short enough for a test to wait it out.
constexpr int kRemovalDelayMs = 60;

// A tracker on a fake clock, with a listener that is never started.
struct Tracker {
    // Declared before server, because the clock callback reads it through this and must find it
    // initialised. Time moves only when a test assigns now. As with the callback's pointer, a
    // Tracker must not be moved.
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), QTimeZone::utc());
    AgentHookServer server{std::make_unique<HookSocketListener>(QStringLiteral("/nonexistent/x.sock")),
                           AgentHookServerTiming{kRemovalDelayMs, 180000}, [this] { return now; }};
};

} // namespace

TEST(AgentHookEventFormat, DecodingRules)
{
    // The name comes from "event"; the "hook_event_name" beside it must not replace it or cause a
    // failure.
    const auto e = decodeOk(R"({"session_id":"s","event":"PreToolUse","status":"running_tool","pid":42,
        "source":"claude-code","hook_event_name":"ignored","tool_input":{"s":"text","i":7,"b":false,"f":1.5,"a":[1],"o":{},"n":null}})");
    EXPECT_EQ(e.pid, 42);
    EXPECT_EQ(e.source, AgentClientSource::claudeCode);
    // Text, whole numbers and booleans become strings. A fraction, array, object or null keeps its
    // key but gets an empty value.
    const QMap<QString, QString> expected{{"s", "text"}, {"i", "7"}, {"b", "false"}, {"f", ""}, {"a", ""}, {"o", ""}, {"n", ""}};
    EXPECT_EQ(*e.toolInput, expected);

    // A null source is accepted and read as unknown, while the unsupported name "cursor" in the
    // list below makes the whole event fail.
    EXPECT_EQ(decodeOk(R"({"session_id":"s","event":"e","status":"x","source":null,"tool_input":"str"})").source,
              AgentClientSource::unknown);
    // A tool_input of the wrong shape is dropped and the event is still accepted.
    EXPECT_FALSE(decodeOk(R"({"session_id":"s","event":"e","status":"x","tool_input":[1]})").toolInput);

    // In order: status missing, session_id null, pid as text, turn_id as a number, an unsupported
    // source, a top-level array and cut-off JSON. So an optional field of the wrong type can
    // reject an event, not only a missing required one.
    for (const char *bad : {R"({"session_id":"s","event":"e"})", R"({"session_id":null,"event":"e","status":"x"})",
                            R"({"session_id":"s","event":"e","status":"x","pid":"42"})",
                            R"({"session_id":"s","event":"e","status":"x","turn_id":3})",
                            R"({"session_id":"s","event":"e","status":"x","source":"cursor"})", "[1]", "{"})
        EXPECT_TRUE(std::holds_alternative<QString>(AgentHookEvent::decode(bad))) << bad;

    // Characters, not bytes or UTF-16 units, are counted.
    const QString chinese(121, QChar(0x4E2D));
    // Exactly at the limit of 120, so it must come through without dots.
    const QString exact(120, u'a');
    const auto cut = decodeOk(QStringLiteral(R"({"session_id":"s","event":"e","status":"x","tool_input":{"c":"%1","e":"%2"}})")
                                  .arg(chinese, exact).toUtf8());
    // The 121 characters take 363 bytes in UTF-8. Only the last one is cut, and the three dots
    // come on top of the 120 that stay.
    EXPECT_EQ(cut.toolInput->value("c"), chinese.left(120) + QStringLiteral("..."));
    EXPECT_EQ(cut.toolInput->value("e"), exact);
}

TEST(AgentSessionTracking, PhasesDetailsAndLog)
{
    Tracker t;
    LogLines logs;
    // The literal id "unknown" is treated like the empty id in the next call: neither identifies a
    // session, so both events are dropped.
    t.server.processEvent(event(QStringLiteral("unknown"), QStringLiteral("processing")));
    t.server.processEvent(event(QString(), QStringLiteral("processing")));
    EXPECT_TRUE(t.server.activeSessions().isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("Ignored hook event without a stable session id")));

    AgentHookEvent first = event(QStringLiteral("a"), QStringLiteral("processing"));
    first.cwd = QStringLiteral("/home/u/brintovale");
    first.source = AgentClientSource::claudeCode;
    t.server.processEvent(first);
    t.server.processEvent(first); // a repeat adds no entry
    // value returns a copy, so a shows the session as it is now and does not follow later events.
    const auto &a = t.server.activeSessions().value(QStringLiteral("a"));
    EXPECT_EQ(a.phase, AgentPhase::working());
    // The project name is the last part of the working directory.
    EXPECT_EQ(a.projectName, QStringLiteral("brintovale"));
    EXPECT_EQ(a.source, AgentClientSource::claudeCode);
    // The same event was processed twice, but an entry is added only when the phase changes.
    ASSERT_EQ(a.activityLog.size(), 1);
    EXPECT_EQ(a.activityLog[0].displayText(), QStringLiteral("思考中"));

    // Each row gives the expected phase for one status and tool. "BASH" shows that the tool name
    // is matched regardless of case yet displayed as sent, and its 80-character command is cut to
    // 60. A file path shrinks to its last part, "Other" gets no detail, a missing tool becomes
    // "tool", and an unfamiliar status counts as working.
    struct Case {
        const char *status;
        const char *tool;
        QMap<QString, QString> input;
        AgentPhase phase;
    } cases[] = {
        {"running_tool", "BASH", {{"command", QString(80, u'c')}}, AgentPhase::usingTool("BASH", QString(60, u'c'))},
        {"running_tool", "Read", {{"file_path", "/etc/hosts"}}, AgentPhase::usingTool("Read", QStringLiteral("hosts"))},
        {"running_tool", "Grep", {{"pattern", "a.*b"}}, AgentPhase::usingTool("Grep", QStringLiteral("a.*b"))},
        {"running_tool", "Other", {{"x", "y"}}, AgentPhase::usingTool("Other")},
        {"running_tool", nullptr, {}, AgentPhase::usingTool("tool")},
        {"needs_attention", nullptr, {}, AgentPhase::waiting()},
        {"waiting_for_input", nullptr, {}, AgentPhase::waiting()},
        {"something_new", nullptr, {}, AgentPhase::working()},
    };
    // The rows share session "a" and run in order, because the log check after the loop depends on
    // the sequence.
    for (const auto &c : cases) {
        AgentHookEvent e = event(QStringLiteral("a"), QString::fromUtf8(c.status));
        if (c.tool)
            e.tool = QString::fromUtf8(c.tool);
        e.toolInput = c.input;
        t.server.processEvent(e);
        EXPECT_EQ(t.server.activeSessions().value("a").phase, c.phase) << c.status << " " << (c.tool ? c.tool : "");
    }
    // Index 0 is the working entry from the start of the test, so index 1 is the first row of the
    // table.
    EXPECT_EQ(t.server.activeSessions().value("a").activityLog[1].displayText(), QStringLiteral("BASH: ") + QString(60, u'c'));

    // The log keeps the last 50 of alternating phases.
    for (int i = 0; i < 60; ++i)
        t.server.processEvent(event(QStringLiteral("a"), i % 2 ? QStringLiteral("processing") : QStringLiteral("needs_attention")));
    // Sixty alternating events bring sixty phase changes, more than the limit by themselves, so
    // the oldest entries had to go.
    EXPECT_EQ(t.server.activeSessions().value("a").activityLog.size(), 50);
}

TEST(AgentSessionTracking, TurnsEndsRemovalAndForeground)
{
    Tracker t;
    LogLines logs;
    // An end for a session that was never seen must not create one.
    t.server.processEvent(event(QStringLiteral("untracked"), QStringLiteral("ended")));
    EXPECT_TRUE(t.server.activeSessions().isEmpty());

    AgentHookEvent e = event(QStringLiteral("s"), QStringLiteral("processing"), QStringLiteral("UserPromptSubmit"));
    e.turnId = QStringLiteral("t1");
    t.server.processEvent(e);
    // Only UserPromptSubmit may move a session to another turn in this sequence. PostToolUse names
    // t2 while t1 is current, so it is dropped and the phase stays working instead of changing to
    // a tool.
    e.event = QStringLiteral("PostToolUse");
    e.turnId = QStringLiteral("t2");
    e.status = QStringLiteral("running_tool");
    t.server.processEvent(e);
    EXPECT_TRUE(logs.contains(QStringLiteral("Ignored PostToolUse for superseded turn t2; current=t1")));
    EXPECT_EQ(t.server.activeSessions().value("s").phase, AgentPhase::working());
    // The event still carries t2 and running_tool; changing its name alone is enough for t2 to
    // become the current turn.
    e.event = QStringLiteral("UserPromptSubmit");
    t.server.processEvent(e);
    EXPECT_EQ(t.server.activeSessions().value("s").turnId, QStringLiteral("t2"));
    // A late end from the previous turn must not finish the turn that is now running.
    AgentHookEvent oldEnd = event(QStringLiteral("s"), QStringLiteral("ended"));
    oldEnd.turnId = QStringLiteral("t1");
    t.server.processEvent(oldEnd);
    EXPECT_TRUE(logs.contains(QStringLiteral("Ignored terminal hook for superseded turn t1; current=t2")));

    // A second session later in time is the foreground; equal times go to the larger id.
    t.now = t.now.addSecs(1);
    // Session "s" was last active one second earlier, so "b" wins by time. The clock then stands
    // still, so "c" ties with "b" and wins by id.
    t.server.processEvent(event(QStringLiteral("b"), QStringLiteral("processing")));
    EXPECT_EQ(t.server.activeSession()->sessionId, QStringLiteral("b"));
    t.server.processEvent(event(QStringLiteral("c"), QStringLiteral("processing")));
    EXPECT_EQ(t.server.activeSession()->sessionId, QStringLiteral("c"));

    // An end, then news within the removal delay: the session stays.
    t.server.processEvent(event(QStringLiteral("c"), QStringLiteral("ended")));
    // Ending does not remove the session at once: it stays listed as completed until the delay has
    // passed.
    EXPECT_EQ(t.server.activeSessions().value("c").phase, AgentPhase::completed());
    t.server.processEvent(event(QStringLiteral("c"), QStringLiteral("processing")));
    // Without this wait the next check would pass simply because the timer had not fired yet.
    test::waitPastTimersOf(kRemovalDelayMs); // the end's removal has come due
    EXPECT_TRUE(t.server.activeSessions().contains("c"));
    // Without news the ended session goes, and the foreground moves on.
    t.server.processEvent(event(QStringLiteral("c"), QStringLiteral("ended")));
    ASSERT_TRUE(test::waitUntil([&] { return !t.server.activeSessions().contains("c"); }));
    // "b" is one second newer than "s", so it takes over when "c" is gone.
    EXPECT_EQ(t.server.activeSession()->sessionId, QStringLiteral("b"));
}

TEST(AgentSessionTracking, PlaceholderMigrationAndEviction)
{
    Tracker t;
    AgentHookEvent start = event(QStringLiteral("codex-local-321"), QStringLiteral("processing"), QStringLiteral("turn.started"));
    start.pid = 321;
    start.cwd = QStringLiteral("/p/app");
    t.server.processEvent(start);
    const QDateTime started = t.now;
    // Moving the clock lets the startTime check tell the first event's time from the second's.
    t.now = t.now.addSecs(5);
    AgentHookEvent real = event(QStringLiteral("thread-9"), QStringLiteral("running_tool"), QStringLiteral("item.started"));
    real.pid = 321;
    real.tool = QStringLiteral("exec_command");
    real.source = AgentClientSource::codex;
    t.server.processEvent(real);
    ASSERT_EQ(t.server.activeSessions().size(), 1);
    const auto s = t.server.activeSessions().value("thread-9");
    EXPECT_EQ(s.startTime, started);
    // The second event has no cwd, so "app" can only come from the session that was taken over.
    EXPECT_EQ(s.projectName, QStringLiteral("app"));
    EXPECT_EQ(s.source, AgentClientSource::codex);
    // The working entry of the old id is kept and the tool entry is added after it.
    EXPECT_EQ(s.activityLog.size(), 2);

    // Eviction: not before 180 s, not after newer news, then yes.
    EXPECT_FALSE(t.server.evictSessionIfStale("thread-9", s.lastActivity, 180, s.lastActivity.addMSecs(179900)));
    // The caller passes the last activity it had seen. Here that is one second older than the
    // session's own value, so newer news has arrived and eviction is refused although 999 seconds
    // have gone by.
    EXPECT_FALSE(t.server.evictSessionIfStale("thread-9", s.lastActivity.addSecs(-1), 180, s.lastActivity.addSecs(999)));
    // The limit is inclusive: 179.9 seconds was too early, exactly 180 is enough.
    EXPECT_TRUE(t.server.evictSessionIfStale("thread-9", s.lastActivity, 180, s.lastActivity.addSecs(180)));
    EXPECT_TRUE(t.server.activeSessions().isEmpty());
    EXPECT_FALSE(t.server.activeSession());
}

// The whole path is real here: script, socket, decoding and tracking. The expected phases
// therefore also depend on how the script translates hook names into a status.
TEST(HookSocket, EventsFromTheHookScriptReachTheTracker)
{
    BRINTOVALE_REQUIRE_SERVICE("python3", !QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty());
    const QString runtime = test::makeTempDir(QStringLiteral("runtime"));
    // The directory serves as XDG_RUNTIME_DIR below, which by convention is open to its owner
    // alone.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The script is told only the directory, so the socket name must be the one it appends by
    // itself.
    AgentHookServer server(std::make_unique<HookSocketListener>(runtime + QStringLiteral("/brintovale-agent.sock")));
    server.start();
    ASSERT_TRUE(server.listener()->isListening());

    const QString script = test::makeTempDir(QStringLiteral("hook")) + QStringLiteral("/hook.py");
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(AgentHookInstaller::builtInScript().toUtf8());
    // Closing flushes the script to disk before python3 reads it.
    f.close();
    // Runs the script once the way an agent would: JSON on stdin and the source in the
    // environment. An exit code of 0 and empty standard output are checked for every input, even a
    // useless one, so a hook does not disturb the agent that calls it.
    auto runHook = [&](const QByteArray &input, const QString &source) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("BRINTOVALE_AGENT_SOURCE"), source);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("python3"), {script});
        p.write(input);
        // Ends stdin, so a script that reads to the end of its input does not hang.
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(20000));
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_TRUE(p.readAll().isEmpty());
    };
    runHook(R"({"hook_event_name":"PreToolUse","session_id":"hs-1","cwd":"/w/site","tool_name":"Bash","tool_input":{"command":"npm test"}})",
            QStringLiteral("claude-code"));
    // The script's exit does not mean the tracker has handled the event yet, so the result is
    // awaited, not read at once.
    ASSERT_TRUE(test::waitUntil([&] { return server.activeSessions().contains("hs-1"); }, 20000));
    const auto s = server.activeSessions().value("hs-1");
    EXPECT_EQ(s.phase, AgentPhase::usingTool(QStringLiteral("Bash"), QStringLiteral("npm test")));
    EXPECT_EQ(s.source, AgentClientSource::claudeCode);
    EXPECT_EQ(s.projectName, QStringLiteral("site"));

    runHook(R"({"hook_event_name":"Stop","session_id":"hs-1"})", QStringLiteral("claude-code"));
    // The same Stop hook means different things by source: for claude-code the session waits for
    // input, for codex it is completed, as the later check shows.
    ASSERT_TRUE(test::waitUntil([&] { return server.activeSessions().value("hs-1").phase == AgentPhase::waiting(); }, 20000));
    // Neither broken input nor the Notification that follows may make the script fail or print
    // anything.
    runHook("not json", QStringLiteral("codex"));
    runHook(R"({"hook_event_name":"Notification","session_id":"hs-1"})", QStringLiteral("codex"));
    runHook(R"({"hook_event_name":"Stop","session_id":"hs-1"})", QStringLiteral("codex"));
    ASSERT_TRUE(test::waitUntil([&] { return server.activeSessions().value("hs-1").phase == AgentPhase::completed(); }, 20000));
    server.stop();
    // Stopping removes the socket file, so the last run finds nothing to connect to.
    EXPECT_FALSE(QFile::exists(runtime + QStringLiteral("/brintovale-agent.sock")));
    // Without a listener the script still ends at once and quietly.
    runHook(R"({"hook_event_name":"Stop","session_id":"hs-1"})", QStringLiteral("codex"));
}

TEST(HookSocket, ConnectionsFromAnotherUserAreRefused)
{
    int pair[2];
    // Both ends belong to this process, so the peer's user is getuid(), and any other number must
    // be refused.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(HookSocketListener::peerIsUser(pair[0], getuid()));
    EXPECT_FALSE(HookSocketListener::peerIsUser(pair[0], getuid() + 1));
    close(pair[0]);
    close(pair[1]);

    LogLines logs;
    const QString runtime = test::makeTempDir(QStringLiteral("runtime2"));
    AgentHookServer server(std::make_unique<HookSocketListener>(runtime + QStringLiteral("/s.sock")));
    // Set before start, so no connection can be judged by the real user id first. It stands in for
    // a second account, which a test cannot count on.
    server.listener()->setExpectedUidForTesting(getuid() + 1); // everyone here is "another user"
    server.start();
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = (runtime + QStringLiteral("/s.sock")).toLocal8Bit();
    // The extra byte copies the terminating zero of the path.
    memcpy(addr.sun_path, path.constData(), size_t(path.size()) + 1);
    // Connecting works even for a refused user: the kernel completes it for a listening socket,
    // and the peer check comes afterwards.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const QByteArray msg = R"({"session_id":"intruder","event":"e","status":"processing"})";
    // The listener may refuse and close the connection before the message is
    // written, so a broken pipe is as good as a full write here.
    const ssize_t written = ::send(fd, msg.constData(), size_t(msg.size()), MSG_NOSIGNAL);
    // errno is saved at once, as the calls made by the checks below could overwrite it.
    // MSG_NOSIGNAL makes a closed connection show up here as an error, where SIGPIPE would end the
    // test program.
    const int sendError = errno;
    EXPECT_TRUE(written == msg.size() || (written < 0 && (sendError == EPIPE || sendError == ECONNRESET)))
        << written << " " << sendError;
    ::close(fd);
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("Refused hook connection from uid")); }));
    // Lets events already queued be delivered after the refusal, so an empty session list means
    // the message was dropped and not merely late.
    test::drainEvents();
    EXPECT_TRUE(server.activeSessions().isEmpty());
}
