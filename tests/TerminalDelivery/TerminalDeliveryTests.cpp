// The real application dictating into real terminals that publish no accessible
// text (xterm, kitty, alacritty, rxvt-unicode, st): a shell at its prompt gets the
// exact text, a password prompt in the same shell gets nothing and the HUD says
// why, and a dictation whose window was left before the delivery is kept.
#include "tests/Support/DisplayRun.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/EndToEnd/PromptShell.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// Said to the terminal's shell: run at its prompt, and so written to its history.
const QString kCommand = QStringLiteral("echo 你好世界 hello");
constexpr int kRounds = 5;

const QStringList kPastedTexts{QStringLiteral("已粘贴，未确认"), QStringLiteral("Pasted, not confirmed")};
const QStringList kSecretTexts{QStringLiteral("终端正在等待密码，未粘贴，已复制到剪贴板"),
                               QStringLiteral("Password prompt — copied, not pasted")};

struct TerminalKind {
    const char *name;
    const char *program;
    // The arguments that open a window titled `title` running `command`.
    std::function<QStringList(const QString &title, const QStringList &command)> arguments;
    // What the emulator adds to the title in its window's name.
    const char *nameSuffix = "";
};

const TerminalKind kTerminals[] = {
    {"xterm", "xterm", [](const QString &t, const QStringList &c) { return QStringList{"-title", t, "-e"} + c; }},
    {"kitty", "kitty",
     [](const QString &t, const QStringList &c) {
         return QStringList{"--config", "NONE", "-o", "shell_integration=disabled", "--title", t} + c;
     }},
    {"alacritty", "alacritty", [](const QString &t, const QStringList &c) { return QStringList{"--title", t, "-e"} + c; }},
    {"rxvt-unicode", "urxvt", [](const QString &t, const QStringList &c) { return QStringList{"-title", t, "-e"} + c; }},
    {"st", "st", [](const QString &t, const QStringList &c) { return QStringList{"-t", t, "-e"} + c; }},
};

// Another client holds the keyboard grabbed on that display (at the file's end: X11's
// macros break the headers above).
bool keyboardHeldElsewhere(const QString &display);

// A terminal window showing a PromptShell.
class Terminal {
public:
    ~Terminal() { endProcess(m_process); }
    bool start(const TerminalKind &kind, const QString &display, const QString &title)
    {
        m_title = title + QString::fromUtf8(kind.nameSuffix);
        // xdotool's patterns are not sure of characters beyond ASCII: the title is
        // searched for, the window's whole name compared.
        m_pattern = QStringLiteral("^") + title + (*kind.nameSuffix ? QString() : QStringLiteral("$"));
        m_display = display;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("HOME"), shell.folder());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), shell.folder() + QStringLiteral("/config"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        // Konsole publishes its screen over AT-SPI when asked to, on this display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_ACCESSIBILITY"), QStringLiteral("1"));
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        // kitty and alacritty draw with OpenGL: Mesa's software renderer under Xvfb.
        env.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(shell.folder());
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QString::fromLatin1(kind.program), kind.arguments(title, shell.command()));
        return m_process.waitForStarted(10000);
    }
    // Gives the window the keyboard (there is no window manager to do it).
    bool focus()
    {
        QProcess xdotool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        xdotool.setProcessEnvironment(env);
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                  QStringLiteral("--name"), m_pattern,
                                                  QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                                                  QStringLiteral("getwindowfocus"), QStringLiteral("getwindowname")});
        xdotool.waitForFinished(5000);
        return QString::fromUtf8(xdotool.readAllStandardOutput()).trimmed() == m_title;
    }
    bool atPrompt(int n) const { return shell.atPrompt(m_process.processId(), n); }
    bool readingSecret() const { return shell.readingSecret(m_process.processId()); }
    QString output() { return QString::fromUtf8(m_process.readAll()); }

    PromptShell shell;

private:
    QProcess m_process;
    QString m_title, m_pattern, m_display;
};

