// Usage: scripts/with-test-services build/bench/App/bench_mixed_day [dictations]
// A day of dictation into many applications: dictates `dictations` times (550 by
// default) in turn into a Qt window, a GTK window, a VTE terminal, xterm, kitty
// and Chromium (when installed), each moving its focus between fields (or
// taking a Tab) before the hold, so that every one announces state changes of
// its own. The application's anonymous resident memory (RssAnon) is read every
// 10 dictations once the first 50 are over, and its growth is printed as KB per
// dictation by a least-squares fit, with the spread of the samples around it.
// Each hold's focus-to-read time (the capture of the focused field, from the
// application's log) is printed too, to see that a smaller cache costs no speed.
// BENCH_APP=path runs another build of the application (to compare two builds);
// BENCH_TARGETS=Qt,GTK,VTE,xterm,kitty,Chromium keeps only those targets;
// BENCH_TRACE=1 prints each hold's phases. BENCH_KILL=1 ends the application with
// SIGKILL, so that a heap profiler's record ends with what was live at the end
// rather than what its clean quit left.
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/TestSupport.h"
#include "bench/App/BenchApp.h"
#include "bench/App/BenchLog.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <functional>
#include <memory>

using namespace brintovale::test;
using namespace brintovale::bench;

namespace {

QString targetApp(const char *name)
{
    return sourceDir() + QStringLiteral("/tests/Support/TargetApps/") + QLatin1String(name);
}

QByteArray xdotool(const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), testDisplay());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    p.waitForFinished(5000);
    return p.readAllStandardOutput().trimmed();
}

// Gives the window of `pid` the keyboard focus (there is no window manager
// on the test display), once it has a window on screen.
bool activate(qint64 pid)
{
    return waitUntil(
        [&] {
            const QByteArray windows = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                QStringLiteral("--pid"), QString::number(pid)});
            if (windows.isEmpty())
                return false;
            const QString window = QString::fromLatin1(windows.split('\n').last());
            xdotool({QStringLiteral("windowraise"), window});
            xdotool({QStringLiteral("windowfocus"), window});
            return true;
        },
        20000);
}

// One application dictated into: how to reach it and how it changes its state
// before each hold.
struct Target {
    QString name;
    std::function<qint64()> pid;
    std::function<void(int round)> prepare;
    int missed = 0;
};

class Program {
public:
    bool start(const QString &program, const QStringList &args)
    {
        m_process.setProgram(program);
        m_process.setArguments(args);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), testDisplay());
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        return m_process.waitForStarted(10000);
    }
    qint64 pid() const { return m_process.processId(); }
    ~Program()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
};

struct Fit {
    double slope = 0, residual = 0;
};

