/*
 * Inspects, hashes, copies and moves model folders on disk. Classification runs from cheap tests
 * to costly ones: existence, links, required files, then the hashes of the integrity manifest when
 * there is one. Canonicalisation builds on it: it copies the source to a staging folder,
 * classifies that, moves an existing target to a backup, renames the staging folder into place and
 * classifies again, putting the backup back when a later step fails. The file tests use lstat, so
 * a link counts as a link and not as what it points to.
 */
#include "Services/ModelStore/ManagedModelFilesystem.h"
#include "Models/L10n.h"
#include "Services/ModelStore/IntegrityManifestRules.h"

#include "Errors/TranscriptionError.h"
#include "Platform/Logging/AppLog.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace brintovale {

namespace {

const AppLog &managedModelFilesystemLog()
{
    static const AppLog l(QStringLiteral("ModelManager"));
    return l;
}

// Guards the hook, and stays locked while moveItem runs it, so a hook must not call
// setMoveHookForTesting itself.
std::mutex g_hookMutex;
ManagedModelFilesystem::MoveHook &moveHook()
{
    static ManagedModelFilesystem::MoveHook hook;
    return hook;
}

bool lstatPath(const QString &path, struct stat &st)
{
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// True for a dangling link too, since lstat looks at the link itself. A failing lstat for whatever
// reason counts as absent.
bool managedModelFilesystemItemExists(const QString &path)
{
    struct stat st;
    return lstatPath(path, st);
}

// Reads errno, so it must be called before anything else can overwrite the failing call's value.
std::runtime_error systemError(const QString &what)
{
    return std::runtime_error(QString(what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno))).toStdString());
}

void moveItem(const QString &from, const QString &to)
{
    {
        std::lock_guard lock(g_hookMutex);
        if (moveHook() && !moveHook()(from, to)) {
            // A refusing hook need not set errno, so a value is set for systemError to report.
            errno = EIO;
            throw systemError(QStringLiteral("could not move ") + from);
        }
    }
    // rename replaces no folder that has contents, and fails across filesystems. Canonicalisation
    // therefore moves the old target away first and stages beside the target.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw systemError(QStringLiteral("could not move ") + from);
}

// A missing path is not an error. A link is removed itself and its target is left alone, because
// lstat does not report it as a folder.
void removeItem(const QString &path)
{
    struct stat st;
    if (!lstatPath(path, st))
        return;
    if (S_ISDIR(st.st_mode))
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

// Copies a folder tree: regular files and folders; links are not followed or copied.
void copyTree(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        throw systemError(QStringLiteral("could not create ") + to);
    // Hidden is needed for the manifest, whose name starts with a dot. Without it the staged copy
    // would have no manifest, and classification would pass it with no hash checked.
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString item = it.next();
        const QString relative = QDir(from).relativeFilePath(item);
        const QString dest = QDir(to).filePath(relative);
        struct stat st;
        // An item that vanished since it was listed stops the copy instead of leaving a gap in it.
        if (!lstatPath(item, st))
            throw systemError(QStringLiteral("could not read ") + item);
        if (S_ISDIR(st.st_mode)) {
            if (!QDir().mkpath(dest))
                throw systemError(QStringLiteral("could not create ") + dest);
        } else if (S_ISREG(st.st_mode)) {
            // The file's folder is created here, so the copy does not depend on the order in which
            // the iterator lists things.
            QDir().mkpath(QFileInfo(dest).path());
            if (!QFile::copy(item, dest))
                throw std::runtime_error(QString(QStringLiteral("could not copy ") + item).toStdString());
        }
    }
}

// The name may have folders in it, such as onnx/model.onnx; a link at any of its levels makes the
// file count as missing.
bool requiredPresent(const QString &folder, const QString &name)
{
    const QString path = QDir(folder).filePath(name);
    return ManagedModelFilesystem::safePath(path, folder) && ManagedModelFilesystem::isNonEmptyFile(path);
}

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

void ManagedModelFilesystem::setMoveHookForTesting(MoveHook hook)
{
    std::lock_guard lock(g_hookMutex);
    moveHook() = std::move(hook);
}

