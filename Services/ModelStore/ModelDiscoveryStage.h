#pragma once
#include "Models/TranscriptionModel.h"
#include "Services/ModelStore/ManagedModelPaths.h"
#include "Services/ModelStore/ModelInstallStage.h"
#include "Services/ModelStore/ModelSelectionPolicy.h"
#include "Services/ModelStore/ModelStageContext.h"

#include <QObject>
#include <QSet>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

namespace brintovale {

// Decides which local copy of each managed speech model is in use and how ready
// it is. Refreshes are coalesced: callers during a pass join it, any number of
// invalidations during a pass cause exactly one more, and a pass that overlapped
// the removal of a copy publishes nothing. Passes run on a worker thread; the
// published state is read under a lock from any thread, and stateChanged() is
// emitted after every publication.
class ModelDiscoveryStage : public QObject {
    Q_OBJECT
public:
    using Hook = std::function<void()>;
    ModelDiscoveryStage(ModelStageContext context, Hook beforePublish = {}, Hook onRefreshJoined = {});
    ~ModelDiscoveryStage() override;

    // The Qwen3-ASR models of the catalogue's list (the 0.6B 4-bit one).
    static std::vector<TranscriptionModel> scannedModels();

    std::map<TranscriptionModel, ManagedModelReadiness> modelReadiness() const;
    std::optional<ManagedModelReadiness> readiness(TranscriptionModel model) const;
    QSet<QString> downloadedModels() const;
    QSet<QString> legacyMigratableModels() const;

    // Runs a pass or joins the running one; returns when the refresh loop has ended.
    void refreshNow();
    // Requests a pass without waiting; the future ends with the refresh loop.
    std::shared_future<void> invalidate();
    // Lets the running pass end and starts no other (before the process's exit).
    void shutDown();

    bool isDownloaded(TranscriptionModel model) const;
    QString activeRepoID(TranscriptionModel model) const;
    LoadableModelLocation loadableQwenModelLocation(TranscriptionModel model) const;
    void markModelRemoved(TranscriptionModel model);
    void markLegacyMigrated(TranscriptionModel model);

    int completedPasses() const;

Q_SIGNALS:
    void stateChanged();

private:
    std::shared_future<void> startLoopLocked();
    void refreshLoop();
    void performPass();
    ManagedModelReadiness discoverModel(TranscriptionModel model) const;
    std::vector<ManagedModelCandidate> managedCandidates(TranscriptionModel model) const;

    ModelStageContext m_context;
    ModelInstallStage m_install;
    Hook m_beforePublish;
    Hook m_onRefreshJoined;

    mutable std::mutex m_stateMutex;
    std::map<TranscriptionModel, ManagedModelReadiness> m_readiness;
    QSet<QString> m_downloaded;
    QSet<QString> m_legacy;
    int m_passes = 0;

    std::mutex m_refreshLock;
    std::condition_variable m_loopEnded;
    std::optional<std::shared_future<void>> m_refreshTask;
    bool m_mutationRefreshPending = false;
    bool m_shutDown = false;
    quint64 m_refreshGeneration = 0; // under the context's mutation lock
};

} // namespace brintovale
