/*
 * Downloads managed speech models, or migrates legacy copies, on detached threads, and keeps
 * per-model progress, phase, error and busy flags for display. downloadModel() runs the preflight
 * and then starts one of the two; a download tries the candidate repositories in turn, checks and
 * test-loads the weights in a staging folder, and just then canonicalizes them into the model
 * root. Both kinds of work finish by having the discovery stage rescan, apart from a failed
 * migration. m_mutex guards the kept state and the count of live threads, which shutDown() waits
 * to see reach zero. Message texts are kept as functions and rendered when read.
 */
#include "Services/ModelStore/ModelDownloadStage.h"
#include "Models/L10n.h"
#include "Services/ModelStore/ModelStagingFolder.h"
#include "Services/ModelStore/ManagedModelFilesystem.h"
#include "Services/ModelStore/ModelDependencyStage.h"
#include "Services/ModelStore/ModelDiscoveryStage.h"

#include "Errors/TranscriptionError.h"
#include "Platform/Core/ExceptionText.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/SpeechModels/SpeechModelLibrary.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>
#include <thread>

namespace brintovale {

namespace {

const AppLog &downloadStageLog()
{
    static const AppLog l(QStringLiteral("ModelManager"));
    return l;
}

ModelDownloadStage::KeptState makeState(ModelDownloadPhase phase, ModelDownloadStage::Text message, bool indeterminate)
{
    return {phase, std::move(message), indeterminate};
}

// A fixed text through the interface-language lookup, at the moment it is read.
ModelDownloadStage::Text lookup(const QString &key)
{
    return [key] { return L10n::translated(key); };
}


// What went wrong (the network, the disk, the check) without the "model download failed"
// that every notice of it already says around it.
QString downloadFailureCause(const std::exception_ptr &error)
{
    // Rethrowing recovers the exception's type. The bare reason is used for the
    // modelDownloadFailed kind alone; other errors, including other kinds of TranscriptionError,
    // fall through to their full text.
    try {
        std::rethrow_exception(error);
    } catch (const TranscriptionError &e) {
        if (e.kind() == TranscriptionError::Kind::modelDownloadFailed)
            return L10n::translated(e.reason());
    } catch (...) {
    }
    return exceptionText(error);
}

} // namespace

ModelDownloadStage::ModelDownloadStage(ModelStageContext context, ModelDiscoveryStage &discovery,
                                       ModelDependencyStage &dependencies, ModelLoader loader,
                                       WeightDownloader downloader, Preflight preflight)
    : m_context(std::move(context)), m_install(m_context), m_discovery(discovery), m_dependencies(dependencies),
      m_loader(std::move(loader)), m_downloader(std::move(downloader)), m_preflight(std::move(preflight))
{
    // Callers may replace the loader, downloader and preflight; an empty one gets its working
    // default here, so later code calls them without testing.
    if (!m_loader)
        m_loader = [](const QString &folder, const QString &repo, const std::function<void(double, const QString &)> &p) {
            SpeechModelLibrary::shared()->testLoadRecognitionModel({folder, repo}, p);
        };
    if (!m_downloader)
        m_downloader = [](const QString &repo, const QString &dest, const QStringList &extra, const ProgressHandler &p,
                          const StatusHandler &s, const CancellationToken &cancel) {
            HuggingFaceDownloader::downloadWeights(repo, dest, extra, p, s, cancel);
        };
    if (!m_preflight)
        m_preflight = [root = m_context.roots](TranscriptionModel model, bool downloaded) {
            const QString folder = root.currentRoot();
            return ModelDependencyChecker::report(model, downloaded, folder, ModelDependencyChecker::probe(folder)).issues;
        };
}

ModelDownloadStage::~ModelDownloadStage() { shutDown(); }

// Cancels the downloads and waits for the threads, which use this object. Migrations have no entry
// in m_running and so are not cancelled, but m_liveTasks counts them, so this waits for them to
// finish.
void ModelDownloadStage::shutDown()
{
    std::unique_lock lock(m_mutex);
    for (auto &[raw, source] : m_running)
        source.cancel();
    m_idle.wait(lock, [this] { return m_liveTasks == 0; });
}

QStringList ModelDownloadStage::additionalFiles()
{
    return {QStringLiteral("vocab.json"), QStringLiteral("merges.txt"), QStringLiteral("tokenizer_config.json")};
}

// Runs f under m_mutex and emits after releasing it. Since the mutex is not recursive, f must not
// call a method that locks it, while a directly connected slot may read the state freely.
template<typename F>
void ModelDownloadStage::change(TranscriptionModel model, F &&f)
{
    {
        std::lock_guard lock(m_mutex);
        f();
    }
    Q_EMIT stateChanged(rawValue(model));
}

void ModelDownloadStage::setState(TranscriptionModel model, const KeptState &state)
{
    change(model, [&] { m_states.insert(rawValue(model), state); });
}

// Progress never moves backwards within a run: if a first repository reached 0.64 and the next one
// reports 0.1, the kept value stays 0.64. The raw status is captured instead of its translation,
// so the message follows a later change of language.
void ModelDownloadStage::update(TranscriptionModel model, double progress, const QString &status)
{
    const auto c = DownloadProgressProjection::classify(status, progress);
    const Text message = [status] { return DownloadProgressProjection::localizedMessage(status); };
    const QString raw = rawValue(model);
    change(model, [&] {
        m_progress.insert(raw, std::max(m_progress.value(raw, 0.0), progress));
        m_states.insert(raw, makeState(c.phase, message, c.prefersIndeterminateProgress));
    });
}

// An empty result means that no download was started: one is already running, the model is not
// managed, the preflight blocks it, or a legacy copy is being migrated instead. The migration runs
// in the background without a future.
std::optional<std::shared_future<void>> ModelDownloadStage::downloadModel(TranscriptionModel model)
{
    const QString raw = rawValue(model);
    {
        std::lock_guard lock(m_mutex);
        if (m_isDownloading.value(raw))
            return std::nullopt;
    }
    if (!supportsManagedDownload(model)) {
        downloadStageLog().warning(QStringLiteral("Skipping managed download for ") + displayName(model)
                      + QStringLiteral("; model requires external runtime support"));
        return std::nullopt;
    }
    std::vector<ModelDependencyIssue> blocking;
    for (const auto &issue : m_preflight(TranscriptionModel::qwen3ASR06B4Bit, m_discovery.isDownloaded(model)))
        if (issue.isBlocking)
            blocking.push_back(issue);
    if (!blocking.empty()) {
        // The first blocking issue alone is shown. Its text is recorded as error, state and
        // post-install message, and marked as an error there if it is an appPackaging issue.
        const ModelDependencyIssue &issue = blocking.front();
        downloadStageLog().error(QStringLiteral("Skipping download for ") + displayName(model) + QStringLiteral(": ") + issue.message);
        change(model, [&] {
            const Text message = [text = issue.message] { return text; };
            m_errors.insert(raw, message);
            m_states.insert(raw, makeState(ModelDownloadPhase::failed, message, true));
            m_isDownloading.insert(raw, false);
        });
        m_dependencies.setMessage(raw, {issue.message, issue.kind == ModelDependencyIssueKind::appPackaging});
        return std::nullopt;
    }
    // An older copy on disk is reused rather than fetched again. This comes after the preflight,
    // so a blocking issue stops a migration as well.
    if (m_discovery.legacyMigratableModels().contains(raw)) {
        migrateLegacyModel(model);
        return std::nullopt;
    }
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = promise->get_future().share();
    CancellationToken token;
    {
        std::lock_guard lock(m_mutex);
        // Tested again because the mutex was free during the preflight, when a second call could
        // have started the same model. This test and setting the flag share one lock, so one of
        // two racing calls wins.
        if (m_isDownloading.value(raw))
            return std::nullopt;
        m_isDownloading.insert(raw, true);
        m_progress.insert(raw, 0);
        m_states.insert(raw, makeState(ModelDownloadPhase::preparing, lookup(QStringLiteral("准备下载...")), true));
        m_errors.remove(raw);
        m_bytes.remove(raw);
        // A fresh source for each run keeps an earlier cancellation from stopping this one. The
        // token is taken before the lock is released, while the entry is sure to exist.
        m_running[raw] = CancellationSource();
        token = m_running[raw].token();
        // Counted before the thread exists, so a shutDown() arriving in between already waits for
        // it.
        ++m_liveTasks;
    }
    m_dependencies.removeMessage(raw);
    Q_EMIT stateChanged(raw);
    std::thread([this, model, token, promise] {
        runDownload(model, token);
        // The lock is held to the end of the thread's work on this object: shutDown() cannot
        // return from its wait until it is released. The entry in m_running is gone before the
        // future becomes ready.
        std::lock_guard lock(m_mutex);
        m_running.erase(rawValue(model));
        --m_liveTasks;
        m_idle.notify_all();
        promise->set_value();
    }).detach();
    return future;
}

// Signals the token and returns without waiting; the future from downloadModel() tells when the
// run has ended. A model with no running download, or one being migrated, is unaffected.
void ModelDownloadStage::cancel(TranscriptionModel model)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_running.find(rawValue(model)); it != m_running.end())
        it->second.cancel();
}