bool ManagedModelFilesystem::isNonEmptyFile(const QString &path)
{
    struct stat st;
    return lstatPath(path, st) && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool ManagedModelFilesystem::isRegularDirectory(const QString &path)
{
    struct stat st;
    return lstatPath(path, st) && S_ISDIR(st.st_mode);
}

// Walks upward from path and tests each level: for path /m/a/b and root /m these are /m/a/b, /m/a
// and /m. Levels above root are not tested, so root itself may lie below a link.
bool ManagedModelFilesystem::safePath(const QString &path, const QString &root)
{
    if (!ManagedModelPaths::isContained(path, root))
        return false;
    QString current = ManagedModelPaths::standardized(path);
    const QString stop = ManagedModelPaths::standardized(root);
    for (;;) {
        struct stat st;
        // A level that does not exist passes, which lets a target be checked before it is created.
        if (lstatPath(current, st) && S_ISLNK(st.st_mode))
            return false;
        if (current == stop)
            return true;
        // Ends the walk at the top of the filesystem if root was never met; the parent of "/"
        // would otherwise be "/" again, forever.
        if (current == QStringLiteral("/"))
            return false;
        current = QFileInfo(current).path();
    }
}

// The order decides the answer: a missing folder is absent even when it would lie outside within,
// and a folder reached through a link is incompatible before its contents are looked at. Without
// within, the folder's own location is not checked.
ManagedModelCandidateStatus ManagedModelFilesystem::classifyCandidate(const QString &folder, const QString &modelRawValue,
                                                                      const std::optional<QString> &repoID,
                                                                      const QStringList &requiredFiles,
                                                                      const std::optional<QString> &within)
{
    if (!managedModelFilesystemItemExists(folder))
        return ManagedModelCandidateStatus::absent();
    if (within && !safePath(folder, *within))
        return ManagedModelCandidateStatus::incompatible(QStringLiteral("模型路径包含符号链接或越界组件"));
    if (!isRegularDirectory(folder))
        return ManagedModelCandidateStatus::incomplete(QStringLiteral("模型目录不是可读目录"));
    // All missing names are gathered before answering, so the message lists every one of them.
    QStringList missing;
    for (const QString &name : requiredFiles)
        if (!requiredPresent(folder, name))
            missing << name;
    if (!missing.isEmpty())
        return ManagedModelCandidateStatus::incomplete(
            L10n::render(QStringLiteral("模型安装不完整，缺少 {0}"), {missing.join(L10n::translated(QStringLiteral("、")))}));
    // Comes last because it reads and hashes every recorded file, which takes time for large
    // weights.
    if (!validateIntegrityManifestIfPresent(modelRawValue, repoID, requiredFiles, folder))
        return ManagedModelCandidateStatus::incompatible(QStringLiteral("模型完整性清单不兼容或校验失败"));
    return ManagedModelCandidateStatus::ready();
}

// Compares the required files only; other files and the manifest may differ and the copies still
// match. With no required files the answer is true.
bool ManagedModelFilesystem::modelContentsMatch(const QString &a, const QString &b, const QStringList &requiredFiles)
{
    auto digest = [](const QString &p) -> std::optional<QString> {
        try {
            return sha256Hex(p);
        } catch (const std::exception &) {
            return std::nullopt;
        }
    };
    for (const QString &name : requiredFiles) {
        const QString fa = QDir(a).filePath(name), fb = QDir(b).filePath(name);
        if (!isNonEmptyFile(fa) || !isNonEmptyFile(fb))
            return false;
        // Different sizes settle the matter without hashing either file.
        if (QFileInfo(fa).size() != QFileInfo(fb).size())
            return false;
        if (digest(fa) != digest(fb))
            return false;
    }
    return true;
}

QString ManagedModelFilesystem::sha256Hex(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw systemError(QStringLiteral("could not open ") + path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reading in pieces of 1 MiB keeps memory use constant whatever the file's size.
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), size_t(chunk.size()));
        // A read interrupted by a signal has failed at nothing and is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            throw systemError(QStringLiteral("could not read ") + path);
        }
        if (n == 0)
            break;
        hash.addData(QByteArrayView(chunk.constData(), n));
    }
    ::close(fd);
    return QString::fromLatin1(hash.result().toHex());
}

