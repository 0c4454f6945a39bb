/*
 * Registers a small Python reporting script with Claude Code and Codex, so that they run it on
 * session events. For each agent it can find, installIfNeeded has the script written first and
 * then an entry per event merged into that agent's JSON configuration, replacing our older
 * entries. A state file remembers which agents were registered, so entries the user has deleted
 * are not put back. Helpers throw on trouble and installFor turns their exceptions into a result,
 * so one agent's failure does not stop the other.
 */
#include "Services/Agents/AgentHookInstaller.h"

#include "Platform/Core/AppPaths.h"
#include "Services/Agents/AgentPathResolver.h"
#include "Services/Agents/AgentSystemLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <stdexcept>

namespace brintovale {

namespace {

const AgentSystemLog &log()
{
    static const AgentSystemLog l(QStringLiteral("AgentHookInstaller"));
    return l;
}

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A configuration file whose content we cannot take over without losing some of it.
struct Unreadable : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Carries the configuration path as its text, which installFor puts into the log. It marks a
// user's choice, not an error, and so has its own type.
struct RemovedByUser : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const QString &what) { throw Failure(what.toStdString()); }

bool isExecutable(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// QSaveFile writes to a temporary file and replaces the target only on commit, so a failed or
// short write leaves the old file in place.
void writeAtomically(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
}

void makeDirectory(const QString &path)
{
    if (!QDir().mkpath(path))
        fail(QStringLiteral("cannot create %1").arg(path));
}

// Installs the script unless the current version is there; answers its path.
QString installHookScript(const QString &directory)
{
    makeDirectory(directory);
    const QString path = directory + u'/' + AgentHookInstaller::scriptFileName;
    QFile existing(path);
    // The version line alone decides, so a changed script text reaches existing installs only when
    // version changes too.
    if (existing.open(QIODevice::ReadOnly) && QString::fromUtf8(existing.readAll()).contains(AgentHookInstaller::versionLine()))
        return path;
    existing.close();
    writeAtomically(path, AgentHookInstaller::builtInScript().toUtf8());
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                         QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                         QFileDevice::ExeOther))
        fail(QStringLiteral("cannot set permissions of %1").arg(path));
    log().info(QStringLiteral("Hook script installed at %1").arg(path));
    return path;
}

bool commandIsOurs(const QJsonValue &command)
{
    // The command built by hookCommand must contain marker; otherwise our entries would not be
    // recognised and would pile up with each run.
    return command.isString() && command.toString().contains(AgentHookInstaller::marker);
}

// Whether any group of the hooks object holds one of our entries.
bool hasOurEntries(const QJsonObject &hooks)
{
    // The command may sit directly on a group or one level down in its hooks list, so both places
    // are checked. toArray and toObject give empty values for other types, so odd shapes are
    // passed over.
    for (const QJsonValue &eventValue : hooks) {
        for (const QJsonValue &group : eventValue.toArray()) {
            const QJsonObject g = group.toObject();
            if (commandIsOurs(g.value(QLatin1String("command"))))
                return true;
            for (const QJsonValue &entry : g.value(QLatin1String("hooks")).toArray())
                if (commandIsOurs(entry.toObject().value(QLatin1String("command"))))
                    return true;
        }
    }
    return false;
}

enum class Flavour { claude, codex };

// One existing group with our entries taken out; nothing when the group goes.
std::optional<QJsonValue> filterGroup(const QJsonValue &value, Flavour flavour)
{
    if (!value.isObject())
        return value; // not ours to judge: kept as it is
    QJsonObject group = value.toObject();
    if (flavour == Flavour::claude && commandIsOurs(group.value(QLatin1String("command"))))
        return std::nullopt;
    const QJsonValue hooksValue = group.value(QLatin1String("hooks"));
    if (flavour == Flavour::claude && !hooksValue.isArray())
        return value;
    QJsonArray kept;
    bool removed = false;
    for (const QJsonValue &entry : hooksValue.toArray()) {
        if (entry.isObject() && commandIsOurs(entry.toObject().value(QLatin1String("command"))))
            removed = true;
        else
            kept.append(entry);
    }
    // A group whose only entry was ours disappears, while [ours, other] shrinks to [other] and
    // keeps the group's remaining keys, such as its matcher.
    if (kept.isEmpty())
        return std::nullopt;
    // Nothing was taken out, so the group goes back exactly as it was read.
    if (flavour == Flavour::claude && !removed)
        return value;
    group.insert(QStringLiteral("hooks"), kept);
    return group;
}

