/*
 * Starts an agent program in its own process group, feeds its input, collects its output and
 * enforces a time limit and cancellation. The calling thread waits for the exit while helper
 * threads write, read and watch the clock, sharing one Child whose mutex guards its exit state.
 * runStreamed() also parses the output into events and passes them to a sink through an ordered
 * queue, while runRaw() gathers plain text. After the exit, reading goes on for a limited drain
 * period. The helper threads are joined before an outcome is returned or a cancellation is thrown.
 */
#include "Services/Agents/AgentProcessSupervisor.h"

#include "Platform/Core/MainThread.h"
#include "Platform/Logging/AppLog.h"
#include "Services/Agents/AgentHookServer.h"
#include "Services/Agents/AgentPathResolver.h"

#include <QFile>
#include <QStringDecoder>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brintovale {

void AgentHookServerProgressSink::report(const AgentHookEvent &event)
{
    // Blocks the calling thread until the event is handled, which keeps events in order and lets
    // the lambda refer to the caller's event. The main thread must stay free to take the call, so
    // it must not itself wait for the run.
    runOnMainBlocking([&event] { AgentHookServer::shared().processEvent(event); });
}

namespace {

using Clock = std::chrono::steady_clock;

const AppLog &agentProcessSupervisorLog()
{
    static const AppLog l(QStringLiteral("AgentProcessSupervisor"));
    return l;
}

// One invalid sequence empties the whole text; there is no partial result.
QString utf8OrEmpty(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    return decoder.hasError() ? QString() : text;
}

void closeFD(int &fd)
{
    // Resetting the number makes a second call do nothing. Closing twice could hit a file that
    // another thread has opened under the same number since.
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// One started child: its pipes and its exit, reaped exactly once. Signals go to the
// child's process group while the child has not been reaped, so they never reach a
// process that took over its number.
class Child {
public:
    ~Child()
    {
        closeFD(in);
        closeFD(out);
        closeFD(err);
    }

    pid_t pid = -1;
    int in = -1, out = -1, err = -1;

    // Waits in two steps. waitid() with WNOWAIT leaves the child unreaped, so its pid stays
    // reserved while this thread blocks without the mutex. Reaping and setting exited then happen
    // together under the mutex, so signalGroupIfRunning() cannot slip in between.
    void waitForExit()
    {
        siginfo_t info{};
        while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        std::lock_guard lock(mutex);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Holds the signal number of a killed child, otherwise the exit code; the number alone
        // does not tell the two apart.
        termination = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
        exited = true;
        changed.notify_all();
    }

    // The pid doubles as the group id because spawn() makes the child the leader of a new group.
    // Answers false, without sending, once the child is reaped.
    bool signalGroupIfRunning(int sig)
    {
        std::lock_guard lock(mutex);
        if (exited)
            return false;
        ::killpg(pid, sig);
        return true;
    }

    bool isRunning()
    {
        std::lock_guard lock(mutex);
        return !exited;
    }

    // Guards the state below. The condition variable is notified when exited or watchdogCancelled
    // is set; termination has a meaning only once exited is true.
    std::mutex mutex;
    std::condition_variable changed;
    bool exited = false;
    bool watchdogCancelled = false;
    qint32 termination = 0;
};

std::vector<QByteArray> environmentBlock(const QProcessEnvironment &env)
{
    std::vector<QByteArray> block;
    const QStringList keys = env.keys();
    block.reserve(size_t(keys.size()));
    for (const QString &key : keys)
        block.push_back((key + u'=' + env.value(key)).toLocal8Bit());
    return block;
}

// Starts the program and hands the parent's pipe ends to the child object, which closes them. On
// failure it closes the pipes made so far and throws AgentLaunchError, leaving the child object
// untouched.
void spawn(Child &child, const QString &binary, const QStringList &arguments, const QProcessEnvironment &env,
           const QString &workingDirectory, bool withInput)
{
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    auto fail = [&](const QString &what, int error) {
        for (int *p : {inPipe, outPipe, errPipe})
            for (int i = 0; i < 2; ++i)
                if (p[i] >= 0)
                    ::close(p[i]);
        throw AgentLaunchError(QString(what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error))).toStdString());
    };
    // Close-on-exec keeps these ends out of other children started at the same time; a stray copy
    // of a write end would delay end of file. The copies made by dup2 for descriptors 0 to 2 stay
    // open in the agent.
    if ((withInput && ::pipe2(inPipe, O_CLOEXEC) != 0) || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
        ::pipe2(errPipe, O_CLOEXEC) != 0)
        fail(QStringLiteral("pipe"), errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (withInput)
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    const QByteArray cwd = QFile::encodeName(workingDirectory);
    if (!workingDirectory.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.constData());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigemptyset(&all);
    // SIGKILL and SIGSTOP are left out because their handling cannot be changed.
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP)
            sigaddset(&all, s);
    // A signal mask survives exec. Without the empty one, an agent started from a thread that
    // blocks SIGTERM would not react to the timeout signal.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all); // SIGPIPE is ignored in this process, not in the agent
    posix_spawnattr_setpgroup(&attr, 0);        // its own group: signals reach what it starts too
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const QByteArray path = QFile::encodeName(binary);
    std::vector<QByteArray> argStorage{path};
    for (const QString &a : arguments)
        argStorage.push_back(a.toLocal8Bit());
    // The pointers borrow from argStorage, which must stay alive and unchanged until posix_spawn()
    // returns. The closing null marks the end of the list, and envp below follows the same
    // pattern.
    std::vector<char *> argv;
    for (QByteArray &a : argStorage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> envStorage = environmentBlock(env);
    std::vector<char *> envp;
    for (QByteArray &e : envStorage)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.constData(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn() returns its error code instead of setting errno, so rc is what gets reported.
    if (rc != 0)
        fail(QStringLiteral("Failed to launch ") + binary, rc);

    child.pid = pid;
    // The child's ends are closed here in the parent. If a write end of the output pipes stayed
    // open, the reader would never see end of file. The input end becomes non-blocking so that
    // writeInput() can notice its stop flag.
    if (withInput) {
        ::close(inPipe[0]);
        child.in = inPipe[1];
        ::fcntl(child.in, F_SETFL, ::fcntl(child.in, F_GETFL) | O_NONBLOCK);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    child.out = outPipe[0];
    child.err = errPipe[0];
}

// Writes the instruction without blocking the run: SIGPIPE is held back on this
// thread, so a child that closed its input yields EPIPE instead of a signal.
std::optional<QString> writeInput(int fd, const QByteArray &bytes, const std::atomic<bool> &stop)
{
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    std::optional<QString> error;
    qsizetype written = 0;
    while (written < bytes.size() && !stop) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n > 0) {
            written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The pipe is full: wait up to 50 ms for room, then look at the stop flag again, so a
        // child that never reads cannot hold the writer.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        const int e = errno;
        // The failed write left a SIGPIPE pending on this thread. It is consumed here without
        // waiting, since restoring the old mask could otherwise deliver it.
        if (e == EPIPE) {
            const timespec zero{0, 0};
            sigtimedwait(&pipeSet, nullptr, &zero);
        }
        error = QString::fromLocal8Bit(std::strerror(e));
        break;
    }
    // Reached when the stop flag ended the loop early, for instance after 4096 of 10000 bytes.
    if (!error && written < bytes.size())
        error = QStringLiteral("the agent ended before reading its whole input");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return error;
}

// Reads standard output and standard error until both end, or until `stopAt` (set
// once the child has exited) has passed.
void readPipes(int out, int err, const std::function<void(const QByteArray &)> &onOut, QByteArray &errBytes,
               const std::atomic<qint64> &stopAtMs)
{
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    bool open[2] = {out >= 0, err >= 0};
    char buffer[16384];
    while (open[0] || open[1]) {
        // Zero means the child has not exited yet, so no deadline applies.
        const qint64 stop = stopAtMs.load();
        if (stop > 0 && std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count() >= stop)
            break;
        // poll() ignores negative descriptors, which masks a finished stream while the other goes
        // on.
        for (int i = 0; i < 2; ++i)
            fds[i].fd = open[i] ? (i == 0 ? out : err) : -1;
        // The 50 ms limit brings the loop back to the deadline even when nothing arrives, as when
        // a process left behind by the agent keeps the pipes open.
        const int n = ::poll(fds, 2, 50);
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is also answered by reading: bytes left in the pipe come first, and only
            // then does read() return 0.
            if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                if (i == 0)
                    onOut(QByteArray(buffer, got));
                else
                    errBytes.append(buffer, got);
            } else if (got == 0 || errno != EINTR) {
                open[i] = false;
            }
        }
    }
}

