#pragma once
#include "Models/L10n.h"
#include "Models/TranscriptionModel.h"
#include "Services/ModelStore/ModelInstallStage.h"
#include "Services/ModelStore/ModelStageContext.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

namespace brintovale {

class ModelDiscoveryStage;
class ModelDownloadStage;
class ModelDependencyStage;

// Removes a model's copies from the current models folder, off the calling
// thread and under the store's mutation lock, then lets discovery rescan. A model
// that a dictation or job is using is not removed under it: the call is refused.
class ModelDeleteStage {
public:
    using InUse = std::function<bool(TranscriptionModel)>;
    ModelDeleteStage(ModelStageContext context, ModelDiscoveryStage &discovery, ModelDownloadStage &download,
                     ModelDependencyStage &dependencies, InUse inUse = {});
    ~ModelDeleteStage();
    // Waits for the removals under way (before the process's exit).
    void waitForRemovals();

    // The refusal text when nothing was started; otherwise the background removal
    // is running and the future ends after discovery's rescan.
    struct Started {
        std::optional<QString> refusal;
        std::shared_future<void> done;
    };
    Started deleteModel(TranscriptionModel model);
    // Replaces the in-use question (the composition root installs it once the
    // dictation and job services exist).
    void setInUse(InUse inUse);

    static QString inUseRefusal() { return L10n::translated(QStringLiteral("模型正在使用中，请在听写或转录结束后再删除。")); }

private:
    void removeFiles(TranscriptionModel model);

    ModelStageContext m_context;
    ModelInstallStage m_install;
    ModelDiscoveryStage &m_discovery;
    ModelDownloadStage &m_download;
    ModelDependencyStage &m_dependencies;
    std::mutex m_mutex;
    InUse m_inUse; // under m_mutex
    std::condition_variable m_idle;
    int m_live = 0;
};

} // namespace brintovale
