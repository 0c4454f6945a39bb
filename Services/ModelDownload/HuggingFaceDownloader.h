#pragma once
#include "Platform/Core/CancellationToken.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class UserDefaults;
class ModelHubClient;
struct ModelHubClientOptions;

// One element of a repository's tree listing.
struct RepoTreeEntry {
    QString type;
    std::optional<qint64> size;
    QString path;
};

// How far a download has come: the fraction for a bar, and the bytes behind it when the
// repository listing gave sizes (totalBytes 0: not known). A handler that only wants the
// fraction may take a double.
struct DownloadProgress {
    double fraction = 0;
    qint64 completedBytes = 0;
    qint64 totalBytes = 0;
    DownloadProgress(double f = 0, qint64 completed = 0, qint64 total = 0)
        : fraction(f), completedBytes(completed), totalBytes(total)
    {
    }
    operator double() const { return fraction; }
};

// The model download engine: brings a model repository in the hub layout into a
// local folder. A namespace of static operations; all of them block the calling
// thread (run them off the main thread) and may be called from any thread.
class HuggingFaceDownloader {
public:
    using ProgressHandler = std::function<void(const DownloadProgress &)>;
    using StatusHandler = std::function<void(const QString &)>;
    using ByteProgress = std::function<void(qint64)>;
    using HubClientFactory = std::function<std::unique_ptr<ModelHubClient>(const ModelHubClientOptions &)>;

    // The engine's in-process settings: one mutex-guarded value. The environment
    // variables it honours are read through LaunchEnvironment at every use.
    struct Configuration {
        QString mirrorEndpoint;   // built-in public mirror (default: the preference's)
        QString officialEndpoint; // the official hub; the only host that receives the token
        QString curlProgram = QStringLiteral("/usr/bin/curl");
        std::shared_ptr<UserDefaults> defaults; // where the last good endpoint lives; null = standard store
        QString cachesFolder;                   // user Caches folder; empty = the XDG cache home
        int watchdogIntervalMs = 5000;          // curl stall checks and hub snapshot checks
        int processPollIntervalMs = 1000;       // how often a running curl is looked at
        HubClientFactory hubClientFactory;      // null = the HTTP client
    };
    static Configuration configuration();
    static void setConfiguration(Configuration configuration);
    static Configuration defaultConfiguration();

    // The one entry. Returns once `to` holds a usable copy of modelId; throws
    // DownloadError, DownloadFileSystemError or CancellationError otherwise. A call
    // for a (model id, folder) already being downloaded joins that download.
    // Handlers are called from the download's own thread.
    static void downloadWeights(const QString &modelId, const QString &to, const QStringList &additionalFiles,
                                const ProgressHandler &progressHandler = {}, const StatusHandler &statusHandler = {},
                                const CancellationToken &cancel = {});

    // Ends every running curl transfer at once (the quit path), and every one started
    // after it; downloads then end as cancelled, trying nothing more.
    static void terminateActiveDownloads();

    // --- Match patterns of one call ---
    static QStringList matchPatterns(const QStringList &additionalFiles);
    static bool matchesPattern(const QString &path, const QString &pattern);

    // --- Endpoints ---
    static QStringList resolvedDownloadEndpoints();
    static std::optional<QString> huggingFaceToken();
    // The token, for a request to url: only over https and only to the official hub's host.
    static std::optional<QString> tokenFor(const QUrl &url);
    static QUrl resolveDirectDownloadURL(const QString &modelId, const QString &relativePath, const QString &endpoint);
    static QString endpointScopedPartialURL(const QString &destination, const QString &endpoint);
    static QString sanitizedEndpointComponent(const QString &endpoint);
    static QString urlHost(const std::optional<QString> &url);
    static void rememberSuccessfulEndpoint(const QString &endpoint);

    // --- Cache folder and readiness ---
    static QString getCacheDirectory(const QString &repositoryId, const QString &cacheDirName);
    static QString resolveBaseCacheDir(const QString &cacheDirName);
    static QString sanitizedCacheKey(const QString &repositoryId);
    static bool weightsExist(const QString &directory);
    static bool hasLocallyUsableModelFiles(const QString &directory, const QStringList &additionalFiles);
    static bool isNonEmptyRegularFile(const QString &path);
    static QString validatedRemoteFileName(const QString &name);
    static QString validatedLocalPath(const QString &directory, const QString &fileName);
    static QString validatedRelativeLocalPath(const QString &directory, const QString &relativePath);
    static QString relativePath(const QString &base, const QString &item);
    static QString standardized(const QString &path);

    // --- Repository tree listing ---
    static QList<RepoTreeEntry> fetchRepoTreeEntries(const QString &modelId, const QString &endpoint,
                                                     bool allowMetadataFallback, const CancellationToken &cancel = {});
    static QList<RepoTreeEntry> decodeRepoTree(const QByteArray &json, const QString &modelId);
    static int downloadPriority(const QString &path);
    static void sortForDownload(QList<RepoTreeEntry> &entries);

    // --- One file through curl ---
    static void downloadFileWithCurl(const QUrl &from, const QString &destination, const QString &partialDestination,
                                     const std::optional<QString> &token, qint64 expectedSize,
                                     const ByteProgress &progressHandler, const CancellationToken &cancel = {});
    static quint64 stallTimeoutNanoseconds();
    static qint64 currentFileSize(const QString &path);
    static void commitDownloadedFile(const QString &from, const QString &to, qint64 expectedSize);

    // --- Attempts ---
    class DownloadAttemptTracker;
    static void directDownloadWeights(const QString &modelId, const QString &to, const QStringList &matching,
                                      const ProgressHandler &progressHandler, const StatusHandler &statusHandler,
                                      const QString &endpoint, DownloadAttemptTracker &attempt,
                                      const CancellationToken &cancel = {});
    // One hub snapshot attempt on one endpoint (success returns; failures throw).
    static void hubSnapshotAttempt(const QString &modelId, const QString &to, const QStringList &matching,
                                   const QStringList &additionalFiles, const ProgressHandler &progressHandler,
                                   const StatusHandler &statusHandler, const QString &endpoint,
                                   const CancellationToken &cancel = {});
    static void copySnapshotFiles(const QString &from, const QString &to);

    // The body that the single-flight gate runs.
    static void downloadWeightsImpl(const QString &modelId, const QString &to, const QStringList &additionalFiles,
                                    const ProgressHandler &progressHandler, const StatusHandler &statusHandler,
                                    const CancellationToken &cancel);

private:
    static bool recoverHubSnapshotFiles(ModelHubClient &hub, const QString &modelId, const QString &directory,
                                        const QStringList &matching, const QString &endpoint,
                                        const ProgressHandler &progressHandler, const CancellationToken &cancel);
};

} // namespace brintovale
