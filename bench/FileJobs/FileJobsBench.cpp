// A job-list write re-encodes and rewrites the whole list on the main thread, and the list
// is never pruned: part one measures one write as the list grows, with every finished job
// carrying a small inline result. Part two runs one job that reports 500 progress events
// beside that many finished jobs, once writing on every change and once with progress
// changes coalesced (the manager's default), and gives the main thread's time and the
// number of writes.
#include "Services/FileJobs/AtomicFile.h"
#include "Services/FileJobs/JobSnapshot.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

using namespace brintovale;

namespace {

// Builds jobs that differ only in their IDs, numbered paths and times, so the encoded list grows
// about evenly with `count`.
JobMap finishedJobs(int count)
{
    JobMap jobs;
    for (int i = 0; i < count; ++i) {
        JobSnapshot j;
        j.operationID = QUuid::createUuid();
        j.sourceFilePath = QStringLiteral("/home/user/Recordings/meeting-%1.m4a").arg(i);
        j.preservedAudioPath = QStringLiteral("/home/user/.local/share/Brintovale/AgentJobs/Audio/%1.m4a").arg(i);
        j.requestFingerprint.resolvedPath = j.sourceFilePath;
        j.requestFingerprint.fileSize = 12345678;
        j.createdAt = QDateTime::currentDateTimeUtc();
        j.completedAt = j.createdAt;
        j.status = ImportedTranscriptionJobStatus::completed;
        j.phase = ImportedTranscriptionPhase::completed;
        j.progress = 1;
        j.outputMarkdownPath = QStringLiteral("/home/user/out/2025-01-31_08-15-%1.md").arg(i);
        j.outputJSONPath = QStringLiteral("/home/user/out/2025-01-31_08-15-%1.json").arg(i);
        // The sentence has 20 characters, so each job carries 200 characters of text, or 600 bytes
        // in UTF-8.
        j.result = RecognitionResult::fromText(QStringLiteral("今天我们讨论了第三季度的计划和预算安排。").repeated(10));
        // The key is the job's own random ID, so the map ends up with `count` entries, which the
        // round-trip check in main relies on.
        jobs.insert(j.operationID, j);
    }
    return jobs;
}

// One job with `events` progress reports beside `finished` finished jobs.
void runProgressJob(int finished, int events, std::chrono::milliseconds interval)
{
    QTemporaryDir dir;
    const QString store = QDir(dir.path()).filePath(QStringLiteral("AgentJobs/jobs.json"));
    QDir().mkpath(QFileInfo(store).path());
    // Written before the manager is constructed, and directly instead of through its writeList
    // hook, so this write is not counted.
    AtomicFile::write(store, JobListCodec::encodeList(finishedJobs(finished)), 0600);
    const QString source = QDir(dir.path()).filePath(QStringLiteral("a.wav"));
    QFile f(source);
    f.open(QIODevice::WriteOnly);
    // A few placeholder bytes are enough, because the runner below never opens the file.
    f.write("RIFF....WAVE");
    f.close();

    TranscriptionJobManager::EventCallback onEvent;
    auto promise = std::make_shared<QPromise<QString>>();
    int writes = 0;
    TranscriptionJobManager::Configuration c;
    c.spoolDirectory = QDir(dir.path()).filePath(QStringLiteral("AgentJobs/Audio"));
    c.jobsStoreURL = store;
    c.progressWriteInterval = interval;
    // Does no transcription: it keeps the callback so the loop below can send events itself, and
    // returns a future that stays unfinished until the end of this function. The job therefore
    // remains running throughout the measurement. The lambdas capture locals by reference, so
    // those must be declared before the manager to outlive it.
    c.runner = [&](const QString &, const ImportedTranscriptionRequest &, TranscriptionJobManager::EventCallback cb) {
        onEvent = cb;
        promise->start();
        return promise->future();
    };
    c.writeList = [&](const QString &path, const QByteArray &bytes) {
        ++writes;
        AtomicFile::write(path, bytes, 0600);
    };
    TranscriptionJobManager manager(c);
    ImportedTranscriptionRequest request;
    request.sourceURL = source;
    auto submitted = manager.submit(request);
    // The callback is set only when the manager calls the runner, so events are processed until
    // then.
    while (!onEvent)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Writes made so far belong to submitting and starting the job; subtracting them leaves those
    // caused by progress.
    const int before = writes;
    QElapsedTimer t;
    t.start();
    for (int i = 1; i <= events; ++i) {
        // Dividing by events + 1 keeps progress strictly between 0 and 1: with 500 events it runs
        // from 1/501 to 500/501, each value different from the last.
        onEvent(ImportedTranscriptionEvent::progressEvent(double(i) / (events + 1)));
        // Inside the timed loop, so that work the manager queues on this thread is measured with
        // the event that caused it.
        QCoreApplication::processEvents();
    }
    // A coalesced change may still be waiting for its interval. Flushing before the clock and the
    // counter are read includes that last write in both.
    manager.flushPendingWrites();
    const double ms = t.nsecsElapsed() / 1e6;
    std::printf("%8d %8d %14lld %10d %12.1f\n", finished, events, (long long)interval.count(), writes - before, ms);
    // Completes the job after the figures are printed, so whatever completion costs stays out of
    // them.
    promise->addResult(QString());
    promise->finish();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("jobs.json"));
    std::printf("%8s %12s %12s %12s %12s\n", "jobs", "bytes", "encode ms", "write ms", "decode ms");
    for (int count : {100, 1000, 10000}) {
        const JobMap jobs = finishedJobs(count);
        // The largest list gets 3 rounds to keep the run short; the sums are divided by `runs`, so
        // rows remain comparable.
        const int runs = count >= 10000 ? 3 : 20;
        QElapsedTimer t;
        qint64 encodeNs = 0, writeNs = 0, decodeNs = 0;
        QByteArray bytes;
        for (int r = 0; r < runs; ++r) {
            // The clock restarts before each of the three steps, so each sum holds one step only.
            // 60,000,000 ns over 20 rounds prints as 3.00 ms.
            t.start();
            bytes = JobListCodec::encodeList(jobs);
            encodeNs += t.nsecsElapsed();
            t.start();
            AtomicFile::write(path, bytes, 0600);
            writeNs += t.nsecsElapsed();
            t.start();
            const auto back = JobListCodec::decodeListAnyDates(bytes);
            decodeNs += t.nsecsElapsed();
            // Checked after the decode time is taken, so the test costs nothing in the figures.
            // Only the number of jobs is compared, not their contents.
            if (!back || back->size() != count)
                std::printf("round trip failed\n");
        }
        std::printf("%8d %12lld %12.2f %12.2f %12.2f\n", count, (long long)bytes.size(), encodeNs / 1e6 / runs,
                    writeNs / 1e6 / runs, decodeNs / 1e6 / runs);
    }
    std::printf("\n%8s %8s %14s %10s %12s\n", "finished", "events", "interval ms", "writes", "main ms");
    for (int finished : {100, 1000, 10000})
        for (auto interval : {std::chrono::milliseconds(0), std::chrono::milliseconds(1000)})
            runProgressJob(finished, finished >= 10000 ? 100 : 500, interval);
    return 0;
}
