// Shows the recording HUD on the display it is given (run it under Xvfb with
// QT_QPA_PLATFORM=xcb) and reports, for each phase, the frame intervals the scene
// graph achieved and the CPU the process spent, as a share of one core, split by
// thread (the GUI thread, Qt Quick's render thread, Mesa's rasteriser threads).
//
//   bench_hud [seconds per phase]
//
// The renderer is chosen as the application chooses it (Qt Quick's software renderer
// where there is no GPU, or whatever QT_QUICK_BACKEND / QSG_RHI_BACKEND ask for), and
// the one that really drew is printed: QSG_RHI_BACKEND=opengl on a machine without a
// GPU measures OpenGL through llvmpipe. BENCH_NO_POINTER=1 leaves out following the
// pointer between screens. BENCH_SHOTS=DIR saves what the screen shows of the HUD
// at the end of each phase (DIR/phase.png), read back from the X server, so a
// partial repaint that left something out shows in the file.
#include "Platform/Logging/AppLogger.h"
#include "Views/Common/SceneGraphBackend.h"
#include "Views/Floating/FloatingSurface.h"
#include "Views/HUD/RecordingHUDWindow.h"
#include "bench/ProcessCpuTime.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QMap>
#include <QMutex>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace brintovale;

namespace {
// CPU seconds of each thread of the process so far, by role: the scheduler's own
// account (nanoseconds on a CPU), finer than the clock ticks of /proc/.../stat.
QMap<QString, double> threadCpuSeconds()
{
    QMap<QString, double> out;
    const QString self = QString::number(getpid());
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        QFile sched(tasks.filePath(tid + QStringLiteral("/schedstat")));
        if (!comm.open(QIODevice::ReadOnly) || !sched.open(QIODevice::ReadOnly))
            continue;
        const QString name = QString::fromUtf8(comm.readAll()).trimmed();
        const double seconds = QString::fromUtf8(sched.readAll()).section(QLatin1Char(' '), 0, 0).toDouble() / 1e9;
        const QString role = tid == self                              ? QStringLiteral("gui")
            : name == QLatin1String("QSGRenderThread")                ? QStringLiteral("render")
            : name.startsWith(QLatin1String("llvmpipe"))              ? QStringLiteral("raster")
            : name == QLatin1String("QXcbEventQueue")                 ? QStringLiteral("xcb")
                                                                      : QStringLiteral("other");
        out[role] += seconds;
    }
    return out;
}

struct PhaseResult {
    double cpuShare = 0;
    QMap<QString, double> threadShares;
    double fps = 0;
    double medianMs = 0;
    double p95Ms = 0;
    double worstMs = 0;
    int frames = 0;
};

PhaseResult measure(QQuickView *view, double seconds)
{
    // Taken where the frame is swapped (the render thread, where there is one): a queued
    // signal would wake the main thread once more per frame and count that too. The
    // slot keeps the record alive for as long as it may run.
    struct Record {
        QMutex lock;
        QElapsedTimer clock;
        qint64 last = -1;
        std::vector<double> intervals;
    };
    auto record = std::make_shared<Record>();
    record->clock.start();
    auto connection = QObject::connect(
        view, &QQuickWindow::frameSwapped, view,
        [record] {
            const qint64 now = record->clock.nsecsElapsed();
            QMutexLocker locked(&record->lock);
            if (record->last >= 0)
                record->intervals.push_back((now - record->last) / 1e6);
            record->last = now;
        },
        Qt::DirectConnection);
    const double cpu0 = bench::cpuSeconds();
    const QMap<QString, double> threads0 = threadCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    const double cpu = bench::cpuSeconds() - cpu0;
    const QMap<QString, double> threads1 = threadCpuSeconds();
    const double elapsed = wall.elapsed() / 1000.0;
    QObject::disconnect(connection);
    std::vector<double> intervals;
    {
        QMutexLocker locked(&record->lock);
        intervals = record->intervals;
    }
    PhaseResult r;
    r.cpuShare = cpu / elapsed;
    for (auto it = threads1.begin(); it != threads1.end(); ++it)
        r.threadShares[it.key()] = (it.value() - threads0.value(it.key())) / elapsed;
    r.frames = int(intervals.size());
    if (!intervals.empty()) {
        std::vector<double> sorted = intervals;
        std::sort(sorted.begin(), sorted.end());
        r.medianMs = sorted[sorted.size() / 2];
        r.p95Ms = sorted[std::min(sorted.size() - 1, size_t(sorted.size() * 0.95))];
        r.worstMs = sorted.back();
        r.fps = intervals.size() / elapsed;
    }
    return r;
}

void print(const char *phase, const PhaseResult &r)
{
    QString split;
    for (auto it = r.threadShares.begin(); it != r.threadShares.end(); ++it) {
        if (it.value() >= 0.0005)
            split += QStringLiteral(" %1 %2").arg(it.key()).arg(it.value() * 100, 0, 'f', 2);
    }
    std::printf("%-24s frames %5d  %5.1f fps  interval median %5.2f ms  p95 %5.2f ms  worst %6.2f ms  CPU %5.2f %% of a core (%s)\n",
                phase, r.frames, r.fps, r.medianMs, r.p95Ms, r.worstMs, r.cpuShare * 100, qPrintable(split.trimmed()));
}

