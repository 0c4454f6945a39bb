/*
 * Finds, checks, downloads and deletes the companion models that file transcription needs beside
 * its main model. A background loop runs passes: each looks through the candidate copies of every
 * repository, may bring one to its canonical folder, and then publishes the outcome with the
 * changed signal. Downloads and deletions run on threads of their own and end by asking for
 * another pass. m_stateMutex guards the published state, m_refreshLock the loop, m_mutationLock
 * changes on disk and m_verifiedMutex the remembered load verdicts. The threads are detached, so
 * shutDown and the destructor wait for them by counter and condition variable.
 */
#include "Services/ModelStore/FileTranscriptionModelManager.h"
#include "Services/ModelStore/IntegrityManifestRules.h"
#include "Services/ModelStore/ModelStagingFolder.h"
#include "Services/ModelStore/ManagedModelFilesystem.h"
#include "Services/ModelStore/ModelManager.h"

#include "Errors/TranscriptionError.h"
#include "Models/L10n.h"
#include "Platform/Core/ExceptionText.h"
#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Core/ProcessIdentity.h"
#include "Platform/Logging/AppLog.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>
#include <stdexcept>
#include <thread>

namespace brintovale {

namespace {

const AppLog &log()
{
    static const AppLog instance(QStringLiteral("ModelManager"));
    return instance;
}

// Guards the shared slot in both shared() and setShared().
std::mutex sharedMutex;
// Made after the notification centre, so the manager (which observes it) goes first at exit.
std::shared_ptr<FileTranscriptionModelManager> &sharedInstance()
{
    NotificationCenter::shared();
    static std::shared_ptr<FileTranscriptionModelManager> slot;
    return slot;
}

const QString kMissing = QStringLiteral("未找到模型副本");
// An uninstall marker must hold exactly this text. removeInstalledModel also expects to write 2
// bytes, so a longer text needs that check changed as well.
const QString kMarkerContent = QStringLiteral("v1");

// The platform's "no permission" refusal: a marker path, a link on the way to a folder.
std::runtime_error noPermission()
{
    return std::runtime_error("You don’t have permission to change this item.");
}

// exists() follows links and says no for one whose target is gone; the second test makes such a
// dangling link count as an item too.
bool itemExists(const QString &path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); }

// A copy whose files are there but did not pass their check.
bool refusedCopy(const ManagedModelReadiness &r)
{
    return r.readiness == ManagedModelReadinessKind::incompatible || r.readiness == ManagedModelReadinessKind::incomplete;
}

// Ranks the outcomes of a companion's repositories, so that discover can report the gravest: one
// missing (1) and one incompatible (4) give incompatible. Kinds that are no problem rank 0.
int severity(ManagedModelReadinessKind kind)
{
    switch (kind) {
    case ManagedModelReadinessKind::missing: return 1;
    case ManagedModelReadinessKind::legacyReady: return 2;
    case ManagedModelReadinessKind::incomplete: return 3;
    case ManagedModelReadinessKind::incompatible: return 4;
    default: return 0;
    }
}

} // namespace

FileTranscriptionModelManager::FileTranscriptionModelManager(Options options) : m_options(std::move(options))
{
    // Both companions start as checking, so isDownloaded answers no until the first pass has
    // published.
    for (Companion c : {Companion::pyannoteDiarization, Companion::qwen3ForcedAligner})
        m_readiness[c] = ManagedModelReadiness::checking();
    // The observer holds a bare this, which is why the destructor clears the observations before
    // anything else.
    if (m_options.registerNotifications)
        m_observations.emplace_back(QStringLiteral("ModelDirectoryChanged"),
                                    [this](const Notification &) { invalidateDownloadedModels(); });
    // Comes last because the loop's thread uses the members at once.
    if (m_options.autoRefresh)
        refreshDownloadedModels();
}

FileTranscriptionModelManager::~FileTranscriptionModelManager()
{
    // The order matters: first no notification may start new work, then a load under way in a
    // process of its own is ended so that its pass can finish, and only then do the waits begin.
    m_observations.clear();
    m_trial.stop();
    {
        std::unique_lock lock(m_refreshLock);
        // The loop's thread is detached and cannot be joined; an empty m_refreshTask is the sign
        // that it is done with this object.
        m_loopEnded.wait(lock, [this] { return !m_refreshTask.has_value(); });
    }
    std::unique_lock lock(m_stateMutex);
    // Download and deletion threads share this counter and use the object until they have lowered
    // it.
    m_downloadsIdle.wait(lock, [this] { return m_liveDownloads == 0; });
}

std::shared_ptr<FileTranscriptionModelManager> FileTranscriptionModelManager::shared()
{
    std::lock_guard lock(sharedMutex);
    return sharedInstance();
}

void FileTranscriptionModelManager::setShared(std::shared_ptr<FileTranscriptionModelManager> manager)
{
    std::lock_guard lock(sharedMutex);
    sharedInstance() = std::move(manager);
}

// This provider and the two below are optional. They are stored under the state lock because
// deletionUnavailableReason copies them under it, possibly on another thread.
void FileTranscriptionModelManager::setForegroundBusy(std::function<bool()> provider)
{
    std::lock_guard lock(m_stateMutex);
    m_foregroundBusy = std::move(provider);
}

void FileTranscriptionModelManager::setQueueProcessing(std::function<bool()> provider)
{
    std::lock_guard lock(m_stateMutex);
    m_queueProcessing = std::move(provider);
}

void FileTranscriptionModelManager::setImportedJobCount(std::function<int()> provider)
{
    std::lock_guard lock(m_stateMutex);
    m_importedJobCount = std::move(provider);
}

// Changes published state under the lock and signals after releasing it, so a slot that runs
// directly can call the getters, which take the same lock. For the same reason f must not call
// those getters itself. The signal is emitted on the calling thread, which is often a worker.
template<typename F>
void FileTranscriptionModelManager::change(F &&f)
{
    {
        std::lock_guard lock(m_stateMutex);
        f();
    }
    Q_EMIT changed();
}

// ---- rules ----

