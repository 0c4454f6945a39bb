#pragma once
#include "Models/TranscriptionModel.h"
#include "Services/ModelStore/ModelStageContext.h"

#include <optional>

namespace brintovale {

struct ManagedModelInstallLocation {
    QString root;
    std::optional<QString> repoID;
};

struct QwenRepoLocation {
    QString repoID;
    QString root;
    bool operator==(const QwenRepoLocation &) const = default;
};

// How a model's copy is laid out under a models folder and whether one is
// installed. No state: every answer is read from the disk.
class ModelInstallStage {
public:
    explicit ModelInstallStage(ModelStageContext context) : m_context(std::move(context)) {}

    QString currentRoot() const { return m_context.roots.currentRoot(); }

    QString qwenModelDirectory(TranscriptionModel model, const std::optional<QString> &repoID,
                               const std::optional<QString> &baseDir = {}) const;
    QString modelDirectory(TranscriptionModel model, const std::optional<QString> &baseDir = {}) const;
    static QStringList requiredFiles(TranscriptionModel model);
    static QStringList optionalFiles(TranscriptionModel model);

    std::optional<QwenRepoLocation> installedQwenRepoLocation(TranscriptionModel model, const QString &baseDir) const;
    std::optional<QwenRepoLocation> bundledQwenRepoLocation(TranscriptionModel model) const;
    std::optional<ManagedModelInstallLocation> installedManagedModelLocation(TranscriptionModel model,
                                                                             const QString &baseDir) const;
    bool isValidQwenInstall(const QString &folder, TranscriptionModel model, const QString &repoID) const;
    void writeIntegrityManifest(TranscriptionModel model, const std::optional<QString> &repoID,
                                const std::optional<QString> &root) const;
    // Makes the models folder, points QWEN3_CACHE_DIR (in-process) at it and
    // publishes the endpoint order. Throws TranscriptionError for a linked folder.
    void prepareCacheEnvironment() const;
    bool isGemmaLocalModelInstalled() const;

private:
    bool acceptsQwenFolder(const QString &folder, const QString &base, TranscriptionModel model,
                           const QString &repoID) const;
    ModelStageContext m_context;
};

} // namespace brintovale
