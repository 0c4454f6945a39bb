/*
 * Answers where a model's files belong under a models folder and whether a usable copy is there.
 * The lookups turn candidate repositories into folders, require every file from requiredFiles to
 * be non-empty and then let the integrity manifest have the last word. writeIntegrityManifest
 * starts from that same list, so what is recorded and what is later checked stay in step. Managed
 * Qwen folders also pass path checks, which the bundled copy skips. prepareCacheEnvironment stands
 * apart: it creates the root and announces it to the engine, so it has to run before anything
 * reads QWEN3_CACHE_DIR.
 */
#include "Services/ModelStore/ModelInstallStage.h"
#include "Models/L10n.h"
#include "Services/ModelStore/ManagedModelFilesystem.h"

#include "Errors/TranscriptionError.h"
#include "Platform/Core/LaunchEnvironment.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

namespace brintovale {

// With a repoID this is plain path arithmetic: nothing is looked up on disk, and a repository
// without a cache path yields the base folder itself. Without one, an installed copy wins, which
// may be a flat or bundled folder, and the path of the model's own repository is the fallback. The
// result therefore need not exist.
QString ModelInstallStage::qwenModelDirectory(TranscriptionModel model, const std::optional<QString> &repoID,
                                              const std::optional<QString> &baseDir) const
{
    const QString base = baseDir.value_or(currentRoot());
    if (repoID) {
        const auto relative = qwenCacheRelativePath(model, *repoID);
        return relative ? QDir(base).filePath(*relative) : base;
    }
    if (auto installed = installedQwenRepoLocation(model, base))
        return installed->root;
    return QDir(base).filePath(qwenCacheRelativePath(model, brintovale::repoID(model)).value_or(QString()));
}

// Builds the path without checking that it exists. The Qwen branch dereferences the cache path
// directly, so each Qwen model's own repository must have one.
QString ModelInstallStage::modelDirectory(TranscriptionModel model, const std::optional<QString> &baseDir) const
{
    const QString base = baseDir.value_or(currentRoot());
    if (isQwen3ASR(model))
        return QDir(base).filePath(*qwenCacheRelativePath(model, brintovale::repoID(model)));
    QString repo = brintovale::repoID(model);
    // Keeps a path segment where the repository name is missing: the result is
    // models/dummy_repo/<name> instead of models//<name>.
    if (repo.isEmpty())
        repo = QStringLiteral("dummy_repo");
    return QDir(base).filePath(QStringLiteral("models/") + repo + QLatin1Char('/') + localDirectoryName(model));
}

// A copy lacking one of these, or holding an empty one, does not count as installed. Models
// outside the cases get an empty list, so loops over it pass without testing a file;
// installedManagedModelLocation then depends on the folder entry and the manifest alone.
QStringList ModelInstallStage::requiredFiles(TranscriptionModel model)
{
    switch (model) {
    case TranscriptionModel::tiny:
    case TranscriptionModel::base:
    case TranscriptionModel::small:
    case TranscriptionModel::largeV3Turbo:
    case TranscriptionModel::largeV3:
        return {QStringLiteral("config.json"), QStringLiteral("tokenizer.json"), QStringLiteral("tokenizer_config.json"),
                QStringLiteral("MelSpectrogram.mlmodelc/weights/weight.bin"),
                QStringLiteral("AudioEncoder.mlmodelc/weights/weight.bin"),
                QStringLiteral("TextDecoder.mlmodelc/weights/weight.bin")};
    case TranscriptionModel::qwen3ASR06B4Bit:
    case TranscriptionModel::qwen3ASR06B8Bit:
    case TranscriptionModel::qwen3ASR17B4Bit:
    case TranscriptionModel::qwen3ASR17B8Bit:
        return {QStringLiteral("config.json"), QStringLiteral("vocab.json"), QStringLiteral("merges.txt"),
                QStringLiteral("model.safetensors")};
    default:
        return {};
    }
}

// Files whose absence leaves a copy installed. They matter to writeIntegrityManifest, which lists
// those it finds on disk.
QStringList ModelInstallStage::optionalFiles(TranscriptionModel model)
{
    if (isQwen3ASR(model))
        return {QStringLiteral("tokenizer_config.json"), QStringLiteral("model.safetensors.index.json")};
    switch (model) {
    case TranscriptionModel::tiny:
    case TranscriptionModel::base:
    case TranscriptionModel::small:
    case TranscriptionModel::largeV3Turbo:
    case TranscriptionModel::largeV3:
        return {QStringLiteral("merges.txt"), QStringLiteral("vocab.json"), QStringLiteral("normalizer.json"),
                QStringLiteral("generation_config.json")};
    default:
        return {};
    }
}

// Checks the folder first, then each required file against that folder, and the manifest last,
// when the files it may describe are known to be there. The base comes from the caller, so a
// folder other than the current root can be searched too.
bool ModelInstallStage::acceptsQwenFolder(const QString &folder, const QString &base, TranscriptionModel model,
                                          const QString &repoID) const
{
    if (!ManagedModelFilesystem::isRegularDirectory(folder) || !ManagedModelFilesystem::safePath(folder, base))
        return false;
    const QStringList required = requiredFiles(model);
    for (const QString &name : required) {
        const QString file = QDir(folder).filePath(name);
        if (!ManagedModelFilesystem::safePath(file, folder) || !ManagedModelFilesystem::isNonEmptyFile(file))
            return false;
    }
    return ManagedModelFilesystem::validateIntegrityManifestIfPresent(rawValue(model), repoID, required, folder);
}

// The first accepted folder wins, with repositories in candidate order and, for each, the hub
// layout before the flat one. A flat copy of the first repository is thus preferred to a hub copy
// of the second.
std::optional<QwenRepoLocation> ModelInstallStage::installedQwenRepoLocation(TranscriptionModel model,
                                                                           const QString &baseDir) const
{
    if (!isQwen3ASR(model))
        return std::nullopt;
    for (const QString &repo : qwenRepoCandidates(model)) {
        const QString hub = QDir(baseDir).filePath(*qwenCacheRelativePath(model, repo));
        const QString flat = QDir(baseDir).filePath(QStringLiteral("qwen3-speech/") + HuggingFaceDownloader::sanitizedCacheKey(repo));
        for (const QString &folder : {hub, flat})
            if (acceptsQwenFolder(folder, baseDir, model, repo))
                return QwenRepoLocation{repo, folder};
    }
    // The bundle is a last resort, and only for questions about the current root; a search of
    // another folder must not be answered with a copy that lies elsewhere. Both paths are
    // standardized so that two spellings of one folder compare equal.
    if (m_context.roots.usesDefaultBundledRoot
        && ManagedModelPaths::standardized(baseDir) == ManagedModelPaths::standardized(currentRoot()))
        return bundledQwenRepoLocation(model);
    return std::nullopt;
}

// Looks for the hub layout only. QFileInfo follows links, so a linked folder is accepted here,
// unlike the managed folders, which must pass isRegularDirectory and safePath.
std::optional<QwenRepoLocation> ModelInstallStage::bundledQwenRepoLocation(TranscriptionModel model) const
{
    const auto bundled = m_context.roots.bundledRoot();
    if (!bundled || !isQwen3ASR(model))
        return std::nullopt;
    for (const QString &repo : qwenRepoCandidates(model)) {
        const QString folder = QDir(*bundled).filePath(*qwenCacheRelativePath(model, repo));
        if (!QFileInfo(folder).isDir())
            continue;
        const QStringList required = requiredFiles(model);
        const bool complete = std::all_of(required.begin(), required.end(), [&](const QString &name) {
            return ManagedModelFilesystem::isNonEmptyFile(QDir(folder).filePath(name));
        });
        if (complete && ManagedModelFilesystem::validateIntegrityManifestIfPresent(rawValue(model), repo, required, folder))
            return QwenRepoLocation{repo, folder};
    }
    return std::nullopt;
}

// Models that are not Qwen get nothing from the first lookup and go on to modelDirectory. A Qwen
// model whose lookup failed goes on as well, to its own repository's folder. Locations found this
// way carry no repoID, and their manifest is checked without naming a repository.
std::optional<ManagedModelInstallLocation> ModelInstallStage::installedManagedModelLocation(TranscriptionModel model,
                                                                                          const QString &baseDir) const
{
    if (auto q = installedQwenRepoLocation(model, baseDir))
        return ManagedModelInstallLocation{q->root, q->repoID};
    const QString folder = modelDirectory(model, baseDir);
    struct stat st;
    // lstat examines the entry itself and does not follow a link, so success means no more than
    // that something has this name. The file checks below decide about the content.
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0)
        return std::nullopt;
    const QStringList required = requiredFiles(model);
    for (const QString &name : required)
        if (!ManagedModelFilesystem::isNonEmptyFile(QDir(folder).filePath(name)))
            return std::nullopt;
    if (!ManagedModelFilesystem::validateIntegrityManifestIfPresent(rawValue(model), std::nullopt, required, folder))
        return std::nullopt;
    return ManagedModelInstallLocation{folder, std::nullopt};
}