std::vector<FileTranscriptionModelManager::Artifact> FileTranscriptionModelManager::artifacts(Companion companion) const
{
    // Every required file is named to the download engine: these repositories hold no
    // safetensors, which is all the engine fetches unasked (with config.json).
    if (companion == Companion::pyannoteDiarization)
        return {{m_options.segmentationRepoID, m_options.segmentationFiles, m_options.segmentationFiles, 0, 0.45,
                 QStringLiteral("下载 Pyannote 分割模型...")},
                {m_options.speakerEmbeddingRepoID, m_options.speakerEmbeddingFiles, m_options.speakerEmbeddingFiles, 0.45,
                 0.5, QStringLiteral("下载说话人嵌入模型...")},
                {m_options.voiceActivityRepoID, m_options.voiceActivityFiles, m_options.voiceActivityFiles, 0.95, 0.05,
                 QStringLiteral("下载语音活动检测模型...")}};
    // The first list is what a copy must hold, the second what the download engine is asked for;
    // config.json is left out of the second because the engine fetches it unasked. As the only
    // repository, it takes the whole progress span from 0 to 1.
    return {{m_options.forcedAlignerRepoID,
             {QStringLiteral("config.json"), QStringLiteral("vocab.json"), QStringLiteral("merges.txt"),
              QStringLiteral("tokenizer_config.json"), QStringLiteral("quantize_config.json"),
              QStringLiteral("model.safetensors")},
             {QStringLiteral("model.safetensors"), QStringLiteral("vocab.json"), QStringLiteral("merges.txt"),
              QStringLiteral("tokenizer_config.json"), QStringLiteral("quantize_config.json")},
             0, 1, QStringLiteral("下载对齐模型...")}};
}

// Every repository but the aligner's counts as part of the diarization set, so a further companion
// would need a case of its own here.
FileTranscriptionModelManager::Companion FileTranscriptionModelManager::companionFor(const QString &repoID) const
{
    return repoID == m_options.forcedAlignerRepoID ? Companion::qwen3ForcedAligner : Companion::pyannoteDiarization;
}

// Asked of the options at each call, so the manager holds no root of its own that could go stale.
QString FileTranscriptionModelManager::currentRoot() const { return m_options.roots.currentRoot(); }

// The one folder a repository is brought to: root /m and repository a/b give
// /m/qwen3-speech/models/a/b. removeInstalledFiles spells out the same layout, so the two must
// change together.
QString FileTranscriptionModelManager::canonicalURL(const QString &repoID) const
{
    return QDir(currentRoot()).filePath(QStringLiteral("qwen3-speech/models/") + repoID);
}

QString FileTranscriptionModelManager::uninstallMarkerName(Companion companion)
{
    return QStringLiteral(".brintovale-uninstalled-") + rawValue(companion);
}

QString FileTranscriptionModelManager::uninstallMarker(Companion companion) const
{
    return QDir(currentRoot()).filePath(uninstallMarkerName(companion));
}

std::vector<ManagedModelCandidate> FileTranscriptionModelManager::candidates(const Artifact &artifact) const
{
    const Companion companion = companionFor(artifact.repoID);
    // After an uninstall only the current root is searched. Otherwise a bundled or legacy copy,
    // which removal does not touch, would bring the model back at the next pass.
    const bool uninstalled = itemExists(uninstallMarker(companion));
    const std::optional<QString> bundled = uninstalled ? std::nullopt : m_options.roots.bundledRoot();
    const QStringList legacy = uninstalled ? QStringList() : m_options.roots.legacyRoots();
    std::vector<ManagedModelCandidate> out;
    for (const auto &location : ManagedModelPaths::candidateLocations(
             bundled, currentRoot(), legacy, {artifact.repoID},
             [](const QString &id) { return HuggingFaceDownloader::sanitizedCacheKey(id); })) {
        ManagedModelCandidateStatus status = ManagedModelFilesystem::classifyCandidate(
            location.root, rawValue(companion), location.repoID, artifact.requiredFiles, location.searchRoot);
        // Files that are there but were never checked (no manifest) must still load:
        // a stand-in of a few bytes is not a model.
        QString reason;
        // The load check can be slow, so it runs only on copies that already passed the look at
        // their files. A failure turns ready into incompatible and carries the reason along.
        if (status == ManagedModelCandidateStatus::ready() && !verifiedCopy(companion, artifact, location.root, &reason))
            status = ManagedModelCandidateStatus::incompatible(reason);
        out.push_back({location.root, location.repoID, location.source, location.layout, status});
    }
    return out;
}

bool FileTranscriptionModelManager::verifiedCopy(Companion companion, const Artifact &artifact, const QString &folder,
                                                 QString *reason) const
{
    // Only a diarization copy without an integrity manifest is loaded for proof. Any other copy
    // passes here at once, and reason is left as the caller had it.
    if (companion != Companion::pyannoteDiarization || !m_options.verifyCopy ||
        itemExists(QDir(folder).filePath(ModelIntegrityManifest::fileName())))
        return true;
    // A load costs far more than a look at the files: a copy whose files are as they
    // were when it was last loaded keeps that answer (every refresh asks again).
    QString signature;
    // The signature joins name, size and change time of each required file, such as
    // "a.bin:1024:5000;". A new size or time makes the remembered answer void; the contents are
    // not read.
    for (const QString &name : artifact.requiredFiles) {
        const QFileInfo info(QDir(folder).filePath(name));
        signature += QStringLiteral("%1:%2:%3;").arg(name).arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch());
    }
    {
        // The lock covers the lookup only and is not held during the load, which may take long.
        // Two threads may therefore load the same folder at once, and the later verdict is the one
        // kept.
        std::lock_guard lock(m_verifiedMutex);
        if (auto it = m_verified.find(folder); it != m_verified.end() && it->second.first == signature) {
            if (reason)
                *reason = it->second.second.reason;
            return it->second.second.loads;
        }
    }
    // An empty answer means that no trial took place, not that the copy failed; only then is it
    // loaded inside this process.
    const std::optional<Verdict> tried = loadsInTrial(artifact, folder, signature);
    const Verdict verdict = tried ? *tried : loadsHere(artifact, folder, signature);
    if (reason)
        *reason = verdict.reason;
    std::lock_guard lock(m_verifiedMutex);
    // Each folder keeps one verdict, so the answer for changed files replaces the old one.
    m_verified[folder] = {signature, verdict};
    return verdict.loads;
}

