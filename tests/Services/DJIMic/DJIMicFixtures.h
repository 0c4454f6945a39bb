/*
 * Provides the files, bindings, candidates and job manager that the transmitter tests share.
 * Recordings are plain filler files in which size and modification time matter, as these go into a
 * candidate's identity. The manager's runner does no work: it stores each call with an open
 * promise, and the test later completes or fails that call by its index.
 */
#pragma once
#include "Models/DeviceBinding.h"
#include "Platform/Core/UtcZone.h"
#include "Services/DJIMic/RecordingCandidate.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "tests/Support/TestSupport.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <gtest/gtest.h>
#include <utime.h>

namespace brintovale::test {

// Writes a file (parents created) with the given size and modification time.
inline QString writeRecording(const QString &root, const QString &relative, qint64 size = 16,
                              std::optional<qint64> unixSeconds = std::nullopt)
{
    const QString path = QDir(root).filePath(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
    f.close();
    if (unixSeconds) {
        // Set after the file is closed, since a later write would move the modification time
        // again. Access and modification time get the same value.
        struct utimbuf times{time_t(*unixSeconds), time_t(*unixSeconds)};
        utime(QFile::encodeName(path).constData(), &times);
    }
    return path;
}

inline DeviceBinding binding(const QString &uuid, const QString &name, const QString &relative = {})
{
    // The fields go in as id, relative path, name, while the parameters come as id, name, relative
    // path.
    return DeviceBinding{uuid, relative, name, QDateTime::currentDateTimeUtc()};
}

// Builds a candidate from the given values alone; the file need not exist.
inline RecordingCandidate candidate(const QString &path, const QString &relative, qint64 size = 16,
                                    qint64 seconds = 1700000000)
{
    RecordingCandidate c;
    c.url = path;
    c.sourceIdentity = SourceIdentity{QStringLiteral("dji-mic-3"), QStringLiteral("removableVolume"),
                                      QStringLiteral("UUID-1"), QStringLiteral("DJI")};
    c.relativePath = relative;
    c.filename = QFileInfo(path).fileName();
    c.fileSize = size;
    c.modificationDate = QDateTime::fromSecsSinceEpoch(seconds, utcZone());
    // Computed last because it is derived from the identity, path, size and time set above.
    // Changing one of those afterwards leaves the id stale.
    c.id = RecordingCandidate::identityKey(c.sourceIdentity, c.relativePath, c.fileSize, c.modificationDate);
    return c;
}

// A job manager whose runner the test finishes by hand.
struct ManagerFixture {
    struct Call {
        ImportedTranscriptionRequest request;
        std::shared_ptr<QPromise<QString>> promise;
    };
    QString root = makeTempDir(QStringLiteral("queue"));
    QList<Call> calls;
    // Read when config() runs, so a test has to change it before make().
    int maxQueued = 20;

    TranscriptionJobManager::Configuration config()
    {
        TranscriptionJobManager::Configuration c;
        c.spoolDirectory = QDir(root).filePath(QStringLiteral("AgentJobs/Audio"));
        c.jobsStoreURL = QDir(root).filePath(QStringLiteral("AgentJobs/jobs.json"));
        // The runner keeps a pointer to this fixture, which must therefore outlive the manager and
        // stay where it is.
        c.runner = [this](const QString &, const ImportedTranscriptionRequest &request,
                          TranscriptionJobManager::EventCallback) {
            auto promise = std::make_shared<QPromise<QString>>();
            promise->start();
            // The stored copy keeps the promise open after the runner returns, so the job stays
            // running until complete() or fail().
            calls.append({request, promise});
            return promise->future();
        };
        c.foregroundIsBusy = [] { return false; };
        c.storageIsBusy = [] { return false; };
        c.foregroundPollInterval = std::chrono::milliseconds(5);
        c.maxQueuedJobs = maxQueued;
        return c;
    }
    std::unique_ptr<TranscriptionJobManager> make() { return std::make_unique<TranscriptionJobManager>(config()); }

    // Completes the runner call with a Markdown file it writes.
    void complete(int i)
    {
        // The index is the call's place in calls, from 0, and the call must already have been
        // made. The file is written and closed first, so whoever gets its path can read it whole.
        const QString out = QDir(root).filePath(QStringLiteral("out-%1.md").arg(i));
        QFile f(out);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("# transcript\n");
        f.close();
        calls[i].promise->addResult(out);
        calls[i].promise->finish();
    }
    void fail(int i, const char *why)
    {
        // The exception only reaches the waiting side as the job's failure; finish() is still
        // needed to end the future.
        calls[i].promise->setException(std::make_exception_ptr(std::runtime_error(why)));
        calls[i].promise->finish();
    }
};

} // namespace brintovale::test
