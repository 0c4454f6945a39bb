/*
 * Scans the candidate folders of the managed models on a detached worker thread, settles which
 * copy is to be used, and publishes the result as a readiness map plus two sets of model
 * identifiers. Requests enter through refreshNow() or invalidate(), which share one refresh loop;
 * a pass resets the state to checking, classifies candidates, lets the selection policy choose,
 * may canonicalize the choice, then publishes. m_refreshLock guards the loop's bookkeeping,
 * m_stateMutex the published state, and the context's mutation lock the generation counter by
 * which a removal voids a running pass. Signals are emitted with none of these locks held, so a
 * directly connected slot may call the getters.
 */
#include "Services/ModelStore/ModelDiscoveryStage.h"
#include "Services/ModelStore/ManagedModelFilesystem.h"

#include "Errors/TranscriptionError.h"
#include "Platform/Core/ExceptionText.h"
#include "Platform/Logging/AppLog.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"

#include <thread>

namespace brintovale {

namespace {

const AppLog &discoveryLog()
{
    static const AppLog instance(QStringLiteral("ModelManager"));
    return instance;
}

} // namespace

ModelDiscoveryStage::ModelDiscoveryStage(ModelStageContext context, Hook beforePublish, Hook onRefreshJoined)
    : m_context(std::move(context)), m_install(m_context), m_beforePublish(std::move(beforePublish)),
      m_onRefreshJoined(std::move(onRefreshJoined))
{
    // Until a first pass has published, the scanned models read as checking, which isDownloaded()
    // answers with false.
    for (TranscriptionModel model : scannedModels())
        m_readiness[model] = ManagedModelReadiness::checking();
}

ModelDiscoveryStage::~ModelDiscoveryStage()
{
    // The detached worker uses this object, so destruction waits until the loop has reset
    // m_refreshTask. Unless shutDown() was called before, a pending extra pass still runs first.
    std::unique_lock lock(m_refreshLock);
    m_loopEnded.wait(lock, [this] { return !m_refreshTask.has_value(); });
}

std::vector<TranscriptionModel> ModelDiscoveryStage::scannedModels()
{
    return {TranscriptionModel::qwen3ASR06B4Bit};
}

std::map<TranscriptionModel, ManagedModelReadiness> ModelDiscoveryStage::modelReadiness() const
{
    std::lock_guard lock(m_stateMutex);
    return m_readiness;
}

std::optional<ManagedModelReadiness> ModelDiscoveryStage::readiness(TranscriptionModel model) const
{
    std::lock_guard lock(m_stateMutex);
    auto it = m_readiness.find(model);
    if (it == m_readiness.end())
        return std::nullopt;
    return it->second;
}

QSet<QString> ModelDiscoveryStage::downloadedModels() const
{
    std::lock_guard lock(m_stateMutex);
    return m_downloaded;
}

QSet<QString> ModelDiscoveryStage::legacyMigratableModels() const
{
    std::lock_guard lock(m_stateMutex);
    return m_legacy;
}

int ModelDiscoveryStage::completedPasses() const
{
    std::lock_guard lock(m_stateMutex);
    return m_passes;
}

// The caller holds m_refreshLock, which makes testing m_refreshTask and setting it a single step.
// The worker shares ownership of the promise, so it can fulfil it after the loop has ended, when
// this object may already be gone.
std::shared_future<void> ModelDiscoveryStage::startLoopLocked()
{
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = promise->get_future().share();
    // After shutdown the future is fulfilled at once and m_refreshTask stays empty, so waiters
    // return without a pass.
    if (m_shutDown) {
        promise->set_value();
        return future;
    }
    m_refreshTask = future;
    std::thread([this, promise] {
        refreshLoop();
        promise->set_value();
    }).detach();
    return future;
}

// Joining queues no further pass. The joined one may have read the folders before a change the
// caller just made, so code that needs its own change to be seen goes through invalidate().
void ModelDiscoveryStage::refreshNow()
{
    std::shared_future<void> task;
    bool joined = false;
    {
        std::lock_guard lock(m_refreshLock);
        if (m_refreshTask) {
            task = *m_refreshTask;
            joined = true;
        } else {
            task = startLoopLocked();
        }
    }
    // The hook and the wait run without m_refreshLock: the loop takes that lock to end, so waiting
    // with it held would deadlock.
    if (joined && m_onRefreshJoined)
        m_onRefreshJoined();
    task.wait();
}

std::shared_future<void> ModelDiscoveryStage::invalidate()
{
    std::lock_guard lock(m_refreshLock);
    // A single flag serves all requests made during a pass. The running loop's future covers the
    // extra pass too, because it is fulfilled when the loop ends, not after each pass.
    if (m_refreshTask) {
        m_mutationRefreshPending = true;
        return *m_refreshTask;
    }
    return startLoopLocked();
}

void ModelDiscoveryStage::shutDown()
{
    std::unique_lock lock(m_refreshLock);
    // Set under the lock the loop takes between passes, so a pending refresh is dropped and the
    // wait lasts for the current pass at most.
    m_shutDown = true;
    m_loopEnded.wait(lock, [this] { return !m_refreshTask.has_value(); });
}

void ModelDiscoveryStage::refreshLoop()
{
    for (;;) {
        performPass();
        // Testing the flag and resetting m_refreshTask happen under one lock. An invalidate()
        // therefore either sets the flag in time for this test or finds no task and starts a new
        // loop; no request falls between the two.
        std::lock_guard lock(m_refreshLock);
        if (m_mutationRefreshPending && !m_shutDown) {
            m_mutationRefreshPending = false;
            continue;
        }
        m_refreshTask.reset();
        m_loopEnded.notify_all();
        return;
    }
}

void ModelDiscoveryStage::performPass()
{
    const std::vector<TranscriptionModel> models = scannedModels();
    quint64 startGeneration;
    {
        // The generation is noted before any folder is read. If it is 4 here and
        // markModelRemoved() raises it to 5 during the scan, the comparison below fails and the
        // stale findings are dropped.
        std::lock_guard lock(*m_context.mutationLock);
        startGeneration = m_refreshGeneration;
    }
    {
        std::lock_guard lock(m_stateMutex);
        // Results of the previous pass are withdrawn for the length of the scan, so readers see
        // checking rather than a copy that may no longer exist.
        m_readiness.clear();
        for (TranscriptionModel model : models)
            m_readiness[model] = ManagedModelReadiness::checking();
        m_downloaded.clear();
        m_legacy.clear();
    }
    Q_EMIT stateChanged();

    std::map<TranscriptionModel, ManagedModelReadiness> found;
    QSet<QString> ready, legacy;
    for (TranscriptionModel model : models) {
        const ManagedModelReadiness r = discoverModel(model);
        found[model] = r;
        if (r.readiness == ManagedModelReadinessKind::ready)
            ready.insert(rawValue(model));
        else if (r.readiness == ManagedModelReadinessKind::legacyReady)
            legacy.insert(rawValue(model));
    }
    const bool gemmaInstalled = m_install.isGemmaLocalModelInstalled();
    if (m_beforePublish)
        m_beforePublish();
    {
        // On a mismatch the models stay at checking and m_passes is not raised; a later pass has
        // to supply the result.
        std::lock_guard lock(*m_context.mutationLock);
        if (m_refreshGeneration != startGeneration)
            return; // a removal overlapped this pass
    }
    {
        // The map, both sets and the counter change under one lock, so no getter sees them half
        // replaced.
        std::lock_guard lock(m_stateMutex);
        m_readiness = found;
        m_downloaded = ready;
        m_legacy = legacy;
        ++m_passes;
    }
    Q_EMIT stateChanged();
    if (m_context.relay && m_context.relay->gemmaInstalledPublished)
        m_context.relay->gemmaInstalledPublished(gemmaInstalled);
}

std::vector<ManagedModelCandidate> ModelDiscoveryStage::managedCandidates(TranscriptionModel model) const
{
    const QString current = m_context.roots.currentRoot();
    const QStringList required = ModelInstallStage::requiredFiles(model);
    std::vector<ManagedModelCandidate> out;
    for (const auto &location : ManagedModelPaths::candidateLocations(
             m_context.roots.bundledRoot(), current, m_context.roots.legacyRoots(), qwenRepoCandidates(model),
             [](const QString &id) { return HuggingFaceDownloader::sanitizedCacheKey(id); })) {
        // Classification looks at the candidate first; the verifyCopy load check runs just for
        // copies that pass it. A copy that fails to load stays in the list as incompatible, so the
        // policy still sees it and can weigh the others.
        ManagedModelCandidateStatus status = ManagedModelFilesystem::classifyCandidate(
            location.root, rawValue(model), location.repoID, required, location.searchRoot);
        // Present files are not yet weights the engine can open: a header that lies
        // about its length or shapes is found here, not at the first recognition.
        if (status == ManagedModelCandidateStatus::ready() && m_context.verifyCopy) {
            try {
                m_context.verifyCopy(location.root);
            } catch (...) {
                discoveryLog().warning(QStringLiteral("Model copy at ") + location.root + QStringLiteral(" does not load: ")
                                       + exceptionText(std::current_exception()));
                status = ManagedModelCandidateStatus::incompatible(QStringLiteral("模型文件不完整或不兼容"));
            }
        }
        out.push_back({location.root, location.repoID, location.source, location.layout, status});
    }
    return out;
}

// The policy either settles the readiness itself or asks for a copy to be brought to its canonical
// folder. That work's result, success or error text, goes back to the policy for the final
// readiness, so a failed canonicalization does not throw out of the pass.
ManagedModelReadiness ModelDiscoveryStage::discoverModel(TranscriptionModel model) const
{
    const QStringList required = ModelInstallStage::requiredFiles(model);
    const QString current = m_context.roots.currentRoot();
    const auto verdict = ModelSelectionPolicy::select(managedCandidates(model), [&](const QString &repo) {
        return m_install.qwenModelDirectory(model, repo, current);
    });
    if (auto settled = std::get_if<ManagedModelReadiness>(&verdict))
        return *settled;
    const auto &c = std::get<ModelSelectionPolicy::Canonicalization>(verdict);
    ModelSelectionPolicy::CanonicalizationOutcome outcome;
    // An existing target with the same required files is taken as it stands, which spares
    // canonicalizing the model again on every pass.
    if (c.existingCanonicalPresent && ManagedModelFilesystem::modelContentsMatch(c.source, c.target, required)) {
        outcome.kind = ModelSelectionPolicy::CanonicalizationOutcome::Kind::alreadyCanonical;
    } else {
        try {
            ManagedModelFilesystem::canonicalize(c.source, c.target, rawValue(model), c.repoID, required, current,
                                                 m_context.roots.canonicalizationSourceRoots(), *m_context.mutationLock);
            outcome.kind = ModelSelectionPolicy::CanonicalizationOutcome::Kind::canonicalized;
        } catch (...) {
            outcome.kind = ModelSelectionPolicy::CanonicalizationOutcome::Kind::failed;
            outcome.message = exceptionText(std::current_exception());
        }
    }
    return ModelSelectionPolicy::resolveCanonicalization(c, outcome);
}

bool ModelDiscoveryStage::isDownloaded(TranscriptionModel model) const
{
    // Needs no managed copy, so it counts as present whatever the scan found.
    if (model == TranscriptionModel::appleSpeech)
        return true;
    std::lock_guard lock(m_stateMutex);
    // A legacy copy also yields false here, because performPass() puts just the ready kind into
    // m_downloaded.
    auto it = m_readiness.find(model);
    if (it != m_readiness.end() && it->second.readiness == ManagedModelReadinessKind::checking)
        return false;
    return m_downloaded.contains(rawValue(model));
}

// Falls back step by step: the repository of the published selection, then a bundled copy if the
// default bundled root is in use, then an installed copy, then the model's default. The middle
// steps look at the installation directly, so an answer is possible while readiness is still
// checking.
QString ModelDiscoveryStage::activeRepoID(TranscriptionModel model) const
{
    if (!isQwen3ASR(model))
        return repoID(model);
    if (auto r = readiness(model); r && r->selectedRepoID
        && r->readiness != ManagedModelReadinessKind::incompatible && r->readiness != ManagedModelReadinessKind::missing)
        return *r->selectedRepoID;
    if (m_context.roots.usesDefaultBundledRoot)
        if (auto b = m_install.bundledQwenRepoLocation(model))
            return b->repoID;
    if (auto i = m_install.installedQwenRepoLocation(model, m_context.roots.currentRoot()))
        return i->repoID;
    return repoID(model);
}

LoadableModelLocation ModelDiscoveryStage::loadableQwenModelLocation(TranscriptionModel model) const
{
    if (!isQwen3ASR(model))
        throw TranscriptionError::engineInitFailed(QStringLiteral("Qwen3-ASR 模型状态尚未准备好"));
    return ModelSelectionPolicy::loadableLocation(readiness(model));
}

// Raising the generation comes first, so a pass that scanned the removed copy cannot pass its
// generation check afterwards. No pass is started here: the model stays at checking until one
// publishes.
void ModelDiscoveryStage::markModelRemoved(TranscriptionModel model)
{
    {
        std::lock_guard lock(*m_context.mutationLock);
        ++m_refreshGeneration;
    }
    {
        std::lock_guard lock(m_stateMutex);
        m_readiness[model] = ManagedModelReadiness::checking();
        m_downloaded.remove(rawValue(model));
        m_legacy.remove(rawValue(model));
    }
    Q_EMIT stateChanged();
}

// Takes the model off the legacy set at once, ahead of the next pass. Readiness is left alone and
// the generation is not raised, so a running pass still publishes.
void ModelDiscoveryStage::markLegacyMigrated(TranscriptionModel model)
{
    {
        std::lock_guard lock(m_stateMutex);
        m_legacy.remove(rawValue(model));
    }
    Q_EMIT stateChanged();
}

} // namespace brintovale
