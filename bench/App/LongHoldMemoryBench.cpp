// Usage: scripts/with-test-services build/bench/App/bench_long_hold [hold seconds]
// What a long hold leaves behind: dictates into a Qt field eight times with a short
// hold (the first dictations' own growth), then once holding the trigger for `hold
// seconds` (10 by default), then four times short again, and prints the application's
// anonymous resident memory (RssAnon) after each, read 1.5 s after the result has
// left the screen. Memory that a recording's buffers keep shows as the long hold's
// rise staying through the short holds after it. Beside each: the key-down to the
// first captured buffer (the application's clock), which room given back after the
// long hold must not lengthen for the hold after it. BENCH_APP=path runs another build; BENCH_WRAP="prog args" starts the
// application under that program (a heap profiler) and ends it with SIGKILL so its
// record ends with what was live.
#include "bench/App/BenchApp.h"
#include "tests/Support/TargetAppProcess.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <signal.h>

using namespace brintovale::test;
using namespace brintovale::bench;

namespace {

// The application's own process: under a wrapper, the wrapper's child.
qint64 appPid(qint64 launched)
{
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(launched));
    if (qEnvironmentVariableIsEmpty("BENCH_WRAP") || !children.open(QIODevice::ReadOnly))
        return launched;
    const QList<QByteArray> ids = children.readAll().trimmed().split(' ');
    return ids.isEmpty() || ids.first().isEmpty() ? launched : ids.last().toLongLong();
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    const int holdSeconds = argc > 1 ? std::max(2, atoi(argv[1])) : 10;
    PrivatePulseAudio pulse;
    AppUnderTest app;
    if (const int failed = startBenchApp(pulse, app, QStringLiteral("long hold"),
                                         qEnvironmentVariable("BENCH_WRAP").split(u' ', Qt::SkipEmptyParts)))
        return failed;
    const auto speech = synthesizeSpeech(QStringLiteral("Testing one two."));
    TargetAppProcess target;
    QProcessEnvironment a11y;
    a11y.insert(QStringLiteral("DISPLAY"), testDisplay());
    a11y.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    if (!target.start(buildPath(DELIVERY_TARGET_APP), {}, a11y, QProcess::SeparateChannels)) {
        std::fprintf(stderr, "the target did not start\n");
        return 1;
    }
    XTestKeys keys(testDisplay());
    const qint64 pid = appPid(app.pid());
    int firstBufferMs = -1;
    auto dictate = [&](int seconds) {
        firstBufferMs = -1;
        target.command("set line ");
        target.command("focus line");
        const qsizetype from = app.logSize();
        QElapsedTimer held;
        held.start();
        keys.press("Control_R");
        if (!app.waitForLog(QStringLiteral("Started recording at "), 10000, from)) {
            keys.release("Control_R");
            return false;
        }
        pulse.play(speech);
        waitUntil([&] { return pulse.drained(); }, 20000);
        // The rest of a long hold is the room's silence.
        waitUntil([&] { return held.elapsed() >= qint64(seconds) * 1000; }, seconds * 1000 + 5000);
        keys.release("Control_R");
        if (!app.waitForLog(QStringLiteral("dictation.event terminal"), 30000, from))
            return false;
        app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 10000, from);
        const auto first = QRegularExpression(QStringLiteral("capture.firstBuffer since(?:Press|Start)Ms=(\\d+)"))
                               .match(app.logSince(from));
        if (first.hasMatch())
            firstBufferMs = first.captured(1).toInt();
        QThread::msleep(1500);
        return true;
    };
    std::printf("%-22s %10s %16s\n", "after", "RssAnon MB", "first buffer ms");
    constexpr int before = 8, after = 4;
    for (int i = 0; i < before + 1 + after; ++i) {
        const bool isLong = i == before;
        const QString name = isLong ? QStringLiteral("long hold (%1 s)").arg(holdSeconds)
                                    : QStringLiteral("short hold %1").arg(i < before ? i + 1 : i);
        if (!dictate(isLong ? holdSeconds : 0)) {
            std::fprintf(stderr, "%s did not end\n%s\n", qPrintable(name), qPrintable(app.logText().right(4000)));
            return 1;
        }
        std::printf("%-22s %10.2f %16d\n", qPrintable(name), double(statusKiB(pid, "RssAnon:")) / 1024.0, firstBufferMs);
        std::fflush(stdout);
    }
    if (qEnvironmentVariableIsEmpty("BENCH_WRAP"))
        app.sendSignal(SIGTERM);
    else
        ::kill(pid_t(pid), SIGKILL); // the application itself, not its wrapper
    app.waitForExit(8000);
    return 0;
}
