#pragma once
#include "Services/ModelDownload/ModelHubClient.h"

namespace brintovale {

// The model-hub client on the shared HTTP transport: file names from the tree
// listing, metadata from a HEAD of the resolve address (no redirect followed),
// files streamed with Range resume into their ".incomplete" names, then renamed.
class HttpModelHubClient : public ModelHubClient {
public:
    explicit HttpModelHubClient(ModelHubClientOptions options);

    QString repositoryLocation(const QString &repositoryId) const override;
    QStringList fileNames(const QString &repositoryId, const QString &revision, const QStringList &patterns,
                          const CancellationToken &cancel) override;
    FileMetadata fileMetadata(const QUrl &url, const CancellationToken &cancel) override;
    QString snapshot(const QString &repositoryId, const QString &revision, const QStringList &patterns,
                     const Progress &progress, const CancellationToken &cancel) override;

private:
    ModelHubClientOptions m_options;
};

} // namespace brintovale
