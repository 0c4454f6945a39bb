/*
 * Sets up an interactive bash whose start-up file logs what the shell receives, and reads those
 * logs back. Each prompt first flushes history and adds a line to a count file, then may read a
 * password. The two state checks probe the terminal's modes, because the count alone cannot tell a
 * prompt from a waiting password read.
 */
#include "tests/Support/EndToEnd/PromptShell.h"

#include "Platform/Workspace/TerminalForeground.h"
#include "tests/Support/TestSupport.h"

#include <QFile>

namespace brintovale::test {

PromptShell::PromptShell() : m_dir(makeTempDir(QStringLiteral("shell")))
{
    QFile rc(m_dir + QStringLiteral("/rc"));
    if (!rc.open(QIODevice::WriteOnly))
        return;
    // The count line is written after `history -a` but before the password read, so a raised count
    // means the history is saved, not that bash is ready for a command.
    rc.write(QStringLiteral("PS1='$ '\nHISTFILE='%1/out'\nHISTSIZE=1000\nHISTCONTROL=\nunset HISTTIMEFORMAT\n"
                            "PROMPT_COMMAND='history -a; echo >> \"%1/prompts\"; if [ -e \"%1/ask\" ]; then "
                            "IFS= read -s -r -p \"Password: \" p; printf \"%s\\n\" \"$p\" >> \"%1/secret\"; echo; fi'\n")
                 .arg(m_dir)
                 .toUtf8());
}

QStringList PromptShell::command() const
{
    return {QStringLiteral("bash"), QStringLiteral("--noprofile"), QStringLiteral("--rcfile"), m_dir + QStringLiteral("/rc"),
            QStringLiteral("-i")};
}

QStringList PromptShell::lines(const char *name) const
{
    QFile f(m_dir + QLatin1Char('/') + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList out = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    // Text ending in a newline splits into one extra empty entry; dropping it makes the size equal
    // the lines written, and zero for an empty file.
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

bool PromptShell::atPrompt(qint64 terminalPid, int n) const
{
    if (lines("prompts").size() < n)
        return false;
    const TerminalForeground fg = TerminalForeground::probe(qint32(terminalPid));
    // Bash's line editor turns canonical mode off, while the password read leaves it on.
    return fg.status == TerminalForeground::Status::found && !fg.canonical;
}

bool PromptShell::readingSecret(qint64 terminalPid) const
{
    const TerminalForeground fg = TerminalForeground::probe(qint32(terminalPid));
    return fg.status == TerminalForeground::Status::found && !fg.echo && fg.canonical;
}

bool PromptShell::askForPasswords() const
{
    QFile ask(m_dir + QStringLiteral("/ask"));
    return ask.open(QIODevice::WriteOnly);
}

} // namespace brintovale::test