// What the X server shows where the HUD window is: the pixels a user sees.
void shoot(QQuickView *view, const char *name)
{
    const QString dir = qEnvironmentVariable("BENCH_SHOTS");
    if (dir.isEmpty() || !view->isVisible())
        return;
    QDir().mkpath(dir);
    const QRect g = view->geometry();
    view->screen()->grabWindow(0, g.x(), g.y(), g.width(), g.height()).save(dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

QString graphicsApiName(QSGRendererInterface::GraphicsApi api)
{
    switch (api) {
    case QSGRendererInterface::Software:
        return QStringLiteral("Qt Quick software renderer");
    case QSGRendererInterface::OpenGL:
        return QStringLiteral("OpenGL");
    case QSGRendererInterface::Vulkan:
        return QStringLiteral("Vulkan");
    default:
        return QStringLiteral("graphics API %1").arg(int(api));
    }
}
} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    // As the application does before its first window.
    const SceneGraphChoice choice = applySceneGraphChoice();

    RecordingHUDEnvironment env = RecordingHUDEnvironment::live();
    env.hudPosition = [] { return HUDPosition::bottom; };
    env.currentMode = [] { return DictationMode::dictate; };
    if (qEnvironmentVariableIsSet("BENCH_NO_POINTER"))
        env.pointerPollMs = 0;
    // A speaking voice: a level that rises and falls a few times a second.
    QElapsedTimer voice;
    voice.start();
    bool silent = false;
    env.audioLevel = [&voice, &silent] {
        if (silent)
            return 0.0f;
        const double t = voice.elapsed() / 1000.0;
        return float(0.15 + 0.5 * std::abs(std::sin(t * 5.1)) * (0.6 + 0.4 * std::sin(t * 1.3)));
    };
    RecordingHUDWindow hud(env);
    QQuickView *view = hud.surface()->panel();
    // What drew, asked where it draws: the OpenGL driver's name is only to be had with
    // its context current.
    QString glRenderer;
    bool renderThread = false;
    QObject::connect(
        view, &QQuickWindow::sceneGraphInitialized, view,
        [&glRenderer, &renderThread, &app] {
            renderThread = QThread::currentThread() != app.thread();
            if (QOpenGLContext *gl = QOpenGLContext::currentContext())
                glRenderer = QString::fromLatin1(reinterpret_cast<const char *>(gl->functions()->glGetString(GL_RENDERER)));
        },
        Qt::DirectConnection);
    std::printf("platform %s, renderer asked: %s (%s)\n", qPrintable(QGuiApplication::platformName()),
                choice.software ? "software" : "default", qPrintable(choice.reason));

    // Idle: the process with the hidden HUD, for reference.
    print("idle (HUD hidden)", measure(view, std::min(seconds, 2.0)));
    hud.processingSessionActive = true;
    hud.show(HUDState::recording());
    // The entrance, measured apart: through llvmpipe the first frames compile their
    // shaders, and the animation runs for most of a second after that.
    print("first show (1.5 s)", measure(view, 1.5));
    std::printf("drawn by %s%s%s, %s\n", qPrintable(graphicsApiName(view->rendererInterface()->graphicsApi())),
                glRenderer.isEmpty() ? "" : " on ", qPrintable(glRenderer),
                renderThread ? "on a render thread" : "on the GUI thread");
    // On a loaded machine the compile takes longer: wait for the levels' own pace (a
    // frame every 60 ms; none at all while the first frame still compiles).
    for (int i = 0; i < 10; ++i) {
        const int frames = measure(view, 0.5).frames;
        if (frames >= 3 && frames <= 10)
            break;
    }
    std::printf("window %dx%d of the %dx%d panel\n", view->width(), view->height(), hud.panelFrame().width(),
                hud.panelFrame().height());
    print("recording (bottom)", measure(view, seconds));
    shoot(view, "recording");
    // A pause in the speech: the bars scroll the last levels out, then rest.
    silent = true;
    print("recording, silence", measure(view, std::min(seconds, 3.0)));
    shoot(view, "silence");
    silent = false;
    hud.updateCountdown(9);
    // The first countdown of the process lays out and rasterises its text's glyphs (and
    // through OpenGL builds their distance fields and the text shader); the seconds
    // after it change one digit.
    print("recording countdown", measure(view, std::min(seconds, 2.0)));
    shoot(view, "countdown");
    for (int left = 8; left > 6; --left) {
        hud.updateCountdown(left);
        measure(view, 1.0);
    }
    hud.updateCountdown(6);
    print("countdown, later second", measure(view, 1.0));
    hud.show(HUDState::transcribing());
    print("transcribing pixelScan", measure(view, seconds));
    shoot(view, "transcribing");
    hud.hide(true);
    measure(view, 0.5);
    // The next dictation: the same entrance, with the shaders already compiled.
    hud.show(HUDState::recording());
    print("next show (1.5 s)", measure(view, 1.5));
    hud.hide(true);
    measure(view, 0.5);
    // Between dictations: what the hidden HUD costs once it has been shown.
    print("idle after hiding", measure(view, std::min(seconds, 3.0)));
    return 0;
}
