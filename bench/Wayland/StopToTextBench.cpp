// Stop → text on two Wayland desktops side by side: the real application
// dictating into a GTK 3 entry, from the dictation command's stop until the
// entry holds the text. On sway (the test services' compositor, through its
// virtual keyboard and data control) and on a headless mutter (GNOME 43,
// through the remote-control portal). The stages between, from the
// application's log: the recording's end, the text ready for delivery, the
// paste keys sent.
//   bench_wayland_stop_to_text [ROUNDS, 20 unless given]   (as the compositor's user: tests/WaylandEndToEnd/as-compositor-user.sh)
// BENCH_ONLY=sway or BENCH_ONLY=mutter runs that desktop alone.
// BENCH_SHOW_LOG=1 prints the first round's log and standard error on each desktop
// (BENCH_SHOW_ALL=1 as well: every round's).
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <unistd.h>
#include <vector>

using namespace brintovale;
using namespace brintovale::test;

namespace {

constexpr int kWaitMs = 60000;
const QString kText = QStringLiteral("你好世界 hello");

bool owned(const QString &name) { return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value(); }

struct Figures {
    std::vector<double> total;
    std::map<QString, std::vector<double>> stages; // from the stop to each stage
};

// The value below which the given fraction of the figures lie (nearest rank).
double quantile(std::vector<double> v, double fraction)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    const size_t rank = size_t(std::ceil(fraction * double(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

// A round this much slower than the desktop's median is one of a slow mode, not
// of the spread around it.
constexpr double kSlowBeyondMedianMs = 300;
// A round whose stages are shown as it ends.
constexpr double kSlowRoundMs = 500;

// The log's time stamps ("[yyyy-MM-dd HH:mm:ss.zzz]") of the first line holding `needle` after `from`.
std::optional<QDateTime> loggedAt(const QString &log, const QString &needle)
{
    const qsizetype at = log.indexOf(needle);
    if (at < 0)
        return std::nullopt;
    const qsizetype lineStart = log.lastIndexOf(QLatin1Char('\n'), at) + 1;
    const QString stamp = log.mid(lineStart + 1, 23);
    const QDateTime t = QDateTime::fromString(stamp, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    return t.isValid() ? std::optional<QDateTime>(t) : std::nullopt;
}

class Desktop {
public:
    QString name;
    QProcessEnvironment clientEnv;
    QStringList prefs; // extra preferences, JSON members
    std::function<bool(AppUnderTest &)> ready = [](AppUnderTest &) { return true; };
};

bool runRounds(const Desktop &desktop, PrivatePulseAudio &pulse, const std::vector<qint16> &speech, int rounds,
               Figures &out)
{
    const QString home = makeTempDir(QStringLiteral("bench-home"));
    AppUnderTest::installStandInModel(home);
    QDir().mkpath(home + QStringLiteral("/.config/Brintovale"));
    QFile prefs(home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"));
    if (!prefs.open(QIODevice::WriteOnly))
        return false;
    QStringList members{QStringLiteral(R"("com.brintovale.onboardingCompleted": {"type": "bool", "value": true})")};
    members += desktop.prefs;
    prefs.write(("{" + members.join(QStringLiteral(", ")) + "}").toUtf8());
    prefs.close();
    AppUnderTest app;
    AppUnderTest::Options o;
    o.binary = buildPath(BRINTOVALE_APP);
    o.home = home;
    o.pulseServer = pulse.serverAddress();
    o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), kText);
    o.extraEnv = desktop.clientEnv;
    if (!app.start(o) || !app.waitForLog(QStringLiteral("Startup: global shortcut registered"), kWaitMs) || !desktop.ready(app)) {
        std::fprintf(stderr, "%s: the application did not start\n%s\n", qPrintable(desktop.name), qPrintable(app.logText()));
        return false;
    }
    const auto quit = qScopeGuard([&] {
        app.sendSignal(SIGTERM);
        app.waitForExit(8000);
    });
    TargetAppProcess target;
    if (!target.start(QStringLiteral("/usr/bin/python3"),
                      {sourceDir() + QStringLiteral("/tests/Support/TargetApps/gtk_fields.py"), QStringLiteral("--focus"),
                       QStringLiteral("entry")},
                      desktop.clientEnv)
        || !waitUntil([&] { return target.commandJson("dump").value(QStringLiteral("active")).toBool(); }, kWaitMs)) {
        std::fprintf(stderr, "%s: the GTK window did not take the focus\n", qPrintable(desktop.name));
        return false;
    }
    QThread::msleep(500);
    auto command = [&](const char *word) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
        p.setProcessEnvironment(env);
        p.start(buildPath(BRINTOVALE_DICTATION_COMMAND), {QString::fromLatin1(word)});
        return p.waitForFinished(20000) && p.exitCode() == 0;
    };
    for (int round = 0; round < rounds; ++round) {
        target.command("set entry ");
        QThread::msleep(300);
        const qsizetype before = app.logSize();
        if (!command("toggle") || !app.waitForLog(QStringLiteral("Started recording at "), kWaitMs, before)) {
            std::fprintf(stderr, "%s: no recording started\n%s\n", qPrintable(desktop.name), qPrintable(app.logSince(before)));
            return false;
        }
        pulse.play(speech);
        if (!waitUntil([&] { return pulse.drained(); }, kWaitMs)) {
            std::fprintf(stderr, "%s: the speech was not taken\n", qPrintable(desktop.name));
            return false;
        }
        QThread::msleep(300);
        const QDateTime stopAt = QDateTime::currentDateTime();
        QElapsedTimer clock;
        clock.start();
        if (!command("toggle")) {
            std::fprintf(stderr, "%s: the stop command failed\n", qPrintable(desktop.name));
            return false;
        }
        bool shown = false;
        while (clock.elapsed() < kWaitMs) {
            if (target.commandJson("dump").value(QStringLiteral("entry")).toString() == kText) {
                shown = true;
                break;
            }
            QThread::msleep(2);
        }
        if (!shown) {
            std::fprintf(stderr, "%s: the text never came\n%s\n", qPrintable(desktop.name),
                         qPrintable(app.logSince(before)));
            return false;
        }
        out.total.push_back(double(clock.nsecsElapsed()) / 1e6);
        // Let the delivery finish its confirmation before the log is read.
        app.waitForLog(QStringLiteral("[DELIVERY-DIAG] terminal"), 10000, before);
        const QString log = app.logSince(before);
        const std::pair<const char *, QString> stages[] = {
            {"command received", QStringLiteral("pressed while recording → stopping")},
            {"recording ended", QStringLiteral("DictationCaptureSession finished")},
            {"text ready", QStringLiteral("dictation.event delivering")},
            {"on the clipboard", QStringLiteral("[CLIPBOARD-DIAG] copied")},
            {"paste posted", QStringLiteral("[DELIVERY-DIAG] posted")},
        };
        // From the stop's own line on.
        const qsizetype stopLine = log.indexOf(QStringLiteral("pressed while recording → stopping"));
        const QString afterStop = stopLine < 0 ? QString() : log.mid(log.lastIndexOf(QLatin1Char('\n'), stopLine) + 1);
        if ((round == 0 || qEnvironmentVariableIsSet("BENCH_SHOW_ALL")) && qEnvironmentVariableIsSet("BENCH_SHOW_LOG"))
            std::printf("---- %s, after the stop (%s)\n%s----\n", qPrintable(desktop.name),
                        qPrintable(stopAt.toString(QStringLiteral("HH:mm:ss.zzz"))), qPrintable(log + QString::fromUtf8(app.standardError())));
        const bool slowRound = out.total.back() > kSlowRoundMs;
        if (slowRound)
            std::printf("---- %s, round %d took %.0f ms:", qPrintable(desktop.name), round + 1, out.total.back());
        for (const auto &[label, needle] : stages)
            if (const auto at = loggedAt(afterStop, needle)) {
                out.stages[QString::fromLatin1(label)].push_back(double(stopAt.msecsTo(*at)));
                if (slowRound)
                    std::printf("  %s %lld ms", label, stopAt.msecsTo(*at));
            }
        if (slowRound) {
            // And what the clipboard write through a window of ours spent its time on.
            const qsizetype write = afterStop.indexOf(QStringLiteral("clipboard written through a window of ours"));
            std::printf("\n    %s\n", write < 0 ? "(no write through a window of ours)"
                                                : qPrintable(afterStop.mid(write, afterStop.indexOf(QLatin1Char('\n'), write) - write)));
        }
        std::fflush(stdout);
    }
    return true;
}

void report(const char *desktop, const Figures &f)
{
    const double mid = median(f.total);
    const auto slow = std::count_if(f.total.begin(), f.total.end(), [&](double t) { return t > mid + kSlowBeyondMedianMs; });
    std::printf("%-6s stop → text   median %6.0f ms   p90 %6.0f   min %6.0f   max %6.0f   slow (> median + %.0f) %td   (n=%zu)\n",
                desktop, mid, quantile(f.total, 0.9), f.total.empty() ? -1 : *std::min_element(f.total.begin(), f.total.end()),
                f.total.empty() ? -1 : *std::max_element(f.total.begin(), f.total.end()), kSlowBeyondMedianMs, slow,
                f.total.size());
    std::printf("         rounds:");
    for (const double t : f.total)
        std::printf(" %.0f", t);
    std::printf("\n");
    for (const auto &[label, values] : f.stages)
        std::printf("         stop → %-17s median %6.0f ms\n", qPrintable(label), median(values));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    auto pulse = std::make_unique<PrivatePulseAudio>();
    if (!pulse->start(makeTempDir(QStringLiteral("bench-pulse")))) {
        std::fprintf(stderr, "no PulseAudio\n");
        return 1;
    }
    const std::vector<qint16> speech = synthesizeSpeech(QStringLiteral("Hello world, this is a dictation test."));
    int failed = 0;

    // sway, from the test services.
    const QString sway = qEnvironmentVariable("BRINTOVALE_TEST_WAYLAND_DISPLAY");
    const QString only = qEnvironmentVariable("BENCH_ONLY"); // "sway" or "mutter": that desktop alone
    if (only == QLatin1String("mutter")) {
    } else if (sway.isEmpty()) {
        std::printf("(no BRINTOVALE_TEST_WAYLAND_DISPLAY: sway is left out)\n");
    } else {
        Desktop d;
        d.name = QStringLiteral("sway");
        d.clientEnv.insert(QStringLiteral("WAYLAND_DISPLAY"), sway);
        d.clientEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        d.clientEnv.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
        d.clientEnv.insert(QStringLiteral("DISPLAY"), QString());
        d.clientEnv.insert(QStringLiteral("SWAYSOCK"), qEnvironmentVariable("BRINTOVALE_TEST_SWAYSOCK"));
        Figures f;
        if (runRounds(d, *pulse, speech, rounds, f))
            report("sway", f);
        else
            ++failed;
    }

    // A headless mutter with the desktop portal and its GNOME backend.
    QList<QProcess *> desktop;
    const auto stopDesktop = qScopeGuard([&] {
        for (auto it = desktop.rbegin(); it != desktop.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(5000))
                (*it)->kill();
            (*it)->waitForFinished(2000);
            delete *it;
        }
    });
    auto start = [&](const QString &program, const QStringList &args, const QProcessEnvironment &env) {
        auto *p = new QProcess;
        p->setProcessEnvironment(env);
        p->setStandardOutputFile(QProcess::nullDevice());
        p->setStandardErrorFile(QProcess::nullDevice());
        p->start(program, args);
        desktop.append(p);
    };
    if (only == QLatin1String("sway"))
        return failed;
    if (QStandardPaths::findExecutable(QStringLiteral("mutter")).isEmpty() || owned(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::printf("(no mutter, or another desktop portal on this bus: mutter is left out)\n");
        return failed;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    env.remove(QStringLiteral("DISPLAY"));
    const QString name = QStringLiteral("brintovale-bench-%1").arg(::getpid());
    start(QStringLiteral("mutter"),
          {QStringLiteral("--headless"), QStringLiteral("--wayland"), QStringLiteral("--no-x11"), QStringLiteral("--virtual-monitor"),
           QStringLiteral("1280x800"), QStringLiteral("--wayland-display"), name},
          env);
    const QString socket = qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/') + name;
    if (!waitUntil([&] { return QFile::exists(socket) && owned(QStringLiteral("org.gnome.Mutter.RemoteDesktop")); }, kWaitMs)) {
        std::fprintf(stderr, "mutter did not start\n");
        return failed + 1;
    }
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
    start(QStringLiteral("/usr/libexec/xdg-permission-store"), {QStringLiteral("--replace")}, env);
    start(QStringLiteral("/usr/libexec/xdg-desktop-portal-gnome"), {QStringLiteral("--replace")}, env);
    waitUntil([] { return owned(QStringLiteral("org.freedesktop.impl.portal.desktop.gnome")); }, kWaitMs);
    start(QStringLiteral("/usr/libexec/xdg-desktop-portal"), {QStringLiteral("--replace")}, env);
    if (!waitUntil([] { return owned(QStringLiteral("org.freedesktop.portal.Desktop")); }, kWaitMs)) {
        std::fprintf(stderr, "the desktop portal did not start\n");
        return failed + 1;
    }
    Desktop d;
    d.name = QStringLiteral("mutter");
    d.clientEnv.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
    d.clientEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    d.clientEnv.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
    d.clientEnv.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    d.clientEnv.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    d.clientEnv.insert(QStringLiteral("DISPLAY"), QString());
    d.clientEnv.insert(QStringLiteral("SWAYSOCK"), QString());
    // A returning user who allowed the paste keys: asked at the start, the dialog answered.
    d.prefs = {QStringLiteral(R"("com.brintovale.remoteDesktopAllowedBefore": {"type": "bool", "value": true})")};
    auto answer = std::make_shared<QProcess>();
    d.ready = [answer](AppUnderTest &app) {
        answer->start(QStringLiteral("/usr/bin/python3"),
                      {sourceDir() + QStringLiteral("/tests/WaylandEndToEnd/answer_portal_dialog.py"), QStringLiteral("180")});
        const bool granted = app.waitForLog(QStringLiteral("consent at start granted=true"), 150000);
        answer->terminate();
        answer->waitForFinished(5000);
        return granted;
    };
    Figures f;
    if (runRounds(d, *pulse, speech, rounds, f))
        report("mutter", f);
    else
        ++failed;
    return failed;
}
