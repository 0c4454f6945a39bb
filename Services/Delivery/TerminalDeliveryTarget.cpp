#include "Services/Delivery/TerminalDeliveryTarget.h"

#include "Platform/Workspace/TerminalForeground.h"

#include <QRegularExpression>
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

// Programs that exist to ask for a secret on a terminal: a passphrase entry an
// agent starts on the terminal it was told of, an askpass helper, a boot or
// service password agent. They read with echo and line mode off, as every
// full-screen program does, so only their name tells them apart. The kernel keeps
// at most 15 bytes of a name.
bool asksForSecrets(const QString &program)
{
    return program.startsWith(QLatin1String("pinentry")) || program.contains(QLatin1String("askpass"))
        || program.startsWith(QLatin1String("systemd-ask-pas")) || program.startsWith(QLatin1String("systemd-tty-ask"));
}

const QString *firstOf(const QStringList &programs, bool (*matches)(const QString &))
{
    for (const QString &p : programs)
        if (matches(p))
            return &p;
    return nullptr;
}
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
    // Whoever drew it: the job in front, or a program that only holds the terminal
    // open (a passphrase entry started by an agent, outside the job).
    QStringList programs = fg.foregroundJob;
    if (!fg.foregroundCommand.isEmpty() && !programs.contains(fg.foregroundCommand))
        programs.prepend(fg.foregroundCommand);
    if (const QString *asker = firstOf(programs + fg.otherHolders, asksForSecrets))
        return {Verdict::secretPrompt, QStringLiteral("secretAsker:") + *asker};
    if (fg.foregroundRunsAnotherTerminal)
        return {Verdict::cannotSee, QStringLiteral("nestedTerminal")};
    // A shell's line editor turns echo and line mode off and echoes by itself; so
    // does any full-screen program on this machine. A relay's far side is unknown,
    // whether the job itself is the relay or a script it runs starts one.
    if (const QString *relay = firstOf(programs, relaysKeys))
        return {Verdict::cannotSee, QStringLiteral("relay:") + *relay};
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

namespace {
// What a prompt for a secret says of itself, in the languages the interface
// speaks: "[sudo] password for …:", "Enter passphrase:", "PIN:", "密码：".
bool namesASecret(const QString &line)
{
    static const QRegularExpression words(
        QStringLiteral("password|passphrase|passcode|(?<![a-z])pin(?![a-z])|密码|密碼|口令|通行码"),
        QRegularExpression::CaseInsensitiveOption);
    return words.match(line).hasMatch();
}
} // namespace

bool TerminalPasteDecision::screenAsksForSecret(const QString &screen)
{
    QStringView rest(screen);
    // The last line that shows anything: a screen often ends in blank rows.
    while (!rest.isEmpty()) {
        const qsizetype cut = rest.lastIndexOf(QLatin1Char('\n'));
        QStringView line = rest.mid(cut + 1);
        rest = cut < 0 ? QStringView() : rest.left(cut);
        // What a prompt that masks its input echoes, after its question.
        while (!line.isEmpty() && (line.back().isSpace() || line.back() == QLatin1Char('*') || line.back() == QChar(0x2022)))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const QChar last = line.back();
        return (last == QLatin1Char(':') || last == QChar(0xFF1A)) && namesASecret(line.toString());
    }
    return false;
}

TerminalPasteDecision TerminalPasteDecision::admit(std::optional<bool> keyboardHeldElsewhere,
                                                   const std::optional<QString> &screen,
                                                   const std::vector<TerminalForeground> &sessions)
{
    // xterm's Secure Keyboard grabs the keyboard: keys then reach that window only,
    // and the user asked for exactly that.
    if (keyboardHeldElsewhere.value_or(false))
        return {Verdict::keyboardGrabbed, QStringLiteral("keyboardGrabbed")};
    if (screen && screenAsksForSecret(*screen))
        return {Verdict::secretPrompt, QStringLiteral("screenAsksForSecret")};
    return decide(sessions);
}

QString TerminalPasteDecision::refusalText(Verdict verdict)
{
    switch (verdict) {
    case Verdict::secretPrompt: return QStringLiteral("终端正在等待密码，未粘贴，已复制到剪贴板");
    case Verdict::keyboardGrabbed: return secureKeyboardText();
    case Verdict::cannotSee:
    case Verdict::paste: break;
    }
    return QStringLiteral("看不到终端正在等待的输入，未粘贴，已复制到剪贴板");
}

TerminalDeliveryResult TerminalPasteDecision::refusalResult(Verdict verdict)
{
    switch (verdict) {
    case Verdict::secretPrompt: return TerminalDeliveryResult::refusedSecret;
    case Verdict::keyboardGrabbed: return TerminalDeliveryResult::refusedKeyboardHeld;
    case Verdict::paste:
    case Verdict::cannotSee: break;
    }
    return TerminalDeliveryResult::refusedUnseen;
}

QString TerminalPasteDecision::secureKeyboardText() { return QStringLiteral("键盘被其他程序独占（如 xterm 安全键盘），未粘贴，已复制到剪贴板"); }

QString TerminalPasteDecision::windowChangedText() { return QStringLiteral("窗口已切换，未粘贴，已复制到剪贴板"); }

QString TerminalPasteDecision::pastedNotConfirmedText() { return QStringLiteral("已粘贴，未确认"); }

} // namespace brintovale
