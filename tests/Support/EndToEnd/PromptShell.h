#pragma once
// An interactive bash for a terminal window under test, whose files tell what it
// received: every command it runs goes to its history file, each prompt is counted,
// and once asked to, each prompt first reads a password with `read -s` and appends
// what it got. Read back from the files, never from the terminal's screen.
#include <QString>
#include <QStringList>

namespace brintovale::test {

class PromptShell {
public:
    // Writes the shell's start-up file into a fresh folder.
    PromptShell();
    QString folder() const { return m_dir; }
    // The command a terminal runs to show this shell.
    QStringList command() const;
    // The shell below the terminal process `terminalPid` is at a prompt it has
    // counted `n` times, its line editor reading.
    bool atPrompt(qint64 terminalPid, int n) const;
    // Its `read -s` waits for the password (echo off, line mode).
    bool readingSecret(qint64 terminalPid) const;
    // From the next prompt on, each prompt asks for a password first.
    bool askForPasswords() const;
    QStringList commandsRun() const { return lines("out"); }
    QStringList passwordsTyped() const { return lines("secret"); }

private:
    QStringList lines(const char *name) const;
    QString m_dir;
};

} // namespace brintovale::test
