/*
 * Builds the stages of the model store, connects them and holds the one instance the application
 * shares. The stages refer to one another, so construction runs from the independent ones to the
 * dependent ones, and teardown first stops whatever could still call into them. Changes from
 * discovery and downloads are passed on as one changed signal. The availability projection at the
 * end reads the published state back and reduces it to what a card shows.
 */
#include "Services/ModelStore/ModelManager.h"
#include "Services/ModelStore/ModelStagingFolder.h"

#include <mutex>
#include <thread>

namespace brintovale {

namespace {
std::mutex g_sharedMutex;
// Made after the notification centre, so the store (which observes it) goes first at exit.
std::shared_ptr<ModelManager> &sharedSlot()
{
    NotificationCenter::shared();
    static std::shared_ptr<ModelManager> slot;
    return slot;
}
} // namespace

ModelManager::ModelManager(Options options)
{
    // The context must be complete before the stages are made: the download stage takes it by
    // value, so a field set afterwards would not reach its copy.
    m_context.roots = std::move(options.roots);
    m_context.applyModelDownloadEnvironment = std::move(options.applyModelDownloadEnvironment);
    m_context.verifyCopy = std::move(options.verifyCopy);
    m_dependencies = std::make_unique<ModelDependencyStage>();
    m_discovery = std::make_unique<ModelDiscoveryStage>(m_context, std::move(options.beforePublish),
                                                        std::move(options.onRefreshJoined));
    m_download = std::make_unique<ModelDownloadStage>(m_context, *m_discovery, *m_dependencies,
                                                      std::move(options.qwenModelLoader),
                                                      std::move(options.qwenWeightDownloader),
                                                      std::move(options.preflight));
    m_delete = std::make_unique<ModelDeleteStage>(m_context, *m_discovery, *m_download, *m_dependencies,
                                                  std::move(options.isModelInUse));
    ModelDownloadStage *download = m_download.get();
    // This can be set after the stages exist because copies of the context share the relay through
    // its pointer. The lambda holds a plain pointer to the download stage, which is why the
    // destructor clears it.
    m_context.relay->gemmaInstalledPublished = [download](bool installed) { download->setGemmaDownloaded(installed); };
    connect(m_discovery.get(), &ModelDiscoveryStage::stateChanged, this, &ModelManager::changed, Qt::DirectConnection);
    connect(m_download.get(), &ModelDownloadStage::stateChanged, this, &ModelManager::changed, Qt::DirectConnection);
    // The handlers use m_discovery, so they are registered after it is made and dropped first in
    // the destructor.
    if (options.registerNotifications) {
        for (const char *name : {"ModelDirectoryChanged", "SenseVoicePresetChanged"})
            m_observations.emplace_back(QString::fromLatin1(name),
                                        [this](const Notification &) { m_discovery->invalidate(); });
    }
    if (options.autoRefresh) {
        // Weights half fetched when a run crashed or was killed take no room from the next.
        ModelStagingFolder::removeStale(m_context.roots.currentRoot());
        // Comes last, when the signals are connected, so that what the refresh publishes is passed
        // on.
        refreshDownloadedModels();
    }
}

ModelManager::~ModelManager()
{
    // Ends the notifications first, so that none asks for a refresh from a stage being destroyed.
    m_observations.clear();
    // Stages end their own threads: deletions and downloads first, then discovery.
    m_delete.reset();
    m_download.reset();
    m_context.relay->gemmaInstalledPublished = nullptr;
    m_discovery.reset();
}

std::shared_ptr<ModelManager> ModelManager::shared()
{
    std::lock_guard lock(g_sharedMutex);
    return sharedSlot();
}

// If this drops the last reference, the old store is destroyed while the mutex is held, so nothing
// its destructor waits for may call shared().
void ModelManager::setShared(std::shared_ptr<ModelManager> manager)
{
    std::lock_guard lock(g_sharedMutex);
    sharedSlot() = std::move(manager);
}

// Removals are waited for, while downloads are cancelled and then waited for. Unlike the
// destructor this keeps the stages, so the getters can still be called afterwards.
void ModelManager::shutDown()
{
    m_delete->waitForRemovals();
    m_download->shutDown();
    m_discovery->shutDown();
}

void ModelManager::refreshDownloadedModels()
{
    m_discovery->invalidate();
}

void ModelManager::refreshNow()
{
    m_discovery->refreshNow();
}

// The order of the tests is the precedence: downloading, ready, failed, then checking or idle. A
// downloaded model with an old error still shows as ready. Each getter returns its own snapshot,
// and a download may end between two of them, so progress and state are looked up with contains
// and left empty when gone.
ModelAvailability ModelAvailabilityProjection::availability(TranscriptionModel model, const ModelManager &manager)
{
    const QString raw = rawValue(model);
    ModelAvailability a;
    if (manager.isDownloading().value(raw)) {
        a.kind = ModelAvailability::Kind::downloading;
        const auto progress = manager.downloadProgress();
        if (progress.contains(raw))
            a.progress = progress.value(raw);
        const auto states = manager.downloadStates();
        if (states.contains(raw))
            a.state = states.value(raw);
        return a;
    }
    // Models other than Qwen never show as failed, checking or idle here; unless downloading, they
    // are ready.
    if (!isQwen3ASR(model) || manager.isDownloaded(model)) {
        a.kind = ModelAvailability::Kind::ready;
        return a;
    }
    const auto errors = manager.downloadErrors();
    if (errors.contains(raw)) {
        a.kind = ModelAvailability::Kind::failed;
        a.reason = errors.value(raw);
        return a;
    }
    const auto readiness = manager.modelReadiness();
    auto it = readiness.find(model);
    // A model without an entry counts as checking, so a card does not offer a download before
    // discovery has reported. Missing or incomplete copies end up as idle.
    a.kind = it == readiness.end() || it->second.readiness == ManagedModelReadinessKind::checking
        ? ModelAvailability::Kind::checking
        : ModelAvailability::Kind::idle;
    return a;
}

} // namespace brintovale