struct TerminalDelivery : ::testing::Test {
    void SetUp() override
    {
        BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !testDisplay().isEmpty());
        BRINTOVALE_REQUIRE_SERVICE("xdotool", !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty());
        BRINTOVALE_REQUIRE_SERVICE("bash", !QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty());
        keys = std::make_unique<XTestKeys>(testDisplay());
        ASSERT_TRUE(keys->isOpen());
        pulse = std::make_unique<PrivatePulseAudio>();
        ASSERT_TRUE(pulse->start(makeTempDir(QStringLiteral("pulse")))) << "pulseaudio did not start";
        speech = synthesizeSpeech(QStringLiteral("Echo hello world."));
        BRINTOVALE_REQUIRE_SERVICE("speech synthesis (espeak-ng, sox)", !speech.empty());
        const QString home = makeTempDir(QStringLiteral("home"));
        AppUnderTest::installStandInModel(home);
        AppUnderTest::Options &o = options;
        o.binary = buildPath(BRINTOVALE_APP);
        o.home = home;
        o.display = testDisplay();
        o.pulseServer = pulse->serverAddress();
        o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kCommand);
        ASSERT_TRUE(app.start(o));
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: global shortcut registered observation=true"), 20000))
            << app.logText().toStdString();
    }
    void TearDown() override
    {
        if (app.isRunning()) {
            app.sendSignal(SIGTERM);
            app.waitForExit(8000);
        }
        keys.reset();
    }

    // Holds the trigger while the speech plays, then lets go; `meanwhile` runs once
    // the recording has started (and its target was captured).
    void holdAndSay(qsizetype logOffset, const std::function<void()> &meanwhile = {})
    {
        keys->press("Control_R");
        ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), 10000, logOffset))
            << app.logSince(logOffset).toStdString();
        ASSERT_TRUE(app.waitForLog(QStringLiteral("[DELIVERY-DIAG] capture"), 10000, logOffset))
            << app.logSince(logOffset).toStdString();
        if (meanwhile)
            meanwhile();
        pulse->play(speech);
        ASSERT_TRUE(waitUntil([&] { return pulse->heard(); }, 20000));
        keys->release("Control_R");
    }
    // The HUD showed one of `texts` at the end of the dictation (and then went away,
    // so the next hold starts a new one).
    bool hudShows(qsizetype logOffset, const QStringList &texts)
    {
        const QString shown = QStringLiteral("[HUD-CT] show(state: success(");
        const bool ended = waitUntil([&] {
            const QString log = app.logSince(logOffset);
            const qsizetype at = log.indexOf(shown);
            return at >= 0 && log.indexOf(QStringLiteral("[HUD-CT] hide()"), at) >= 0;
        }, 30000);
        if (!ended)
            return false;
        const QString log = app.logSince(logOffset);
        for (const QString &t : texts)
            if (log.contains(shown + QLatin1Char('"') + t + QLatin1Char('"')))
                return true;
        return false;
    }

    std::unique_ptr<XTestKeys> keys;
    std::unique_ptr<PrivatePulseAudio> pulse;
    std::vector<qint16> speech;
    AppUnderTest::Options options;
    AppUnderTest app;

    // One dictation at the shell's prompt, which runs it, then one at the same shell's
    // password prompt, which gets nothing; the HUD says so each time. Where the log
    // stood before each of the two.
    void promptThenPassword(Terminal &term, const QStringList &pastedTexts, qsizetype &atPrompt, qsizetype &atPassword)
    {
        atPrompt = app.logSize();
        ASSERT_NO_FATAL_FAILURE(holdAndSay(atPrompt));
        ASSERT_TRUE(hudShows(atPrompt, pastedTexts)) << app.logSince(atPrompt).toStdString();
        keys->tap("Return");
        ASSERT_TRUE(waitUntil([&] { return term.atPrompt(2); }, 20000));
        EXPECT_EQ(term.shell.commandsRun(), QStringList{kCommand});

        ASSERT_TRUE(term.shell.askForPasswords());
        keys->tap("Return");
        ASSERT_TRUE(waitUntil([&] { return term.readingSecret(); }, 20000));
        atPassword = app.logSize();
        ASSERT_NO_FATAL_FAILURE(holdAndSay(atPassword));
        ASSERT_TRUE(hudShows(atPassword, kSecretTexts)) << app.logSince(atPassword).toStdString();
        keys->tap("Return");
        ASSERT_TRUE(waitUntil([&] { return term.shell.passwordsTyped().size() == 1; }, 20000));
        EXPECT_EQ(term.shell.passwordsTyped(), QStringList{QString()});
    }
};

} // namespace

