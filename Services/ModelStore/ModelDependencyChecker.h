#pragma once
#include "Models/TranscriptionModel.h"

#include <QString>
#include <optional>
#include <vector>

namespace brintovale {

enum class ModelDependencyIssueKind { info, userAction, appPackaging };

struct ModelDependencyIssue {
    ModelDependencyIssueKind kind = ModelDependencyIssueKind::info;
    QString title;
    QString message;
    bool isBlocking = false;
    QString id() const;
    bool operator==(const ModelDependencyIssue &) const = default;
};

struct ModelDependencyReport {
    TranscriptionModel model = TranscriptionModel::qwen3ASR06B4Bit;
    std::vector<ModelDependencyIssue> issues;
    std::vector<ModelDependencyIssue> blockingIssues() const;
};

// What a speech model needs besides its files. On Linux the runtime checks are
// the CPU features the recognition engine uses and the memory a test load takes;
// the download check is the free space of the models folder.
class ModelDependencyChecker {
public:
    struct Machine {
        bool hasRequiredCpuFeatures = true;
        std::optional<qint64> totalMemoryBytes;
        std::optional<qint64> availableDiskBytes; // of the models folder (or its parent)
    };
    // The machine as it is (cpuid, /proc/meminfo, statvfs of folder).
    static Machine probe(const QString &modelsFolder);

    static ModelDependencyReport report(TranscriptionModel model, bool isDownloaded, const QString &modelsFolder,
                                        const Machine &machine);
    static std::vector<ModelDependencyIssue> packagedRuntimeIssues(TranscriptionModel model, const Machine &machine);
    static std::vector<ModelDependencyIssue> downloadPreparationIssues(TranscriptionModel model, bool isDownloaded,
                                                                       const QString &modelsFolder,
                                                                       const Machine &machine);
    static std::optional<qint64> estimatedModelBytes(TranscriptionModel model);
    // Decimal units as a file browser shows sizes ("680 MB", "1.2 GB").
    static QString byteCountText(qint64 bytes);
};

} // namespace brintovale