// Least squares of y on x; residual is the samples' standard deviation around the line.
Fit leastSquares(const std::vector<std::pair<double, double>> &points)
{
    const double n = double(points.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto &[x, y] : points) {
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    if (points.size() < 2 || d == 0)
        return {};
    Fit fit;
    fit.slope = (n * sxy - sx * sy) / d;
    const double intercept = (sy - fit.slope * sx) / n;
    double ss = 0;
    for (const auto &[x, y] : points)
        ss += std::pow(y - (intercept + fit.slope * x), 2);
    fit.residual = std::sqrt(ss / n);
    return fit;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    const int runs = argc > 1 ? std::max(60, atoi(argv[1])) : 550;
    constexpr int warmUp = 50;
    constexpr int sampleEvery = 10;
    PrivatePulseAudio pulse;
    AppUnderTest app;
    if (const int failed = startBenchApp(pulse, app, QStringLiteral("mixed day")))
        return failed;
    const auto speech = synthesizeSpeech(QStringLiteral("Testing one two."));

    // The targets, each started with the accessibility bus on.
    std::vector<Target> targets;
    TargetAppProcess qtApp, gtkApp;
    QProcessEnvironment a11y;
    a11y.insert(QStringLiteral("DISPLAY"), testDisplay());
    a11y.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    a11y.insert(QStringLiteral("GTK_MODULES"), QStringLiteral("gail:atk-bridge"));
    if (qtApp.start(buildPath(DELIVERY_TARGET_APP), {}, a11y, QProcess::SeparateChannels))
        targets.push_back({QStringLiteral("Qt"), [&] { return qint64(qtApp.pid()); }, [&](int round) {
                               qtApp.command(round % 2 ? "focus multi" : "focus password");
                               qtApp.command("set line ");
                               qtApp.command("focus line");
                           }});
    if (gtkApp.start(QStringLiteral("/usr/bin/python3"), {targetApp("gtk_fields.py")}, a11y, QProcess::SeparateChannels))
        targets.push_back({QStringLiteral("GTK"), [&] { return qint64(gtkApp.pid()); }, [&](int round) {
                               gtkApp.command(round % 2 ? "focus view" : "focus password");
                               gtkApp.command("set entry ");
                               gtkApp.command("focus entry");
                           }});
    const QString sinkDir = makeTempDir(QStringLiteral("sinks"));
    const QString sink = targetApp("terminal_sink.sh");
    std::vector<std::unique_ptr<Program>> programs;
    auto program = [&](const QString &name, const QString &exe, const QStringList &args,
                       std::function<void(int)> prepare = [](int) {}) {
        if (QStandardPaths::findExecutable(exe).isEmpty()) {
            std::fprintf(stderr, "%s is not installed: left out\n", qPrintable(exe));
            return;
        }
        auto p = std::make_unique<Program>();
        if (!p->start(exe, args))
            return;
        const Program *raw = p.get();
        programs.push_back(std::move(p));
        targets.push_back({name, [raw] { return raw->pid(); }, std::move(prepare)});
    };
    program(QStringLiteral("VTE"), QStringLiteral("sakura"),
            {QStringLiteral("-c"), QStringLiteral("80"), QStringLiteral("-r"), QStringLiteral("24"), QStringLiteral("-e"),
             QStringLiteral("sh"), sink, sinkDir + QStringLiteral("/vte")});
    program(QStringLiteral("xterm"), QStringLiteral("xterm"),
            {QStringLiteral("-geometry"), QStringLiteral("80x24+0+0"), QStringLiteral("-e"), QStringLiteral("sh"), sink,
             sinkDir + QStringLiteral("/xterm")});
    program(QStringLiteral("kitty"), QStringLiteral("kitty"),
            {QStringLiteral("-o"), QStringLiteral("initial_window_width=640"), QStringLiteral("-o"),
             QStringLiteral("initial_window_height=400"), QStringLiteral("sh"), sink, sinkDir + QStringLiteral("/kitty")});
    program(QStringLiteral("Chromium"), QStringLiteral("chromium"),
            {QStringLiteral("--no-sandbox"), QStringLiteral("--force-renderer-accessibility"),
             QStringLiteral("--user-data-dir=") + makeTempDir(QStringLiteral("chromium")), QStringLiteral("--no-first-run"),
             QStringLiteral("--no-default-browser-check"), QStringLiteral("--disable-gpu"),
             QStringLiteral("--disable-extensions"), QStringLiteral("--disable-sync"),
             QStringLiteral("--password-store=basic"), QStringLiteral("--window-position=0,0"),
             QStringLiteral("--window-size=600,400"), QStringLiteral("--app=file://") + targetApp("fields.html")},
            [](int) { xdotool({QStringLiteral("key"), QStringLiteral("Tab")}); });
    // BENCH_TARGETS=Qt,kitty,... keeps only those.
    if (const QStringList only = qEnvironmentVariable("BENCH_TARGETS").split(u',', Qt::SkipEmptyParts); !only.isEmpty())
        std::erase_if(targets, [&](const Target &t) { return !only.contains(t.name); });
    // Every window must be up before the day starts.
    targets.erase(std::remove_if(targets.begin(), targets.end(),
                                 [](const Target &t) {
                                     const bool up = activate(t.pid());
                                     if (!up)
                                         std::fprintf(stderr, "%s never showed a window: left out\n", qPrintable(t.name));
                                     return !up;
                                 }),
                  targets.end());
    if (targets.empty())
        return 1;
    QStringList names;
    for (const auto &t : targets)
        names << t.name;

    // The application's log rotates at 2 MiB (about 360 dictations in): a wait from an
    // offset past the new file's end would never end, so it reads the new file from
    // its start.
    auto waitForLine = [&](const QString &needle, int timeoutMs, qsizetype &from) {
        return waitUntil(
            [&] {
                if (app.logSize() < from)
                    from = 0;
                return app.logSince(from).contains(needle);
            },
            timeoutMs);
    };

    XTestKeys keys(testDisplay());
    std::vector<std::pair<double, double>> samples;
    std::vector<double> focusToRead;
    int done = 0, failed = 0;
    for (int i = 0; i < runs; ++i) {
        if (i >= warmUp && (i - warmUp) % sampleEvery == 0) {
            // After the last dictation's after-work is over: what stays.
            app.waitForLog(QStringLiteral("dictation.event terminal"), 5000, 0);
            QThread::msleep(1500);
            const long anon = statusKiB(app.pid(), "RssAnon:");
            samples.emplace_back(double(i), double(anon));
            std::fprintf(stderr, "after %d dictations: RssAnon %.1f MB, RSS %.1f MB\n", i, double(anon) / 1024.0,
                         double(statusKiB(app.pid(), "VmRSS:")) / 1024.0);
        }
        Target &t = targets[size_t(i) % targets.size()];
        QElapsedTimer took;
        took.start();
        if (!activate(t.pid())) {
            ++failed;
            continue;
        }
        const qint64 activated = took.elapsed();
        t.prepare(i);
        if (took.elapsed() > 2000)
            std::fprintf(stderr, "%s: %lld ms to the front, %lld ms more to prepare\n", qPrintable(t.name),
                         activated, took.elapsed() - activated);
        QThread::msleep(150);
        qsizetype from = app.logSize();
        const QDateTime pressed = QDateTime::currentDateTime();
        keys.press("Control_R");
        if (!waitForLine(QStringLiteral("Started recording at "), 10000, from)) {
            keys.release("Control_R");
            ++failed;
            std::fprintf(stderr, "dictation %d into %s: the hold did not start\n", i + 1, qPrintable(t.name));
            // A target whose window never lets the hold start is left out of the rest of the day.
            if (++t.missed == 2) {
                std::fprintf(stderr, "%s: the hold did not start twice: left out\n", qPrintable(t.name));
                names.removeAll(t.name);
                targets.erase(targets.begin() + std::ptrdiff_t(size_t(i) % targets.size()));
                if (targets.empty())
                    return 1;
            }
            continue;
        }
        const qint64 t1 = took.elapsed();
        pulse.play(speech);
        waitUntil([&] { return pulse.drained(); }, 20000);
        QThread::msleep(150);
        keys.release("Control_R");
        const qint64 t2 = took.elapsed();
        if (!waitForLine(QStringLiteral("dictation.event terminal"), 30000, from)) {
            std::fprintf(stderr, "dictation %d into %s: no end\n", i + 1, qPrintable(t.name));
            ++failed;
            continue;
        }
        ++done;
        // A press while the last result is still on screen is not a new hold.
        waitForLine(QStringLiteral("[HUD-CT] hide()"), 10000, from);
        if (qEnvironmentVariableIntValue("BENCH_TRACE"))
            std::fprintf(stderr, "%s: recording %lld, released %lld, ended %lld ms\n", qPrintable(t.name), t1, t2, took.elapsed());
        QFile f(app.logFile());
        if (f.open(QIODevice::ReadOnly) && f.seek(from)) {
            const QString log = QString::fromUtf8(f.readAll());
            // The focused field's capture (its read over the accessibility bus) ends with this line.
            if (const auto captured = lineTime(log, QStringLiteral("[DELIVERY-DIAG] capture ")))
                focusToRead.push_back(double(pressed.msecsTo(*captured)));
        }
    }
    app.waitForLog(QStringLiteral("dictation.event terminal"), 5000, 0);
    QThread::msleep(1500);
    samples.emplace_back(double(runs), double(statusKiB(app.pid(), "RssAnon:")));

    const Fit fit = leastSquares(samples);
    std::printf("targets: %s\n", qPrintable(names.join(QStringLiteral(", "))));
    std::printf("dictations: %d ended, %d failed, of %d\n", done, failed, runs);
    std::printf("machine: %s\n", qPrintable(machineLoad()));
    if (!focusToRead.empty())
        std::printf("key-down -> focused field captured (with the 180 ms chord wait): median %.0f ms, p95 %.0f ms\n",
                    percentile(focusToRead, 0.5), percentile(focusToRead, 0.95));
    std::printf("RssAnon after %d: %.1f MB; after %d: %.1f MB\n", warmUp, samples.front().second / 1024.0, runs,
                samples.back().second / 1024.0);
    std::printf("RssAnon growth after the first %d (least squares, n = %zu samples): %.2f KB a dictation "
                "(samples within %.0f KB of the line)\n",
                warmUp, samples.size(), fit.slope, fit.residual);
    std::printf("at that rate over 500 dictations after the first %d: %.2f MB (the goal: within 2 MB)\n", warmUp,
                fit.slope * 500.0 / 1024.0);
    app.sendSignal(qEnvironmentVariableIntValue("BENCH_KILL") ? SIGKILL : SIGTERM);
    app.waitForExit(8000);
    return 0;
}