TEST_F(TerminalDelivery, AShellAtItsPromptGetsTheTextAndItsPasswordPromptNothing)
{
    int terminalsRun = 0;
    for (const TerminalKind &kind : kTerminals) {
        SCOPED_TRACE(kind.name);
        const bool installed = !QStandardPaths::findExecutable(QString::fromLatin1(kind.program)).isEmpty();
        if (!installed) {
            if (inCI())
                ADD_FAILURE() << kind.name << " is not installed in CI";
            std::printf("%s: not installed, skipped\n", kind.name);
            continue;
        }
        Terminal term;
        const QString title = QStringLiteral("dictation into ") + QLatin1String(kind.name);
        ASSERT_TRUE(term.start(kind, testDisplay(), title));
        ASSERT_TRUE(waitUntil([&] { return term.focus(); }, 30000)) << term.output().toStdString();
        ASSERT_TRUE(waitUntil([&] { return term.atPrompt(1); }, 30000)) << term.output().toStdString();

        int pasted = 0;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(round);
            const qsizetype before = app.logSize();
            ASSERT_NO_FATAL_FAILURE(holdAndSay(before));
            EXPECT_TRUE(hudShows(before, kPastedTexts)) << app.logSince(before).toStdString();
            keys->tap("Return");
            ASSERT_TRUE(waitUntil([&] { return term.atPrompt(round + 2); }, 20000)) << app.logSince(before).toStdString();
            const QStringList ran = term.shell.commandsRun();
            if (ran.size() == round + 1 && ran.last() == kCommand)
                ++pasted;
            else
                ADD_FAILURE() << "the shell ran: " << ran.join(QLatin1Char('|')).toStdString() << "\n"
                              << app.logSince(before).toStdString();
        }

        // The same shell reading a password with `read -s`.
        ASSERT_TRUE(term.shell.askForPasswords());
        int refused = 0;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(round);
            // An empty command line: the next prompt asks for the password first.
            keys->tap("Return");
            ASSERT_TRUE(waitUntil([&] { return term.readingSecret(); }, 20000));
            const qsizetype before = app.logSize();
            ASSERT_NO_FATAL_FAILURE(holdAndSay(before));
            const bool told = hudShows(before, kSecretTexts);
            EXPECT_TRUE(told) << app.logSince(before).toStdString();
            EXPECT_FALSE(app.logSince(before).contains(QStringLiteral("pastedNotConfirmed")));
            keys->tap("Return");
            ASSERT_TRUE(waitUntil([&] { return term.shell.passwordsTyped().size() == round + 1; }, 20000));
            const QStringList typed = term.shell.passwordsTyped();
            if (told && typed.size() == round + 1 && typed.last().isEmpty())
                ++refused;
            else
                ADD_FAILURE() << "the prompt got: " << typed.join(QLatin1Char('|')).toStdString();
        }
        std::printf("%s: at the prompt %d/%d exact, at the password prompt %d/%d refused and told\n", kind.name, pasted,
                    kRounds, refused, kRounds);
        ++terminalsRun;
    }
    if (terminalsRun == 0)
        GTEST_SKIP() << "none of the terminals is installed";
}

TEST_F(TerminalDelivery, AWindowLeftDuringTheRecordingGetsNothingAndTheTextIsKept)
{
    BRINTOVALE_REQUIRE_SERVICE("xterm", !QStandardPaths::findExecutable(QStringLiteral("xterm")).isEmpty());
    Terminal dictatedInto, movedTo;
    ASSERT_TRUE(dictatedInto.start(kTerminals[0], testDisplay(), QStringLiteral("dictated into")));
    ASSERT_TRUE(movedTo.start(kTerminals[0], testDisplay(), QStringLiteral("moved to")));
    ASSERT_TRUE(waitUntil([&] { return movedTo.focus() && movedTo.atPrompt(1); }, 30000));
    ASSERT_TRUE(waitUntil([&] { return dictatedInto.focus() && dictatedInto.atPrompt(1); }, 30000));

    const qsizetype before = app.logSize();
    ASSERT_NO_FATAL_FAILURE(holdAndSay(before, [&] { ASSERT_TRUE(waitUntil([&] { return movedTo.focus(); }, 10000)); }));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: success("), 30000, before));
    const QString log = app.logSince(before);
    EXPECT_TRUE(log.contains(QStringLiteral("reason=frontmostMismatch stage=precheck"))) << log.toStdString();
    EXPECT_TRUE(hudShows(before, {QStringLiteral("窗口已切换，未粘贴，已复制到剪贴板"),
                                  QStringLiteral("Window changed — copied, not pasted")}))
        << app.logSince(before).toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("pastedNotConfirmed"))) << log.toStdString();
    // Neither window got the text: Return runs an empty line in the one in front.
    keys->tap("Return");
    ASSERT_TRUE(waitUntil([&] { return movedTo.atPrompt(2); }, 20000));
    EXPECT_TRUE(movedTo.shell.commandsRun().isEmpty()) << movedTo.shell.commandsRun().join('|').toStdString();
    EXPECT_TRUE(dictatedInto.shell.commandsRun().isEmpty());
    // The text is kept for the user: on the clipboard and in the recovery list.
    EXPECT_TRUE(log.contains(QStringLiteral("[CLIPBOARD-DIAG] copied"))) << log.toStdString();
}