namespace {

// A mark's lines: the files' signature, the process that wrote it, the folder, and
// for a load that crashed its reader the word "crashed".
const QByteArray kCrashed = QByteArrayLiteral("crashed");

// What is wrong with a copy that does not load, in a user's words, from the reader's
// own reason (the readers' texts name the fault they stopped at).
const QString kDamaged = QStringLiteral("模型文件已损坏或下载不完整，请重新下载。");
// For a file that reads well but does not have the shape the network needs.
const QString kNotTheModel = QStringLiteral("这不是所需的模型文件，请重新下载。");
const QString kRunsCode = QStringLiteral("模型文件试图运行代码，已拒绝加载，请重新下载。");
const QString kCrashesReader = QStringLiteral("模型文件使读取程序崩溃，已不再加载，请重新下载。");

// Picks the user's text by phrases from the reader's error, so these phrases must stay in step
// with the reader's wording. Attempts to run code are tested first, and a reason that matches
// nothing counts as damage.
QString refusalReason(const QString &why)
{
    for (const char *code : {"which a weights file has no need of", "operation this reader does not run",
                             "outside object that is no tensor storage", "attribute of something that is no configuration"})
        if (why.contains(QLatin1String(code)))
            return kRunsCode;
    if (why.contains(QLatin1String("where the network needs")))
        return kNotTheModel;
    return kDamaged;
}

// Writes the lines that the readers of a mark address by number: 0 the signature, 1 the process, 2
// the folder and, after a crash only, 3 the word. A mark without the last line gives an empty
// value(3), so it never passes for a crash seen in a trial.
QByteArray markText(const QString &signature, const QString &folder, bool crashed)
{
    QByteArray text = (signature + QLatin1Char('\n') + ProcessIdentity::current() + QLatin1Char('\n')
                       + QDir::cleanPath(folder)).toUtf8();
    if (crashed)
        text += '\n' + kCrashed;
    return text;
}

void writeMark(const QString &mark, const QByteArray &text)
{
    // QSaveFile puts the finished file in place only at commit, so nobody reads half a mark. A
    // failure is logged and no more: the check goes on without the mark.
    QSaveFile out(mark);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
        log().warning(QStringLiteral("Could not record the load of a speaker model copy: ") + out.errorString());
}

} // namespace

void FileTranscriptionModelManager::forgetGoneMarks() const
{
    // Marks of folders gone since (a download's staging folder, a deleted copy) go too.
    const QDir root(currentRoot());
    // The names begin with a dot, so without QDir::Hidden the listing would leave them out.
    for (const QString &name : root.entryList({QStringLiteral(".brintovale-loading-*")}, QDir::Files | QDir::Hidden)) {
        QFile other(root.filePath(name));
        if (other.open(QIODevice::ReadOnly)) {
            const QString of = QString::fromUtf8(other.readAll().split('\n').value(2));
            other.close();
            // A mark with no folder line is kept, since nothing shows that its folder is gone.
            if (!of.isEmpty() && !QFileInfo::exists(of))
                QFile::remove(other.fileName());
        }
    }
}

// Loads the copy in a separate process, so that a crash ends that process and not the application.
// Exit code 0 means that it loads, 3 that memory ran short, and any other code that it was
// refused, with the reason in the output. An empty result sends verifiedCopy on to loadsHere.
std::optional<FileTranscriptionModelManager::Verdict>
FileTranscriptionModelManager::loadsInTrial(const Artifact &artifact, const QString &folder, const QString &signature) const
{
    if (!m_options.trialCommand)
        return std::nullopt;
    forgetGoneMarks();
    // A copy whose load crashed its reader before is not loaded again, even apart.
    const QString mark = loadMark(folder);
    if (QFile leftover(mark); leftover.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = leftover.readAll().split('\n');
        // Both must hold: the same files and a recorded crash. A mark for other files, or one that
        // loadsHere wrote before a load, does not stop the trial.
        if (lines.value(0) == signature.toUtf8() && lines.value(3) == kCrashed) {
            log().warning(QStringLiteral("Speaker model copy at ") + folder
                          + QStringLiteral(" crashed its reader before; not loading it again (re-download it)"));
            return Verdict{false, kCrashesReader};
        }
    }
    const QStringList command = m_options.trialCommand(artifact.repoID, folder);
    if (command.isEmpty())
        return std::nullopt;
    // Waits here until the child ends. Stopping m_trial from shutDown or the destructor is what
    // cuts a long load short.
    const ChildProcess::Result r = m_trial.run(command.first(), command.mid(1));
    if (r.stopped)
        return Verdict{false, kDamaged}; // the application is quitting: nothing is concluded
    if (!r.started) {
        log().warning(QStringLiteral("Could not start the separate check of a speaker model copy; loading it here"));
        return std::nullopt;
    }
    if (r.signalled) {
        log().warning(QStringLiteral("Speaker model copy at %1 does not load: its reader crashed (signal %2); not loading it again (re-download it)")
                          .arg(folder)
                          .arg(r.signal));
        // The remembered verdict goes with this process, while the mark stays on disk, so the next
        // start does not crash a reader on the same files again.
        writeMark(mark, markText(signature, folder, true));
        return Verdict{false, kCrashesReader};
    }
    // The child ended by itself, so an older mark for this folder no longer applies, whatever the
    // exit code says.
    QFile::remove(mark);
    if (r.exitCode == 0)
        return Verdict{};
    if (r.exitCode == 3) {
        // Memory ran short: nothing is known of the files, which are not refused for it.
        log().warning(QStringLiteral("Speaker model copy at ") + folder
                      + QStringLiteral(" could not be checked: not enough memory to load it"));
        return Verdict{};
    }
    // The child's output serves as the reason: the log gets it in full, the user gets the matching
    // fixed text.
    const QString why = QString::fromUtf8(r.output).trimmed();
    log().warning(QStringLiteral("Speaker model copy at ") + folder + QStringLiteral(" does not load: ") + why);
    return Verdict{false, refusalReason(why)};
}

FileTranscriptionModelManager::Verdict FileTranscriptionModelManager::loadsHere(const Artifact &artifact, const QString &folder,
                                                                               const QString &signature) const
{
    // A load that kills the process (a hostile file, a fault in a reader) must not run
    // again at every start: a mark goes down (durably) before the load and is removed
    // after it, so a mark left by a process that no longer runs is a load that never
    // came back. The mark names its process by boot, id and start time: in a PID
    // namespace every start may get the same id. It holds for these files only: a new
    // download or other files load afresh.
    forgetGoneMarks();
    const QString mark = loadMark(folder);
    const QString self = ProcessIdentity::current();
    if (QFile leftover(mark); leftover.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = leftover.readAll().split('\n');
        leftover.close();
        const QString owner = QString::fromUtf8(lines.value(1));
        // A mark of this process or of one still running may belong to a load under way and proves
        // nothing. Only a mark whose owner has ended tells of a load that never came back.
        const bool left = owner != self && !ProcessIdentity::isRunning(owner);
        // The signature must match too: if the owner is gone but a file has a new size, the copy
        // gets a fresh try.
        if (lines.value(0) == signature.toUtf8() && left) {
            log().warning(QStringLiteral("Speaker model copy at ") + folder
                          + QStringLiteral(" was being loaded when the application last ended; not loading it again (re-download it)"));
            return Verdict{false, kCrashesReader};
        }
    }
    writeMark(mark, markText(signature, folder, false));
    // Starts out as a copy that loads, and only a reader's error changes that. Running out of
    // memory leaves it as it is, because it says nothing about the files.
    Verdict verdict;
    try {
        m_options.verifyCopy(artifact.repoID, folder);
    } catch (const std::bad_alloc &) {
        log().warning(QStringLiteral("Speaker model copy at ") + folder
                      + QStringLiteral(" could not be checked: not enough memory to load it"));
    } catch (...) {
        const QString why = exceptionText(std::current_exception());
        log().warning(QStringLiteral("Speaker model copy at ") + folder + QStringLiteral(" does not load: ") + why);
        verdict = {false, refusalReason(why)};
    }
    // Reached after an error as well as after a success, since in both cases the load came back.
    // Only the death of the process leaves the mark behind.
    QFile::remove(mark);
    return verdict;
}

