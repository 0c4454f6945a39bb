#pragma once
#include <QString>

namespace brintovale {

enum class ModelDownloadPhase { preparing, downloading, retrying, loading, verifying, stalled, failed, completed };

// What a page shows for one model's download.
struct ModelDownloadState {
    ModelDownloadPhase phase = ModelDownloadPhase::preparing;
    QString message;
    bool prefersIndeterminateProgress = true;
    bool operator==(const ModelDownloadState &) const = default;
};

// Turns the download engine's and the loader's English status lines and error
// descriptions into phases and fixed Chinese texts. Pure.
class DownloadProgressProjection {
public:
    struct Classification {
        ModelDownloadPhase phase;
        bool prefersIndeterminateProgress;
        bool operator==(const Classification &) const = default;
    };
    static Classification classify(const QString &status, double progress);
    static QString localizedMessage(const QString &status);
    static ModelDownloadPhase phase(const QString &errorDescription);
    static QString userFacingDownloadMessage(const QString &errorDescription);
    static QString userFacingMigrationMessage(const QString &errorDescription);
};

} // namespace brintovale