// Turns the outcome of the download into kept state, so failures reach callers through states()
// and errors() and not through the future, which is fulfilled either way.
void ModelDownloadStage::runDownload(TranscriptionModel model, const CancellationToken &cancel)
{
    const QString raw = rawValue(model);
    downloadStageLog().info(QStringLiteral("Starting download for ") + displayName(model));
    try {
        if (m_context.applyModelDownloadEnvironment)
            m_context.applyModelDownloadEnvironment();
        const QString root = m_context.roots.currentRoot();
        // Tested before mkpath, so nothing is created under a root that is refused.
        if (!ManagedModelFilesystem::safePath(root, root))
            throw TranscriptionError::modelDownloadFailed(QStringLiteral("拒绝写入符号链接模型根目录"));
        if (!QDir().mkpath(root))
            throw TranscriptionError::modelDownloadFailed(L10n::render(QStringLiteral("无法创建模型目录: {0}"), {root}));
        downloadQwenModel(model, cancel);
        setState(model, makeState(ModelDownloadPhase::verifying, lookup(QStringLiteral("校验模型文件...")), true));
        change(model, [&] { m_progress.insert(raw, std::max(m_progress.value(raw, 0.0), 0.98)); });
        change(model, [&] {
            m_progress.insert(raw, 1.0);
            m_states.insert(raw, makeState(ModelDownloadPhase::completed, lookup(QStringLiteral("下载完成")), false));
            m_errors.remove(raw);
        });
        // Uses invalidate() and not refreshNow(), since a pass already running may have scanned
        // before the new copy was in place. The busy flag is cleared after the wait, so the model
        // does not look idle before discovery has caught up.
        m_discovery.invalidate().wait();
        change(model, [&] { m_isDownloading.insert(raw, false); });
    } catch (...) {
        const QString description = exceptionText(std::current_exception());
        downloadStageLog().error(QStringLiteral("Download failed for ") + modelName(model) + QStringLiteral(": ") + description);
        // The cause is put into words now, in the language of the moment, because the exception
        // does not outlive the handler; the sentence around it is built at each read.
        const Text message = [cause = downloadFailureCause(std::current_exception())] {
            return DownloadProgressProjection::userFacingDownloadMessage(cause);
        };
        // Unlike on success, the flag is cleared before the rescan. Progress is removed instead of
        // kept, so a failed run shows no leftover fraction.
        change(model, [&] {
            m_isDownloading.insert(raw, false);
            m_progress.remove(raw);
            m_states.insert(raw, makeState(DownloadProgressProjection::phase(description), message, true));
            m_errors.insert(raw, message);
        });
        m_dependencies.removeMessage(raw);
        m_discovery.invalidate().wait();
    }
}

