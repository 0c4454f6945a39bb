#pragma once
#include <QHash>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <optional>

namespace brintovale {

// The user's login-shell PATH, the programs on it and the environment a child process
// should get. A desktop session's environment often lacks what the shell's startup
// files set up (package-manager bin folders, proxies, API keys), so it is read once
// from the login shell and kept until clearCache(). Thread-safe: operations run one
// at a time.
class AgentPathResolver {
public:
    // Runs the login shell with one command and answers its standard output, or
    // nothing when it could not be started or did not finish.
    using ShellRunner = std::function<std::optional<QByteArray>(const QString &command)>;

    // The variables taken from the shell where the application's environment lacks them.
    static const QStringList &shellVariableNames();
    // Folders under the home folder added to the PATH when missing.
    static QStringList extraDirectories(const QString &home);

    explicit AgentPathResolver(ShellRunner shell = {}, QString home = {});
    static AgentPathResolver &shared();

    QString resolvePATH();
    std::optional<QString> findBinary(const QString &name);
    QProcessEnvironment resolvedEnvironment(const QProcessEnvironment &base);
    void clearCache();

    // The command the login shell runs for the PATH: it prints the PATH between markers.
    static QString pathCommand();

    // The user's login shell from the password database, else $SHELL, else /bin/sh.
    static QString loginShell();

private:
    QString resolvePATHLocked();
    QHash<QString, QString> shellVariablesLocked();

    ShellRunner m_shell;
    QString m_home;
    std::mutex m_mutex;
    std::optional<QString> m_resolvedPATH;
    QHash<QString, QString> m_binaryCache;
    std::optional<QHash<QString, QString>> m_cachedShellEnv;
};

} // namespace brintovale
