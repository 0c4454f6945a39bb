#include "Services/Delivery/TerminalDeliveryTarget.h"

#include "Platform/Workspace/TerminalForeground.h"

#include <QStringList>

namespace brintovale {

QString TerminalDeliveryTarget::shortCaptureID() const
{
    return diagnosticCaptureID.toString(QUuid::WithoutBraces).toUpper().left(8);
}

namespace {
// Programs that pass the keys on to a terminal this machine cannot read: another
// host, a multiplexer's server, a container, a command run under sudo on a pty of
// its own. What they show (a remote sudo's prompt) is not known here.
bool relaysKeys(const QString &command)
{
    static const QStringList relays{
        QStringLiteral("ssh"),     QStringLiteral("slogin"),  QStringLiteral("autossh"), QStringLiteral("mosh-client"),
        QStringLiteral("mosh"),    QStringLiteral("et"),      QStringLiteral("telnet"),  QStringLiteral("rlogin"),
        QStringLiteral("tmux"),    QStringLiteral("tmux: client"), QStringLiteral("screen"), QStringLiteral("zellij"),
        QStringLiteral("abduco"),  QStringLiteral("dtach"),   QStringLiteral("sudo"),    QStringLiteral("su"),
        QStringLiteral("doas"),    QStringLiteral("pkexec"),  QStringLiteral("run0"),    QStringLiteral("docker"),
        QStringLiteral("podman"),  QStringLiteral("kubectl"), QStringLiteral("lxc"),     QStringLiteral("incus"),
        QStringLiteral("machinectl"), QStringLiteral("systemd-nspawn"), QStringLiteral("virsh"), QStringLiteral("minicom"),
        QStringLiteral("picocom"), QStringLiteral("script"),
    };
    return relays.contains(command);
}

// A program that asks for a secret on a screen of its own, with the terminal's echo
// off and line mode off, as every full-screen program has them.
bool asksForSecretsFullScreen(const QString &command) { return command.startsWith(QLatin1String("pinentry")); }
} // namespace

TerminalPasteDecision TerminalPasteDecision::decide(const TerminalForeground &fg)
{
    using Status = TerminalForeground::Status;
    switch (fg.status) {
    case Status::noTerminal: return {Verdict::cannotSee, QStringLiteral("noTerminal")};
    case Status::several: return {Verdict::cannotSee, QStringLiteral("severalTerminals")};
    case Status::unreadable: return {Verdict::cannotSee, QStringLiteral("terminalUnreadable")};
    case Status::found: break;
    }
    // Echo off in line mode: getpass, sudo, ssh, passwd, gpg, `read -s`.
    if (!fg.echo && fg.canonical)
        return {Verdict::secretPrompt, QStringLiteral("echoOff")};
    if (asksForSecretsFullScreen(fg.foregroundCommand))
        return {Verdict::secretPrompt, QStringLiteral("pinentry")};
    if (fg.foregroundRunsAnotherTerminal)
        return {Verdict::cannotSee, QStringLiteral("nestedTerminal")};
    // A shell's line editor turns echo and line mode off and echoes by itself; so
    // does any full-screen program on this machine. A relay's far side is unknown.
    if (relaysKeys(fg.foregroundCommand))
        return {Verdict::cannotSee, QStringLiteral("relay")};
    if (fg.foregroundGroup <= 0)
        return {Verdict::cannotSee, QStringLiteral("noForegroundJob")};
    return {Verdict::paste, QStringLiteral("ok")};
}

TerminalPasteDecision TerminalPasteDecision::decide(const std::vector<TerminalForeground> &sessions)
{
    if (sessions.empty())
        return {Verdict::cannotSee, QStringLiteral("noTerminal")};
    if (sessions.size() == 1)
        return decide(sessions.front());
    for (const TerminalForeground &session : sessions)
        if (decide(session).verdict != Verdict::paste)
            return {Verdict::cannotSee, QStringLiteral("severalTerminals")};
    return {Verdict::paste, QStringLiteral("severalTerminalsClear")};
}

QString TerminalPasteDecision::refusalText(Verdict verdict)
{
    return verdict == Verdict::secretPrompt ? QStringLiteral("终端正在等待密码，未粘贴，已复制到剪贴板")
                                            : QStringLiteral("看不到终端正在等待的输入，未粘贴，已复制到剪贴板");
}

TerminalDeliveryResult TerminalPasteDecision::refusalResult(Verdict verdict)
{
    return verdict == Verdict::secretPrompt ? TerminalDeliveryResult::refusedSecret : TerminalDeliveryResult::refusedUnseen;
}

QString TerminalPasteDecision::secureKeyboardText() { return QStringLiteral("键盘被其他程序独占（如 xterm 安全键盘），未粘贴，已复制到剪贴板"); }

QString TerminalPasteDecision::pastedNotConfirmedText() { return QStringLiteral("已粘贴，未确认"); }

} // namespace brintovale