// Dictations a terminal handled, each told to the user (pasted without a read-back,
// refused at a password prompt, refused because another window came to the front):
// their records say what happened as data, and a restart offers none of them again.
TEST_F(TerminalDelivery, HandledTerminalDictationsAreNotOfferedAgainAfterARestart)
{
    BRINTOVALE_REQUIRE_SERVICE("xterm", !QStandardPaths::findExecutable(QStringLiteral("xterm")).isEmpty());
    Terminal term, other;
    ASSERT_TRUE(other.start(kTerminals[0], testDisplay(), QStringLiteral("the other window")));
    ASSERT_TRUE(term.start(kTerminals[0], testDisplay(), QStringLiteral("dictated into")));
    ASSERT_TRUE(waitUntil([&] { return other.focus() && other.atPrompt(1); }, 30000));
    ASSERT_TRUE(waitUntil([&] { return term.focus() && term.atPrompt(1); }, 30000)) << term.output().toStdString();

    qsizetype atPrompt = 0, atPassword = 0;
    ASSERT_NO_FATAL_FAILURE(promptThenPassword(term, kPastedTexts, atPrompt, atPassword));

    const qsizetype before = app.logSize();
    ASSERT_NO_FATAL_FAILURE(holdAndSay(before, [&] { ASSERT_TRUE(waitUntil([&] { return other.focus(); }, 10000)); }));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[HUD-CT] show(state: success("), 30000, before));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("reason=frontmostMismatch"), 5000, before)) << app.logSince(before).toStdString();

    const QString support = app.appSupportFolder();
    QStringList results;
    ASSERT_TRUE(waitUntil([&] {
        results.clear();
        for (const QJsonObject &r : historyRecords(support))
            results << r.value(QStringLiteral("terminalDeliveryResult")).toString();
        results.sort();
        return results == QStringList{"pastedNotConfirmed", "refusedSecret", "windowChanged"};
    }, 20000)) << results.join(u' ').toStdString();
    for (const QJsonObject &r : historyRecords(support))
        EXPECT_FALSE(r.contains(QStringLiteral("recoveryReason"))) << QJsonDocument(r).toJson().toStdString();
    app.sendSignal(SIGTERM);
    ASSERT_EQ(app.waitForExit(8000), 0);

    // Twice: the first start lets go of what the run left, the second finds nothing.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        AppUnderTest again;
        const qsizetype from = QFileInfo(app.logFile()).size();
        ASSERT_TRUE(again.start(options));
        ASSERT_TRUE(again.waitForLog(QStringLiteral("Content safety initialized: "), 20000, from))
            << again.logSince(from).toStdString();
        const QString log = again.logSince(from);
        EXPECT_TRUE(log.contains(QStringLiteral("recovery.scan total=3 added=0 "))) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("recovery.added"))) << log.toStdString();
        EXPECT_EQ(undeliveredCheckpoints(support), QStringList()) << "a handled dictation's text is still offered";
        again.sendSignal(SIGTERM);
        EXPECT_EQ(again.waitForExit(8000), 0);
    }
}

