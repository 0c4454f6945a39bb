#pragma once
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace brintovale {

// What the pseudo-terminal behind a terminal emulator's window is doing right now,
// read from /proc and the terminal's own modes: which job has the foreground and
// whether the terminal echoes what is typed. The emulator holds the master side;
// its shell (or whatever it runs) is the session on the slave side.
struct TerminalForeground {
    enum class Status {
        found,
        // No process of the emulator's sits on a terminal of its own (it runs
        // under another user, in another pid namespace, or has no shell yet).
        noTerminal,
        // Several terminals (tabs, windows of one process): which one the window
        // shows cannot be told from here.
        several,
        // The terminal was found but its modes could not be read (not ours to open).
        unreadable,
    };
    Status status = Status::noTerminal;
    QString ttyPath;
    // The session on that terminal (the shell the emulator started).
    qint32 sessionLeader = 0;
    // The terminal's foreground process group and the name of its leader (or of
    // a member when the leader is gone).
    qint32 foregroundGroup = 0;
    QString foregroundCommand;
    // A process of the foreground job runs a session on another terminal of its
    // own (sudo's pty, script): what that one shows is not read here.
    bool foregroundRunsAnotherTerminal = false;
    // The names of every process of the foreground job and of what it started
    // (a script's `ssh`, a `make` recipe's `sudo`), without the shell's background
    // jobs; the leader's first.
    QStringList foregroundJob;
    // The names of the processes outside that job that hold the terminal open (a
    // passphrase program an agent started on it, with no controlling terminal).
    // Processes of other users are not seen unless this one may read them.
    QStringList otherHolders;
    bool echo = false;
    bool canonical = false;
    // errno of the open or of the read of the modes, when that failed.
    int error = 0;

    // Reads it for the emulator process `terminalPid`: `several` when it runs
    // more than one session.
    static TerminalForeground probe(qint32 terminalPid);
    // Each session the emulator runs (its tabs and windows), read alike; empty
    // when it runs none that can be seen.
    static std::vector<TerminalForeground> probeSessions(qint32 terminalPid);
    static QString toString(Status status);
};

} // namespace brintovale
