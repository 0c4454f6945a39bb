#include <gtest/gtest.h>

#include "Platform/Workspace/TerminalForeground.h"
#include "tests/Support/TestSupport.h"

#include <QFile>

#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// A stand-in emulator made of real processes: it holds the master sides of its
// pseudo-terminals, and below it each "shell" is a session on a slave side. A shell
// may hand its terminal to a job of its own (as a shell does for `vim` or `sudo`),
// and that job may run a session on a further terminal (as sudo's pty does).
class PtyEmulator {
public:
    struct Shell {
        bool job = false;
        bool jobRunsAnotherTerminal = false;
        // A job left in the background (as `cmd &` leaves it): the shell keeps the terminal.
        bool backgroundJob = false;
    };
    ~PtyEmulator()
    {
        for (pid_t p : m_pids)
            ::kill(p, SIGKILL);
        if (m_emulator > 0) {
            ::kill(m_emulator, SIGKILL);
            ::waitpid(m_emulator, nullptr, 0);
        }
        for (int fd : m_fds)
            ::close(fd);
    }

    bool start(const std::vector<Shell> &shells)
    {
        for (size_t i = 0; i < shells.size() + 1; ++i) {
            int master = -1, slave = -1;
            if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
                return false;
            m_fds.push_back(master);
            m_fds.push_back(slave);
            m_slaves.push_back(slave);
        }
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return false;
        m_emulator = ::fork();
        if (m_emulator == 0) {
            ::close(report[0]);
            for (size_t i = 0; i < shells.size(); ++i)
                runShell(shells[i], m_slaves[i], m_slaves.back(), report[1]);
            ::execl("/bin/sleep", "sleep", "120", nullptr);
            ::_exit(127);
        }
        ::close(report[1]);
        pid_t pid = 0;
        while (::read(report[0], &pid, sizeof pid) == sizeof pid)
            m_pids.push_back(pid);
        ::close(report[0]);
        return m_emulator > 0;
    }
    pid_t pid() const { return m_emulator; }
    // The first shell's terminal, as seen from outside.
    int slave(size_t i = 0) const { return m_slaves[i]; }
    void setEcho(bool on, bool canonical = true)
    {
        termios mode{};
        ::tcgetattr(m_slaves[0], &mode);
        mode.c_lflag = on ? (mode.c_lflag | ECHO) : (mode.c_lflag & ~tcflag_t(ECHO));
        mode.c_lflag = canonical ? (mode.c_lflag | ICANON) : (mode.c_lflag & ~tcflag_t(ICANON));
        ::tcsetattr(m_slaves[0], TCSANOW, &mode);
    }

private:
    // In the emulator: a shell on `slave`; every pid made is written to `report`.
    static void runShell(const Shell &shell, int slave, int nestedSlave, int report)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            ::_exit(127);
        const pid_t sh = ::fork();
        if (sh != 0) {
            ::close(ready[1]);
            char c;
            (void)!::read(ready[0], &c, 1); // the shell holds its terminal and job
            ::close(ready[0]);
            return;
        }
        ::close(ready[0]);
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        const pid_t self = ::getpid();
        (void)!::write(report, &self, sizeof self);
        if (shell.backgroundJob) {
            const pid_t job = ::fork();
            if (job == 0) {
                ::setpgid(0, 0);
                ::execl("/usr/bin/tail", "tail", "-f", "/dev/null", nullptr);
                ::_exit(127);
            }
            (void)!::write(report, &job, sizeof job);
            ::setpgid(job, job);
        }
        if (shell.job) {
            const pid_t job = ::fork();
            if (job == 0) {
                ::setpgid(0, 0);
                if (shell.jobRunsAnotherTerminal && ::fork() == 0) {
                    ::setsid();
                    ::ioctl(nestedSlave, TIOCSCTTY, 0);
                    const pid_t inner = ::getpid();
                    (void)!::write(report, &inner, sizeof inner);
                    ::execl("/bin/sleep", "sleep", "120", nullptr);
                    ::_exit(127);
                }
                ::execl("/usr/bin/tail", "tail", "-f", "/dev/null", nullptr);
                ::_exit(127);
            }
            (void)!::write(report, &job, sizeof job);
            ::setpgid(job, job);
            ::signal(SIGTTOU, SIG_IGN);
            ::tcsetpgrp(0, job);
        }
        ::close(report);
        (void)!::write(ready[1], "x", 1);
        ::close(ready[1]);
        ::execl("/bin/sleep", "sleep", "120", nullptr);
        ::_exit(127);
    }

    pid_t m_emulator = -1;
    std::vector<pid_t> m_pids;
    std::vector<int> m_fds, m_slaves;
};

// Probes until the processes have taken their places (a forked child becomes
// `tail` only once it has run exec).
TerminalForeground probeSettled(pid_t emulator, const std::function<bool(const TerminalForeground &)> &settled)
{
    TerminalForeground seen;
    waitUntil([&] {
        seen = TerminalForeground::probe(emulator);
        return settled(seen);
    }, 10000);
    return seen;
}

} // namespace