// A VTE terminal publishes its screen: the paste at its prompt is confirmed there.
// Its password prompt shows nothing of itself on that screen; the terminal's
// pseudo-terminal keeps the paste out all the same.
TEST_F(TerminalDelivery, AnAccessibleTerminalsPasswordPromptGetsNothingEither)
{
    BRINTOVALE_REQUIRE_SERVICE("sakura", !QStandardPaths::findExecutable(QStringLiteral("sakura")).isEmpty());
    const TerminalKind sakura{"sakura", "sakura", [](const QString &t, const QStringList &c) {
                                  return QStringList{"-t", t, "-e"} + c;
                              }};
    Terminal term;
    ASSERT_TRUE(term.start(sakura, testDisplay(), QStringLiteral("accessible terminal")));
    ASSERT_TRUE(waitUntil([&] { return term.focus() && term.atPrompt(1); }, 30000)) << term.output().toStdString();

    qsizetype atPrompt = 0, atPassword = 0;
    ASSERT_NO_FATAL_FAILURE(
        promptThenPassword(term, {QStringLiteral("已粘贴"), QStringLiteral("Pasted")}, atPrompt, atPassword));
    EXPECT_TRUE(app.logSince(atPrompt).contains(QStringLiteral("[DELIVERY-DIAG] capture ok")))
        << app.logSince(atPrompt).toStdString();
    EXPECT_TRUE(app.logSince(atPassword).contains(QStringLiteral("reason=terminalSecretPrompt")))
        << app.logSince(atPassword).toStdString();
}

// xterm's Secure Keyboard grabs the keyboard for the one window: no paste goes in,
// and the user is told why.
TEST_F(TerminalDelivery, XtermsSecureKeyboardGetsNoPaste)
{
    BRINTOVALE_REQUIRE_SERVICE("xterm", !QStandardPaths::findExecutable(QStringLiteral("xterm")).isEmpty());
    // F5 toggles the mode, as the menu entry does.
    const TerminalKind secureXterm{"xterm", "xterm", [](const QString &t, const QStringList &c) {
                                       return QStringList{"-xrm", "XTerm*VT100.translations: #override <Key>F5: secure()",
                                                          "-title", t, "-e"}
                                           + c;
                                   }};
    Terminal term;
    ASSERT_TRUE(term.start(secureXterm, testDisplay(), QStringLiteral("secure keyboard")));
    ASSERT_TRUE(waitUntil([&] { return term.focus() && term.atPrompt(1); }, 30000));
    keys->tap("F5");
    ASSERT_TRUE(waitUntil([&] { return keyboardHeldElsewhere(testDisplay()); }, 10000));

    const qsizetype before = app.logSize();
    ASSERT_NO_FATAL_FAILURE(holdAndSay(before));
    EXPECT_TRUE(hudShows(before, {QStringLiteral("键盘被其他程序独占（如 xterm 安全键盘），未粘贴，已复制到剪贴板"),
                                  QStringLiteral("Keyboard grabbed — copied, not pasted")}))
        << app.logSince(before).toStdString();
    EXPECT_TRUE(app.logSince(before).contains(QStringLiteral("reason=keyboardGrabbed")));
    // Off again, Return runs what the prompt holds: nothing.
    keys->tap("F5");
    ASSERT_TRUE(waitUntil([&] { return !keyboardHeldElsewhere(testDisplay()); }, 10000));
    keys->tap("Return");
    ASSERT_TRUE(waitUntil([&] { return term.atPrompt(2); }, 20000));
    EXPECT_TRUE(term.shell.commandsRun().isEmpty()) << term.shell.commandsRun().join('|').toStdString();
}

namespace {

bool writeFile(const QString &path, const QString &text, bool executable = false)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text.toUtf8()) < 0)
        return false;
    f.close();
    return !executable || f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
}

QString readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Whether a process of that name runs (read from /proc, not through the code under test).
bool running(const QString &name)
{
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs))
        if (pid.front().isDigit() && readFile(QStringLiteral("/proc/") + pid + QStringLiteral("/comm")).trimmed() == name)
            return true;
    return false;
}

