// Usage: scripts/with-test-services build/bench/App/bench_start_button [runs]
// Opens the main window's voice page from its sidebar and clicks its "开始听写"
// control `runs` times (20 by default), as a user does, and reports the time from
// the click to the recording started and to the recording HUD shown (median and
// p95, from the application's own log), and the machine's load. The row and the
// control are found over the accessibility bus.
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/TestSupport.h"
#include "bench/App/BenchLog.h"

#include <QApplication>
#include <QFile>
#include <QPoint>
#include <QThread>
#include <atspi/atspi.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace brintovale::test;
using namespace brintovale::bench;

namespace {

// Takes over the string the AT-SPI getter allocated: the text is copied into a QString before
// g_free releases it. A null name, as after a failed call, gives an empty string, and g_free
// accepts null.
QString takeName(gchar *s)
{
    const QString out = s ? QString::fromUtf8(s) : QString();
    g_free(s);
    return out;
}

// The state set comes back as a reference the caller owns, so it is dropped once read. An
// accessible without a state set counts as not showing.
bool showing(AtspiAccessible *node)
{
    AtspiStateSet *states = atspi_accessible_get_state_set(node);
    const bool out = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    if (states)
        g_object_unref(states);
    return out;
}

// Depth-first: the first showing accessible of `role` named one of `names` under `node`.
AtspiAccessible *findShowing(AtspiAccessible *node, AtspiRole role, const QStringList &names, int depth = 0)
{
    // The null test lets the loop below pass a child on without checking it first. Depth starts at
    // 0, so nodes down to depth 40 are looked at and anything deeper is cut off, which bounds the
    // recursion.
    if (!node || depth > 40)
        return nullptr;
    // Each of these questions is a call over the accessibility bus. The role is compared first, so
    // the name is fetched only for nodes of the right role and the states only for those that also
    // match by name.
    if (atspi_accessible_get_role(node, nullptr) == role && names.contains(takeName(atspi_accessible_get_name(node, nullptr)))
        && showing(node)) {
        // The caller releases its own reference to this node on the way out, so the result needs
        // one of its own. It passes up through the recursion unchanged, and centreOf releases it.
        g_object_ref(node);
        return node;
    }
    const int n = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible *child = atspi_accessible_get_child_at_index(node, i, nullptr);
        AtspiAccessible *found = findShowing(child, role, names, depth + 1);
        // Released before the result is tested, so the child is let go whether the search goes on
        // or ends here.
        if (child)
            g_object_unref(child);
        if (found)
            return found;
    }
    return nullptr;
}