// Tries the candidates in order and returns the first repository whose files download, pass the
// check, load and are canonicalized. A failure moves on to the next one; cancellation ends the
// whole run.
QString ModelDownloadStage::downloadQwenModel(TranscriptionModel model, const CancellationToken &cancel)
{
    m_install.prepareCacheEnvironment();
    setState(model, makeState(ModelDownloadPhase::preparing, lookup(QStringLiteral("准备 Qwen3-ASR 下载...")), true));
    const QString root = m_context.roots.currentRoot();
    QStringList failures;
    const QStringList candidates = qwenRepoCandidates(model);
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const QString &repo = candidates[i];
        if (i > 0)
            setState(model, makeState(ModelDownloadPhase::retrying, lookup(QStringLiteral("切换模型源重试...")), true));
        try {
            const QString folder = m_install.qwenModelDirectory(model, repo, root);
            // The repository name forms part of the folder, so the resulting path is checked
            // against the root before any directory is made.
            if (!ManagedModelFilesystem::safePath(folder, root))
                throw TranscriptionError::modelDownloadFailed(QStringLiteral("拒绝写入模型目录之外的路径"));
            const QString parent = QFileInfo(folder).path();
            if (!QDir().mkpath(parent))
                throw TranscriptionError::modelDownloadFailed(L10n::render(QStringLiteral("无法创建模型目录: {0}"), {parent}));
            // What an interrupted attempt left behind goes before this one starts.
            ModelStagingFolder::removeStale(root);
            // Optional so that construction can sit in its own try block, which turns a
            // runtime_error into a download error, while the object lives on to the end of the
            // attempt.
            std::optional<ModelStagingFolder> staging;
            try {
                staging.emplace(parent, QStringLiteral(".brintovale-download-"));
            } catch (const std::runtime_error &) {
                throw TranscriptionError::modelDownloadFailed(L10n::render(QStringLiteral("无法创建模型目录: {0}"), {parent}));
            }
            // Files go below the staging folder, not into the target, so a partial or unloadable
            // download never takes the place of an installed copy.
            const QString staged = QDir(staging->path()).filePath(QStringLiteral("models/") + repo);
            if (!QDir().mkpath(staged))
                throw TranscriptionError::modelDownloadFailed(L10n::render(QStringLiteral("无法创建模型目录: {0}"), {staged}));
            // Besides the token given to the downloader, this is where a cancel is noticed before
            // work starts. The loader gets no token, so a cancel during the test load does not
            // interrupt it.
            cancel.throwIfCancelled();
            update(model, 0.1, QStringLiteral("Downloading weights..."));
            m_downloader(
                repo, staged, additionalFiles(),
                [this, model](const DownloadProgress &x) {
                    // Byte counts are recorded when the total is known. The inner scope releases
                    // m_mutex before update(), which locks it again.
                    if (x.totalBytes > 0) {
                        std::lock_guard lock(m_mutex);
                        m_bytes.insert(rawValue(model), {x.completedBytes, x.totalBytes});
                    }
                    // The download fills the range up to 0.8: a fraction of 0.5 gives 0.4. A
                    // fraction of 0.05 would give 0.04, but update() keeps the 0.1 set at the
                    // start.
                    update(model, 0.8 * x.fraction, QStringLiteral("Downloading weights..."));
                },
                [this, model](const QString &s) { update(model, 0.8, s); }, cancel);
            update(model, 0.8, QStringLiteral("Downloading weights..."));
            // The cheaper file check precedes the load, and both precede canonicalization.
            // Throwing here counts as a failure of this repository, so the next candidate is
            // tried.
            if (!m_install.isValidQwenInstall(staged, model, repo))
                throw TranscriptionError::modelDownloadFailed(QStringLiteral("下载后的模型文件不完整或不兼容"));
            update(model, 0.8, QStringLiteral("Loading model..."));
            // The test load fills the last fifth: a loader value of 0.5 gives 0.8 + 0.1 = 0.9.
            m_loader(staged, repo, [this, model](double y, const QString &s) { update(model, 0.8 + 0.2 * y, s); });
            // Written into the staged copy once it has loaded, before canonicalize() takes that
            // folder as its source.
            m_install.writeIntegrityManifest(model, repo, staged);
            ManagedModelFilesystem::canonicalize(staged, folder, rawValue(model), repo, ModelInstallStage::requiredFiles(model),
                                                 root, m_context.roots.canonicalizationSourceRoots(),
                                                 *m_context.mutationLock);
            update(model, 1.0, QStringLiteral("Ready"));
            return repo;
        } catch (...) {
            // The token decides, not the type of the exception: a network error caused by the
            // cancel also ends up here as CancellationError, and no other source is tried.
            if (cancel.isCancelled())
                throw CancellationError();
            const QString description = exceptionText(std::current_exception());
            failures << repo + QStringLiteral(": ") + downloadFailureCause(std::current_exception());
            downloadStageLog().warning(QStringLiteral("Qwen3-ASR download failed for ") + displayName(model) + QStringLiteral(" via ")
                          + repo + QStringLiteral(": ") + description);
        }
    }
    // Joins the causes as "repo: cause | repo: cause", so the message shows why each candidate
    // failed.
    throw TranscriptionError::modelDownloadFailed(failures.join(QStringLiteral(" | ")));
}

