// The storage page's clean-up as the application wires it: the audio kept for finished
// file jobs goes, and nothing goes while the shell is busy.
#include "App/AppState.h"
#include "App/StorageCleanupWiring.h"
#include "Platform/Core/UserDefaults.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/History/Runtime/AudioRetentionService.h"
#include "Services/History/Runtime/AudioStorageCleanupCoordinator.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QObject>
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

// The page's clean-up and the retention loop share one guard: whatever the shell is busy
// with (an open capture, queued rounds, a file job) refuses the clean-up, and nothing is deleted.
TEST(StorageCleanupWiring, TheStoragePageCleanupWaitsForWhatTheShellIsBusyWith)
{
    struct Case {
        const char *label;
        bool capture;
        bool dictation;
        int fileJobs;
    };
    const Case cases[] = {
        {"idle", false, false, 0},
        {"a capture is open", true, false, 0},
        {"rounds are queued", false, true, 0},
        {"a file job runs", false, false, 1},
    };
    for (const Case &c : cases) {
        AppState state{std::make_shared<InMemoryUserDefaults>()};
        QObject owner;
        AudioRetentionService::Dependencies retentionDeps;
        retentionDeps.appState = &state;
        retentionDeps.archiveRoot = makeTempDir(QStringLiteral("archive"));
        ShellBusyAnswers busy;
        busy.hasActiveAudioWork = [&c] { return c.capture; };
        busy.hasDictationTask = [&c] { return c.dictation; };
        busy.activeFileJobCount = [&c] { return c.fileJobs; };
        int deletions = 0;
        AudioStorageCleanupCoordinator::Dependencies cleanupDeps;
        cleanupDeps.backend.removeImportedHistoryAudio = [&deletions]() -> QCoro::Task<AudioStorageCleanupResult> {
            ++deletions;
            co_return AudioStorageCleanupResult{};
        };
        const StorageMaintenance maintenance =
            makeStorageMaintenance(std::move(retentionDeps), std::move(busy), std::move(cleanupDeps), &owner);

        const bool idle = !c.capture && !c.dictation && c.fileJobs == 0;
        EXPECT_EQ(maintenance.retention->canRunCleanup(), idle) << c.label;
        const QString line = QCoro::waitFor(
            maintenance.coordinator->perform(AudioStorageCleanupTarget{AudioStorageCleanupTarget::ImportedHistory{}}));
        EXPECT_EQ(deletions, idle ? 1 : 0) << c.label << ": " << line.toStdString();
        if (!idle) {
            EXPECT_EQ(line, AudioStorageCleanupCoordinator::busyRefusal()) << c.label;
        }
    }
}
