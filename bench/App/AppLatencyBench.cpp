// Usage: scripts/with-test-services build/bench/App/bench_app [runs]
// Dictates `runs` times (20 by default) into another application's field and
// reports, from the application's own log, the time from the trigger's release
// to the confirmed paste with the recognizer's time taken out (median and p95),
// the paste and its check separately, the release to the text seen in
// the field and the key-down to the first captured buffer, each step of a hold
// between its log lines, the machine's load, and the idle resident memory.
// BENCH_SHOW_LOG=1 prints the first hold's log; BENCH_APP=path runs that binary;
// BENCH_SMAPS_DIR=dir keeps the application's /proc smaps at each memory sample.
// The resident memory is also sampled every 50 dictations: what each dictation
// leaves behind shows as the slope after the first 50 (run 500 for the figure).
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/TestSupport.h"
#include "bench/App/BenchApp.h"
#include "bench/App/BenchLog.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <iterator>
#include <cstdio>
#include <cstdlib>

using namespace brintovale::test;
using namespace brintovale::bench;

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    const QString transcript = QStringLiteral("benchmark text");
    PrivatePulseAudio pulse;
    AppUnderTest app;
    // BENCH_APP=path runs another build of the application (to compare two builds).
    if (const int failed = startBenchApp(pulse, app, transcript))
        return failed;
    const auto speech = synthesizeSpeech(QStringLiteral("Testing one two."));
    QThread::msleep(3000);
    const long idleRss = statusKiB(app.pid(), "VmRSS:");

    TargetAppProcess target;
    QProcessEnvironment env;
    env.insert(QStringLiteral("DISPLAY"), testDisplay());
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    if (!target.start(buildPath(DELIVERY_TARGET_APP), {}, env, QProcess::SeparateChannels)) {
        std::fprintf(stderr, "target did not start\n");
        return 1;
    }
    XTestKeys keys(testDisplay());
    std::vector<double> beyond, total, recognition, outside, firstSample, pasteCheck, toCommit, toRecognition,
        postedToSeen;
    // The hold's log lines in the order they come; the split prints the time
    // between each and the next.
    struct Step {
        const char *needle;
        const char *name;
    };
    static const Step steps[] = {
        {"停止录音 (Push-to-Talk)", "release"},
        {"round.commit", "round committed"},
        {"dictation.event archived", "audio archived"},
        {"Transcribing audio via", "recognizer started"},
        {"dictation.event transcribed", "transcribed"},
        {"dictation.event processed", "processed"},
        {"dictation.event delivering", "delivering"},
        {"[CLIPBOARD-DIAG] copied", "clipboard written"},
        {"[DELIVERY-DIAG] posted", "paste keys sent"},
        {"[DELIVERY-DIAG] terminal", "paste confirmed"},
        {"dictation.event delivered", "delivered"},
    };
    std::vector<std::vector<double>> split(std::size(steps) - 1);
    const QString loadBefore = machineLoad();
    std::vector<std::pair<int, long>> rssSamples;
    for (int i = 0; i < runs; ++i) {
        if (i > 0 && i % 50 == 0) {
            // Read once the last dictation's after-work (the archive's retention pass,
            // whose passing peak grows with the recordings kept) is over: what stays.
            QThread::msleep(2000);
            rssSamples.emplace_back(i, statusKiB(app.pid(), "VmRSS:"));
            std::fprintf(stderr, "after %d dictations: RSS %.1f MB\n", i, double(rssSamples.back().second) / 1024.0);
            // BENCH_SMAPS_DIR=dir keeps each sample's mappings (smaps-N) to see which of them grows.
            if (const QString dir = qEnvironmentVariable("BENCH_SMAPS_DIR"); !dir.isEmpty()) {
                QFile in(QStringLiteral("/proc/%1/smaps").arg(app.pid()));
                QFile out(QStringLiteral("%1/smaps-%2").arg(dir).arg(i));
                if (in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly))
                    out.write(in.readAll());
            }
        }
        target.command("set line ");
        target.command("focus line");
        QThread::msleep(300);
        const qsizetype from = app.logSize();
        keys.press("Control_R");
        if (!app.waitForLog(QStringLiteral("Started recording at "), 10000, from))
            break;
        pulse.play(speech);
        waitUntil([&] { return pulse.drained(); }, 20000);
        QThread::msleep(200);
        keys.release("Control_R");
        const qint64 released = QDateTime::currentMSecsSinceEpoch();
        if (!waitUntil([&] { return target.commandJson("dump").value(QStringLiteral("line")).toString() == transcript; },
                       20000)) {
            std::fprintf(stderr, "run %d: no paste\n", i + 1);
            continue;
        }
        const double seen = double(QDateTime::currentMSecsSinceEpoch() - released);
        app.waitForLog(QStringLiteral("dictation.event terminal"), 5000, from);
        QFile f(app.logFile());
        f.open(QIODevice::ReadOnly);
        f.seek(from);
        const QString log = QString::fromUtf8(f.readAll());
        // BENCH_SHOW_LOG=1: the first hold's log, to see where its time went.
        if (i == 0 && qEnvironmentVariableIntValue("BENCH_SHOW_LOG") == 1)
            std::fprintf(stderr, "%s\n", qPrintable(log));
        const auto release = lineTime(log, QStringLiteral("停止录音 (Push-to-Talk)"));
        const auto archived = lineTime(log, QStringLiteral("dictation.event archived"));
        const auto transcribed = lineTime(log, QStringLiteral("dictation.event transcribed"));
        const auto delivered = lineTime(log, QStringLiteral("dictation.event delivered"));
        if (!release || !archived || !transcribed || !delivered)
            continue;
        const double t = double(release->msecsTo(*delivered));
        const double r = double(archived->msecsTo(*transcribed));
        const auto copied = lineTime(log, QStringLiteral("[CLIPBOARD-DIAG] copied"));
        const auto confirmedAt = lineTime(log, QStringLiteral("[DELIVERY-DIAG] terminal"));
        if (copied && confirmedAt)
            pasteCheck.push_back(double(copied->msecsTo(*confirmedAt)));
        // Where the time between the release and the recognizer's start goes.
        const auto committed = lineTime(log, QStringLiteral("round.commit"));
        const auto recognizing = lineTime(log, QStringLiteral("Transcribing audio via"));
        if (committed && recognizing) {
            toCommit.push_back(double(release->msecsTo(*committed)));
            toRecognition.push_back(double(committed->msecsTo(*recognizing)));
        }
        // Each step of the hold, from the log line that ends it to the next one.
        for (size_t k = 0; k + 1 < std::size(steps); ++k) {
            const auto a = lineTime(log, QString::fromUtf8(steps[k].needle));
            const auto b = lineTime(log, QString::fromUtf8(steps[k + 1].needle));
            if (a && b)
                split[k].push_back(double(a->msecsTo(*b)));
        }
        if (const auto posted = lineTime(log, QStringLiteral("[DELIVERY-DIAG] posted")))
            postedToSeen.push_back(double(released + qint64(seen)) - double(posted->toMSecsSinceEpoch()));
        total.push_back(t);
        recognition.push_back(r);
        beyond.push_back(t - r);
        outside.push_back(seen - r);
        const auto first = QRegularExpression(QStringLiteral("capture.firstBuffer since(?:Press|Start)Ms=(\\d+)")).match(log);
        if (first.hasMatch())
            firstSample.push_back(first.captured(1).toDouble());
    }
    if (beyond.empty()) {
        std::fprintf(stderr, "no complete run\n");
        return 1;
    }
    std::printf("runs: %zu of %d\n", beyond.size(), runs);
    std::printf("release -> confirmed paste, recognition taken out: median %.0f ms, p95 %.0f ms\n",
                percentile(beyond, 0.5), percentile(beyond, 0.95));
    // The paste check's pauses are bounds (80 ms before each of up to three
    // re-reads of the captured field; 100 ms and 220 ms on the plain road) that
    // end once the field's change shows the paste: what they cost is measured.
    if (!pasteCheck.empty())
        std::printf("  of which clipboard written -> paste confirmed (the paste and its check): median %.0f ms, p95 %.0f ms\n",
                    percentile(pasteCheck, 0.5), percentile(pasteCheck, 0.95));
    if (!toCommit.empty())
        std::printf("  release -> round committed: median %.0f ms, p95 %.0f ms; round committed -> recognizer started: "
                    "median %.0f ms, p95 %.0f ms\n",
                    percentile(toCommit, 0.5), percentile(toCommit, 0.95), percentile(toRecognition, 0.5),
                    percentile(toRecognition, 0.95));
    std::printf("release -> confirmed paste, whole: median %.0f ms, p95 %.0f ms (recognition median %.0f ms)\n",
                percentile(total, 0.5), percentile(total, 0.95), percentile(recognition, 0.5));
    std::printf("release -> text seen in the field (test clock), recognition taken out: median %.0f ms, p95 %.0f ms\n",
                percentile(outside, 0.5), percentile(outside, 0.95));
    if (!firstSample.empty())
        std::printf("key-down -> first captured buffer (the application's clock): median %.0f ms, p95 %.0f ms\n",
                    percentile(firstSample, 0.5), percentile(firstSample, 0.95));
    std::printf("the hold step by step (the application's log), median / p95:\n");
    for (size_t k = 0; k < split.size(); ++k)
        if (!split[k].empty())
            std::printf("  %-20s -> %-20s %5.0f / %5.0f ms\n", steps[k].name, steps[k + 1].name,
                        percentile(split[k], 0.5), percentile(split[k], 0.95));
    if (!postedToSeen.empty())
        std::printf("  paste keys sent -> text seen in the field (test clock): %.0f / %.0f ms\n",
                    percentile(postedToSeen, 0.5), percentile(postedToSeen, 0.95));
    std::printf("machine: %s before, %s after\n", qPrintable(loadBefore), qPrintable(machineLoad()));
    std::printf("idle RSS after start: %.1f MB\n", double(idleRss) / 1024.0);
    QThread::msleep(2000); // as for the samples above
    rssSamples.emplace_back(runs, statusKiB(app.pid(), "VmRSS:"));
    for (const auto &[n, kib] : rssSamples)
        std::printf("RSS after %d dictations: %.1f MB\n", n, double(kib) / 1024.0);
    if (rssSamples.size() >= 2 && rssSamples.back().first > rssSamples.front().first)
        std::printf("RSS growth after the first %d: %.1f KB a dictation\n", rssSamples.front().first,
                    double(rssSamples.back().second - rssSamples.front().second)
                        / double(rssSamples.back().first - rssSamples.front().first));
    app.sendSignal(SIGTERM);
    app.waitForExit(8000);
    return 0;
}