// Brings a legacy copy to the folder a download would have used. It returns silently if the model
// is busy or no source is found, leaving the state untouched.
void ModelDownloadStage::migrateLegacyModel(TranscriptionModel model)
{
    const QString raw = rawValue(model);
    {
        std::lock_guard lock(m_mutex);
        if (m_isDownloading.value(raw))
            return;
    }
    const QString root = m_context.roots.currentRoot();
    const auto readiness = m_discovery.readiness(model);
    // The copy chosen by discovery has priority; without one, the legacy roots are searched in
    // order and the first installed copy is taken.
    std::optional<QString> source = readiness ? readiness->selectedURL : std::nullopt;
    if (!source) {
        for (const QString &legacy : m_context.roots.legacyRoots())
            if (auto location = m_install.installedManagedModelLocation(model, legacy)) {
                source = location->root;
                break;
            }
    }
    if (!source)
        return;
    const QString repo = readiness && readiness->selectedRepoID ? *readiness->selectedRepoID : repoID(model);
    const QString destination = m_install.qwenModelDirectory(model, repo, root);
    {
        // Checked a second time because the search for a source ran without the lock. As in
        // downloadModel(), the flag and the thread count are set together under it.
        std::lock_guard lock(m_mutex);
        if (m_isDownloading.value(raw))
            return;
        m_isDownloading.insert(raw, true);
        m_progress.insert(raw, 0);
        m_errors.remove(raw);
        m_states.insert(raw, makeState(ModelDownloadPhase::preparing, lookup(QStringLiteral("准备迁移已有模型...")), true));
        ++m_liveTasks;
    }
    Q_EMIT stateChanged(raw);
    std::thread([this, model, raw, source = *source, repo, destination, root] {
        try {
            ManagedModelFilesystem::canonicalize(source, destination, raw, repo, ModelInstallStage::requiredFiles(model),
                                                 root, m_context.roots.canonicalizationSourceRoots(),
                                                 *m_context.mutationLock);
            change(model, [&] {
                m_progress.insert(raw, 1.0);
                m_states.insert(raw, makeState(ModelDownloadPhase::completed, lookup(QStringLiteral("迁移完成")), false));
                m_errors.remove(raw);
            });
            // The legacy mark goes before the rescan, so a download requested later is not turned
            // into another migration on the strength of the old entry.
            m_discovery.markLegacyMigrated(model);
            m_dependencies.removeMessage(raw);
            m_discovery.invalidate().wait();
            change(model, [&] { m_isDownloading.insert(raw, false); });
        } catch (...) {
            const QString description = exceptionText(std::current_exception());
            downloadStageLog().error(QStringLiteral("Legacy model migration failed for ") + displayName(model) + QStringLiteral(": ")
                        + description);
            const Text message = [description] { return DownloadProgressProjection::userFacingMigrationMessage(description); };
            // Here the legacy mark stays and no rescan is requested, so asking for the download
            // again retries the migration.
            change(model, [&] {
                m_isDownloading.insert(raw, false);
                m_progress.remove(raw);
                m_states.insert(raw, makeState(ModelDownloadPhase::failed, message, true));
                m_errors.insert(raw, message);
            });
        }
        // Reached after success and failure alike, and the thread's last use of this object, so
        // that shutDown() can finish.
        std::lock_guard lock(m_mutex);
        --m_liveTasks;
        m_idle.notify_all();
    }).detach();
}

