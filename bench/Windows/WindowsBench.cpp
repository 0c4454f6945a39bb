// Run: build/bench/Windows/bench_windows (QT_QPA_PLATFORM=offscreen is set here).
#include "Views/Common/NavigationMotionGlyph.h"
#include "Views/MainWindow/MenuPresentation.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QUuid>
#include <cmath>
#include <cstdio>

using namespace brintovale;

namespace {
// Measures glyph animation and menu model building in microseconds per call or, with --sheet,
// draws the glyphs to an image and exits without measuring. This list drives both modes, with one
// sheet row or table row per symbol. Timings go through microsPerCall, which hands the work a
// running call number that the glyph closures turn into an animation time. The menu part fills its
// snapshots outside the timed closure, so their construction is not counted.
const QStringList kSymbols{"earth",  "audio-lines", "mic",      "panel-left-open", "chevron.left", "doc.text",
                           "sparkles", "mailbox",   "hat-glasses", "rocket",       "book-text",
                           "point.3.connected.trianglepath.dotted", "radio-receiver", "cloud", "internaldrive",
                           "gearshape", "note.text"};

// Microseconds per call of `work`, over enough calls to last about `ms`.
template <typename F>
double microsPerCall(F &&work, int ms = 400)
{
    QElapsedTimer t;
    t.start();
    qint64 calls = 0;
    // The clock is read once per 50 calls, so its cost is spread thin and a run can overshoot by
    // up to one batch. The division below needs at least one batch, so ms has to be positive.
    while (t.elapsed() < ms) {
        for (int i = 0; i < 50; ++i)
            work(calls + i);
        calls += 50;
    }
    return double(t.nsecsElapsed()) / 1000.0 / double(calls);
}
} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    NavigationMotionGlyph::loadResources();
    // --sheet <file.png>: every glyph at rest and at a quarter, half and three quarters of its motion.
    const QStringList args = QCoreApplication::arguments();
    // With --sheet as the last argument there is no file name, and the benchmark runs instead.
    if (const qsizetype i = args.indexOf(QStringLiteral("--sheet")); i >= 0 && i + 1 < args.size()) {
        const int cell = 56;
        QImage sheet(cell * 5, cell * int(kSymbols.size()), QImage::Format_ARGB32_Premultiplied);
        sheet.fill(Qt::white);
        QPainter p(&sheet);
        for (int row = 0; row < kSymbols.size(); ++row) {
            // Columns 0 to 4 step through the duration in quarters, so a motion of 0.8 s is drawn
            // at 0, 0.2, 0.4, 0.6 and 0.8 s. The 4 px offset centres a 48 px glyph in its 56 px
            // cell.
            const double d = NavigationMotionGlyph::duration(kSymbols[row]);
            for (int col = 0; col < 5; ++col)
                NavigationMotionGlyph::paint(p, NavigationMotionGlyph::glyph(kSymbols[row], d * col / 4.0),
                                             QPointF(col * cell + 4, row * cell + 4), 48, Qt::black);
        }
        p.end();
        return sheet.save(args.at(i + 1)) ? 0 : 1;
    }

    std::printf("motion glyphs, one display frame (60 Hz steps through each motion):\n");
    std::printf("%-40s %12s %14s %14s\n", "symbol", "evaluate us", "draw 13 pt us", "draw 26 px us");
    for (const QString &symbol : kSymbols) {
        const double d = NavigationMotionGlyph::duration(symbol);
        // Call i stands for frame i at 60 Hz, wrapped to the motion: with d = 0.5, call 40 is
        // 0.667 s and becomes 0.167 s. A zero d would make fmod return NaN.
        auto at = [d](qint64 i) { return std::fmod(double(i) / 60.0, d); };
        // Summing the sizes uses the results, and the test after the printout uses the sum, so the
        // compiler has no unused work to drop.
        qsizetype sink = 0;
        const double evaluate = microsPerCall([&](qint64 i) { sink += NavigationMotionGlyph::glyph(symbol, at(i)).size(); });
        QImage small(13, 13, QImage::Format_ARGB32_Premultiplied);
        QImage retina(26, 26, QImage::Format_ARGB32_Premultiplied);
        // The image is reused, so it is cleared first or frames would pile up. The figure thus
        // includes clearing, painter setup and evaluating the glyph, not the painting alone.
        auto draw = [&](QImage &img, qint64 i) {
            img.fill(Qt::transparent);
            QPainter p(&img);
            NavigationMotionGlyph::paint(p, NavigationMotionGlyph::glyph(symbol, at(i)), {0, 0}, img.width(), Qt::black);
        };
        const double drawSmall = microsPerCall([&](qint64 i) { draw(small, i); });
        const double drawRetina = microsPerCall([&](qint64 i) { draw(retina, i); });
        std::printf("%-40s %12.2f %14.1f %14.1f\n", qPrintable(symbol), evaluate, drawSmall, drawRetina);
        if (sink < 0) std::printf("?");
    }

    std::printf("\npopover menu projection (one render):\n");
    for (int jobs : {10, 1000, 10000}) {
        MenuPresentation::JobsSnapshot snapshot;
        for (int i = 0; i < jobs; ++i) {
            MenuPresentation::JobsSnapshot::Entry e;
            // The one running job last: the status scan passes every job.
            e.status = i == jobs - 1 ? ImportedTranscriptionJobStatus::running : ImportedTranscriptionJobStatus::completed;
            e.sourceName = QStringLiteral("file-%1.m4a").arg(i);
            snapshot.entries.append(e);
        }
        MenuPresentation::AppStateSnapshot state;
        const QDateTime base(QDate(2026, 3, 2), QTime(9, 0));
        for (int i = 0; i < 20; ++i) {
            RecentTranscription t;
            t.id = QUuid::createUuid();
            t.text = QStringLiteral("最近的转写 %1").arg(i);
            t.date = base.addSecs(-60 * i);
            state.recentTranscriptions.append(t);
        }
        for (int i = 0; i < 100; ++i) {
            RecoveryRecording r;
            r.id = QUuid::createUuid();
            // With 100 rows over 60 names, files 0 to 39 appear twice and 40 to 59 once.
            r.url = QStringLiteral("/h/%1.wav").arg(i % 60); // some share a file: de-duplicated
            r.date = base.addSecs(-90 * i);
            state.recoveryRecordings.append(r);
        }
        MenuPresentation::SettingsSnapshot settings;
        qsizetype sink = 0;
        const double us = microsPerCall(
            [&](qint64) {
                sink += MenuPresentation::makeModel(state, snapshot, settings, QStringLiteral("zh")).recentEntries.size();
            },
            600);
        std::printf("  %6d jobs, 100 recovery rows, 20 recent: %10.1f us\n", jobs, us);
        if (sink < 0) std::printf("?");
    }
    return 0;
}
