#include <gtest/gtest.h>

#include "Services/Agents/AgentPathResolver.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>

using namespace brintovale;

namespace {
// A login shell that answers from a table and counts its runs.
struct FakeShell {
    std::optional<QByteArray> path;
    std::optional<QByteArray> env;
    int runs = 0;
    AgentPathResolver::ShellRunner runner()
    {
        return [this](const QString &command) -> std::optional<QByteArray> {
            ++runs;
            return command == QStringLiteral("env") ? env : path;
        };
    }
};

void makeExecutable(const QString &path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
} // namespace

TEST(AgentPathResolver, PathGetsTheMissingExtraFoldersAndFallsBack)
{
    FakeShell shell;
    shell.path = QByteArray("  /usr/bin:/bin\n");
    AgentPathResolver r(shell.runner(), QStringLiteral("/home/u"));
    EXPECT_EQ(r.resolvePATH(), QStringLiteral("/usr/bin:/bin:/home/u/.local/bin:/home/u/.cargo/bin:/home/u/.npm-global/bin"));
    r.resolvePATH();
    EXPECT_EQ(shell.runs, 1); // resolved once until the cache is cleared

    shell.path = QByteArray("/opt/x/home/u/.cargo/bin/tool:/usr/bin");
    r.clearCache();
    EXPECT_EQ(r.resolvePATH(), QStringLiteral("/opt/x/home/u/.cargo/bin/tool:/usr/bin:/home/u/.local/bin:/home/u/.npm-global/bin"));

    shell.path = QByteArray(" \n");
    r.clearCache();
    EXPECT_EQ(r.resolvePATH(), QStringLiteral("/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/home/u/.local/bin:/home/u/.cargo/bin:"
                                              "/home/u/.npm-global/bin"));
}

TEST(AgentPathResolver, EnvironmentTakesOnlyListedMissingShellVariables)
{
    FakeShell shell;
    shell.path = QByteArray("/usr/bin");
    shell.env = QByteArray("ANTHROPIC_API_KEY=from-shell\nHTTPS_PROXY=http://p:1/?a=b\nOTHER=x\nnoequals\n=empty-name\n");
    AgentPathResolver r(shell.runner(), QStringLiteral("/home/u"));
    QProcessEnvironment base;
    base.insert(QStringLiteral("ANTHROPIC_API_KEY"), QStringLiteral("from-app"));
    base.insert(QStringLiteral("CLAUDECODE"), QStringLiteral("1"));
    base.insert(QStringLiteral("PATH"), QStringLiteral("/session/bin"));
    const QProcessEnvironment env = r.resolvedEnvironment(base);
    EXPECT_EQ(env.value(QStringLiteral("ANTHROPIC_API_KEY")), QStringLiteral("from-app"));
    EXPECT_EQ(env.value(QStringLiteral("HTTPS_PROXY")), QStringLiteral("http://p:1/?a=b"));
    EXPECT_FALSE(env.contains(QStringLiteral("OTHER")));
    EXPECT_FALSE(env.contains(QStringLiteral("CLAUDECODE")));
    EXPECT_TRUE(env.value(QStringLiteral("PATH")).startsWith(QStringLiteral("/usr/bin:")));
}

TEST(AgentPathResolver, FindBinaryKeepsItsFirstAnswerUntilCleared)
{
    const QString root = test::makeTempDir(QStringLiteral("paths"));
    QDir().mkpath(root + QStringLiteral("/a"));
    QDir().mkpath(root + QStringLiteral("/b"));
    makeExecutable(root + QStringLiteral("/a/tool"));
    makeExecutable(root + QStringLiteral("/b/tool"));
    FakeShell shell;
    shell.path = (root + QStringLiteral("/a:") + root + QStringLiteral("/b")).toUtf8();
    AgentPathResolver r(shell.runner(), QStringLiteral("/home/u"));
    EXPECT_EQ(r.findBinary(QStringLiteral("tool")), root + QStringLiteral("/a/tool"));
    QFile::remove(root + QStringLiteral("/a/tool"));
    EXPECT_EQ(r.findBinary(QStringLiteral("tool")), std::nullopt);
    r.clearCache();
    EXPECT_EQ(r.findBinary(QStringLiteral("tool")), root + QStringLiteral("/b/tool"));
    EXPECT_EQ(r.findBinary(QStringLiteral("missing")), std::nullopt);
}

TEST(AgentPathResolver, RealLoginShellAnswers)
{
    AgentPathResolver r;
    const QString path = r.resolvePATH();
    EXPECT_TRUE(path.contains(QStringLiteral("/bin"))) << path.toStdString();
    EXPECT_TRUE(r.findBinary(QStringLiteral("sh")).has_value());
}