QJsonObject matcherGroup(const QString &event, const QString &command)
{
    QJsonObject entry{{QStringLiteral("type"), QStringLiteral("command")},
                      {QStringLiteral("command"), command},
                      {QStringLiteral("timeout"), 3}};
    QJsonObject group{{QStringLiteral("hooks"), QJsonArray{entry}}};
    if (event == QLatin1String("PreToolUse") || event == QLatin1String("PermissionRequest") ||
        event == QLatin1String("PostToolUse"))
        group.insert(QStringLiteral("matcher"), QString());
    return group;
}

// registerHooks uses this list both to check the file and to write it. An event added here also
// needs a status in the script, which drops names it does not know.
QStringList registeredEvents(Flavour flavour)
{
    QStringList events{QStringLiteral("UserPromptSubmit"), QStringLiteral("PreToolUse"), QStringLiteral("PermissionRequest"),
                       QStringLiteral("PostToolUse"), QStringLiteral("Stop")};
    if (flavour == Flavour::claude)
        events << QStringLiteral("SessionStart");
    events << QStringLiteral("SessionEnd");
    return events;
}

QString findPython(const AgentHookInstaller::Environment &env)
{
    // A bare name is looked up afresh whenever the hook runs. If no interpreter is found, the bare
    // name is still used and installation goes on.
    if (env.isOnPath && env.isOnPath(QStringLiteral("python3")))
        return QStringLiteral("python3");
    if (isExecutable(QStringLiteral("/usr/bin/python3")))
        return QStringLiteral("/usr/bin/python3");
    return QStringLiteral("python3");
}