bool ManagedModelFilesystem::validateIntegrityManifestIfPresent(const QString &modelRawValue,
                                                                const std::optional<QString> &repoID,
                                                                const QStringList &requiredFiles, const QString &folder)
{
    const QString manifestPath = QDir(folder).filePath(ModelIntegrityManifest::fileName());
    // No manifest counts as valid. A dangling link at its path does exist for lstat, so it goes on
    // to be refused as unreadable.
    if (!managedModelFilesystemItemExists(manifestPath))
        return true;
    std::optional<ModelIntegrityManifest> manifest;
    if (isNonEmptyFile(manifestPath)) {
        QFile f(manifestPath);
        if (f.open(QIODevice::ReadOnly))
            manifest = ModelIntegrityManifest::decode(f.readAll());
    }
    if (!manifest) {
        managedModelFilesystemLog().error(QStringLiteral("Failed to validate integrity manifest for ") + modelRawValue
                    + QStringLiteral(": unreadable or malformed"));
        return false;
    }
    // The repository is compared only when the caller names one. An empty file list is refused, as
    // it would vouch for nothing.
    if (manifest->schemaVersion != 1 || manifest->modelRawValue != modelRawValue
        || (repoID && manifest->repoID != *repoID) || manifest->files.isEmpty()) {
        managedModelFilesystemLog().error(QStringLiteral("Integrity manifest metadata mismatch for ") + modelRawValue);
        return false;
    }
    QSet<QString> accepted;
    for (const ModelIntegrityFileRecord &record : manifest->files) {
        const QString file = ManagedModelPaths::standardized(QDir(folder).filePath(record.relativePath));
        // The tests run left to right and the hash comes after them, so a file of the wrong size
        // is never read. Each path that passes the rule lands in accepted for the check of
        // required files below.
        bool ok = !record.relativePath.isEmpty() && isNonEmptyFile(file) && safePath(file, folder)
            && IntegrityManifestRules::isRecordedPathSafe(record.relativePath, folder, accepted) && record.size >= 1
            && QFileInfo(file).size() == record.size;
        if (ok) {
            try {
                // sha256Hex gives lower-case digits; a manifest with upper-case ones is accepted
                // as well.
                ok = sha256Hex(file).compare(record.sha256, Qt::CaseInsensitive) == 0;
            } catch (const std::exception &) {
                ok = false;
            }
        }
        if (!ok) {
            managedModelFilesystemLog().error(QStringLiteral("Integrity manifest file mismatch for ") + modelRawValue + QStringLiteral(": ")
                        + record.relativePath);
            return false;
        }
    }
    // A required file must be listed, not just present: if onnx/model.onnx is required and the
    // manifest lists only config.json, the copy is refused. Names are compared as text, so they
    // must be spelled alike.
    for (const QString &name : requiredFiles) {
        if (!accepted.contains(name)) {
            managedModelFilesystemLog().error(QStringLiteral("Integrity manifest missing required files for ") + modelRawValue);
            return false;
        }
    }
    return true;
}

// Records the files as they are on disk now, so any check of their contents has to come before
// this call. At least one path is needed, since validation refuses a manifest without files.
void ManagedModelFilesystem::writeIntegrityManifest(const QString &modelRawValue, const QString &repoID,
                                                    const QString &root, const QStringList &relativePaths)
{
    ModelIntegrityManifest manifest;
    manifest.modelRawValue = modelRawValue;
    manifest.repoID = repoID;
    for (const QString &path : relativePaths) {
        const QString file = QDir(root).filePath(path);
        struct stat st;
        if (::stat(QFile::encodeName(file).constData(), &st) != 0 || st.st_size <= 0)
            throw TranscriptionError::modelDownloadFailed(L10n::render(QStringLiteral("缺少完整性校验文件: {0}"), {path}));
        manifest.files.append({path, qint64(st.st_size), sha256Hex(file)});
    }
    manifest.createdAt = QDateTime::currentDateTimeUtc();
    // QSaveFile writes to a temporary file and replaces the old manifest on commit, so a failed
    // write leaves the earlier one as it was.
    QSaveFile out(QDir(root).filePath(ModelIntegrityManifest::fileName()));
    if (!out.open(QIODevice::WriteOnly) || out.write(IntegrityManifestRules::encode(manifest)) < 0 || !out.commit())
        throw std::runtime_error(QString(QStringLiteral("could not write the integrity manifest: ") + out.errorString()).toStdString());
}

