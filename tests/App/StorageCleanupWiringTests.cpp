// The storage page's clean-up of the audio kept for finished file jobs, over a real job
// manager: it deletes that audio and says how much went.
#include "App/StorageCleanupWiring.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/History/Runtime/AudioStorageCleanupCoordinator.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QPromise>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using namespace brintovale;
using namespace brintovale::test;

TEST(StorageCleanupWiring, TheJobAudioCleanupDeletesTheAudioFinishedJobsKept)
{
    const QString root = makeTempDir(QStringLiteral("jobs"));
    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = root + QStringLiteral("/AgentJobs/Audio");
    config.runner = [](const QString &, const ImportedTranscriptionRequest &, TranscriptionJobManager::EventCallback) {
        QPromise<QString> promise;
        promise.start();
        promise.setException(std::make_exception_ptr(std::runtime_error("model missing")));
        promise.finish();
        return promise.future();
    };
    TranscriptionJobManager manager(config);
    QFile source(root + QStringLiteral("/talk.wav"));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write(QByteArray(1000, 'a'));
    source.close();
    ImportedTranscriptionRequest request;
    request.sourceURL = source.fileName();
    auto submitted = manager.submit(request);
    ASSERT_TRUE(waitUntil([&] { return submitted.isFinished(); }));
    const QUuid id = submitted.result().operationID;
    ASSERT_TRUE(waitUntil([&] { return manager.job(id)->status == ImportedTranscriptionJobStatus::failed; }));
    const QString kept = manager.job(id)->preservedAudioPath;
    ASSERT_TRUE(QFile::exists(kept));

    AudioStorageCleanupCoordinator::Dependencies deps;
    deps.canRunCleanup = [] { return true; };
    deps.agentJobActiveCount = [&manager]() -> std::optional<int> { return manager.activeJobCount(); };
    deps.backend.deleteTerminalJobAudio = terminalJobAudioCleanup([&manager] { return &manager; });
    AudioStorageCleanupCoordinator coordinator(std::move(deps));
    const QString line = QCoro::waitFor(coordinator.perform(AudioStorageCleanupTarget{AudioStorageCleanupTarget::AgentJobAudio{}}));
    EXPECT_FALSE(QFile::exists(kept)) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("1"))) << line.toStdString();

    // No job manager yet: nothing to delete, and nothing breaks.
    const auto none = terminalJobAudioCleanup([] { return static_cast<TranscriptionJobManager *>(nullptr); });
    EXPECT_EQ(QCoro::waitFor(none()), AudioStorageCleanupResult{});
}
