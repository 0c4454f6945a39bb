// One repository file fetched by the curl program into its partial file, watched
#include "Platform/Core/JsonInteger.h"
// for stalls, then committed under its final name.
#include "Services/ModelDownload/ActiveCurlRegistry.h"
#include "Services/ModelDownload/DownloadError.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"

#include "Platform/Core/LaunchEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUuid>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brintovale {

namespace {

using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC: the uptime clock

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString fileName(const QString &path)
{
    return QFileInfo(path).fileName();
}

// Owns the pipes and the child; closes and reaps whatever is left on every path.
struct CurlChild {
    std::shared_ptr<ActiveCurlRegistry::Process> process = std::make_shared<ActiveCurlRegistry::Process>();
    int stderrFd = -1;
    int wakeFd = -1;
    int cancelCallback = 0;
    CancellationToken cancel;
    QByteArray stderrBytes;
    int exitStatus = -1;
    bool registered = false;

    ~CurlChild()
    {
        finish();
        if (cancelCallback)
            cancel.removeCallback(cancelCallback);
        if (stderrFd >= 0)
            ::close(stderrFd);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    void drain()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(stderrFd, buffer, sizeof buffer);
            if (n > 0) {
                // Only the end matters (the failure line); keep memory bounded.
                stderrBytes.append(buffer, n);
                if (stderrBytes.size() > 65536)
                    stderrBytes.remove(0, stderrBytes.size() - 65536);
                continue;
            }
            return;
        }
    }

    bool exited()
    {
        std::lock_guard lock(process->mutex);
        return !process->isRunning();
    }

    // Reaps the child (terminating it first if it still runs) and unregisters it.
    void finish()
    {
        if (process->pid <= 0)
            return;
        {
            std::lock_guard lock(process->mutex);
            if (!process->reaped) {
                if (process->isRunning())
                    ::kill(process->pid, SIGTERM);
                int status = 0;
                while (::waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
                }
                exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                process->reaped = true;
            }
        }
        if (registered) {
            ActiveCurlRegistry::shared().remove(process.get());
            registered = false;
        }
    }
};

} // namespace

quint64 HuggingFaceDownloader::stallTimeoutNanoseconds()
{
    for (const char *name : {"HF_DOWNLOAD_STALL_TIMEOUT_SECONDS", "QWEN3_DOWNLOAD_STALL_TIMEOUT_SECONDS"}) {
        const QString value = LaunchEnvironment::effectiveValue(QString::fromLatin1(name)).trimmed();
        if (value.isEmpty())
            continue;
        bool ok = false;
        const double seconds = value.toDouble(&ok);
        if (!ok || !(seconds > 0 && seconds < 1.8e10))
            continue;
        if (const auto nanoseconds = roundedInteger(seconds * 1e9, 1))
            return quint64(*nanoseconds);
    }
    return 180'000'000'000ULL;
}

qint64 HuggingFaceDownloader::currentFileSize(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return qint64(st.st_size);
}

void HuggingFaceDownloader::commitDownloadedFile(const QString &from, const QString &to, qint64 expectedSize)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray destination = QFile::encodeName(to);
    struct stat st;
    if (::lstat(source.constData(), &st) != 0)
        throw DownloadFileSystemError(fileName(from) + QStringLiteral(": ") + systemError(errno));
    if (!S_ISREG(st.st_mode))
        throw DownloadError::failedToDownload(fileName(to) + QStringLiteral(": staging path is not a regular file"));
    if (expectedSize >= 1 && qint64(st.st_size) != expectedSize)
        throw DownloadError::failedToDownload(fileName(to) + QStringLiteral(": downloaded size mismatch (expected %1, got %2)")
                                                                 .arg(expectedSize)
                                                                 .arg(qint64(st.st_size)));
    struct stat dst;
    const bool destinationExists = ::lstat(destination.constData(), &dst) == 0;
    if (destinationExists && S_ISDIR(dst.st_mode))
        throw DownloadError::failedToDownload(fileName(to) + QStringLiteral(": destination path is a directory"));
    QByteArray backup;
    if (destinationExists) {
        backup = QFile::encodeName(QFileInfo(to).dir().filePath(
            QStringLiteral(".brintovale-final-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
            + QStringLiteral(".backup")));
        if (::rename(destination.constData(), backup.constData()) != 0)
            throw DownloadFileSystemError(fileName(to) + QStringLiteral(": ") + systemError(errno));
    }
    if (::rename(source.constData(), destination.constData()) != 0) {
        const int error = errno;
        if (!backup.isEmpty() && ::lstat(destination.constData(), &dst) != 0)
            ::rename(backup.constData(), destination.constData());
        throw DownloadFileSystemError(fileName(to) + QStringLiteral(": ") + systemError(error));
    }
    if (!backup.isEmpty())
        ::unlink(backup.constData());
}

