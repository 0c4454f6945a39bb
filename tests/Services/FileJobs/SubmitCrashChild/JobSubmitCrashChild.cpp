// Submits file jobs one after another, as the local API and the file page do, until the
// parent kills it, and reports on stdout each submission the manager confirmed:
// "w <job id>" once the submission's answer arrived (its record is on disk by then).
#include "Services/FileJobs/JobSnapshot.h"
#include "Services/FileJobs/TranscriptionJobManager.h"

#include <QCoreApplication>
#include <QDir>
#include <cstdio>
#include <functional>

using namespace brintovale;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QString source = QString::fromLocal8Bit(argv[2]);
    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = QDir(root).filePath(QStringLiteral("AgentJobs/Audio"));
    config.foregroundIsBusy = [] { return true; }; // jobs stay queued: only submission runs
    config.maxQueuedJobs = 1 << 20;
    TranscriptionJobManager manager(config);
    std::printf("ready %lld\n", static_cast<long long>(manager.jobs().size()));
    std::fflush(stdout);
    std::function<void()> next = [&] {
        ImportedTranscriptionRequest request;
        request.sourceURL = source;
        request.sourceKind = ImportedTranscriptionSourceKind::agent;
        manager.submit(request).then(&manager, [&](QFuture<TranscriptionJobManager::Submission> f) {
            try {
                std::printf("w %s\n", qPrintable(JobListCodec::uuidText(f.result().operationID)));
            } catch (...) {
                std::printf("e\n");
            }
            std::fflush(stdout);
            next();
        });
    };
    next();
    return app.exec();
}