// The source is copied, not moved, and stays where it was. Returning normally means that target is
// the source itself, already matched it, or now holds a copy that passed classification.
void ManagedModelFilesystem::canonicalize(const QString &from, const QString &to, const QString &modelRawValue,
                                          const std::optional<QString> &repoID, const QStringList &requiredFiles,
                                          const QString &modelsDirectory, const QStringList &allowedSourceRoots,
                                          std::mutex &mutationLock, const MutationCheck &validateMutation)
{
    // Held to the end, so the caller must not hold this mutex already. The caller's check runs
    // under it and refuses by throwing, before anything on disk is changed.
    std::lock_guard lock(mutationLock);
    if (validateMutation)
        validateMutation();
    const QString source = ManagedModelPaths::standardized(from);
    const QString target = ManagedModelPaths::standardized(to);
    // With no allowed roots every source is refused.
    const bool sourceAllowed = std::any_of(allowedSourceRoots.begin(), allowedSourceRoots.end(),
                                           [&](const QString &root) { return safePath(source, root); });
    if (!sourceAllowed || !isRegularDirectory(source))
        throw TranscriptionError::modelDownloadFailed(QStringLiteral("拒绝读取模型目录之外的路径"));
    if (!safePath(target, modelsDirectory))
        throw TranscriptionError::modelDownloadFailed(QStringLiteral("拒绝写入模型目录之外的路径"));
    if (source == target)
        return;
    // Both conditions are needed: a target that is ready but differs from the source in a required
    // file is replaced.
    if (classifyCandidate(target, modelRawValue, repoID, requiredFiles, modelsDirectory).kind
            == ManagedModelCandidateStatus::Kind::ready
        && modelContentsMatch(source, target, requiredFiles))
        return;
    const QString parent = QFileInfo(target).path();
    if (!QDir().mkpath(parent))
        throw systemError(QStringLiteral("could not create ") + parent);
    // Staging sits in the target's own parent folder, so the last step can be a plain rename, and
    // a fresh UUID keeps it apart from other leftovers.
    const QString staging = QDir(parent).filePath(QStringLiteral(".brintovale-migration-") + newUuid()
                                                  + QStringLiteral(".staging"));
    std::optional<QString> backup;
    // Calls rename directly instead of moveItem: the test hook cannot block the rollback, and no
    // new exception hides the one being reported.
    auto restore = [&] {
        if (backup && !managedModelFilesystemItemExists(target))
            ::rename(QFile::encodeName(*backup).constData(), QFile::encodeName(target).constData());
    };
    // Set up before the copy starts, so a half-made staging folder goes away on every failure.
    // After success the folder has been renamed and there is nothing left to remove.
    struct Cleanup {
        QString path;
        ~Cleanup() { removeItem(path); }
    } cleanup{staging};
    copyTree(source, staging);
    // The old target is still untouched here, so a bad source costs only the copy.
    if (classifyCandidate(staging, modelRawValue, repoID, requiredFiles, modelsDirectory).kind
        != ManagedModelCandidateStatus::Kind::ready)
        throw TranscriptionError::modelDownloadFailed(QStringLiteral("迁移前完整性校验失败"));
    if (managedModelFilesystemItemExists(target)) {
        const QString relative = ManagedModelPaths::relativePath(target, modelsDirectory).value_or(QFileInfo(target).fileName());
        // With models in /m and the target /m/org/name, the backup becomes
        // /m/.migration-backups/UUID/org/name. It is not deleted after a successful move.
        const QString path = QDir(modelsDirectory).filePath(QStringLiteral(".migration-backups/") + newUuid() + QLatin1Char('/')
                                                            + (relative.isEmpty() ? QFileInfo(target).fileName() : relative));
        if (!safePath(path, modelsDirectory))
            throw TranscriptionError::modelDownloadFailed(QStringLiteral("拒绝写入模型备份目录之外的路径"));
        if (!QDir().mkpath(QFileInfo(path).path()))
            throw systemError(QStringLiteral("could not create ") + QFileInfo(path).path());
        moveItem(target, path);
        // Set only once the move has succeeded, so restore never reaches for a backup that was not
        // made.
        backup = path;
    }
    try {
        moveItem(staging, target);
    } catch (...) {
        restore();
        throw;
    }
    if (classifyCandidate(target, modelRawValue, repoID, requiredFiles, modelsDirectory).kind
        != ManagedModelCandidateStatus::Kind::ready) {
        // The failed copy has to go first, because restore does nothing while something still sits
        // at target.
        removeItem(target);
        restore();
        throw TranscriptionError::modelDownloadFailed(QStringLiteral("迁移后完整性校验失败"));
    }
}

} // namespace brintovale
