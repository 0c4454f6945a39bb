/*
 * Asks the user's login shell for its PATH and variables, caches the answers, and uses them to
 * locate programs and build child environments. The methods that use the caches take the mutex and
 * then call the Locked helpers, which expect it to be held; the mutex is not recursive, so a
 * helper must not call back into those methods. findBinary() and resolvedEnvironment() share one
 * cached PATH. Shell output is handled as raw bytes first and decoded piece by piece.
 */
#include "Services/Agents/AgentPathResolver.h"

#include "Platform/Logging/AppLog.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>

#include <pwd.h>
#include <unistd.h>

namespace brintovale {

namespace {

AppLog &agentPathLog()
{
    static AppLog l(QStringLiteral("AgentAdapter"));
    return l;
}

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// A startup file that waits for input or a shell that hangs must not hold every
// caller forever.
constexpr int kShellTimeoutMs = 15000;

std::optional<QByteArray> runLoginShell(const QString &command)
{
    // An end-of-file input keeps a start-up file that prompts from waiting on the application's
    // own input. The options -l and -i make it a login and interactive shell, so the start-up
    // files for both are read.
    QProcess shell;
    shell.setStandardInputFile(QProcess::nullDevice());
    shell.setStandardErrorFile(QProcess::nullDevice());
    shell.start(AgentPathResolver::loginShell(), {QStringLiteral("-lic"), command});
    if (!shell.waitForStarted(kShellTimeoutMs)) {
        agentPathLog().warning(QStringLiteral("Failed to resolve user PATH: ") + shell.errorString());
        return std::nullopt;
    }
    if (!shell.waitForFinished(kShellTimeoutMs)) {
        shell.kill();
        shell.waitForFinished(1000);
        return std::nullopt;
    }
    return shell.readAllStandardOutput();
}

// Start-up files may print anything (a greeting, a fortune, bytes in another encoding):
// the PATH is read from between two markers that none of them prints, and only those
// bytes need to be text.
const QString kPathBegin = QStringLiteral("__BRINTOVALE_PATH_BEGIN__");
const QString kPathEnd = QStringLiteral("__BRINTOVALE_PATH_END__");

// Returns what lies between the first begin marker and the next end marker. A missing marker gives
// an empty result, which resolvePATHLocked() treats as no PATH.
QByteArray bytesBetweenMarkers(const QByteArray &output)
{
    const QByteArray beginMarker = kPathBegin.toLatin1();
    const QByteArray endMarker = kPathEnd.toLatin1();
    const qsizetype begin = output.indexOf(beginMarker);
    if (begin < 0)
        return {};
    const qsizetype from = begin + beginMarker.size();
    const qsizetype end = output.indexOf(endMarker, from);
    if (end < 0)
        return {};
    return output.mid(from, end - from);
}

std::optional<QString> utf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

const QStringList &AgentPathResolver::shellVariableNames()
{
    // Environment names are case-sensitive and programs differ in which proxy spelling they read,
    // so both are listed.
    static const QStringList names{"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "OPENAI_API_KEY", "CODEBUDDY_API_KEY",
                                   "HTTP_PROXY",        "HTTPS_PROXY",        "http_proxy",     "https_proxy",
                                   "NO_PROXY",          "no_proxy",           "ALL_PROXY",      "all_proxy"};
    return names;
}

QStringList AgentPathResolver::extraDirectories(const QString &home)
{
    return {home + QStringLiteral("/.local/bin"), home + QStringLiteral("/.cargo/bin"), home + QStringLiteral("/.npm-global/bin")};
}

AgentPathResolver::AgentPathResolver(ShellRunner shell, QString home)
    : m_shell(shell ? std::move(shell) : ShellRunner(runLoginShell)), m_home(home.isEmpty() ? QDir::homePath() : std::move(home))
{
}

AgentPathResolver &AgentPathResolver::shared()
{
    static AgentPathResolver resolver;
    return resolver;
}

QString AgentPathResolver::loginShell()
{
    if (const passwd *entry = getpwuid(getuid()); entry && entry->pw_shell && *entry->pw_shell
        && isExecutableFile(QString::fromLocal8Bit(entry->pw_shell)))
        return QString::fromLocal8Bit(entry->pw_shell);
    const QString fromEnvironment = qEnvironmentVariable("SHELL");
    if (isExecutableFile(fromEnvironment))
        return fromEnvironment;
    return QStringLiteral("/bin/sh");
}

// Builds printf '%s' 'BEGIN'"$PATH"'END', with the real markers for BEGIN and END. The double
// quotes let the shell expand PATH without splitting it, and the three pieces join into one
// argument.
QString AgentPathResolver::pathCommand()
{
    return QStringLiteral("printf '%s' '") + kPathBegin + QStringLiteral("'\"$PATH\"'") + kPathEnd + u'\'';
}

QString AgentPathResolver::resolvePATH()
{
    std::lock_guard lock(m_mutex);
    return resolvePATHLocked();
}

QString AgentPathResolver::resolvePATHLocked()
{
    if (m_resolvedPATH)
        return *m_resolvedPATH;
    const QStringList extra = extraDirectories(m_home);
    QString path;
    if (const auto out = m_shell(pathCommand()))
        if (const auto text = utf8(bytesBetweenMarkers(*out)))
            path = text->trimmed();
    // Empty covers a failed shell, missing markers and undecodable bytes alike.
    if (path.isEmpty()) {
        path = QStringLiteral("/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:") + extra.join(u':');
    } else {
        for (const QString &dir : extra)
            if (!path.contains(dir))
                path += u':' + dir;
        agentPathLog().info(QStringLiteral("Resolved user PATH: ") + path.left(200));
    }
    // The fallback is cached too, so a failing shell is not run for the PATH again until
    // clearCache().
    m_resolvedPATH = path;
    return path;
}

// Walks the PATH in order and caches the first executable hit. A miss is not cached, so a program
// added later to one of these folders is found without clearCache().
std::optional<QString> AgentPathResolver::findBinary(const QString &name)
{
    std::lock_guard lock(m_mutex);
    if (const auto it = m_binaryCache.constFind(name); it != m_binaryCache.constEnd())
        return isExecutableFile(*it) ? std::optional<QString>(*it) : std::nullopt;
    for (const QString &dir : resolvePATHLocked().split(u':', Qt::SkipEmptyParts)) {
        const QString candidate = dir + u'/' + name;
        if (isExecutableFile(candidate)) {
            m_binaryCache.insert(name, candidate);
            agentPathLog().info(QStringLiteral("Found ") + name + QStringLiteral(" at ") + candidate);
            return candidate;
        }
    }
    return std::nullopt;
}

QHash<QString, QString> AgentPathResolver::shellVariablesLocked()
{
    if (m_cachedShellEnv)
        return *m_cachedShellEnv;
    const auto out = m_shell(QStringLiteral("env"));
    if (!out)
        return {}; // tried again next time
    QHash<QString, QString> vars;
    // Line by line: a start-up file's stray bytes spoil only their own line.
    for (const QByteArray &bytes : out->split('\n')) {
        const auto line = utf8(bytes);
        if (!line)
            continue;
        // Splits at the first equals sign, so A=b=c gives A the value b=c.
        const qsizetype eq = line->indexOf(u'=');
        if (eq < 0)
            continue;
        vars.insert(line->left(eq), line->mid(eq + 1));
    }
    m_cachedShellEnv = vars;
    return vars;
}

// Replaces the PATH of the base and adds only listed variables that the base lacks, so a value
// already set there wins over the shell's.
QProcessEnvironment AgentPathResolver::resolvedEnvironment(const QProcessEnvironment &base)
{
    std::lock_guard lock(m_mutex);
    QProcessEnvironment env = base;
    env.insert(QStringLiteral("PATH"), resolvePATHLocked());
    const QHash<QString, QString> shell = shellVariablesLocked();
    for (const QString &name : shellVariableNames())
        if (!env.contains(name) && shell.contains(name))
            env.insert(name, shell.value(name));
    // Claude Code sets this variable for processes it starts; a child that inherited it would look
    // like a nested session.
    env.remove(QStringLiteral("CLAUDECODE"));
    return env;
}

void AgentPathResolver::clearCache()
{
    std::lock_guard lock(m_mutex);
    m_resolvedPATH.reset();
    m_binaryCache.clear();
    m_cachedShellEnv.reset();
}

} // namespace brintovale
