#pragma once
#include "Services/ModelStore/ManagedModelPaths.h"

#include <QStringList>
#include <functional>
#include <mutex>

namespace brintovale {

// The store's one gateway to model folders: link-refusing file tests, candidate
// classification, contents comparison, the integrity manifest and the verified,
// reversible move of a copy to its canonical place.
class ManagedModelFilesystem {
public:
    static bool isNonEmptyFile(const QString &path);
    static bool isRegularDirectory(const QString &path);
    // Inside root, and no existing component from path up to root (root included) is a link.
    static bool safePath(const QString &path, const QString &root);

    static ManagedModelCandidateStatus classifyCandidate(const QString &folder, const QString &modelRawValue,
                                                         const std::optional<QString> &repoID,
                                                         const QStringList &requiredFiles,
                                                         const std::optional<QString> &within);
    static bool modelContentsMatch(const QString &a, const QString &b, const QStringList &requiredFiles);

    using MutationCheck = std::function<void()>;
    // Throws TranscriptionError (modelDownloadFailed) with the refusal reasons, or
    // DownloadFileSystem-like errors of the copy and moves.
    static void canonicalize(const QString &from, const QString &to, const QString &modelRawValue,
                             const std::optional<QString> &repoID, const QStringList &requiredFiles,
                             const QString &modelsDirectory, const QStringList &allowedSourceRoots,
                             std::mutex &mutationLock, const MutationCheck &validateMutation = {});

    // Integrity manifest.
    static QString sha256Hex(const QString &path); // throws std::runtime_error when unreadable
    static bool validateIntegrityManifestIfPresent(const QString &modelRawValue, const std::optional<QString> &repoID,
                                                   const QStringList &requiredFiles, const QString &folder);
    static void writeIntegrityManifest(const QString &modelRawValue, const QString &repoID, const QString &root,
                                       const QStringList &relativePaths);

    // Test seam: a move that fails on purpose (canonicalisation's rollback path).
    using MoveHook = std::function<bool(const QString &from, const QString &to)>;
    static void setMoveHookForTesting(MoveHook hook);
};

} // namespace brintovale