QJsonObject readState(const QString &path)
{
    // A missing, unreadable or malformed state file yields an empty object, which reads as never
    // registered.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

void recordRegistration(const QString &path, const QString &source)
{
    // An empty path turns the memory off, and entries the user deleted would then be added again.
    if (path.isEmpty())
        return;
    QJsonObject state = readState(path);
    if (state.value(source).toBool())
        return;
    state.insert(source, true);
    // The result can be ignored because the write below throws if the directory is missing.
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeAtomically(path, QJsonDocument(state).toJson());
}

// Registers our group for every event in one configuration file; answers whether
// the file was written.
bool registerHooks(const AgentHookInstaller::Environment &env, Flavour flavour, const QString &configPath,
                   const QString &scriptPath)
{
    // This text is the key in the state file and also the source the script reports, so it must be
    // one that AgentClientSources::fromRawValue accepts.
    const QString source = flavour == Flavour::claude ? QStringLiteral("claude-code") : QStringLiteral("codex");
    QJsonObject root;
    QByteArray before;
    QFile file(configPath);
    const bool exists = file.exists();
    if (exists) {
        if (!file.open(QIODevice::ReadOnly))
            throw Unreadable(QStringLiteral("%1 cannot be read").arg(configPath).toStdString());
        before = file.readAll();
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(before, &err);
        // Going on with an empty root would replace all the user's settings with our hooks alone.
        if (err.error != QJsonParseError::NoError || !doc.isObject())
            throw Unreadable(QStringLiteral("%1 is not a JSON object").arg(configPath).toStdString());
        root = doc.object();
    } else {
        makeDirectory(QFileInfo(configPath).absolutePath());
    }
    const QJsonValue hooksValue = root.value(QLatin1String("hooks"));
    if (!hooksValue.isUndefined() && !hooksValue.isObject())
        throw Unreadable(QStringLiteral("\"hooks\" in %1 is not an object").arg(configPath).toStdString());
    QJsonObject hooks = hooksValue.toObject();
    // All lists are checked before any is changed. toArray would turn a value of another type into
    // an empty list, and the user's content would be lost on writing.
    for (const QString &event : registeredEvents(flavour))
        if (hooks.contains(event) && !hooks.value(event).isArray())
            throw Unreadable(QStringLiteral("\"%1\" in %2 is not a list").arg(event, configPath).toStdString());

    // Registered before, yet no entry of ours is left under any event, so the user took them out.
    // One surviving entry is enough to go on, and the missing ones are then added again.
    const QJsonObject state = readState(env.stateFile);
    if (state.value(source).toBool() && !hasOurEntries(hooks))
        throw RemovedByUser(configPath.toStdString());

    const QString command = AgentHookInstaller::hookCommand(source, findPython(env), scriptPath);
    // Our old entries go and one fresh entry is appended, so [ours, other] becomes [other, ours].
    // This avoids duplicates and picks up a changed interpreter or script path. Events outside the
    // list are not touched.
    for (const QString &event : registeredEvents(flavour)) {
        QJsonArray groups;
        for (const QJsonValue &g : hooks.value(event).toArray())
            if (auto kept = filterGroup(g, flavour))
                groups.append(*kept);
        groups.append(matcherGroup(event, command));
        hooks.insert(event, groups);
    }
    if (flavour == Flavour::codex && !root.contains(QLatin1String("description")))
        root.insert(QStringLiteral("description"), AgentHookInstaller::codexDescription);
    root.insert(QStringLiteral("hooks"), hooks);
    // QJsonObject sorts its keys, so a hand-written file may be rewritten once for its layout
    // alone. After that, the same content gives the same bytes and the file is left alone.
    const QByteArray after = QJsonDocument(root).toJson(QJsonDocument::Indented);
    recordRegistration(env.stateFile, source);
    if (exists && before == after)
        return false;
    writeAtomically(configPath, after);
    return true;
}

AgentHookInstaller::Result installFor(const AgentHookInstaller::Environment &env, Flavour flavour)
{
    const bool claude = flavour == Flavour::claude;
    const QString name = claude ? QStringLiteral("Claude Code") : QStringLiteral("Codex");
    const QString base = env.home + (claude ? QStringLiteral("/.claude") : QStringLiteral("/.codex"));
    const QString configPath = base + (claude ? QStringLiteral("/settings.json") : QStringLiteral("/hooks.json"));
    // The script comes first so that new entries do not point at a file not yet written. The
    // configuration is examined only afterwards, so the script can be installed even when
    // registration is skipped.
    try {
        const QString script = installHookScript(base + QStringLiteral("/hooks"));
        const bool wrote = registerHooks(env, flavour, configPath, script);
        if (wrote)
            log().info(claude ? QStringLiteral("Registered hooks in settings.json")
                              : QStringLiteral("Registered Codex hooks in %1").arg(configPath));
        log().info(claude ? QStringLiteral("Claude Code hooks installed/verified")
                          : QStringLiteral("Codex Desktop/CLI hooks installed/verified"));
        // Reports on the configuration only: a refreshed script with unchanged entries still
        // counts as unchanged.
        return wrote ? AgentHookInstaller::Result::installed : AgentHookInstaller::Result::unchanged;
    } catch (const Unreadable &e) {
        log().error(QStringLiteral("Skipped %1 hooks: %2; the file is left unchanged").arg(name, QString::fromUtf8(e.what())));
        return AgentHookInstaller::Result::skippedUnreadable;
    } catch (const RemovedByUser &e) {
        log().info(QStringLiteral("Skipped %1 hooks: the entries in %2 were removed by the user")
                       .arg(name, QString::fromUtf8(e.what())));
        return AgentHookInstaller::Result::skippedRemovedByUser;
    } catch (const std::exception &e) {
        // Failure ends up here. The two types with their own outcome share this base class and
        // must be caught before it.
        log().error(QStringLiteral("Failed to install %1 hooks: %2").arg(claude ? QStringLiteral("Claude Code") : QStringLiteral("Codex"),
                                                                          QString::fromUtf8(e.what())));
        return AgentHookInstaller::Result::failed;
    }
}

bool available(const AgentHookInstaller::Environment &env, const QString &program)
{
    for (const QString &path : QStringList{QStringLiteral("/usr/local/bin/") + program, env.home + QStringLiteral("/.local/bin/") + program})
        if (isExecutable(path))
            return true;
    return env.isOnPath && env.isOnPath(program);
}

} // namespace