// Applies the tests of acceptsQwenFolder with the base fixed to the current root, for a folder the
// caller already has in hand.
bool ModelInstallStage::isValidQwenInstall(const QString &folder, TranscriptionModel model, const QString &repoID) const
{
    if (!ManagedModelFilesystem::isRegularDirectory(folder) || !ManagedModelFilesystem::safePath(folder, currentRoot()))
        return false;
    const QStringList required = requiredFiles(model);
    for (const QString &name : required) {
        const QString file = QDir(folder).filePath(name);
        if (!ManagedModelFilesystem::safePath(file, folder) || !ManagedModelFilesystem::isNonEmptyFile(file))
            return false;
    }
    return ManagedModelFilesystem::validateIntegrityManifestIfPresent(rawValue(model), repoID, required, folder);
}

// Folder and repository name are chosen separately. The folder is the given root, else the named
// repository's path, else an installed Qwen copy, else the default path. A root given without a
// repoID is recorded under the model's own repository, so callers that fetched from another
// candidate must pass its name.
void ModelInstallStage::writeIntegrityManifest(TranscriptionModel model, const std::optional<QString> &repoID,
                                               const std::optional<QString> &root) const
{
    QString folder;
    QString repo;
    std::optional<QwenRepoLocation> installed;
    if (root) {
        folder = ManagedModelPaths::standardized(*root);
    } else if (isQwen3ASR(model) && repoID) {
        folder = qwenModelDirectory(model, repoID, currentRoot());
    } else if (isQwen3ASR(model) && (installed = installedQwenRepoLocation(model, currentRoot()))) {
        folder = installed->root;
    } else {
        folder = modelDirectory(model);
    }
    // The installed location is filled only when neither a root nor a Qwen repoID decided the
    // folder, so its repository name always belongs to the folder chosen above.
    if (repoID)
        repo = *repoID;
    else if (installed)
        repo = installed->repoID;
    else
        repo = brintovale::repoID(model);
    // Required files are listed whether or not they exist, optional ones only when present. A Qwen
    // copy with tokenizer_config.json but no weight index gives 4 + 1 = 5 paths.
    QStringList paths = requiredFiles(model);
    for (const QString &optional : optionalFiles(model))
        if (QFileInfo::exists(QDir(folder).filePath(optional)) && !paths.contains(optional))
            paths << optional;
    ManagedModelFilesystem::writeIntegrityManifest(rawValue(model), repo, folder, paths);
}

