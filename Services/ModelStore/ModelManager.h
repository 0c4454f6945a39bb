#pragma once
#include "Models/TranscriptionModel.h"
#include "Platform/Core/NotificationCenter.h"
#include "Services/ModelStore/ModelDeleteStage.h"
#include "Services/ModelStore/ModelDependencyStage.h"
#include "Services/ModelStore/ModelDiscoveryStage.h"
#include "Services/ModelStore/ModelDownloadStage.h"

#include <QObject>
#include <memory>

namespace brintovale {

// The one object through which the application reaches the speech-model store:
// readiness and the loadable copy for the engines, downloads, migrations and
// deletions for the pages. Pure wiring over the stages, which share one context.
class ModelManager : public QObject {
    Q_OBJECT
public:
    struct Options {
        ManagedModelRoots roots;
        bool registerNotifications = true;
        bool autoRefresh = true;
        std::function<void()> applyModelDownloadEnvironment;
        ModelDiscoveryStage::Hook beforePublish;
        ModelDiscoveryStage::Hook onRefreshJoined;
        ModelDownloadStage::ModelLoader qwenModelLoader;
        ModelDownloadStage::WeightDownloader qwenWeightDownloader;
        ModelDownloadStage::Preflight preflight;
        ModelDeleteStage::InUse isModelInUse;
        // See ModelStageContext::verifyCopy.
        std::function<void(const QString &folder)> verifyCopy;
    };
    explicit ModelManager(Options options);
    ~ModelManager() override;

    // The application's store (set once by the composition root).
    static std::shared_ptr<ModelManager> shared();
    static void setShared(std::shared_ptr<ModelManager> manager);

    void refreshDownloadedModels(); // starts a refresh, returns at once
    // Ends every thread of the store's (removals, downloads, then discovery, which starts
    // no other pass): they read tables the process's exit destroys.
    void shutDown();
    void refreshNow();              // blocks until a refresh has published
    bool isDownloaded(TranscriptionModel model) const { return m_discovery->isDownloaded(model); }
    QString activeRepoID(TranscriptionModel model) const { return m_discovery->activeRepoID(model); }
    LoadableModelLocation loadableQwenModelLocation(TranscriptionModel model) const
    {
        return m_discovery->loadableQwenModelLocation(model);
    }
    std::map<TranscriptionModel, ManagedModelReadiness> modelReadiness() const { return m_discovery->modelReadiness(); }
    QSet<QString> legacyMigratableModels() const { return m_discovery->legacyMigratableModels(); }
    std::optional<std::shared_future<void>> downloadModel(TranscriptionModel model) { return m_download->downloadModel(model); }
    void migrateLegacyModel(TranscriptionModel model) { m_download->migrateLegacyModel(model); }
    ModelDeleteStage::Started deleteModel(TranscriptionModel model) { return m_delete->deleteModel(model); }
    // Whether a dictation or a file job uses the model now; deletion is refused then.
    void setModelInUseProvider(ModelDeleteStage::InUse inUse) { m_delete->setInUse(std::move(inUse)); }
    QHash<QString, double> downloadProgress() const { return m_download->progress(); }
    QHash<QString, ModelDownloadState> downloadStates() const { return m_download->states(); }
    QHash<QString, bool> isDownloading() const { return m_download->isDownloading(); }
    QHash<QString, QString> downloadErrors() const { return m_download->errors(); }
    QHash<QString, std::pair<qint64, qint64>> downloadBytes() const { return m_download->bytes(); }
    bool gemmaDownloaded() const { return m_download->gemmaDownloaded(); }
    QHash<QString, ModelPostInstallMessage> postInstallMessages() const { return m_dependencies->messages(); }

    ModelDiscoveryStage &discovery() { return *m_discovery; }
    ModelDownloadStage &download() { return *m_download; }

Q_SIGNALS:
    // Any published state changed (emitted from the thread that changed it).
    void changed();

private:
    ModelStageContext m_context;
    std::unique_ptr<ModelDependencyStage> m_dependencies;
    std::unique_ptr<ModelDiscoveryStage> m_discovery;
    std::unique_ptr<ModelDownloadStage> m_download;
    std::unique_ptr<ModelDeleteStage> m_delete;
    std::vector<NotificationObservation> m_observations;
};

// What a model card shows.
struct ModelAvailability {
    enum class Kind { downloading, failed, idle, checking, ready };
    Kind kind = Kind::checking;
    std::optional<double> progress;
    std::optional<ModelDownloadState> state;
    QString reason;
    bool operator==(const ModelAvailability &) const = default;
};

class ModelAvailabilityProjection {
public:
    static ModelAvailability availability(TranscriptionModel model, const ModelManager &manager);
};

} // namespace brintovale