TEST(TerminalForeground, AShellAtItsPromptIsTheForegroundAndItsEchoIsRead)
{
    PtyEmulator emulator;
    ASSERT_TRUE(emulator.start({{}}));
    struct Case {
        bool echo, canonical;
    };
    // A line read by the terminal, a password prompt, a line editor echoing itself.
    for (const Case c : {Case{true, true}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(testing::Message() << "echo=" << c.echo << " canonical=" << c.canonical);
        emulator.setEcho(c.echo, c.canonical);
        const TerminalForeground fg = probeSettled(emulator.pid(), [](const TerminalForeground &f) {
            return f.status == TerminalForeground::Status::found && f.foregroundCommand == QLatin1String("sleep");
        });
        ASSERT_EQ(fg.status, TerminalForeground::Status::found) << fg.error;
        EXPECT_EQ(fg.ttyPath, QString::fromLocal8Bit(::ttyname(emulator.slave())));
        EXPECT_EQ(fg.echo, c.echo);
        EXPECT_EQ(fg.canonical, c.canonical);
        EXPECT_EQ(fg.foregroundGroup, fg.sessionLeader);
        EXPECT_EQ(fg.foregroundCommand, QStringLiteral("sleep"));
        EXPECT_FALSE(fg.foregroundRunsAnotherTerminal);
    }
}

TEST(TerminalForeground, AJobGivenTheTerminalIsTheForegroundNotTheShell)
{
    PtyEmulator emulator;
    ASSERT_TRUE(emulator.start({{true, false}}));
    emulator.setEcho(false);
    const TerminalForeground fg = probeSettled(emulator.pid(), [](const TerminalForeground &f) {
        return f.foregroundCommand == QLatin1String("tail");
    });
    ASSERT_EQ(fg.status, TerminalForeground::Status::found);
    EXPECT_NE(fg.foregroundGroup, fg.sessionLeader);
    EXPECT_EQ(fg.foregroundCommand, QStringLiteral("tail"));
    EXPECT_FALSE(fg.echo);
    EXPECT_FALSE(fg.foregroundRunsAnotherTerminal);
}

TEST(TerminalForeground, AJobOnATerminalOfItsOwnIsNotTakenForTheWindowsTerminal)
{
    PtyEmulator emulator;
    ASSERT_TRUE(emulator.start({{true, true}}));
    const TerminalForeground fg = probeSettled(emulator.pid(), [](const TerminalForeground &f) {
        return f.foregroundCommand == QLatin1String("tail") && f.foregroundRunsAnotherTerminal;
    });
    ASSERT_EQ(fg.status, TerminalForeground::Status::found);
    EXPECT_EQ(fg.ttyPath, QString::fromLocal8Bit(::ttyname(emulator.slave())));
    EXPECT_TRUE(fg.foregroundRunsAnotherTerminal);
}

TEST(TerminalForeground, NoOrSeveralTerminalsAreSaidSo)
{
    // A process without children, a pid that names nothing.
    EXPECT_EQ(TerminalForeground::probe(::getpid()).status, TerminalForeground::Status::noTerminal);
    EXPECT_EQ(TerminalForeground::probe(0).status, TerminalForeground::Status::noTerminal);
    // Two tabs of one emulator.
    PtyEmulator tabs;
    ASSERT_TRUE(tabs.start({{}, {}}));
    const TerminalForeground fg = probeSettled(tabs.pid(), [](const TerminalForeground &f) {
        return f.status == TerminalForeground::Status::several;
    });
    EXPECT_EQ(fg.status, TerminalForeground::Status::several);
    // Each tab read alike: which one the window shows is not known here.
    const auto sessions = TerminalForeground::probeSessions(tabs.pid());
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(sessions[0].ttyPath, sessions[1].ttyPath);
    for (const TerminalForeground &tab : sessions)
        EXPECT_EQ(tab.status, TerminalForeground::Status::found);
}

// Whoever drew on the terminal is seen: the job's own children by name, and a
// process outside the job that only holds the terminal open (an agent's passphrase
// entry has no controlling terminal at all).
TEST(TerminalForeground, TheJobsChildrenAndWhatElseHoldsTheTerminalAreNamed)
{
    PtyEmulator emulator;
    ASSERT_TRUE(emulator.start({{true, true}}));
    const QString folder = makeTempDir(QStringLiteral("holder"));
    const QByteArray holderPath = QFile::encodeName(folder + QStringLiteral("/pinentry-probe"));
    ASSERT_EQ(::symlink("/bin/sleep", holderPath.constData()), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::setsid();
        ::dup2(emulator.slave(), 5);
        ::execl(holderPath.constData(), "pinentry-probe", "120", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(holder, 0);
    const TerminalForeground fg = probeSettled(emulator.pid(), [](const TerminalForeground &f) {
        return f.foregroundJob.size() == 2 && f.otherHolders.contains(QLatin1String("pinentry-probe"));
    });
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(fg.foregroundJob, (QStringList{QStringLiteral("tail"), QStringLiteral("sleep")}));
    EXPECT_TRUE(fg.otherHolders.contains(QLatin1String("pinentry-probe"))) << fg.otherHolders.join(',').toStdString();
    // The shell holds it too, but it is the session, and the job is named apart.
    EXPECT_FALSE(fg.otherHolders.contains(QLatin1String("tail")));

    // A shell in front with a job in the background: that job is not the one in front.
    PtyEmulator background;
    ASSERT_TRUE(background.start({{false, false, true}}));
    const TerminalForeground shell = probeSettled(background.pid(), [](const TerminalForeground &f) {
        return f.status == TerminalForeground::Status::found && f.otherHolders.contains(QLatin1String("tail"));
    });
    EXPECT_EQ(shell.foregroundGroup, shell.sessionLeader);
    EXPECT_EQ(shell.foregroundJob, QStringList{QStringLiteral("sleep")});
}