void ModelInstallStage::prepareCacheEnvironment() const
{
    const QString root = currentRoot();
    // Comes before mkpath, so a refused root has nothing created under it.
    if (!ManagedModelFilesystem::safePath(root, root))
        throw TranscriptionError::modelDownloadFailed(QStringLiteral("拒绝写入符号链接模型根目录"));
    // mkpath also succeeds when the folder already exists, so calling this before each download is
    // fine.
    if (!QDir().mkpath(root))
        throw TranscriptionError::modelDownloadFailed(L10n::render(QStringLiteral("无法创建模型目录: {0}"), {root}));
    // In-process only: the engine reads it through LaunchEnvironment, child processes get it passed.
    LaunchEnvironment::setOverride(QStringLiteral("QWEN3_CACHE_DIR"), root);
    // The hook is optional, and calling an empty std::function would throw. It runs last, when the
    // folder exists and the override is set.
    if (m_context.applyModelDownloadEnvironment)
        m_context.applyModelDownloadEnvironment();
}

// One complete snapshot is enough; files spread over two snapshots do not add up to an install.
bool ModelInstallStage::isGemmaLocalModelInstalled() const
{
    const QDir snapshots(QDir(currentRoot()).filePath(
        QStringLiteral("gemma-local-cache/models--mlx-community--gemma-4-e4b-it-4bit/snapshots")));
    if (!snapshots.exists())
        return false;
    static const QStringList files{QStringLiteral("config.json"), QStringLiteral("processor_config.json"),
                                   QStringLiteral("tokenizer.json"), QStringLiteral("tokenizer_config.json"),
                                   QStringLiteral("model.safetensors"), QStringLiteral("model.safetensors.index.json")};
    for (const QString &entry : snapshots.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir snapshot(snapshots.filePath(entry));
        const bool complete = std::all_of(files.begin(), files.end(), [&](const QString &name) {
            const QFileInfo info(snapshot.filePath(name));
            // The Hugging Face cache normally fills snapshots with links to its blobs, so a link
            // is judged by its target and only a plain file by its size.
            if (info.isSymLink())
                return !info.symLinkTarget().isEmpty() || info.exists();
            return ManagedModelFilesystem::isNonEmptyFile(info.filePath());
        });
        if (complete)
            return true;
    }
    return false;
}

} // namespace brintovale
