/*
 * Drives the router with fake agents to see which one a preference selects and what happens when
 * none can take the text. A dispatch ends in one of three ways: an agent accepts it, the text goes
 * to the clipboard with the error kept in the outcome, or a cancellation is thrown and nothing is
 * copied. The setup records clipboard writes and cache clears, and the fakes count their
 * detections, so the tests can also see when the router scans.
 */
#include "Services/Agents/AgentDispatchError.h"
#include "Services/Agents/AgentRouter.h"
#include "Services/Agents/ClipboardFallbackAdapter.h"
#include "tests/Support/LiveLogCapture.h"

#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// An adapter whose detection and dispatch the test decides.
struct FakeAdapter : AgentAdapter {
    FakeAdapter(QString name, bool detected, std::function<DispatchResult()> run = {})
        : AgentAdapter(std::move(name), QStringLiteral("icon")), detected(detected), run(std::move(run)) {}
    bool detect() override
    {
        ++detections;
        return detected;
    }
    DispatchResult dispatch(const QString &, const AgentDispatchContext &) override
    {
        ++dispatches;
        // Without a scripted run the dispatch succeeds, with the adapter's own name as its output.
        return run ? run() : DispatchResult::sentWithOutput(name());
    }
    std::optional<QString> detectionHint() const override { return detected ? std::nullopt : std::optional<QString>(name() + " hint"); }
    bool detected;
    std::function<DispatchResult()> run;
    int detections = 0;
    int dispatches = 0;
};

// The callbacks below capture this, so a setup must stay where it was built and must not be copied
// or moved.
struct RouterSetup {
    explicit RouterSetup(QString preference, bool openClaw, bool codex, bool claude,
                   std::function<DispatchResult()> codexRun = {})
        : preference(std::move(preference))
    {
        // The clipboard adapter in the list and the separate fallback both write here, so a second
        // copy by either route would show up as an extra entry.
        auto copy = [this](const QString &t) { clipboard << t; };
        // The order matters: with the preference auto and both OpenClaw and Codex detected,
        // OpenClaw wins. Tests also reach Codex as a[1].
        a = {std::make_shared<FakeAdapter>(QStringLiteral("OpenClaw"), openClaw),
             std::make_shared<FakeAdapter>(QStringLiteral("Codex"), codex, std::move(codexRun)),
             std::make_shared<FakeAdapter>(QStringLiteral("Claude Code"), claude),
             std::make_shared<FakeAdapter>(QStringLiteral("WorkBuddy"), false)};
        AgentRouter::Adapters adapters(a.begin(), a.end());
        adapters.push_back(std::make_shared<ClipboardFallbackAdapter>(copy));
        // The explicit this-> picks the member; the bare name would mean the constructor
        // parameter, which has already been moved from.
        router = std::make_unique<AgentRouter>(adapters, std::make_shared<ClipboardFallbackAdapter>(copy),
                                               [this] { return this->preference; });
        router->clearResolverCache = [this] { ++cacheClears; };
    }
    QString preference;
    std::vector<std::shared_ptr<FakeAdapter>> a;
    QStringList clipboard;
    int cacheClears = 0;
    // Declared last and so destroyed first, while the members its callbacks use still exist.
    std::unique_ptr<AgentRouter> router;
};

// Unpacks the agent name from the stored exception. The outcome must carry an error, since
// rethrowing a null exception_ptr is undefined; another exception type gives an empty name, which
// matches no expected one.
QString errorAgent(const AgentDispatchOutcome &o)
{
    try {
        std::rethrow_exception(o.error);
    } catch (const AgentDispatchError &e) {
        return e.agent();
    } catch (...) {
    }
    return {};
}

} // namespace

