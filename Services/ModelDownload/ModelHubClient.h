#pragma once
#include "Platform/Core/CancellationToken.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

struct ModelHubClientOptions {
    QString downloadBase;          // repositories land under downloadBase/models/<id>
    std::optional<QString> token;  // sent only where HuggingFaceDownloader::tokenFor allows
    QString endpoint;
    bool backgroundSession = false;
    bool offline = false;
};

// The small model-hub client the snapshot fallback uses: file names by glob, one
// file's metadata, and a snapshot download into the hub layout. Calls block.
class ModelHubClient {
public:
    struct FileMetadata {
        std::optional<QString> etag;
        std::optional<qint64> size;
    };
    using Progress = std::function<void(double)>;

    virtual ~ModelHubClient() = default;

    // downloadBase + "models" + the id, its "/" a folder separator.
    virtual QString repositoryLocation(const QString &repositoryId) const = 0;
    virtual QStringList fileNames(const QString &repositoryId, const QString &revision, const QStringList &patterns,
                                  const CancellationToken &cancel) = 0;
    virtual FileMetadata fileMetadata(const QUrl &url, const CancellationToken &cancel) = 0;
    // Fetches the matching files into repositoryLocation (each through
    // ".cache/huggingface/download/<path>.<etag>.incomplete") and returns that folder.
    virtual QString snapshot(const QString &repositoryId, const QString &revision, const QStringList &patterns,
                             const Progress &progress, const CancellationToken &cancel) = 0;

    // The HTTP implementation over the engine's own listing and file addresses.
    static std::unique_ptr<ModelHubClient> make(const ModelHubClientOptions &options);
};

} // namespace brintovale
