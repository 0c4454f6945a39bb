/*
 * Runs AgentHookInstaller::installIfNeeded against a temporary home directory and checks what it
 * does to the hook settings of Claude Code and Codex. A test writes settings under the fake home,
 * runs the installer with the matching environment, then compares the result per client with the
 * files left behind. Running it again on the same home shows how an earlier install affects the
 * next one.
 */
#include "Services/Agents/AgentHookInstaller.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// A throwaway home directory with the installer environment that points into it. The isOnPath
// callback keeps a pointer to this object, so a Home must stay where it was built and must not be
// copied or moved.
struct Home {
    Home()
    {
        env.home = root;
        // The list is read on each call, so a test can change present after construction. python3
        // is found even when present is empty.
        env.isOnPath = [this](const QString &p) { return p == QLatin1String("python3") || present.contains(p); };
        env.stateFile = root + QStringLiteral("/state/agent-hooks.json");
    }
    // The default values of root and present are set before the constructor body runs, so env.home
    // and env.stateFile already get the real directory.
    QString root = test::makeTempDir(QStringLiteral("home"));
    QStringList present{QStringLiteral("claude"), QStringLiteral("codex")};
    AgentHookInstaller::Environment env;

    // Creates the parent directories first and replaces old content, since WriteOnly truncates.
    void write(const QString &rel, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(root + rel).absolutePath());
        QFile f(root + rel);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
    }
    QByteArray read(const QString &rel)
    {
        QFile f(root + rel);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    // A missing or unparsable file gives an empty object, so checks on its keys then fail instead
    // of crashing.
    QJsonObject json(const QString &rel) { return QJsonDocument::fromJson(read(rel)).object(); }
};

// Flattens the commands of all groups in file order. A group without a "hooks" array adds nothing,
// so the result shows the order of commands but not the group borders.
QStringList commands(const QJsonArray &groups)
{
    QStringList out;
    for (const auto &g : groups)
        for (const auto &h : g.toObject().value(QLatin1String("hooks")).toArray())
            out << h.toObject().value(QLatin1String("command")).toString();
    return out;
}

using R = AgentHookInstaller::Result;

} // namespace

TEST(AgentHookInstallation, InstallThenReinstallIsIdempotent)
{
    Home h;
    h.write(QStringLiteral("/.claude/settings.json"),
            R"({"theme":"dark","hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"my-audit"}]},
               {"matcher":"","hooks":[{"type":"command","command":"python3 /old/brintovale-agent-hook.py"},{"type":"command","command":"mine"}]}],
               "Notification":[{"command":"x"}]}})");
    // The settings mix a foreign hook, an older entry of ours in the same group as the user's
    // "mine", and a Notification group with no "hooks" array. The installer has to replace the old
    // entry without losing the rest.
    const auto first = AgentHookInstaller::installIfNeeded(h.env);
    EXPECT_EQ(first.claudeCode, R::installed);
    EXPECT_EQ(first.codex, R::installed);

    const QJsonObject claude = h.json(QStringLiteral("/.claude/settings.json"));
    EXPECT_EQ(claude.value("theme").toString(), QStringLiteral("dark"));
    const QJsonObject hooks = claude.value("hooks").toObject();
    const QString script = h.root + QStringLiteral("/.claude/hooks/brintovale-agent-hook.py");
    const QString command = QStringLiteral("BRINTOVALE_AGENT_SOURCE=claude-code 'python3' '%1'").arg(script);
    // The user's groups stay in order, the old entry goes, ours is appended once.
    EXPECT_EQ(commands(hooks.value("PreToolUse").toArray()), (QStringList{"my-audit", "mine", command}));
    EXPECT_EQ(hooks.value("PreToolUse").toArray().last().toObject().value("matcher").toString(), QString());
    // Stop gets a group with no matcher key at all, unlike PreToolUse.
    EXPECT_FALSE(hooks.value("Stop").toArray().first().toObject().contains("matcher"));
    EXPECT_TRUE(hooks.contains("SessionStart"));
    EXPECT_TRUE(hooks.contains("Notification"));
    EXPECT_TRUE(QFileInfo(script).isExecutable());
    EXPECT_TRUE(QString::fromUtf8(h.read(QStringLiteral("/.claude/hooks/brintovale-agent-hook.py")))
                    .contains(AgentHookInstaller::versionLine()));

    const QJsonObject codex = h.json(QStringLiteral("/.codex/hooks.json"));
    EXPECT_EQ(codex.value("description").toString(), AgentHookInstaller::codexDescription);
    // SessionStart is registered for Claude Code above but not for Codex.
    EXPECT_FALSE(codex.value("hooks").toObject().contains("SessionStart"));

    const QByteArray claudeBytes = h.read(QStringLiteral("/.claude/settings.json"));
    const auto second = AgentHookInstaller::installIfNeeded(h.env);
    EXPECT_EQ(second.claudeCode, R::unchanged);
    EXPECT_EQ(second.codex, R::unchanged);
    // Comparing bytes, not parsed JSON, also catches a rewrite that only changes formatting or key
    // order.
    EXPECT_EQ(h.read(QStringLiteral("/.claude/settings.json")), claudeBytes);
}