// Uses the same steady clock as the check in readPipes(), so changes to the system time do not
// move the deadline.
qint64 nowMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count(); }

// The time limit: SIGTERM to the group, then SIGKILL after the grace period when the
// child is still there. Ends early once the run cancels it.
std::thread startTimeoutTask(Child &child, const QString &agentName, int timeoutSeconds, int graceMs,
                             std::atomic<bool> &didTimeout)
{
    return std::thread([&child, agentName, timeoutSeconds, graceMs, &didTimeout] {
        std::unique_lock lock(child.mutex);
        const auto limit = std::chrono::seconds(std::max(0, timeoutSeconds));
        // The mutex is released during the wait, so the exit can be recorded. A limit of zero or
        // less expires at once unless the child has already ended.
        if (child.changed.wait_for(lock, limit, [&] { return child.watchdogCancelled || child.exited; }))
            return;
        // The mutex is held again from here, so the child cannot be reaped between the check and
        // killpg().
        didTimeout = true;
        agentProcessSupervisorLog().warning(QStringLiteral("%1 timed out after %2s — sending SIGTERM").arg(agentName).arg(timeoutSeconds));
        ::killpg(child.pid, SIGTERM);
        child.changed.wait_for(lock, std::chrono::milliseconds(graceMs), [&] { return child.watchdogCancelled || child.exited; });
        if (!child.exited) {
            agentProcessSupervisorLog().warning(QStringLiteral("%1 still running after SIGTERM+5s — sending SIGKILL").arg(agentName));
            ::killpg(child.pid, SIGKILL);
        }
    });
}