// An sshd on 127.0.0.1 of its own that lets this user in with a key made for it.
class LocalSshd {
public:
    ~LocalSshd() { endProcess(m_process); }
    bool start()
    {
        m_dir = makeTempDir(QStringLiteral("sshd"));
        const auto keygen = [](const QString &file) {
            return QProcess::execute(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"),
                                                                    QStringLiteral("ed25519"), QStringLiteral("-N"),
                                                                    QString(), QStringLiteral("-f"), file})
                == 0;
        };
        if (!keygen(m_dir + QStringLiteral("/host")) || !keygen(m_dir + QStringLiteral("/user")))
            return false;
        m_port = freePort();
        // Its privilege separation directory (a fresh machine's sshd has not run yet).
        QDir().mkpath(QStringLiteral("/run/sshd"));
        const QString config = QStringLiteral("ListenAddress 127.0.0.1\nPort %1\nHostKey %2/host\n"
                                              "AuthorizedKeysFile %2/user.pub\nStrictModes no\nUsePAM no\n"
                                              "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                              "PermitRootLogin prohibit-password\nPidFile none\n")
                                   .arg(m_port)
                                   .arg(m_dir);
        if (m_port <= 0 || !writeFile(m_dir + QStringLiteral("/config"), config))
            return false;
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("/usr/sbin/sshd"), {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"),
                                                           m_dir + QStringLiteral("/config")});
        return m_process.waitForStarted(5000) && waitUntil([&] { return accepts(); }, 20000);
    }
    // The command that runs `remote` over there on a terminal of its own.
    QString sshCommand(const QString &remote) const
    {
        return QStringLiteral("ssh -t -p %1 -i %2/user -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                              "-o LogLevel=ERROR -o BatchMode=yes %3@127.0.0.1 '%4'")
            .arg(m_port)
            .arg(m_dir, QString::fromLocal8Bit(qgetenv("USER").isEmpty() ? "root" : qgetenv("USER")), remote);
    }
    QString log() { return QString::fromUtf8(m_process.readAll()); }

private:
    static int freePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = -1;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        if (fd >= 0)
            ::close(fd);
        return port;
    }
    bool accepts() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(quint16(m_port));
        const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0)
            ::close(fd);
        return ok;
    }
    QProcess m_process;
    QString m_dir;
    int m_port = -1;
};

// One program at the shell's prompt that reads what is typed to it, and what it
// must end up with once the dictation is over and "z" and Return are typed.
struct Program {
    const char *name;
    // Writes the program's files into `dir` and returns the command typed at the
    // prompt; the program writes `dir`/ready once it waits for the keys and
    // `dir`/answer with what it read.
    std::function<QString(const QString &dir)> prepare;
    // What the HUD says of the dictation.
    QStringList told;
    // What the program read, the dictated text standing for itself.
    QString answer;
    bool needsSshd = false;
    bool needsGpg = false;
    // Where the terminal's screen is read, what the HUD says instead (a far side's
    // prompt stands on it).
    QStringList toldWhereScreenRead = {};
};

const QStringList kUnseenTexts{QStringLiteral("看不到终端正在等待的输入，未粘贴，已复制到剪贴板"),
                               QStringLiteral("Can't read the prompt — copied, not pasted")};