TEST(AgentRouting, ResolutionByPreference)
{
    // Each row sets exactly one of chosen and missingName. A named preference is not swapped for
    // another detected agent: claude-code with only Codex present still ends at the clipboard,
    // with an error naming claude.
    struct Case {
        const char *preference;
        bool openClaw, codex, claude;
        const char *chosen;      // nullptr: clipboard
        const char *missingName; // the binaryNotFound name
    } cases[] = {
        {"auto", false, false, false, nullptr, "Agent"},
        {"openclaw-remote", false, false, false, nullptr, "openclaw"},
        {"claude-code", false, true, false, nullptr, "claude"},
        {"workbuddy", true, true, true, nullptr, "codebuddy"},
        {"codex", true, true, false, "Codex", nullptr},
        {"auto", true, true, false, "OpenClaw", nullptr},
        {"claude-code", false, false, true, "Claude Code", nullptr},
    };
    for (const auto &c : cases) {
        // A new capture and a new router for each row keep one row's log lines and detection
        // results out of the next.
        test::LiveLogCapture logs;
        RouterSetup s(QString::fromUtf8(c.preference), c.openClaw, c.codex, c.claude);
        const AgentDispatchOutcome o = s.router->dispatch(QStringLiteral("text"), {});
        if (c.chosen) {
            EXPECT_EQ(o.kind, AgentDispatchOutcome::Kind::dispatched) << c.preference;
            EXPECT_EQ(o.agent->name(), QString::fromUtf8(c.chosen));
            EXPECT_TRUE(s.clipboard.isEmpty());
        } else {
            EXPECT_EQ(o.kind, AgentDispatchOutcome::Kind::fellBackToClipboard) << c.preference;
            EXPECT_EQ(errorAgent(o), QString::fromUtf8(c.missingName)) << c.preference;
            EXPECT_EQ(s.clipboard, QStringList{QStringLiteral("text")});
            EXPECT_FALSE(logs.matching(QStringLiteral("No agent accepted the dispatch (preferred: %1); text copied to clipboard")
                                           .arg(QString::fromUtf8(c.missingName)))
                             .isEmpty());
        }
        // The clipboard adapter always detects and comes last.
        EXPECT_TRUE(s.router->detectedAgents().back()->isClipboardFallback());
    }
}

TEST(AgentRouting, AgentFailureFallsBackWithTheAgentsError)
{
    test::LiveLogCapture logs;
    RouterSetup s(QStringLiteral("codex"), false, true, false,
            []() -> DispatchResult { throw AgentDispatchError::processFailed(QStringLiteral("Codex"), 2, QStringLiteral("boom")); });
    const auto o = s.router->dispatch(QStringLiteral("t"), {});
    EXPECT_EQ(o.kind, AgentDispatchOutcome::Kind::fellBackToClipboard);
    // The outcome keeps the error Codex threw, not a binaryNotFound error, because Codex was
    // detected and did run.
    EXPECT_EQ(errorAgent(o), QStringLiteral("Codex"));
    EXPECT_EQ(s.clipboard, QStringList{QStringLiteral("t")});
    EXPECT_FALSE(logs.matching(QStringLiteral("Dispatch to Codex failed: Codex failed (exit 2, code: process_failed)")).isEmpty());
    EXPECT_FALSE(logs.matching(QStringLiteral("Fallback to clipboard after Codex failure")).isEmpty());
}

TEST(AgentRouting, CancelledWhileTheAgentRunsCopiesNothing)
{
    CancellationSource source;
    RouterSetup s(QStringLiteral("codex"), false, true, false, [&]() -> DispatchResult {
        // Cancelling before the throw means the token is already set when the router handles the
        // timeout; cancellation then wins over the clipboard fallback.
        source.cancel();
        throw AgentDispatchError::timeout(QStringLiteral("Codex"), 300);
    });
    AgentDispatchContext context;
    context.cancellation = source.token();
    EXPECT_THROW(s.router->dispatch(QStringLiteral("t"), context), CancellationError);
    EXPECT_TRUE(s.clipboard.isEmpty());
}

TEST(AgentRouting, OnlyTheFirstDispatchScansAndHintsFollowTheScan)
{
    RouterSetup s(QStringLiteral("auto"), false, true, false);
    s.router->dispatch(QStringLiteral("1"), {});
    s.router->dispatch(QStringLiteral("2"), {});
    EXPECT_EQ(s.a[1]->detections, 1);
    EXPECT_EQ(s.cacheClears, 1);
    // Hints come in adapter order from the undetected agents; Codex was detected and gives none.
    EXPECT_EQ(s.router->detectionHints(),
              (QStringList{QStringLiteral("OpenClaw hint"), QStringLiteral("Claude Code hint"), QStringLiteral("WorkBuddy hint")}));
    EXPECT_EQ(s.router->detectionHint(QStringLiteral("Claude Code")), QStringLiteral("Claude Code hint"));
    // Hints are looked up by display name, so the preference key claude-code finds nothing.
    EXPECT_FALSE(s.router->detectionHint(QStringLiteral("claude-code")));
    s.router->refreshDetection();
    EXPECT_EQ(s.cacheClears, 2);
    EXPECT_EQ(AgentRouter::unavailableAgentName(QStringLiteral("codex")), QStringLiteral("codex"));
}
