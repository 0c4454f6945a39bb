/*
 * Checks how the resolver turns a login shell's answer into a PATH, looks programs up on it and
 * builds an agent's environment around it. Most tests inject a shell runner fed from a table,
 * change that table between calls, and call clearCache() before expecting the change to show. Two
 * tests go through the real login shell instead, so they check parts of the PATH and not its full
 * text.
 */
#include <gtest/gtest.h>

#include "Services/Agents/AgentPathResolver.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>

using namespace brintovale;

namespace {
// A login shell whose PATH and `env` output come from a table: the resolver's PATH
// command runs in /bin/sh with that PATH, after whatever the start-up files print.
struct FakeShell {
    std::optional<QByteArray> path;
    std::optional<QByteArray> env;
    QByteArray greeting;
    // Counts runner calls of both kinds, so a test can tell a cached answer from a fresh one.
    int runs = 0;
    AgentPathResolver::ShellRunner runner()
    {
        // The lambda keeps a pointer to this struct, so the struct must outlive the resolver; a
        // field changed later takes effect on the next run.
        return [this](const QString &command) -> std::optional<QByteArray> {
            ++runs;
            if (command == QStringLiteral("env"))
                return env;
            if (!path)
                return std::nullopt;
            QProcess sh;
            QProcessEnvironment e;
            e.insert(QStringLiteral("PATH"), QString::fromUtf8(*path));
            sh.setProcessEnvironment(e);
            sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
            if (!sh.waitForFinished(10000))
                return std::nullopt;
            // With a greeting on both sides, taking the first or the last line of the output would
            // not yield the path.
            return greeting + sh.readAllStandardOutput() + greeting;
        };
    }
};

void makeExecutable(const QString &path)
{
    // A failed ASSERT_TRUE leaves just this helper; the calling test runs on without the file.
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

    // The expected value pins a match on text anywhere in the PATH: /home/u/.cargo/bin occurs
    // inside /opt/x/home/u/.cargo/bin/tool, so it is not appended, while the other two folders
    // are.
    shell.path = QByteArray("/opt/x/home/u/.cargo/bin/tool:/usr/bin");
    r.clearCache();
    EXPECT_EQ(r.resolvePATH(), QStringLiteral("/opt/x/home/u/.cargo/bin/tool:/usr/bin:/home/u/.local/bin:/home/u/.npm-global/bin"));

    // A PATH that is blank after trimming counts as no answer: five system folders take its place,
    // and the extra folders still follow.
    shell.path = QByteArray(" \n");
    r.clearCache();
    EXPECT_EQ(r.resolvePATH(), QStringLiteral("/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/home/u/.local/bin:/home/u/.cargo/bin:"
                                              "/home/u/.npm-global/bin"));
}

TEST(AgentPathResolver, WhatStartupFilesPrintStaysOutOfThePath)
{
    FakeShell shell;
    // The second line holds a colon and an absolute folder, so output that merely looks like a
    // PATH must not be taken for one.
    shell.greeting = QByteArray("Welcome back!\n  A fortune: /usr/games are fun\n");
    shell.path = QByteArray("/home/u/.nvm/versions/node/v20/bin:/usr/bin");
    AgentPathResolver r(shell.runner(), QStringLiteral("/home/u"));
    EXPECT_EQ(r.resolvePATH(), QStringLiteral("/home/u/.nvm/versions/node/v20/bin:/usr/bin:/home/u/.local/bin:"
                                              "/home/u/.cargo/bin:/home/u/.npm-global/bin"));

    // A shell that printed only its greeting (the command never ran) gives the fallback.
    AgentPathResolver silent([](const QString &) { return std::optional<QByteArray>("Welcome back!\n"); },
                             QStringLiteral("/home/u"));
    EXPECT_TRUE(silent.resolvePATH().startsWith(QStringLiteral("/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:")));
}

TEST(AgentPathResolver, AProgramUnderTheLoginShellsPathIsFoundDespiteAGreeting)
{
    // The real login shell with start-up files that greet the user (in Latin-1: bytes that
    // are not UTF-8) and add an nvm folder.
    const QString home = test::makeTempDir(QStringLiteral("greeting-home"));
    const QString nvm = home + QStringLiteral("/.nvm/versions/node/v20.11.0/bin");
    QDir().mkpath(nvm);
    makeExecutable(nvm + QStringLiteral("/codex"));
    // The shell's printf turns \351 into the single byte 0xE9, which is not valid UTF-8 when a
    // plain e follows.
    const QByteArray profile = "echo 'Welcome back, have a nice day'\nprintf 'Bonne journ\\351e\\n'\n"
                               "export PATH=\"" + nvm.toUtf8() + ":$PATH\"\n";
    // Which start-up file is read depends on the login shell: sh takes .profile, bash prefers
    // .bash_profile and zsh reads .zprofile.
    for (const char *name : {"/.profile", "/.bash_profile", "/.zprofile"}) {
        QFile f(home + QLatin1String(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(profile);
    }
    const QByteArray savedHome = qgetenv("HOME");
    // HOME is process-wide and tells the child shell where its start-up files are, so it is put
    // back only after both resolver calls.
    qputenv("HOME", home.toUtf8());
    AgentPathResolver r({}, home);
    const QString path = r.resolvePATH();
    const auto codex = r.findBinary(QStringLiteral("codex"));
    qputenv("HOME", savedHome);
    EXPECT_TRUE(path.startsWith(nvm + u':')) << path.toStdString();
    EXPECT_FALSE(path.contains(QStringLiteral("Welcome"))) << path.toStdString();
    EXPECT_EQ(codex, nvm + QStringLiteral("/codex"));
}

TEST(AgentPathResolver, EnvironmentTakesOnlyListedMissingShellVariables)
{
    FakeShell shell;
    shell.path = QByteArray("/usr/bin");
    // The literal is split after \xe9 because a hex escape would otherwise swallow the following
    // e. The proxy value contains a second equals sign, so names must end at the first one.
    shell.env = QByteArray("ANTHROPIC_API_KEY=from-shell\nGREETING=journ\xe9" "e\nHTTPS_PROXY=http://p:1/?a=b\nOTHER=x\n"
                           "noequals\n=empty-name\n");
    AgentPathResolver r(shell.runner(), QStringLiteral("/home/u"));
    QProcessEnvironment base;
    base.insert(QStringLiteral("ANTHROPIC_API_KEY"), QStringLiteral("from-app"));
    base.insert(QStringLiteral("CLAUDECODE"), QStringLiteral("1"));
    base.insert(QStringLiteral("PATH"), QStringLiteral("/session/bin"));
    const QProcessEnvironment env = r.resolvedEnvironment(base);
    EXPECT_EQ(env.value(QStringLiteral("ANTHROPIC_API_KEY")), QStringLiteral("from-app"));
    EXPECT_EQ(env.value(QStringLiteral("HTTPS_PROXY")), QStringLiteral("http://p:1/?a=b"));
    EXPECT_FALSE(env.contains(QStringLiteral("OTHER")));
    // CLAUDECODE came in with the base environment, so this shows a removal and not just a
    // variable left uncopied.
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
    // The remembered path is checked again but not searched for anew: /b/tool exists, yet it is
    // found only after clearCache().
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
