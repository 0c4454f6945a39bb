#include "tests/Support/TestSupport.h"
#include "tests/Support/TimeScale.h"

#include "Platform/Core/DravikTestIsolation.h"

#include <QCoreApplication>
#include <sys/resource.h>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

namespace brintovale::test {

namespace {
std::vector<std::unique_ptr<QTemporaryDir>> &tempDirs()
{
    static std::vector<std::unique_ptr<QTemporaryDir>> dirs;
    return dirs;
}
} // namespace

double timeScale()
{
    static const double scale = [] {
        bool ok = false;
        const double value = qEnvironmentVariable("BRINTOVALE_TEST_TIME_SCALE").toDouble(&ok);
        return ok && value > 0 ? value : 1.0;
    }();
    return scale;
}

int scaledMs(int ms)
{
    if (ms <= 0)
        return ms;
    const double scaled = double(ms) * timeScale();
    return scaled >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(scaled);
}

bool waitUntil(const std::function<bool()> &pred, int timeoutMs)
{
    QDeadlineTimer deadline(scaledMs(timeoutMs));
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
        QThread::msleep(1);
    }
    return true;
}

void drainEvents()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void waitPastTimersOf(int ms)
{
    bool fired = false;
    QTimer witness;
    witness.setSingleShot(true);
    witness.setTimerType(Qt::PreciseTimer);
    QObject::connect(&witness, &QTimer::timeout, [&fired] { fired = true; });
    // A coarse timer may fire up to 5 % late: the witness falls due after it all the same.
    witness.start(ms + ms / 10 + 1);
    waitUntil([&fired] { return fired; }, ms + 30000);
    drainEvents();
}

QString makeTempDir(const QString &name)
{
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/brintovale-") + name
                                               + QStringLiteral("-XXXXXX"));
    QString path = dir->path();
    tempDirs().push_back(std::move(dir));
    return path;
}

QString freshTestRoot()
{
    QString root = makeTempDir(QStringLiteral("root"));
    DravikTestIsolation::setRootURL(root);
    return root;
}

bool inCI()
{
    return qEnvironmentVariable("CI") == QLatin1String("true");
}

bool requireService(const char *what, bool available)
{
    if (!available)
        std::fprintf(stderr, "[ SKIP-REASON ] %s is not available on this machine\n", what);
    return available;
}

QString sourcePath(const char *relative) { return sourceDir() + QLatin1Char('/') + QString::fromUtf8(relative); }
QString buildPath(const char *relative) { return binaryDir() + QLatin1Char('/') + QString::fromUtf8(relative); }

int runProgram(const QString &program, const QStringList &args, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(scaledMs(5000)))
        return -1;
    if (!p.waitForFinished(scaledMs(timeoutMs))) {
        p.kill();
        p.waitForFinished(1000);
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

ProgramRun runForOutput(const QString &program, const QStringList &args, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(scaledMs(timeoutMs))) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromLocal8Bit(p.readAll())};
}

long peakResidentKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void endProcess(QProcess &process, int waitMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(waitMs))
        process.kill();
    process.waitForFinished(waitMs);
}

QStringList mappedLibraries(const QString &part)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QStringList out;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QString path = QString::fromLocal8Bit(line.mid(line.indexOf('/')));
        if (line.contains('/') && QFileInfo(path).fileName().contains(part) && !out.contains(path))
            out << path;
    }
    return out;
}

} // namespace brintovale::test
