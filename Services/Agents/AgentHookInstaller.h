#pragma once
#include <QString>
#include <functional>

namespace brintovale {

// Makes sure the coding agents installed for the user report their sessions: a small
// Python hook script per agent and its entries in the agent's user configuration.
// Idempotent; never replaces a configuration file it cannot read as expected, and
// never re-adds entries the user took out. Blocking: run it off the main thread.
class AgentHookInstaller {
public:
    static inline const QString scriptFileName = QStringLiteral("brintovale-agent-hook.py");
    static inline const QString marker = QStringLiteral("brintovale-agent-hook");
    static inline const QString version = QStringLiteral("2.0.0");
    static inline const QString codexDescription =
        QStringLiteral("User-level Codex lifecycle hooks, including Brintovale Agent Island progress.");

    struct Environment {
        QString home;
        // Whether a program of that name is on the user's PATH.
        std::function<bool(const QString &program)> isOnPath;
        // Remembers which agents we registered with, to tell a removal by the user
        // from a first install.
        QString stateFile;
        static Environment live();
    };

    enum class Result { notPresent, installed, unchanged, skippedUnreadable, skippedRemovedByUser, failed };
    struct Report {
        Result claudeCode = Result::notPresent;
        Result codex = Result::notPresent;
    };

    static Report installIfNeeded(const Environment &env = Environment::live());

    static QString versionLine();
    static QString builtInScript();
    // BRINTOVALE_AGENT_SOURCE=<source> <python> '<script>', quoted for the shell.
    static QString hookCommand(const QString &source, const QString &python, const QString &scriptPath);
    static QString shellQuote(const QString &text);
};

} // namespace brintovale