// Names the mark by the first 16 hex digits of the path's hash, which gives a short file name
// without slashes. The path is cleaned first, so /m//a and /m/a share one mark.
QString FileTranscriptionModelManager::loadMark(const QString &folder) const
{
    const QByteArray key = QCryptographicHash::hash(QDir::cleanPath(folder).toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return QDir(currentRoot()).filePath(QStringLiteral(".brintovale-loading-") + QString::fromLatin1(key));
}

// Canonicalisation gets this check together with the mutation lock, so that an uninstall made in
// the meantime stops a copy from being put back. The marker's path is fixed when the check is
// made.
std::function<void()> FileTranscriptionModelManager::markerCheck(Companion companion) const
{
    return [marker = uninstallMarker(companion)] {
        if (itemExists(marker))
            throw std::runtime_error("The file doesn’t exist.");
    };
}

// Settles each repository of the companion in turn: one usable as it stands is selected, one that
// needs a move is canonicalised, and the rest are merged as problems. The companion is ready only
// if no repository had a problem; otherwise the gravest one is the answer. It can change the disk
// and run loads, so it belongs on a worker thread.
ManagedModelReadiness FileTranscriptionModelManager::discover(Companion companion) const
{
    std::optional<ManagedModelReadiness> worst;
    std::vector<ManagedModelCandidate> selected;
    int duplicates = 0;
    const QString current = currentRoot();
    // Only a graver outcome replaces the current one, so between equals the first repository's is
    // reported.
    auto merge = [&](const ManagedModelReadiness &r) {
        if (!worst || severity(r.readiness) > severity(worst->readiness))
            worst = r;
    };
    // The canonical folder has the hub layout by definition, so the entry is written directly
    // instead of classifying the folder again.
    auto selectAtTarget = [&](const ModelSelectionPolicy::Canonicalization &plan) {
        selected.push_back({plan.target, plan.repoID, plan.sourceTier, ManagedModelLayout::hub,
                            ManagedModelCandidateStatus::ready()});
    };
    for (const Artifact &artifact : artifacts(companion)) {
        const auto list = candidates(artifact);
        const auto verdict = ModelSelectionPolicy::select(
            list, [this](const QString &repo) { return canonicalURL(repo); }, kMissing);
        if (const auto *settled = std::get_if<ManagedModelReadiness>(&verdict)) {
            if (settled->readiness == ManagedModelReadinessKind::ready) {
                duplicates += settled->duplicateCount;
                // Takes the first ready candidate, so the order in which the candidates are listed
                // decides the source that is shown.
                for (const auto &c : list)
                    if (c.status.kind == ManagedModelCandidateStatus::Kind::ready) {
                        selected.push_back(c);
                        break;
                    }
            } else {
                merge(*settled);
            }
            continue;
        }
        const auto &plan = std::get<ModelSelectionPolicy::Canonicalization>(verdict);
        // When the canonical copy already has the same contents, nothing is moved and it is used
        // as it stands.
        if (plan.existingCanonicalPresent
            && ManagedModelFilesystem::modelContentsMatch(plan.source, plan.target, artifact.requiredFiles)) {
            // One of the usable copies is the canonical one and the others are spare: 3 usable
            // give 2 duplicates.
            duplicates += std::max(plan.usableCount - 1, 0);
            selectAtTarget(plan);
            continue;
        }
        // Without a canonical copy the usable ones are all counted as spare beside the new one: 2
        // usable give 2. With one in place it is left out of the count, so 3 give 2.
        duplicates += plan.existingCanonicalPresent ? std::max(plan.usableCount - 1, 0) : plan.usableCount;
        try {
            // Discovery holds no lock here: canonicalisation takes the mutation lock itself.
            ManagedModelFilesystem::canonicalize(plan.source, plan.target, rawValue(companion), plan.repoID,
                                                 artifact.requiredFiles, current,
                                                 m_options.roots.canonicalizationSourceRoots(), m_mutationLock,
                                                 markerCheck(companion));
            selectAtTarget(plan);
        } catch (...) {
            // A failed move becomes this repository's outcome instead of leaving the function, so
            // the remaining repositories are still examined.
            ModelSelectionPolicy::CanonicalizationOutcome outcome;
            outcome.kind = ModelSelectionPolicy::CanonicalizationOutcome::Kind::failed;
            outcome.message = exceptionText(std::current_exception());
            merge(ModelSelectionPolicy::resolveCanonicalization(plan, outcome));
        }
    }
    ManagedModelReadiness result;
    if (!worst) {
        if (selected.empty())
            return {ManagedModelReadinessKind::missing, std::nullopt, std::nullopt, std::nullopt, 0, kMissing};
        result.readiness = ManagedModelReadinessKind::ready;
        result.selectedSource = selected.front().source;
        result.selectedRepoID = selected.front().repoID;
        result.selectedURL = selected.front().root;
        result.duplicateCount = duplicates;
        return result;
    }
    result = *worst;
    // Fills only the gaps. The problem's own source, repository and folder stand, and a usable
    // repository supplies what it left empty.
    if (!selected.empty()) {
        if (!result.selectedSource)
            result.selectedSource = selected.front().source;
        if (!result.selectedRepoID)
            result.selectedRepoID = selected.front().repoID;
        if (!result.selectedURL)
            result.selectedURL = selected.front().root;
    }
    // The total over all repositories replaces the count that the single worst outcome brought
    // with it.
    result.duplicateCount = duplicates;
    return result;
}

// ---- refresh ----

std::shared_future<void> FileTranscriptionModelManager::startLoopLocked()
{
    // The caller must hold m_refreshLock. The promise is shared because the thread outlives this
    // call.
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = promise->get_future().share();
    // After shutdown no loop starts, and a finished future is returned so that a caller who waits
    // on it does not hang.
    if (m_shutDown) {
        promise->set_value();
        return future;
    }
    // Set while the caller still holds the lock, so the new thread cannot clear it before it is
    // stored.
    m_refreshTask = future;
    std::thread([this, promise] {
        refreshLoop();
        // Uses the captured promise only: once refreshLoop has returned, a waiting destructor may
        // already have taken the manager away.
        promise->set_value();
    }).detach();
    return future;
}

// Joins a loop that is running without asking for a further pass; after a change on disk
// invalidateDownloadedModels is the one to call.
void FileTranscriptionModelManager::refreshDownloadedModels()
{
    std::lock_guard lock(m_refreshLock);
    if (!m_refreshTask)
        startLoopLocked();
}

void FileTranscriptionModelManager::refreshNow()
{
    std::shared_future<void> task;
    {
        std::lock_guard lock(m_refreshLock);
        task = m_refreshTask ? *m_refreshTask : startLoopLocked();
    }
    // Waits with the lock released, because the loop needs it to end. On the loop's own thread
    // this call would wait for itself.
    task.wait();
}

std::shared_future<void> FileTranscriptionModelManager::invalidateDownloadedModels()
{
    std::lock_guard lock(m_refreshLock);
    if (m_refreshTask) {
        // The running pass may have read the disk before the change, so one more is asked for. The
        // loop's future completes only after that pass, and several requests during one pass share
        // a single repeat.
        m_mutationRefreshPending = true;
        return *m_refreshTask;
    }
    return startLoopLocked();
}

void FileTranscriptionModelManager::shutDown()
{
    // A load under way in a process of its own ends at once: the pass it belongs to
    // then ends without a verdict.
    m_trial.stop();
    // The downloads and removals first: a removal ends with one more pass. The quit has
    // ended the downloads' transfers, so they return soon.
    {
        std::unique_lock lock(m_stateMutex);
        m_downloadsIdle.wait(lock, [this] { return m_liveDownloads == 0; });
    }
    std::unique_lock lock(m_refreshLock);
    // Set under the loop's lock: from here on a pending repeat is dropped and startLoopLocked
    // starts nothing. Setting it before the wait for the removals would take away their last pass.
    m_shutDown = true;
    m_loopEnded.wait(lock, [this] { return !m_refreshTask.has_value(); });
}

void FileTranscriptionModelManager::refreshLoop()
{
    for (;;) {
        performPass();
        std::lock_guard lock(m_refreshLock);
        // The pending flag is tested and the task cleared under one lock. A request therefore
        // either comes in time for another pass or finds no task and starts a new loop; none is
        // lost between the two.
        if (m_mutationRefreshPending && !m_shutDown) {
            m_mutationRefreshPending = false;
            continue;
        }
        m_refreshTask.reset();
        // Notified with the lock still held, so a destructor waiting on it cannot go on and
        // destroy the condition variable during this call.
        m_loopEnded.notify_all();
        return;
    }
}

void FileTranscriptionModelManager::performPass()
{
    // The old answers are withdrawn first, so during the slow check nobody acts on a copy that may
    // be gone.
    change([this] {
        for (auto &[companion, readiness] : m_readiness)
            readiness = ManagedModelReadiness::checking();
        m_downloaded.clear();
    });
    // Results gather in locals, because discovery must not hold the state lock. They are published
    // in one change, so a reader never sees one companion's new answer beside the other's old one.
    std::map<Companion, ManagedModelReadiness> found;
    QSet<QString> ready;
    for (Companion c : {Companion::pyannoteDiarization, Companion::qwen3ForcedAligner}) {
        const ManagedModelReadiness r = discover(c);
        found[c] = r;
        if (r.readiness == ManagedModelReadinessKind::ready)
            ready.insert(rawValue(c));
    }
    // Runs after discovery and before publication with no lock held; until it returns, readers
    // still see checking.
    if (m_options.beforePublish)
        m_options.beforePublish();
    change([&] {
        m_readiness = found;
        m_downloaded = ready;
        ++m_passes;
    });
    log().info(QStringLiteral("companion models checked: pyannoteDiarization=%1 qwen3ForcedAligner=%2")
                   .arg(rawValue(found[Companion::pyannoteDiarization].readiness),
                        rawValue(found[Companion::qwen3ForcedAligner].readiness)));
}

// ---- readiness answers ----

std::map<FileTranscriptionSpecializedModel, ManagedModelReadiness> FileTranscriptionModelManager::modelReadiness() const
{
    std::lock_guard lock(m_stateMutex);
    return m_readiness;
}

QSet<QString> FileTranscriptionModelManager::downloadedModels() const
{
    std::lock_guard lock(m_stateMutex);
    return m_downloaded;
}

QHash<QString, double> FileTranscriptionModelManager::downloadProgress() const
{
    std::lock_guard lock(m_stateMutex);
    return m_progress;
}

QHash<QString, QString> FileTranscriptionModelManager::downloadStatus() const
{
    // Kept as lookup keys, read in the interface language of the moment.
    std::lock_guard lock(m_stateMutex);
    QHash<QString, QString> out;
    for (auto it = m_status.cbegin(); it != m_status.cend(); ++it)
        out.insert(it.key(), L10n::translated(*it));
    return out;
}

QHash<QString, bool> FileTranscriptionModelManager::isDownloading() const
{
    std::lock_guard lock(m_stateMutex);
    return m_isDownloading;
}

QHash<QString, QString> FileTranscriptionModelManager::downloadErrors() const
{
    std::lock_guard lock(m_stateMutex);
    return m_errors;
}

int FileTranscriptionModelManager::completedPasses() const
{
    std::lock_guard lock(m_stateMutex);
    return m_passes;
}

QString FileTranscriptionModelManager::displayName(Companion companion)
{
    return companion == Companion::pyannoteDiarization ? QStringLiteral("Pyannote Diarization")
                                                       : QStringLiteral("Qwen3 Forced Aligner");
}

// A companion under check counts as not downloaded, so a no does not prove that it is missing. The
// lock is taken here, so callers must not hold it.
bool FileTranscriptionModelManager::isDownloaded(Companion companion) const
{
    std::lock_guard lock(m_stateMutex);
    const auto it = m_readiness.find(companion);
    if (it != m_readiness.end() && it->second.readiness == ManagedModelReadinessKind::checking)
        return false;
    return m_downloaded.contains(rawValue(companion));
}

// Also lists companions that are still being checked. A caller that wants to tell the two apart
// has to rule out checking first, as missingRequiredModelsMessage does.
std::vector<FileTranscriptionSpecializedModel>
FileTranscriptionModelManager::missingRequiredModels(TranscriptionModel model) const
{
    std::vector<Companion> out;
    for (Companion c : requiredModels(model))
        if (!isDownloaded(c))
            out.push_back(c);
    return out;
}

ImportedTranscriptionReadiness FileTranscriptionModelManager::importedTranscriptionReadiness(TranscriptionModel model,
                                                                                            bool speakers) const
{
    if (model != TranscriptionModel::qwen3ASR06B4Bit)
        return {ImportedTranscriptionReadiness::Kind::blocked, L10n::translated(QStringLiteral("文件导入转录当前正式发布仅支持 Qwen3-ASR。"))};
    const std::optional<ManagedModelReadiness> main = mainReadiness(model);
    const auto mine = modelReadiness();
    std::vector<std::optional<ManagedModelReadiness>> companions;
    QStringList missing, unusable;
    for (Companion c : {Companion::pyannoteDiarization, Companion::qwen3ForcedAligner}) {
        // Without speaker separation no companion is needed, both lists stay empty and the main
        // model alone decides.
        if (!speakers)
            break;
        const auto it = mine.find(c);
        companions.push_back(it == mine.end() ? std::nullopt : std::optional(it->second));
        // A companion still being checked goes into neither list, so it is never named as missing
        // or unusable.
        if (it != mine.end() && it->second.readiness != ManagedModelReadinessKind::ready &&
            it->second.readiness != ManagedModelReadinessKind::checking)
            (refusedCopy(it->second) ? unusable : missing) << displayName(c);
    }
    ImportedTranscriptionReadiness r = ModelSelectionPolicy::importedFileReadiness(main, companions);
    // A job refused for a missing companion model says which one and where it is
    // downloaded: the refusal also reaches pages other than this one (the notes).
    // Files that are there but refused by their check are named as unusable, not missing.
    if (r.kind == ImportedTranscriptionReadiness::Kind::blocked && main && main->readiness == ManagedModelReadinessKind::ready) {
        // One missing companion is enough for this wording, and the refused ones are named with it
        // because they need a download too. With A missing and B refused the text names both; the
        // other wording is for when nothing is missing.
        if (!missing.isEmpty())
            r.reason = L10n::render(QStringLiteral("文件转录还缺少 {0}。请在“文件转录”页下载后重试。"),
                                    {(missing + unusable).join(L10n::translated(QStringLiteral("、")))});
        else if (!unusable.isEmpty())
            r.reason = L10n::render(QStringLiteral("{0} 的文件无法使用。请在“文件转录”页重新下载后重试。"),
                                    {unusable.join(L10n::translated(QStringLiteral("、")))});
    }
    return r;
}

std::optional<ManagedModelReadiness> FileTranscriptionModelManager::mainReadiness(TranscriptionModel model) const
{
    // A source given in the options goes before the shared store. An empty result means that
    // nothing is known of the model, which is not the same as missing.
    if (m_options.mainReadiness)
        return m_options.mainReadiness(model);
    if (auto store = ModelManager::shared()) {
        const auto all = store->modelReadiness();
        if (auto it = all.find(model); it != all.end())
            return it->second;
    }
    return std::nullopt;
}

// Gives names only when the job is blocked. An empty list is no proof of readiness, since a check
// still under way gives one too.
QStringList FileTranscriptionModelManager::modelsMissingFor(TranscriptionModel model, bool speakers) const
{
    QStringList names;
    if (importedTranscriptionReadiness(model, speakers).kind != ImportedTranscriptionReadiness::Kind::blocked)
        return names;
    if (const auto main = mainReadiness(model); main && main->readiness != ManagedModelReadinessKind::ready)
        names << brintovale::displayName(model);
    if (speakers)
        for (Companion c : missingRequiredModels(model))
            names << displayName(c);
    return names;
}

// An empty result means that the transcription may start. Checking has its own text, and a block
// that no companion explains keeps the reason already worked out.
std::optional<QString> FileTranscriptionModelManager::missingRequiredModelsMessage(TranscriptionModel model,
                                                                                   bool speakers) const
{
    const ImportedTranscriptionReadiness r = importedTranscriptionReadiness(model, speakers);
    if (r.kind == ImportedTranscriptionReadiness::Kind::checking)
        return L10n::translated(QStringLiteral("正在检查本地文件转录模型，请稍候。"));
    if (r.kind == ImportedTranscriptionReadiness::Kind::ready)
        return std::nullopt;
    if (!speakers)
        return r.reason;
    const auto missing = missingRequiredModels(model);
    if (missing.empty())
        return r.reason;
    const auto readiness = modelReadiness();
    QStringList names;
    // The unusable wording needs every listed companion to have files that were refused; a single
    // one that is truly absent switches the text to missing.
    bool allThere = true;
    for (Companion c : missing) {
        names << displayName(c);
        const auto it = readiness.find(c);
        allThere = allThere && it != readiness.end() && refusedCopy(it->second);
    }
    if (allThere)
        return L10n::render(QStringLiteral("{0} 的文件无法使用。请先在本页重新下载后再开始转录。"),
                            {names.join(L10n::translated(QStringLiteral("、")))});
    return L10n::render(QStringLiteral("当前文件转录还缺少 {0}。请先在本页下载后再开始转录。"),
                        {names.join(L10n::translated(QStringLiteral("、")))});
}

// ---- download ----

std::optional<std::shared_future<void>> FileTranscriptionModelManager::downloadModel(Companion companion)
{
    const QString raw = rawValue(companion);
    {
        std::lock_guard lock(m_stateMutex);
        // Test and flag are set under one lock, so two quick requests cannot both start. The
        // second gets an empty result instead of a future.
        if (m_isDownloading.value(raw))
            return std::nullopt;
        m_isDownloading[raw] = true;
        m_progress[raw] = 0;
        m_status[raw] = QStringLiteral("准备下载...");
        m_errors.remove(raw);
        // Counted before the thread exists, so a shutdown that begins in between already waits for
        // it.
        ++m_liveDownloads;
    }
    Q_EMIT changed();
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = promise->get_future().share();
    std::thread([this, companion, promise] {
        // A failed download completes the future as well, without an exception; the failure is
        // read from downloadErrors().
        runDownload(companion, {});
        promise->set_value();
        std::lock_guard lock(m_stateMutex);
        // The last use of the manager by this thread. Whoever waits on the future may already be
        // running, but the destructor goes on only after this.
        --m_liveDownloads;
        m_downloadsIdle.notify_all();
    }).detach();
    return future;
}

void FileTranscriptionModelManager::runDownload(Companion companion, const CancellationToken &cancel)
{
    const QString raw = rawValue(companion);
    try {
        configureEnvironment();
        // Must come before the repositories are handled: while the marker stands, bundled and
        // legacy copies are ignored and canonicalisation refuses to put anything in place.
        allowExplicitInstallation(companion);
        for (const Artifact &artifact : artifacts(companion)) {
            downloadArtifact(companion, artifact, [this, raw, artifact](double p) {
                // Maps one repository's progress onto the companion's bar: the speaker model
                // starts at 0.45 with weight 0.5, so half of it gives 0.45 + 0.5 * 0.5 = 0.7.
                // Values outside 0 to 1 are clamped so that they cannot run into the next span.
                const double weighted = artifact.progressStart + artifact.progressWeight * std::clamp(p, 0.0, 1.0);
                change([&] {
                    m_progress[raw] = weighted;
                    m_status[raw] = artifact.statusText;
                });
            }, cancel);
        }
        change([&] {
            m_progress[raw] = 1.0;
            m_status[raw] = QStringLiteral("已就绪");
            m_errors.remove(raw);
        });
    } catch (...) {
        const QString message = exceptionText(std::current_exception());
        log().error(QStringLiteral("Specialized model download failed for ") + displayName(companion)
                    + QStringLiteral(": ") + message);
        // The first error ends the run, and the remaining repositories are not tried. What was put
        // in place before stays and is found again at the next attempt.
        change([&] {
            m_errors[raw] = message;
            m_status[raw] = message;
            m_isDownloading[raw] = false;
        });
    }
    // After a success the download flag stays set until this pass has published, so there is no
    // moment in which the model is neither downloading nor found. After a failure the flag is
    // already down.
    invalidateDownloadedModels().wait();
    change([&] {
        if (!m_errors.contains(raw))
            m_isDownloading[raw] = false;
    });
}

void FileTranscriptionModelManager::configureEnvironment()
{
    const QString root = currentRoot();
    // Tested before the folder is made, so nothing is created through a linked root.
    if (!ManagedModelFilesystem::safePath(root, root))
        throw TranscriptionError::modelDownloadFailed(QStringLiteral("拒绝写入符号链接模型根目录"));
    if (!QDir().mkpath(root))
        throw std::runtime_error("cannot create the models folder " + root.toStdString());
    // The engine's cache folder is an in-process setting, never the process environment.
    LaunchEnvironment::setOverride(QStringLiteral("QWEN3_CACHE_DIR"), root);
    if (m_options.applyModelDownloadEnvironment)
        m_options.applyModelDownloadEnvironment();
}

// Makes sure that the marker's path is free or holds a marker of this manager: a plain file with
// exactly the expected text. Both callers ask before they remove or write it, so a foreign file,
// folder or link at that path is left alone and stops them.
void FileTranscriptionModelManager::validateUninstallMarker(const QString &path) const
{
    if (!ManagedModelFilesystem::safePath(path, currentRoot()))
        throw noPermission();
    const QFileInfo info(path);
    if (!itemExists(path))
        return;
    if (info.isSymLink() || !info.isFile())
        throw noPermission();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    if (file.readAll() != kMarkerContent.toLatin1())
        throw noPermission();
}

void FileTranscriptionModelManager::allowExplicitInstallation(Companion companion)
{
    // The same lock is held by removeInstalledModel from its first step to its last, so this
    // cannot fall between the removal of the files and the writing of the marker.
    std::lock_guard lock(m_mutationLock);
    const QString marker = uninstallMarker(companion);
    validateUninstallMarker(marker);
    if (itemExists(marker) && !QFile::remove(marker))
        throw std::runtime_error("cannot remove " + marker.toStdString());
}

// Records the copy under its repository's own list of required files and does nothing for a
// repository outside the companion. Once the manifest is there, verifiedCopy accepts the copy
// without a load.
void FileTranscriptionModelManager::writeManifest(Companion companion, const QString &repoID, const QString &folder) const
{
    for (const Artifact &a : artifacts(companion))
        if (a.repoID == repoID && !a.requiredFiles.isEmpty()) {
            ManagedModelFilesystem::writeIntegrityManifest(rawValue(companion), repoID, folder, a.requiredFiles);
            return;
        }
}

// Tries the cheapest way first: a copy already in place, then a usable copy from elsewhere, and
// only then the network. A download is built up in a staging folder, checked there, and brought to
// the canonical folder last.
void FileTranscriptionModelManager::downloadArtifact(Companion companion, const Artifact &artifact,
                                                     const ProgressHandler &progress, const CancellationToken &cancel)
{
    const QString current = currentRoot();
    const QString target = canonicalURL(artifact.repoID);
    const auto list = candidates(artifact);
    const auto usable = std::find_if(list.begin(), list.end(), [](const ManagedModelCandidate &c) {
        return c.status.kind == ManagedModelCandidateStatus::Kind::ready;
    });
    if (usable != list.end()) {
        // This source and layout together mean that the copy already lies at target.
        if (usable->source == ManagedModelSourceTier::current && usable->layout == ManagedModelLayout::hub) {
            progress(1);
            return;
        }
        // A usable copy elsewhere saves the download. If it cannot be brought over, that is only
        // logged, and the code goes on to fetch a fresh one.
        try {
            ManagedModelFilesystem::canonicalize(usable->root, target, rawValue(companion), artifact.repoID,
                                                 artifact.requiredFiles, current,
                                                 m_options.roots.canonicalizationSourceRoots(),
                                                 m_mutationLock, markerCheck(companion));
            progress(1);
            return;
        } catch (...) {
            log().warning(QStringLiteral("Specialized model migration failed for ") + artifact.repoID
                          + QStringLiteral(", downloading a fresh copy: ") + exceptionText(std::current_exception()));
        }
    }
    if (!ManagedModelFilesystem::safePath(target, current))
        throw TranscriptionError::modelDownloadFailed(QStringLiteral("拒绝写入模型目录之外的路径"));
    const QString parent = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(parent))
        throw std::runtime_error("cannot create " + parent.toStdString());
    // What an interrupted attempt left behind goes before this one starts.
    ModelStagingFolder::removeStale(current);
    // Made beside the target and not in it, so an unfinished download never stands at the
    // canonical path.
    const ModelStagingFolder staging(parent, QStringLiteral(".brintovale-download-"));
    const QString folder = QDir(staging.path()).filePath(QStringLiteral("models/") + artifact.repoID);
    if (!QDir().mkpath(folder))
        throw std::runtime_error("cannot create " + folder.toStdString());
    cancel.throwIfCancelled();
    if (m_options.downloader)
        m_options.downloader(artifact.repoID, folder, artifact.additionalFiles, progress, cancel);
    else
        HuggingFaceDownloader::downloadWeights(artifact.repoID, folder, artifact.additionalFiles, progress, {}, cancel);
    // The downloaded files face the same two checks as any found copy, presence and loading, while
    // they are still in staging. A bad download thus leaves the target as it was.
    if (ManagedModelFilesystem::classifyCandidate(folder, rawValue(companion), artifact.repoID, artifact.requiredFiles,
                                                  current)
            != ManagedModelCandidateStatus::ready()
        || !verifiedCopy(companion, artifact, folder))
        throw TranscriptionError::modelDownloadFailed(QStringLiteral("下载后的模型文件不完整或不兼容"));
    // Comes only after the checks, because a manifest makes later passes skip the load.
    writeManifest(companion, artifact.repoID, folder);
    ManagedModelFilesystem::canonicalize(folder, target, rawValue(companion), artifact.repoID, artifact.requiredFiles,
                                         current, m_options.roots.canonicalizationSourceRoots(),
                                         m_mutationLock, markerCheck(companion));
    // A download the user asked for, whose files have just loaded, lifts an earlier
    // refusal of the copy it replaces (even where the bytes are the same).
    QFile::remove(loadMark(target));
    {
        std::lock_guard lock(m_verifiedMutex);
        m_verified.erase(target);
    }
    progress(1);
}

