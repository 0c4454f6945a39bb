/*
 * Runs a paste command as a child process and reports what became of it. Callers ask whether the
 * tool can work here, build the command for the kind of window, then await the run. The run goes
 * through start, bounded wait and exit in order, and each stage that fails returns early with its
 * own error text. Success therefore shows as launched together with an exit code of 0.
 */
#include "Services/Delivery/ScriptedPasteRunner.h"

#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Keys/SyntheticKeyGuard.h"
#include "Platform/Workspace/Workspace.h"

#include <QCoroProcess>
#include <QProcess>
#include <QStandardPaths>
#include <memory>

namespace brintovale {

namespace {
const QString program = QStringLiteral("xdotool");

// Bytes that are not valid UTF-8 decode to the replacement character, so one bad byte drops the
// whole message, just as blank output does.
std::optional<QString> trimmedText(const QByteArray &bytes)
{
    const QString text = QString::fromUtf8(bytes).trimmed();
    if (text.isEmpty() || text.contains(QChar::ReplacementCharacter))
        return std::nullopt;
    return text;
}
} // namespace

ScriptedPasteRunner::Command ScriptedPasteRunner::standardCommand(bool terminal)
{
    return Command{program,
                   {QStringLiteral("key"), QStringLiteral("--clearmodifiers"),
                    terminal ? QStringLiteral("ctrl+shift+v") : QStringLiteral("ctrl+v")},
                   std::chrono::milliseconds(3000)};
}

bool ScriptedPasteRunner::available()
{
    return Workspace::detectSessionType() == DisplaySessionType::x11 && !QStandardPaths::findExecutable(program).isEmpty();
}

QCoro::Task<AppleScriptPasteExecution> ScriptedPasteRunner::run(Command command)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(command.program);
    process->setArguments(command.arguments);
    process->setProcessEnvironment(LaunchEnvironment::processEnvironment());
    // Nothing reads the child's output: a full pipe must not block it.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());
    // The key listener must take the child's chord for ours, not the user's.
    const SyntheticKeyGuard::Scope injecting;

    // The scope above lives in the coroutine frame, so it covers the child from before its start,
    // across both suspensions, until the co_return.
    process->start();
    // Starting is quick, and this wait also ends at once when the program is
    // missing (the awaitable form would sit out the whole time-out).
    if (!process->waitForStarted(int(command.timeout.count()))) {
        AppleScriptPasteExecution refused;
        refused.errorOutput = process->errorString();
        // Still not in the NotRunning state means the start timed out rather than failed, so the
        // child has to be killed and reaped before its QProcess is destroyed.
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(1000);
        }
        co_return refused;
    }

    AppleScriptPasteExecution out;
    out.launched = true;
    auto finished = qCoro(*process).waitForFinished(command.timeout);
    if (!co_await finished) {
        // The timeout applies to the start and to the finish separately, and reaping adds up to a
        // second: with 3000 ms the worst case is about 7 seconds.
        process->kill();
        auto reaped = qCoro(*process).waitForFinished(std::chrono::milliseconds(1000));
        co_await reaped;
        out.errorOutput = command.program + QStringLiteral(" did not finish within ")
            + QString::number(command.timeout.count()) + QStringLiteral(" ms and was stopped");
        co_return out;
    }
    // An exit code means something only after a normal exit. A child ended by a signal leaves it
    // unset, which the fallback text below relies on.
    if (process->exitStatus() == QProcess::NormalExit)
        out.exitCode = qint32(process->exitCode());
    out.errorOutput = trimmedText(process->readAllStandardError());
    if (!out.exitCode && !out.errorOutput)
        out.errorOutput = command.program + QStringLiteral(" crashed");
    co_return out;
}

} // namespace brintovale