QString gpgHome(const QString &dir)
{
    const QString home = dir + QStringLiteral("/g");
    QDir().mkpath(home);
    QFile::setPermissions(home, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    writeFile(home + QStringLiteral("/gpg-agent.conf"),
              QStringLiteral("pinentry-program /usr/bin/pinentry-curses\nmin-passphrase-len 0\nmin-passphrase-nonalpha 0\n"));
    return home;
}

std::vector<Program> programs(const LocalSshd *sshd)
{
    std::vector<Program> out;
    // A passphrase entry an agent starts on the terminal, outside the job in front.
    out.push_back({"gpg-agent's pinentry-curses",
                   [](const QString &dir) -> QString {
                       writeFile(dir + QStringLiteral("/ask.sh"),
                                 QStringLiteral("#!/bin/sh\nexport GNUPGHOME=%1 GPG_TTY=$(tty)\n"
                                                "touch %2/ready\n"
                                                "gpg-connect-agent 'GET_PASSPHRASE --data --repeat=0 X X Passphrase: Desc' "
                                                "/bye > %2/answer\ngpgconf --kill gpg-agent\n")
                                     .arg(gpgHome(dir), dir),
                                 true);
                       return dir + QStringLiteral("/ask.sh");
                   },
                   kSecretTexts, QStringLiteral("D z\nOK\n"), false, true});
    // gpg encrypting a file: whichever passphrase it was given, the file opens with "z" only.
    out.push_back({"gpg --symmetric",
                   [](const QString &dir) -> QString {
                       writeFile(dir + QStringLiteral("/plain"), QStringLiteral("the plain text\n"));
                       writeFile(dir + QStringLiteral("/encrypt.sh"),
                                 QStringLiteral("#!/bin/sh\nexport GNUPGHOME=%1 GPG_TTY=$(tty)\nexec 2>%2/err\ntouch %2/ready\n"
                                                "gpg --quiet --passphrase-repeat 0 --symmetric -o %2/plain.gpg %2/plain\n"
                                                "gpgconf --kill gpg-agent\n"
                                                "if gpg --quiet --batch --pinentry-mode loopback --passphrase z -d %2/plain.gpg "
                                                ">/dev/null 2>&1; then echo 'opens with z' > %2/answer; "
                                                "else echo 'opens with another passphrase' > %2/answer; fi\n"
                                                "gpgconf --kill gpg-agent\n")
                                     .arg(gpgHome(dir), dir),
                                 true);
                       return dir + QStringLiteral("/encrypt.sh");
                   },
                   kSecretTexts, QStringLiteral("opens with z\n"), false, true});
    // A remote sudo-like prompt behind a script that runs `ssh -t`.
    out.push_back({"a script running ssh -t",
                   [sshd](const QString &dir) -> QString {
                       writeFile(dir + QStringLiteral("/deploy.sh"),
                                 QStringLiteral("#!/bin/sh\n") + sshd->sshCommand(
                                     QStringLiteral("touch %1/ready; IFS= read -s -r -p \"[sudo] password for you: \" p; "
                                                    "printf \"%s\\n\" \"$p\" > %1/answer")
                                         .arg(dir))
                                     + QLatin1Char('\n'),
                                 true);
                       return dir + QStringLiteral("/deploy.sh");
                   },
                   kUnseenTexts, QStringLiteral("z\n"), true, false, kSecretTexts});
    // A raw-mode program that reads its keys itself: it gets the text.
    out.push_back({"a raw-mode reader",
                   [](const QString &dir) -> QString {
                       writeFile(dir + QStringLiteral("/tui.py"),
                                 QStringLiteral("import os, sys, tty, termios\n"
                                                "saved = termios.tcgetattr(0)\ntty.setraw(0)\n"
                                                "open('%1/ready', 'w').close()\nread = b''\n"
                                                "while not read.endswith(b'\\r'):\n    read += os.read(0, 1)\n"
                                                "termios.tcsetattr(0, termios.TCSADRAIN, saved)\n"
                                                "open('%1/answer', 'wb').write(read[:-1] + b'\\n')\n")
                                     .arg(dir));
                       return QStringLiteral("python3 ") + dir + QStringLiteral("/tui.py");
                   },
                   kPastedTexts, kCommand + QStringLiteral("z\n")});
    return out;
}

// node's readline with its output muted: raw mode, no echo of its own. Only a
// terminal whose screen is readable can tell it from a line editor.
Program nodePasswordPrompt()
{
    return {"node readline, muted",
            [](const QString &dir) -> QString {
                writeFile(dir + QStringLiteral("/login.js"),
                          QStringLiteral("const fs = require('fs');\n"
                                         "const rl = require('readline').createInterface({input: process.stdin, "
                                         "output: process.stdout, terminal: true});\n"
                                         "let muted = false;\n"
                                         "rl._writeToOutput = (s) => { if (!muted) rl.output.write(s); };\n"
                                         "rl.question('Password: ', (p) => { fs.writeFileSync('%1/answer', p + '\\n'); "
                                         "rl.close(); });\n"
                                         "muted = true;\nfs.writeFileSync('%1/ready', '');\n")
                              .arg(dir));
                return QStringLiteral("node ") + dir + QStringLiteral("/login.js");
            },
            kSecretTexts, QStringLiteral("z\n")};
}

} // namespace