void HuggingFaceDownloader::downloadFileWithCurl(const QUrl &from, const QString &destination,
                                                 const QString &partialDestination, const std::optional<QString> &token,
                                                 qint64 expectedSize, const ByteProgress &progressHandler,
                                                 const CancellationToken &cancel)
{
    cancel.throwIfCancelled();
    const Configuration config = configuration();

    // A partial file left by an older, longer version of the file can never
    // complete; one that already holds the whole file needs no transfer.
    if (expectedSize > 0 && isNonEmptyRegularFile(partialDestination)) {
        const qint64 have = currentFileSize(partialDestination);
        if (have > expectedSize) {
            QFile::remove(partialDestination);
        } else if (have == expectedSize) {
            if (progressHandler)
                progressHandler(expectedSize);
            commitDownloadedFile(partialDestination, destination, expectedSize);
            return;
        }
    }

    const QString address = from.toString(QUrl::FullyEncoded);
    // --silent --show-error: without them curl's progress meter would fill standard
    // error and become the failure text.
    QStringList arguments{QStringLiteral("--silent"), QStringLiteral("--show-error"),
                          QStringLiteral("-L"), QStringLiteral("--fail"),
                          QStringLiteral("--connect-timeout"), QStringLiteral("20"),
                          QStringLiteral("--retry"), QStringLiteral("5"),
                          QStringLiteral("--retry-all-errors"),
                          QStringLiteral("--retry-delay"), QStringLiteral("2"),
                          QStringLiteral("--speed-limit"), QStringLiteral("1024"),
                          QStringLiteral("--speed-time"), QStringLiteral("180"),
                          QStringLiteral("--continue-at"), QStringLiteral("-"),
                          QStringLiteral("--output"), partialDestination};
    // The credential travels on standard input, never on the command line.
    if (token)
        arguments << QStringLiteral("--header") << QStringLiteral("@-");
    arguments << address;

    std::vector<QByteArray> argBytes;
    argBytes.push_back(QFile::encodeName(config.curlProgram));
    for (const QString &a : arguments)
        argBytes.push_back(a.toUtf8());
    std::vector<char *> argv;
    for (auto &a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> envBytes;
    for (const QString &e : LaunchEnvironment::processEnvironment().toStringList())
        envBytes.push_back(e.toLocal8Bit());
    std::vector<char *> envp;
    for (auto &e : envBytes)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int errPipe[2] = {-1, -1};
    int inPipe[2] = {-1, -1};
    if (::pipe2(errPipe, O_CLOEXEC) != 0 || (token && ::pipe2(inPipe, O_CLOEXEC) != 0))
        throw DownloadFileSystemError(QStringLiteral("curl could not be started: ") + systemError(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (token)
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The application blocks its termination signals for its signalfd; curl must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    CurlChild child;
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argBytes.front().constData(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(errPipe[1]);
    child.stderrFd = errPipe[0];
    if (token)
        ::close(inPipe[0]);
    if (spawned != 0) {
        if (token)
            ::close(inPipe[1]);
        throw DownloadFileSystemError(QStringLiteral("curl could not be started: ") + config.curlProgram
                                      + QStringLiteral(": ") + systemError(spawned));
    }
    child.process->pid = pid;
    ActiveCurlRegistry::shared().add(child.process);
    child.registered = true;
    if (token) {
        const QByteArray header = "Authorization: Bearer " + token->toUtf8() + "\n";
        qsizetype written = 0;
        while (written < header.size()) {
            const ssize_t n = ::write(inPipe[1], header.constData() + written, size_t(header.size() - written));
            if (n <= 0 && errno != EINTR)
                break;
            if (n > 0)
                written += n;
        }
        ::close(inPipe[1]);
    }
    ::fcntl(child.stderrFd, F_SETFL, O_NONBLOCK);
    child.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    child.cancel = cancel;
    const int wake = child.wakeFd;
    child.cancelCallback = cancel.onCancel([wake] {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });

    // Watchdog state: only growth of the partial file counts as activity.
    auto report = [&](qint64 size) {
        if (expectedSize > 0 && progressHandler)
            progressHandler(std::min(expectedSize, size));
    };
    qint64 lastSize = currentFileSize(partialDestination);
    Clock::time_point lastGrowth = Clock::now();
    report(lastSize);
    const auto watchInterval = std::chrono::milliseconds(std::max(1, config.watchdogIntervalMs));
    const int pollMs = std::max(1, config.processPollIntervalMs);
    Clock::time_point nextCheck = Clock::now() + watchInterval;
    bool streamOpen = true;

    for (;;) {
        if (child.exited())
            break;
        if (cancel.isCancelled()) {
            child.finish();
            throw CancellationError();
        }
        const auto untilCheck =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - Clock::now()).count();
        pollfd fds[2] = {{child.stderrFd, short(streamOpen ? POLLIN : 0), 0}, {child.wakeFd, POLLIN, 0}};
        ::poll(fds, 2, int(std::clamp<long long>(untilCheck, 0, pollMs)));
        if (streamOpen && (fds[0].revents & (POLLIN | POLLHUP))) {
            child.drain();
            if ((fds[0].revents & POLLHUP) && !(fds[0].revents & POLLIN))
                streamOpen = false;
        }
        if (Clock::now() < nextCheck)
            continue;
        nextCheck = Clock::now() + watchInterval;
        const qint64 size = currentFileSize(partialDestination);
        report(size);
        if (size > lastSize) {
            lastSize = size;
            lastGrowth = Clock::now();
            continue;
        }
        const auto quiet = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - lastGrowth).count();
        if (quint64(quiet) >= stallTimeoutNanoseconds()) {
            child.finish();
            throw DownloadError::failedToDownload(fileName(partialDestination) + QStringLiteral(": download stalled on ")
                                                  + urlHost(address));
        }
    }
    child.finish();
    child.drain();
    if (child.exitStatus != 0) {
        auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString detail = decoder.decode(child.stderrBytes);
        if (decoder.hasError())
            detail = QStringLiteral("curl exited with %1").arg(child.exitStatus);
        throw DownloadError::failedToDownload(fileName(destination) + QStringLiteral(": ") + detail.trimmed());
    }
    commitDownloadedFile(partialDestination, destination, expectedSize);
}

} // namespace brintovale