// ---- deletion ----

std::optional<QString> FileTranscriptionModelManager::deletionUnavailableReason() const
{
    std::function<bool()> foreground, queue;
    std::function<int()> jobs;
    {
        std::lock_guard lock(m_stateMutex);
        // A download of either companion blocks the deletion of both.
        for (auto it = m_isDownloading.cbegin(); it != m_isDownloading.cend(); ++it)
            if (it.value())
                return L10n::translated(QStringLiteral("模型下载完成后可删除。"));
        // Copied out so that they run without the state lock, which lets a provider ask this
        // manager something. One that was never set counts as idle.
        foreground = m_foregroundBusy;
        queue = m_queueProcessing;
        jobs = m_importedJobCount;
    }
    if ((foreground && foreground()) || (queue && queue()) || (jobs && jobs() >= 1))
        return L10n::translated(QStringLiteral("转录任务结束后可删除模型。"));
    return std::nullopt;
}

// Deletes each repository in the four layouts it may have under the root; a/b is looked for as a
// nested path and as a flat cache key, with and without qwen3-speech. An error stops the work at
// once, and folders removed before it stay removed.
void FileTranscriptionModelManager::removeInstalledFiles(const QStringList &repoIDs, const QString &root)
{
    const QString top = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    for (const QString &repo : repoIDs) {
        const QString key = HuggingFaceDownloader::sanitizedCacheKey(repo);
        const QStringList folders{QStringLiteral("qwen3-speech/models/") + repo, QStringLiteral("qwen3-speech/") + key,
                                  QStringLiteral("models/") + repo, key};
        for (const QString &relative : folders) {
            // Cleaned so that the path holds no ".." and the walk below can compare its levels
            // with top as plain text.
            const QString folder = QDir::cleanPath(QDir(top).filePath(relative));
            if (!itemExists(folder))
                continue;
            // Walk up to the root: a link anywhere (the root included) refuses the removal.
            for (QString level = folder;; level = QFileInfo(level).path()) {
                // For /m/qwen3-speech/models/a/b with root /m this tests five levels, /m included.
                // A link at one of them could lead the deletion into a folder outside the root.
                if (QFileInfo(level).isSymLink())
                    throw noPermission();
                if (level == top)
                    break;
                // The walk reached the top of the file system without meeting the root, so the
                // folder lies outside it and is refused.
                if (level == QLatin1String("/") || level.isEmpty())
                    throw noPermission();
            }
            if (!QDir(folder).removeRecursively())
                throw std::runtime_error("cannot remove " + folder.toStdString());
        }
    }
}

