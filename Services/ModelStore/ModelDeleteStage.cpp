/*
 * Deletes a model's files from the current root on a detached thread, after refusing models
 * without local assets and models reported as in use. deleteModel updates discovery and the
 * messages on the calling thread, then the worker removes files, clears the download state and
 * waits for discovery. m_live counts the workers, and the destructor blocks until it reaches zero
 * because they use this object.
 */
#include "Services/ModelStore/ModelDeleteStage.h"
#include "Services/ModelStore/ManagedModelFilesystem.h"
#include "Services/ModelStore/ModelDependencyStage.h"
#include "Services/ModelStore/ModelDiscoveryStage.h"
#include "Services/ModelStore/ModelDownloadStage.h"

#include "Platform/Logging/AppLog.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"

#include <QDir>
#include <QFileInfo>
#include <thread>

namespace brintovale {

namespace {

const AppLog &modelDeleteStageLog()
{
    static const AppLog l(QStringLiteral("ModelManager"));
    return l;
}

bool exists(const QString &path)
{
    // QFileInfo::exists follows links and is false for a dangling one, so the second test is what
    // lets a broken link be found and removed.
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

void removeIfEmpty(const QString &folder, const QString &root)
{
    // Hidden and system entries count as content, so a folder holding just a dotfile is kept.
    if (ManagedModelFilesystem::safePath(folder, root) && ManagedModelFilesystem::isRegularDirectory(folder)
        && QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        QDir().rmdir(folder);
}

} // namespace

// m_install is built from the member m_context, not from the parameter, which has been moved from
// by then. This relies on m_context being declared before m_install.
ModelDeleteStage::ModelDeleteStage(ModelStageContext context, ModelDiscoveryStage &discovery,
                                   ModelDownloadStage &download, ModelDependencyStage &dependencies, InUse inUse)
    : m_context(std::move(context)), m_install(m_context), m_discovery(discovery), m_download(download),
      m_dependencies(dependencies), m_inUse(std::move(inUse))
{
}

void ModelDeleteStage::setInUse(InUse inUse)
{
    std::lock_guard lock(m_mutex);
    m_inUse = std::move(inUse);
}

ModelDeleteStage::~ModelDeleteStage() { waitForRemovals(); }

void ModelDeleteStage::waitForRemovals()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_live == 0; });
}

ModelDeleteStage::Started ModelDeleteStage::deleteModel(TranscriptionModel model)
{
    if (!supportsManagedDownload(model)) {
        modelDeleteStageLog().warning(QStringLiteral("Skipping delete for ") + displayName(model)
                      + QStringLiteral("; model has no managed local assets"));
        return {QStringLiteral("该模型没有可删除的本地文件"), {}};
    }
    InUse inUse;
    {
        // The callback is copied out so that it runs without m_mutex held; it may take its own
        // locks or call setInUse without deadlocking.
        std::lock_guard lock(m_mutex);
        inUse = m_inUse;
    }
    if (inUse && inUse(model)) {
        modelDeleteStageLog().warning(QStringLiteral("Refusing to delete ") + displayName(model) + QStringLiteral(" while it is in use"));
        // On refusal the future has no shared state, so callers must look at refusal before
        // waiting on done.
        return {inUseRefusal(), {}};
    }
    m_discovery.markModelRemoved(model);
    m_dependencies.removeMessage(rawValue(model));
    auto promise = std::make_shared<std::promise<void>>();
    Started started{std::nullopt, promise->get_future().share()};
    {
        // Counted before the thread starts, so waitForRemovals cannot slip through between the
        // launch and the worker's first step.
        std::lock_guard lock(m_mutex);
        ++m_live;
    }
    std::thread([this, model, promise] {
        removeFiles(model);
        m_download.forget(model);
        // The mutation lock was released when removeFiles returned, so it is not held during this
        // wait.
        m_discovery.invalidate().wait();
        {
            // Notifying under the lock keeps a waiting destructor from finishing until this block
            // is left. After it the worker touches just the shared promise, not this object.
            std::lock_guard lock(m_mutex);
            --m_live;
            m_idle.notify_all();
        }
        promise->set_value();
    }).detach();
    return started;
}

void ModelDeleteStage::removeFiles(TranscriptionModel model)
{
    std::lock_guard lock(*m_context.mutationLock);
    for (const QString &repo : qwenRepoCandidates(model)) {
        const QString root = m_context.roots.currentRoot();
        const QString hub = m_install.qwenModelDirectory(model, repo, root);
        const QString flat = QDir(root).filePath(QStringLiteral("qwen3-speech/") + HuggingFaceDownloader::sanitizedCacheKey(repo));
        for (const QString &target : {hub, flat}) {
            if (ManagedModelFilesystem::safePath(target, root) && exists(target)) {
                // isDir follows links, hence the extra isSymLink test: a link to a folder is
                // unlinked and the folder it points to stays untouched.
                const bool removed = QFileInfo(target).isDir() && !QFileInfo(target).isSymLink()
                    ? QDir(target).removeRecursively()
                    : QFile::remove(target);
                if (removed)
                    modelDeleteStageLog().info(QStringLiteral("Deleted model files at ") + target);
            }
            // Runs even when the target was absent or could not be removed, so an empty parent
            // left by an earlier removal is tidied too.
            removeIfEmpty(QFileInfo(target).path(), root);
        }
    }
    const QString root = m_context.roots.currentRoot();
    removeIfEmpty(QFileInfo(m_install.qwenModelDirectory(model, std::nullopt, std::nullopt)).path(), root);
}

} // namespace brintovale