AgentHookInstaller::Environment AgentHookInstaller::Environment::live()
{
    Environment env;
    env.home = QDir::homePath();
    env.isOnPath = [](const QString &program) { return AgentPathResolver::shared().findBinary(program).has_value(); };
    env.stateFile = AppPaths::applicationSupportURL() + QStringLiteral("/agent-hooks.json");
    return env;
}

// Serves both to write the script and to recognise an installed copy, so the two stay in step. It
// must remain a valid Python assignment.
QString AgentHookInstaller::versionLine() { return QStringLiteral("BRINTOVALE_HOOK_VERSION = \"%1\"").arg(version); }

QString AgentHookInstaller::shellQuote(const QString &text)
{
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and reopens it: it's becomes 'it'\''s'.
    QString quoted = text;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

QString AgentHookInstaller::hookCommand(const QString &source, const QString &python, const QString &scriptPath)
{
    // The leading assignment sets the variable for this one command, where the script reads it.
    // The source goes in unquoted and must stay a plain word such as codex, while the quoted paths
    // may contain spaces.
    return QStringLiteral("BRINTOVALE_AGENT_SOURCE=") + source + u' ' + shellQuote(python) + u' ' + shellQuote(scriptPath);
}

AgentHookInstaller::Report AgentHookInstaller::installIfNeeded(const Environment &env)
{
    // An agent that is not found is skipped, and its report field keeps its initial value.
    Report report;
    if (available(env, QStringLiteral("claude")))
        report.claudeCode = installFor(env, Flavour::claude);
    if (available(env, QStringLiteral("codex")))
        report.codex = installFor(env, Flavour::codex);
    return report;
}

QString AgentHookInstaller::builtInScript()
{
    // The raw text starts with a line break, which ends the version line. The JSON keys must match
    // those AgentHookEvent::decode reads. Stop depends on the source: ended for codex,
    // waiting_for_input otherwise. The script's parent process id is sent as pid, and the 0.2
    // second timeout on socket operations keeps an unresponsive application from holding up the
    // agent.
    return QStringLiteral("#!/usr/bin/env python3\n") + versionLine() + QStringLiteral(R"PY(
# Reports one coding-agent lifecycle event to the desktop application.
# Never blocks the agent and never prints: every failure ends with status 0.
import json
import os
import socket
import sys
import tempfile

STATUS = {
    "UserPromptSubmit": "processing",
    "PreToolUse": "running_tool",
    "PermissionRequest": "needs_attention",
    "PostToolUse": "processing",
    "SessionStart": "waiting_for_input",
    "SessionEnd": "ended",
}
TOOL_EVENTS = ("PreToolUse", "PermissionRequest", "PostToolUse")


def socket_path():
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if not runtime:
        try:
            import getpass
            runtime = os.path.join(tempfile.gettempdir(), "runtime-" + getpass.getuser())
        except Exception:
            return None
    return os.path.join(runtime, "brintovale-agent.sock")


def main():
    try:
        data = json.load(sys.stdin)
    except Exception:
        return
    if not isinstance(data, dict):
        return
    name = data.get("hook_event_name", "")
    source = os.environ.get("BRINTOVALE_AGENT_SOURCE", "unknown")
    if name == "Stop":
        status = "ended" if source == "codex" else "waiting_for_input"
    elif name in STATUS:
        status = STATUS[name]
    else:
        return
    event = {
        "session_id": data.get("session_id", ""),
        "turn_id": data.get("turn_id"),
        "cwd": data.get("cwd", ""),
        "event": name,
        "pid": os.getppid(),
        "source": source,
        "model": data.get("model"),
        "status": status,
    }
    if name in TOOL_EVENTS:
        event["tool"] = data.get("tool_name")
        event["tool_input"] = data.get("tool_input", {})
    path = socket_path()
    if not path:
        return
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(0.2)
        s.connect(path)
        s.sendall(json.dumps(event).encode("utf-8"))
        s.close()
    except Exception:
        pass


if __name__ == "__main__":
    try:
        main()
    except Exception:
        pass
    sys.exit(0)
)PY");
}

} // namespace brintovale