void FileTranscriptionModelManager::removeInstalledModel(Companion companion)
{
    std::lock_guard lock(m_mutationLock);
    const QString marker = uninstallMarker(companion);
    // Checked before the files go, so a foreign item at the marker's path stops the removal while
    // everything is still there.
    validateUninstallMarker(marker);
    QStringList repos;
    for (const Artifact &a : artifacts(companion))
        repos << a.repoID;
    removeInstalledFiles(repos, currentRoot());
    if (!QDir().mkpath(currentRoot()))
        throw std::runtime_error("cannot create " + currentRoot().toStdString());
    // Written last, so a removal that failed leaves no marker and the files that remain still
    // count. From then on bundled and legacy copies are ignored until the next explicit download.
    QSaveFile file(marker);
    if (!file.open(QIODevice::WriteOnly) || file.write(kMarkerContent.toLatin1()) != 2 || !file.commit())
        throw std::runtime_error("cannot write " + marker.toStdString());
}

std::optional<std::shared_future<void>> FileTranscriptionModelManager::deleteModel(Companion companion)
{
    const QString raw = rawValue(companion);
    if (const auto reason = deletionUnavailableReason()) {
        // The refusal is stored as the model's error so that the page can show it; no thread is
        // started.
        change([&] { m_errors[raw] = *reason; });
        return std::nullopt;
    }
    {
        std::lock_guard lock(m_stateMutex);
        // Counted with the downloads, so shutDown and the destructor wait for removals too.
        ++m_liveDownloads;
    }
    // Removal hashes nothing but may walk large folders, and rediscovery hashes every
    // remaining copy: both stay off the caller's (the interface's) thread.
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = promise->get_future().share();
    std::thread([this, companion, raw, promise] {
        try {
            removeInstalledModel(companion);
            change([&] {
                m_progress.remove(raw);
                m_status.remove(raw);
                m_errors.remove(raw);
            });
        } catch (...) {
            const QString message = L10n::render(QStringLiteral("删除失败：{0}"), {exceptionText(std::current_exception())});
            change([&] { m_errors[raw] = message; });
        }
        // Done after a failure as well, since part of the files may be gone. It gives this
        // companion's new state at once, before the full pass sets both back to checking.
        const ManagedModelReadiness now = discover(companion);
        change([&] {
            m_readiness[companion] = now;
            if (now.readiness == ManagedModelReadinessKind::ready)
                m_downloaded.insert(raw);
            else
                m_downloaded.remove(raw);
        });
        // The future completes only after this pass, so whoever waits on it reads answers made
        // after the removal.
        invalidateDownloadedModels().wait();
        promise->set_value();
        std::lock_guard lock(m_stateMutex);
        --m_liveDownloads;
        m_downloadsIdle.notify_all();
    }).detach();
    return future;
}

} // namespace brintovale