TEST(AgentHookInstallation, UnparsableOrOddFilesAreLeftByteForByte)
{
    // Four ways to be unusable: broken syntax, an array at the top level, "hooks" that is not an
    // object, and an event whose value is not an array. A fresh Home per round keeps one case from
    // affecting the next.
    for (const QByteArray &content : {QByteArray("{ \"hooks\": { broken"), QByteArray("[1,2]"),
                                      QByteArray(R"({"hooks":"not an object"})"),
                                      QByteArray(R"({"hooks":{"Stop":{"odd":true}}})")}) {
        Home h;
        h.present = {QStringLiteral("claude")};
        h.write(QStringLiteral("/.claude/settings.json"), content);
        EXPECT_EQ(AgentHookInstaller::installIfNeeded(h.env).claudeCode, R::skippedUnreadable) << content.constData();
        EXPECT_EQ(h.read(QStringLiteral("/.claude/settings.json")), content);
    }
}

TEST(AgentHookInstallation, CodexGroupRulesAndUserRemoval)
{
    Home h;
    h.present = {QStringLiteral("codex")};
    h.write(QStringLiteral("/.codex/hooks.json"),
            R"({"description":7,"hooks":{"Stop":[{"matcher":"x"},{"hooks":[]},{"hooks":[{"command":"keep"}]}]}})");
    EXPECT_EQ(AgentHookInstaller::installIfNeeded(h.env).codex, R::installed);
    const QJsonObject root = h.json(QStringLiteral("/.codex/hooks.json"));
    // A description the user already has is kept, even when it is a number and not a string.
    EXPECT_EQ(root.value("description").toInt(), 7);
    const QJsonArray stop = root.value("hooks").toObject().value("Stop").toArray();
    // Three groups go in and one survives; our own appended group makes two.
    ASSERT_EQ(stop.size(), 2); // the group without entries and the empty one are dropped
    EXPECT_EQ(commands(stop).first(), QStringLiteral("keep"));

    // The user takes our entries out: they are not put back.
    h.write(QStringLiteral("/.codex/hooks.json"), R"({"hooks":{"Stop":[{"hooks":[{"command":"keep"}]}]}})");
    const QByteArray edited = h.read(QStringLiteral("/.codex/hooks.json"));
    // Other entries in a file with none of ours do not stop a first install, as the run above
    // shows. Here the same content is left alone because this Home has already had an install, so
    // both runs must share one environment.
    EXPECT_EQ(AgentHookInstaller::installIfNeeded(h.env).codex, R::skippedRemovedByUser);
    EXPECT_EQ(h.read(QStringLiteral("/.codex/hooks.json")), edited);
}

TEST(AgentHookInstallation, NothingPresentWritesNothingAndPathsAreQuoted)
{
    Home h;
    h.present.clear();
    const auto r = AgentHookInstaller::installIfNeeded(h.env);
    EXPECT_EQ(r.claudeCode, R::notPresent);
    EXPECT_EQ(r.codex, R::notPresent);
    // Even the client's own directory must not be created when the client is absent.
    EXPECT_FALSE(QFileInfo::exists(h.root + QStringLiteral("/.claude")));
    // Inside single quotes the shell leaves $x alone. The apostrophe in "it's" closes the quotes,
    // is added as an escaped quote, and opens them again.
    EXPECT_EQ(AgentHookInstaller::hookCommand(QStringLiteral("codex"), QStringLiteral("python3"), QStringLiteral("/h/it's $x/a.py")),
              QStringLiteral("BRINTOVALE_AGENT_SOURCE=codex 'python3' '/h/it'\\''s $x/a.py'"));
}