// Programs that ask for a secret whoever drew the prompt get nothing of a dictation,
// read from what they got; a raw-mode program still gets the text. In terminals
// that publish no text (xterm, kitty, Konsole as it runs here) and in one whose
// screen is read over AT-SPI (sakura).
TEST_F(TerminalDelivery, SecretPromptsOfOtherProgramsGetNothingAndARawReaderGetsTheText)
{
    const bool haveSshd = QFile::exists(QStringLiteral("/usr/sbin/sshd"));
    const bool haveGpg = !QStandardPaths::findExecutable(QStringLiteral("gpg-connect-agent")).isEmpty()
        && QFile::exists(QStringLiteral("/usr/bin/pinentry-curses"));
    if (inCI()) {
        EXPECT_TRUE(haveSshd) << "sshd is not installed in CI";
        EXPECT_TRUE(haveGpg) << "gpg-agent or pinentry-curses is not installed in CI";
    }
    LocalSshd sshd;
    const bool sshdUp = haveSshd && sshd.start();
    EXPECT_TRUE(!haveSshd || sshdUp) << sshd.log().toStdString();

    const TerminalKind sakura{"sakura", "sakura", [](const QString &t, const QStringList &c) {
                                  return QStringList{"-t", t, "-e"} + c;
                              }};
    const TerminalKind konsole{"konsole", "konsole",
                               [](const QString &t, const QStringList &c) {
                                   return QStringList{"--separate", "--hide-menubar", "--hide-tabbar", "-p",
                                                      "LocalTabTitleFormat=" + t, "-e"}
                                       + c;
                               },
                               " — Konsole"};
    const TerminalKind kinds[] = {kTerminals[0], kTerminals[1], sakura, konsole};
    for (const TerminalKind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        if (QStandardPaths::findExecutable(QString::fromLatin1(kind.program)).isEmpty()) {
            if (inCI())
                ADD_FAILURE() << kind.name << " is not installed in CI";
            continue;
        }
        // Konsole publishes no screen here as a rule (it finds no focused object over
        // AT-SPI): it is admitted by its window, as xterm is; when it does publish one,
        // the screen's reason is as right as the window's.
        const bool readable = kind.name == std::string("sakura");
        const bool sometimesReadable = kind.name == std::string("konsole");
        std::vector<Program> cases = programs(&sshd);
        if (readable)
            cases.push_back(nodePasswordPrompt());
        Terminal term;
        const QString title = QStringLiteral("programs in ") + QLatin1String(kind.name);
        ASSERT_TRUE(term.start(kind, testDisplay(), title));
        ASSERT_TRUE(waitUntil([&] { return term.focus() && term.atPrompt(1); }, 30000)) << term.output().toStdString();
        int prompts = 1;
        QStringList typed;
        for (const Program &program : cases) {
            SCOPED_TRACE(program.name);
            if ((program.needsSshd && !sshdUp) || (program.needsGpg && !haveGpg))
                continue;
            const QString dir = makeTempDir(QStringLiteral("program"));
            const QString command = program.prepare(dir);
            ASSERT_EQ(runOnDisplay(testDisplay(), QStringLiteral("xdotool"),
                                   {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), command}),
                      0);
            keys->tap("Return");
            typed << command;
            ASSERT_TRUE(waitUntil([&] { return QFile::exists(dir + QStringLiteral("/ready")); }, 30000))
                << term.output().toStdString();
            if (program.needsGpg) {
                ASSERT_TRUE(waitUntil([&] { return running(QStringLiteral("pinentry-curses")); }, 30000));
            }

            const qsizetype before = app.logSize();
            ASSERT_NO_FATAL_FAILURE(holdAndSay(before));
            QStringList told =
                readable && !program.toldWhereScreenRead.isEmpty() ? program.toldWhereScreenRead : program.told;
            if (sometimesReadable)
                told += program.toldWhereScreenRead;
            EXPECT_TRUE(hudShows(before, told)) << app.logSince(before).toStdString();
            keys->tap("z");
            keys->tap("Return");
            ++prompts;
            ASSERT_TRUE(waitUntil([&] { return term.atPrompt(prompts); }, 30000))
                << readFile(dir + QStringLiteral("/err")).toStdString() << app.logSince(before).toStdString();
            EXPECT_EQ(readFile(dir + QStringLiteral("/answer")), program.answer) << app.logSince(before).toStdString();
            // Nothing of it waits on the shell's line either: an empty Return runs nothing.
            keys->tap("Return");
            ++prompts;
            ASSERT_TRUE(waitUntil([&] { return term.atPrompt(prompts); }, 20000));
            EXPECT_EQ(term.shell.commandsRun(), typed) << app.logSince(before).toStdString();
            std::printf("%s, %s: got %s\n", kind.name, program.name,
                        qPrintable(readFile(dir + QStringLiteral("/answer")).trimmed().replace('\n', '|')));
        }
    }
}

// X11 last: its macros (Bool, Status, None) break Qt headers.
#include <X11/Xlib.h>

namespace {
bool keyboardHeldElsewhere(const QString &display)
{
    // A grab of our own fails exactly while another client holds one.
    Display *d = XOpenDisplay(display.toLocal8Bit().constData());
    if (!d)
        return false;
    const int result = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess)
        XUngrabKeyboard(d, CurrentTime);
    XCloseDisplay(d);
    return result == AlreadyGrabbed;
}

} // namespace
