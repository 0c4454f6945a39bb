// Every change of a job (each progress event included) re-encodes and rewrites the whole
// job list on the main thread, and the list is never pruned: this measures one write as
// the list grows, with every finished job carrying a small inline result.
#include "Services/FileJobs/AtomicFile.h"
#include "Services/FileJobs/JobSnapshot.h"
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

using namespace brintovale;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("jobs.json"));
    std::printf("%8s %12s %12s %12s %12s\n", "jobs", "bytes", "encode ms", "write ms", "decode ms");
    for (int count : {100, 1000, 10000}) {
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
            j.result = RecognitionResult::fromText(QStringLiteral("今天我们讨论了第三季度的计划和预算安排。").repeated(10));
            jobs.insert(j.operationID, j);
        }
        const int runs = count >= 10000 ? 3 : 20;
        QElapsedTimer t;
        qint64 encodeNs = 0, writeNs = 0, decodeNs = 0;
        QByteArray bytes;
        for (int r = 0; r < runs; ++r) {
            t.start();
            bytes = JobListCodec::encodeList(jobs);
            encodeNs += t.nsecsElapsed();
            t.start();
            AtomicFile::write(path, bytes, 0600);
            writeNs += t.nsecsElapsed();
            t.start();
            const auto back = JobListCodec::decodeListAnyDates(bytes);
            decodeNs += t.nsecsElapsed();
            if (!back || back->size() != count)
                std::printf("round trip failed\n");
        }
        std::printf("%8d %12lld %12.2f %12.2f %12.2f\n", count, (long long)bytes.size(), encodeNs / 1e6 / runs,
                    writeNs / 1e6 / runs, decodeNs / 1e6 / runs);
    }
    return 0;
}
