// One dictation's recovery projection (AudioRecoveryService::projectRecovery: the new
// recording's row replaces rows of the same file or event) against recovery lists of
// 100, 1,000, 3,000 and 6,000 rows of recordings on disk, laid out as the archive does
// (a day folder, a folder per recording). Usage: bench_recovery_rows [scratch folder]
#include "bench/App/BenchLog.h"
#include "Platform/Core/UserDefaults.h"
#include "Services/History/Runtime/AudioRecoveryService.h"
#include "tests/Services/DictationState/ProjectionFakes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace brintovale;
using namespace brintovale::bench;

namespace {

QString writeRecording(const QString &root, int i)
{
    // Days run from 01 to 28 and seconds from 00 to 59, padded to two digits: i = 61 gives
    // 2026-12-06/10-00-01. The pair repeats every 420 recordings, so the UUID is what keeps each
    // folder unique.
    const QString folder = root + QStringLiteral("/Recordings/2026-12-%1/10-00-%2_%3_dictate")
                                      .arg(1 + i % 28, 2, 10, QLatin1Char('0'))
                                      .arg(i % 60, 2, 10, QLatin1Char('0'))
                                      .arg(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    QDir().mkpath(folder);
    QFile f(folder + QStringLiteral("/recording.wav"));
    if (!f.open(QIODevice::WriteOnly))
        std::exit(1);
    f.write("RIFF");
    // The canonical path is empty for a file that does not exist, so it is taken after the open
    // has created the file. It also resolves symbolic links in the scratch path.
    return QFileInfo(f.fileName()).canonicalFilePath();
}

} // namespace

int main(int argc, char **argv)
{
    const QString scratchRoot = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    constexpr int dictations = 30;
    std::printf("%8s %16s %16s\n", "rows", "dictation ms med", "dictation ms max");
    for (int n : {100, 1000, 3000, 6000}) {
        QTemporaryDir scratch(scratchRoot + QStringLiteral("/bench_recovery_rows-XXXXXX"));
        // Holds the rows and is handed to the service by pointer, so it is declared first and
        // outlives the service.
        FakeStatus app;
        // The rows start a day back and go one second further each: 6,000 of them cover about 100
        // minutes.
        const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-1);
        for (int i = 0; i < n; ++i) {
            RecoveryRecording row;
            row.id = QUuid::createUuid();
            row.url = writeRecording(scratch.path(), i);
            row.date = base.addSecs(-i);
            row.mode = QStringLiteral("dictate");
            // Every row has its own event id and its own file, so no row matches a later dictation
            // by either.
            row.sourceEventID = QUuid::createUuid();
            app.rows.append(row);
        }
        // The new recordings are written before any timing, so making folders and files is not
        // counted. Their numbers go on from n, which continues the same folder pattern.
        std::vector<QString> fresh;
        for (int i = 0; i < dictations; ++i)
            fresh.push_back(writeRecording(scratch.path(), n + i));
        auto defaults = std::make_shared<InMemoryUserDefaults>();
        AudioRecoveryService service({&app, defaults, {}, scratch.path() + QStringLiteral("/busy")});
        std::vector<double> ms;
        // The list is not reset between dictations: with n = 100 the first projection meets 100
        // rows and the last meets 129.
        for (const QString &url : fresh) {
            DictationRecovery r;
            r.url = url;
            r.sourceEventID = QUuid::createUuid();
            r.mode = DictationMode::dictate;
            QElapsedTimer t;
            t.start();
            service.projectRecovery(r, std::nullopt);
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        // With no matches, each projection must add one row and remove none, so 100 rows must end
        // as 130. Any other total means the timings measured different work.
        if (app.rows.size() != n + dictations)
            return 2;
        std::printf("%8d %16.3f %16.3f\n", n, percentile(ms, 0.5), *std::max_element(ms.begin(), ms.end()));
    }
    return 0;
}