QHash<QString, std::pair<qint64, qint64>> ModelDownloadStage::bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

QHash<QString, double> ModelDownloadStage::progress() const
{
    std::lock_guard lock(m_mutex);
    return m_progress;
}

QHash<QString, ModelDownloadState> ModelDownloadStage::states() const
{
    std::lock_guard lock(m_mutex);
    QHash<QString, ModelDownloadState> out;
    // The texts are rendered while m_mutex is held, so a kept message function must not call back
    // into this stage. A new interface language shows at the next read.
    for (auto it = m_states.cbegin(); it != m_states.cend(); ++it)
        out.insert(it.key(), {it->phase, it->message(), it->prefersIndeterminateProgress});
    return out;
}

QHash<QString, bool> ModelDownloadStage::isDownloading() const
{
    std::lock_guard lock(m_mutex);
    return m_isDownloading;
}

QHash<QString, QString> ModelDownloadStage::errors() const
{
    std::lock_guard lock(m_mutex);
    QHash<QString, QString> out;
    // Rendered under the lock in the same way as in states(), and under the same restriction.
    for (auto it = m_errors.cbegin(); it != m_errors.cend(); ++it)
        out.insert(it.key(), (*it)());
    return out;
}

bool ModelDownloadStage::gemmaDownloaded() const
{
    std::lock_guard lock(m_mutex);
    return m_gemmaDownloaded;
}

void ModelDownloadStage::setGemmaDownloaded(bool installed)
{
    {
        std::lock_guard lock(m_mutex);
        // An unchanged value emits nothing, so repeated discovery results cause no needless
        // updates.
        if (m_gemmaDownloaded == installed)
            return;
        m_gemmaDownloaded = installed;
    }
    // The empty identifier tells listeners that the change belongs to no single managed model.
    Q_EMIT stateChanged(QString());
}

// Clears what is shown for a model without stopping work: a running download is neither cancelled
// nor waited for, and its next update would fill the entries again.
void ModelDownloadStage::forget(TranscriptionModel model)
{
    const QString raw = rawValue(model);
    change(model, [&] {
        m_progress.remove(raw);
        m_states.remove(raw);
        m_errors.remove(raw);
        m_isDownloading.insert(raw, false);
    });
}

} // namespace brintovale
