// History load (the start-up read of every record file) and one record save
// (create + the first update, as a dictation does) for histories of 100, 10,000
// and 100,000 records. Usage: bench_history [scratch folder]
#include "Services/History/TranscriptionHistory.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace brintovale;

namespace {

// Writes n record files directly (setting up is not what is measured).
void seed(const QString &support, int n)
{
    // The folder must be the one TranscriptionHistory reads under the same support path; otherwise
    // the count check in main ends the run.
    const QString dir = support + QStringLiteral("/.TranscriptionRecords");
    QDir().mkpath(dir);
    TranscriptionRecord r;
    r.modelName = QStringLiteral("Qwen3-ASR 0.6B (4-bit)");
    r.state = TranscriptionRecord::RecordState::delivered;
    r.rawTranscript = QStringLiteral("今天下午三点开会，请把报告发给我。");
    r.processedText = r.rawTranscript;
    r.finalDeliveredText = r.rawTranscript;
    r.audioDurationSeconds = 4.2;
    const QDateTime base = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < n; ++i) {
        r.id = QUuid::createUuid();
        // Each record is one second older than the one before, so no two share a time; 100,000 of
        // them reach back about 28 hours.
        r.timestamp = base.addSecs(-i);
        r.audioRelativePath = QStringLiteral("2025-01-01/10-00-00_") + upperUUIDString(r.id) + QStringLiteral("_dictate/recording.wav");
        QFile f(dir + u'/' + upperUUIDString(r.id) + QStringLiteral(".json"));
        if (!f.open(QIODevice::WriteOnly))
            std::exit(1);
        f.write(QJsonDocument(r.toJson()).toJson(QJsonDocument::Indented));
    }
}

// Takes a copy, so sorting leaves the caller's samples in place. The vector must not be empty; 21
// samples give sorted index 10, the true middle, while an even count would give the upper of the
// two middle values.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const QString scratchRoot = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    std::printf("%10s %12s %14s %14s\n", "records", "load ms", "save ms (med)", "save ms (max)");
    for (int n : {100, 10000, 100000}) {
        // A new folder for each size keeps one size's records out of the next count. It is
        // declared before the history, so it is removed after the history is gone.
        QTemporaryDir scratch(scratchRoot + QStringLiteral("/bench_history-XXXXXX"));
        const QString support = scratch.path();
        seed(support, n);
        QElapsedTimer t;
        t.start();
        // The constructor does the whole read, which is why the clock stops right after it and the
        // records can be counted at once.
        TranscriptionHistory history({support, scratch.path() + QStringLiteral("/tmp")});
        const double loadMs = double(t.nsecsElapsed()) / 1e6;
        // A load that missed or added records would put a time for another size in this row, so
        // the run stops instead.
        if (int(history.records.size()) != n)
            return 1;
        std::vector<double> saves;
        // The saves pile up in the same history: the last of the 21 is made with n + 20 records
        // already there.
        for (int i = 0; i < 21; ++i) {
            ArchivedAudio a;
            a.id = QUuid::createUuid();
            a.folderURL = support + QStringLiteral("/AudioHistory/2025-01-02/10-00-00_") + upperUUIDString(a.id) +
                          QStringLiteral("_dictate");
            a.url = a.folderURL + QStringLiteral("/recording.wav");
            a.timestamp = QDateTime::currentDateTimeUtc();
            a.shouldWriteRecordIDSidecar = false;
            // Restarted after the ids and paths are built, so each sample holds just the create
            // and the update, which are tied together by a.id.
            t.restart();
            history.createRecord(a, QStringLiteral("bench"));
            history.updateRecord(a.id, [](TranscriptionRecord &r) {
                r.state = TranscriptionRecord::RecordState::transcribed;
                r.rawTranscript = QStringLiteral("你好");
            });
            saves.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        std::printf("%10d %12.1f %14.3f %14.3f\n", n, loadMs, median(saves), *std::max_element(saves.begin(), saves.end()));
        // Shows each finished row at once even when the output goes to a pipe, as seeding the next
        // size can take long.
        std::fflush(stdout);
    }
    return 0;
}