// The centre on the screen of the application's showing `role` named one of `names`, if found.
std::optional<QPoint> centreOf(qint64 pid, AtspiRole role, const QStringList &names)
{
    AtspiAccessible *desktop = atspi_get_desktop(0);
    std::optional<QPoint> out;
    const int n = atspi_accessible_get_child_count(desktop, nullptr);
    // Stops at the first centre found. An application with the right process ID but no usable
    // match leaves `out` empty, and the search moves on to the next one.
    for (int i = 0; i < n && !out; ++i) {
        AtspiAccessible *app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (app && atspi_accessible_get_process_id(app, nullptr) == guint(pid)) {
            if (AtspiAccessible *found = findShowing(app, role, names)) {
                AtspiComponent *component = atspi_accessible_get_component_iface(found);
                if (AtspiRect *r = component ? atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)
                                             : nullptr) {
                    // An empty rectangle has no point to click, so it gives no result and the
                    // caller's polling tries again. Otherwise half the size is added to the
                    // corner: x 100 with width 80 gives 140.
                    if (r->width > 0 && r->height > 0)
                        out = QPoint(r->x + r->width / 2, r->y + r->height / 2);
                    g_free(r);
                }
                if (component)
                    g_object_unref(component);
                g_object_unref(found);
            }
        }
        if (app)
            g_object_unref(app);
    }
    g_object_unref(desktop);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    // Must be set before QApplication is constructed, because Qt picks its platform plugin there.
    // This process then needs no window of its own on the test display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    // atoi gives 0 for text that is not a number, and max raises that to 1, so a bad argument
    // means one run, not the default 20.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    if (testDisplay().isEmpty()) {
        std::fprintf(stderr, "run under scripts/with-test-services (no test display)\n");
        return 2;
    }
    // Declared before the application, so it is destroyed after it and the sound server outlasts
    // its client.
    PrivatePulseAudio pulse;
    if (!pulse.start(makeTempDir(QStringLiteral("pulse")))) {
        std::fprintf(stderr, "pulseaudio did not start\n");
        return 2;
    }
    const QString home = makeTempDir(QStringLiteral("home"));
    AppUnderTest::installStandInModel(home);
    AppUnderTest app;
    AppUnderTest::Options o;
    o.binary = buildPath(BRINTOVALE_APP);
    o.home = home;
    o.display = testDisplay();
    o.pulseServer = pulse.serverAddress();
    o.transcriptsFile = AppUnderTest::writeTranscriptTable(home + QStringLiteral("/test"), QStringLiteral("button text"));
    if (!app.start(o) || !app.waitForLog(QStringLiteral("global shortcut registered observation=true"), 20000)) {
        std::fprintf(stderr, "application did not start\n");
        return 1;
    }
    atspi_init();
    XTestKeys pointer(testDisplay());
    // The control lives on the voice page: the user opens it from the sidebar first.
    std::optional<QPoint> row;
    // The lambda stores its last answer in `row`, so the outcome is read from there and the return
    // value of waitUntil is not needed.
    waitUntil([&] {
        return (row = centreOf(app.pid(), ATSPI_ROLE_PAGE_TAB,
                               {QStringLiteral("语音输入 / 翻译"), QStringLiteral("Voice Input / Translation")}))
            .has_value();
    }, 20000);
    if (!row) {
        std::fprintf(stderr, "no voice page row in the main window's sidebar over the accessibility bus\n");
        return 1;
    }
    std::optional<QPoint> at;
    // Each outer attempt clicks the row again and then looks for the control for up to 3 seconds.
    // A click that came too early to open the page is thus repeated instead of using up the whole
    // 20 seconds.
    waitUntil([&] {
        pointer.movePointer(row->x(), row->y());
        pointer.click();
        return waitUntil([&] {
            return (at = centreOf(app.pid(), ATSPI_ROLE_PUSH_BUTTON,
                                  {QStringLiteral("开始听写"), QStringLiteral("Start dictation")}))
                .has_value();
        }, 3000);
    }, 20000);
    if (!at) {
        std::fprintf(stderr, "no \"开始听写\" control found over the accessibility bus\n");
        return 1;
    }
    const QString loadBefore = machineLoad();
    std::vector<double> started, hud;
    for (int i = 0; i < runs; ++i) {
        QThread::msleep(500);
        // The position was measured once before the loop and is reused, so the control has to stay
        // in place for all the runs.
        pointer.movePointer(at->x(), at->y());
        QThread::msleep(300);
        // Every run logs the same lines, so the log's size is noted before the click and the waits
        // below search only from there. Taken after the click, it could already lie past the line
        // being waited for.
        const qsizetype from = app.logSize();
        pointer.click();
        // A button acts on the release, which the click has just sent (60 ms after the press).
        const QDateTime clicked = QDateTime::currentDateTime();
        // A failed run ends the loop but keeps the earlier samples; the summary then shows fewer
        // runs than were asked for.
        if (!app.waitForLog(QStringLiteral("Started recording at "), 10000, from)
            || !app.waitForLog(QStringLiteral("[HUD-CT] show(state: recording"), 5000, from)) {
            std::fprintf(stderr, "run %d: no recording\n", i + 1);
            break;
        }
        QFile f(app.logFile());
        f.open(QIODevice::ReadOnly);
        f.seek(from);
        const QString log = QString::fromUtf8(f.readAll());
        // Both delays count from the same click: a click at 10:00:00.100 and a line stamped
        // 10:00:00.350 give 250 ms. A line without a readable time adds no sample, so the two
        // lists can differ in length.
        if (const auto t = lineTime(log, QStringLiteral("Started recording at ")))
            started.push_back(double(clicked.msecsTo(*t)));
        if (const auto t = lineTime(log, QStringLiteral("[HUD-CT] show(state: recording")))
            hud.push_back(double(clicked.msecsTo(*t)));
        QThread::msleep(700);
        // A fresh mark, so that only a hide logged after the stopping click ends the wait. The
        // next run then begins once the HUD has gone.
        const qsizetype stopFrom = app.logSize();
        pointer.click(); // the same control now stops
        app.waitForLog(QStringLiteral("[HUD-CT] hide()"), 20000, stopFrom);
    }
    // Percentiles need at least one sample. The HUD list is tested separately below, since it can
    // be empty when this one is not.
    if (started.empty()) {
        std::fprintf(stderr, "no complete run\n");
        return 1;
    }
    std::printf("runs: %zu of %d\n", started.size(), runs);
    std::printf("click -> recording started: median %.0f ms, p95 %.0f ms\n", percentile(started, 0.5),
                percentile(started, 0.95));
    if (!hud.empty())
        std::printf("click -> recording HUD shown: median %.0f ms, p95 %.0f ms\n", percentile(hud, 0.5),
                    percentile(hud, 0.95));
    std::printf("machine: %s before, %s after\n", qPrintable(loadBefore), qPrintable(machineLoad()));
    // Asks the application to quit and gives it up to 8 seconds, while the sound server and the
    // display connection still exist.
    app.sendSignal(SIGTERM);
    app.waitForExit(8000);
    return 0;
}
