// Shows the recording HUD on the display it is given (run it under Xvfb with
// QT_QPA_PLATFORM=xcb) and reports, for each phase, the frame intervals the scene
// graph achieved and the CPU the process spent, as a share of one core.
//
//   bench_hud [seconds per phase]
//
// QT_QUICK_BACKEND=software measures the software renderer; BENCH_NO_POINTER=1 leaves out
// the pointer polling that moves the HUD between screens.
#include "Platform/Logging/AppLogger.h"
#include "Views/Floating/FloatingSurface.h"
#include "Views/HUD/RecordingHUDWindow.h"
#include "bench/ProcessCpuTime.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMutex>
#include <QQuickView>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using namespace brintovale;

namespace {
struct PhaseResult {
    double cpuShare = 0;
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
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    const double cpu = bench::cpuSeconds() - cpu0;
    const double elapsed = wall.elapsed() / 1000.0;
    QObject::disconnect(connection);
    std::vector<double> intervals;
    {
        QMutexLocker locked(&record->lock);
        intervals = record->intervals;
    }
    PhaseResult r;
    r.cpuShare = cpu / elapsed;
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
    std::printf("%-24s frames %5d  %5.1f fps  interval median %5.2f ms  p95 %5.2f ms  worst %6.2f ms  CPU %5.2f %% of a core\n",
                phase, r.frames, r.fps, r.medianMs, r.p95Ms, r.worstMs, r.cpuShare * 100);
}
} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;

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
    std::printf("platform %s, scene graph backend %s\n", qPrintable(QGuiApplication::platformName()),
                qPrintable(QQuickWindow::sceneGraphBackend().isEmpty() ? QStringLiteral("default")
                                                                       : QQuickWindow::sceneGraphBackend()));

    // Idle: the process with the hidden HUD, for reference.
    print("idle (HUD hidden)", measure(view, std::min(seconds, 2.0)));
    hud.processingSessionActive = true;
    hud.show(HUDState::recording());
    // The entrance, measured apart: through llvmpipe the first frames compile their
    // shaders, and the animation runs for most of a second after that.
    print("first show (1.5 s)", measure(view, 1.5));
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
    // A pause in the speech: the bars scroll the last levels out, then rest.
    silent = true;
    print("recording, silence", measure(view, std::min(seconds, 3.0)));
    silent = false;
    hud.updateCountdown(9);
    print("recording countdown", measure(view, std::min(seconds, 2.0)));
    hud.show(HUDState::transcribing());
    print("transcribing pixelScan", measure(view, seconds));
    hud.hide(true);
    measure(view, 0.5);
    // The next dictation: the same entrance, with the shaders already compiled.
    hud.show(HUDState::recording());
    print("next show (1.5 s)", measure(view, 1.5));
    hud.hide(true);
    return 0;
}