// Wakes and joins the watchdog. This must happen before the Child is destroyed, because the thread
// holds a reference to it.
void cancelWatchdog(Child &child, std::thread &watchdog)
{
    {
        std::lock_guard lock(child.mutex);
        child.watchdogCancelled = true;
        child.changed.notify_all();
    }
    if (watchdog.joinable())
        watchdog.join();
}

// A given environment is used exactly as it is. Without one, the first call may have to run the
// login shell.
QProcessEnvironment environmentFor(const AgentRunOptions &options)
{
    return options.environment ? *options.environment
                               : AgentPathResolver::shared().resolvedEnvironment(QProcessEnvironment::systemEnvironment());
}

// Waits for the exit; a cancellation of the caller sends SIGTERM to the group once.
void waitWithCancellation(Child &child, const CancellationToken &token)
{
    const int callback = token.onCancel([&child] { child.signalGroupIfRunning(SIGTERM); });
    child.waitForExit();
    // Removed before the Child goes out of scope, since the callback refers to it.
    token.removeCallback(callback);
}

} // namespace

namespace AgentProcessSupervisor {

AgentStreamedRunOutcome runStreamed(const QString &binary, const QStringList &arguments, const QString &agentName,
                                    const QString &stdinText, int timeoutSeconds,
                                    const AgentStreamPresentation &presentation, const ParseStateFactory &parseState,
                                    const TerminalOutputHandler &onTerminalOutput, AgentDispatchProgressSink &sink,
                                    const AgentRunOptions &options)
{
    const QProcessEnvironment env = environmentFor(options);
    agentProcessSupervisorLog().info(QStringLiteral("Dispatching to %1: %2 %3 (%4 chars)")
                   .arg(agentName, binary, arguments.join(u' ').left(100))
                   .arg(stdinText.size()));
    Child child;
    spawn(child, binary, arguments, env, options.workingDirectory, true);

    std::atomic<bool> stopWriting{false};
    // Writes on a thread of its own: a child that fills its output pipe before reading all its
    // input would otherwise leave both sides waiting for each other.
    std::thread writer([&child, bytes = stdinText.toUtf8(), &stopWriting] {
        writeInput(child.in, bytes, stopWriting);
        closeFD(child.in);
    });

    const qint32 pid = child.pid;
    agentProcessSupervisorLog().info(QStringLiteral("  pid=%1").arg(pid));
    // Names the run before its output is parsed. The prefix claude- and pid 4242 give claude-4242,
    // a form the hook server can migrate to the real session id.
    const QString placeholder = presentation.placeholderSessionIdPrefix + QString::number(pid);
    std::unique_ptr<AgentStreamSupervisionState> state = parseState(pid, placeholder);

    AgentHookEvent start;
    start.sessionId = placeholder;
    start.event = presentation.startEventName;
    start.status = QStringLiteral("processing");
    start.pid = pid;
    start.source = presentation.source;
    // Sent before the consumer thread exists, so the start event precedes those parsed from the
    // output.
    sink.report(start);

    // The channel between the output reader and the consumer: unbounded, in order.
    std::mutex channelMutex;
    std::condition_variable channelChanged;
    std::deque<AgentHookEvent> channel;
    bool channelFinished = false;
    auto push = [&](const QList<AgentHookEvent> &events) {
        if (events.isEmpty())
            return;
        std::lock_guard lock(channelMutex);
        for (const AgentHookEvent &e : events)
            channel.push_back(e);
        channelChanged.notify_one();
    };

    // The sink may block, so it is served on a separate thread. Meanwhile the reader keeps
    // emptying the pipes and the child does not stall on a full one.
    std::thread consumer([&] {
        for (;;) {
            AgentHookEvent event;
            {
                std::unique_lock lock(channelMutex);
                channelChanged.wait(lock, [&] { return channelFinished || !channel.empty(); });
                // Tests the queue rather than the flag, so events still queued when the channel
                // finishes are delivered before the thread ends.
                if (channel.empty())
                    return;
                event = std::move(channel.front());
                channel.pop_front();
            }
            // The result text is handed over before the terminal event is reported, and only for a
            // run that did not fail and whose text is not blank.
            if (event.event == presentation.terminalEventName && onTerminalOutput) {
                const AgentStreamRunSummary s = state->summary();
                if (s.didEmitTerminal && !s.didFail && !s.resultText.trimmed().isEmpty())
                    onTerminalOutput(s.resultText);
            }
            sink.report(event);
        }
    });

    QByteArray errBytes;
    std::atomic<qint64> stopReadingAt{0};
    std::thread reader([&] {
        readPipes(child.out, child.err, [&](const QByteArray &chunk) { push(state->consume(chunk, false)); }, errBytes,
                  stopReadingAt);
        // Tells the parser that no more output comes. Its last events must be queued before
        // channelFinished is set, or the consumer could leave without them.
        push(state->consume({}, true));
        std::lock_guard lock(channelMutex);
        channelFinished = true;
        channelChanged.notify_one();
    });

    std::atomic<bool> didTimeout{false};
    std::thread watchdog = startTimeoutTask(child, agentName, timeoutSeconds, options.killGraceMs, didTimeout);

    waitWithCancellation(child, options.cancellation);
    // Set only after the exit, to bound the wait for pipes that another process still holds. With
    // an exit at 10000 ms and a drain of 500 ms, reading stops at the first check from 10500 ms
    // on.
    stopReadingAt = nowMs() + options.drainAfterExitMs;
    stopWriting = true;
    reader.join();
    writer.join();
    // The consumer can end only after the reader has finished the channel. Once it is joined, the
    // parsed events have reached the sink, so a closing event sent below comes last.
    consumer.join();
    cancelWatchdog(child, watchdog);
    // Thrown only after the joins: the threads refer to locals that unwinding destroys, and
    // destroying a joinable std::thread terminates the program.
    if (options.cancellation.isCancelled())
        throw CancellationError();

    AgentStreamedRunOutcome outcome;
    outcome.summary = state->summary();
    // An agent that crashed or was killed by the time limit may not have announced its end. This
    // event supplies it, so the hook server need not wait for the inactivity limit.
    if (!outcome.summary.didEmitTerminal) {
        AgentHookEvent end;
        end.sessionId = outcome.summary.sessionId;
        end.event = presentation.terminalEventName;
        end.status = QStringLiteral("ended");
        end.pid = pid;
        end.source = presentation.source;
        sink.report(end);
    }
    outcome.didTimeout = didTimeout;
    outcome.terminationStatus = child.termination;
    outcome.stderrText = utf8OrEmpty(errBytes);
    return outcome;
}

// Runs the agent and returns both outputs as text, without parsing or events. Without stdinText
// the child reads /dev/null; a text that is present but empty gives it a pipe that is closed at
// once.
AgentRawRunOutcome runRaw(const QString &binary, const QStringList &arguments, const QString &agentName,
                          const std::optional<QString> &stdinText, int timeoutSeconds,
                          const QHash<QString, QString> &environmentOverrides, const AgentRunOptions &options)
{
    QProcessEnvironment env = environmentFor(options);
    // Applied last, so an override wins over the resolved environment and can even restore a
    // variable the resolver removed.
    for (auto it = environmentOverrides.begin(); it != environmentOverrides.end(); ++it)
        env.insert(it.key(), it.value());
    agentProcessSupervisorLog().info(QStringLiteral("Dispatching to %1: %2 %3").arg(agentName, binary, arguments.join(u' ').left(100)));
    // Collects names only; the values of these variables do not go to the log.
    QStringList claudeNames;
    for (const QString &key : env.keys())
        if (key.toUpper().contains(QLatin1String("CLAUDE")))
            claudeNames << u'"' + key + u'"';
    agentProcessSupervisorLog().info(QStringLiteral("  env: CLAUDECODE=%1, claude-related=[%2], PATH prefix=%3")
                   .arg(env.contains(QStringLiteral("CLAUDECODE")) ? QStringLiteral("true") : QStringLiteral("false"),
                        claudeNames.join(QStringLiteral(", ")),
                        env.contains(QStringLiteral("PATH")) ? env.value(QStringLiteral("PATH")).left(60)
                                                             : QStringLiteral("nil")));
    Child child;
    spawn(child, binary, arguments, env, options.workingDirectory, stdinText.has_value());

    // Belongs to the reader thread until it is joined, as inputError below belongs to the writer;
    // neither may be read earlier.
    QByteArray outBytes, errBytes;
    std::atomic<qint64> stopReadingAt{0};
    std::thread reader([&] {
        readPipes(child.out, child.err, [&](const QByteArray &chunk) { outBytes.append(chunk); }, errBytes, stopReadingAt);
    });
    std::atomic<bool> didTimeout{false};
    std::thread watchdog = startTimeoutTask(child, agentName, timeoutSeconds, options.killGraceMs, didTimeout);

    std::optional<QString> inputError;
    std::atomic<bool> stopWriting{false};
    std::thread writer;
    if (stdinText) {
        writer = std::thread([&child, bytes = stdinText->toUtf8(), &stopWriting, &inputError] {
            inputError = writeInput(child.in, bytes, stopWriting);
            closeFD(child.in);
        });
    }
    agentProcessSupervisorLog().info(QStringLiteral("  pid=%1").arg(child.pid));
    waitWithCancellation(child, options.cancellation);
    stopReadingAt = nowMs() + options.drainAfterExitMs;
    stopWriting = true;
    if (writer.joinable())
        writer.join();
    cancelWatchdog(child, watchdog);
    reader.join();
    if (options.cancellation.isCancelled())
        throw CancellationError();
    AgentRawRunOutcome outcome;
    outcome.didTimeout = didTimeout;
    outcome.terminationStatus = child.termination;
    outcome.stdoutText = utf8OrEmpty(outBytes);
    outcome.stderrText = utf8OrEmpty(errBytes);
    // Reported beside the result instead of thrown: an agent may exit without reading its whole
    // input and still deliver a usable status and output.
    outcome.inputError = inputError;
    return outcome;
}

} // namespace AgentProcessSupervisor
} // namespace brintovale
