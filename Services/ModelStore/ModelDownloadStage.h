#pragma once
#include "Models/TranscriptionModel.h"
#include "Platform/Core/CancellationToken.h"
#include "Services/ModelStore/DownloadProgressProjection.h"
#include "Services/ModelStore/ModelDependencyChecker.h"
#include "Services/ModelStore/ModelInstallStage.h"
#include "Services/ModelStore/ModelStageContext.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"

#include <QHash>
#include <QObject>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

namespace brintovale {

class ModelDiscoveryStage;
class ModelDependencyStage;

// Brings a Qwen3-ASR model onto the device: each candidate repository into a
// fresh staging folder beside the final one, then the install check, a real test
// load, the integrity manifest and the verified move into place. Publishes per
// model a progress fraction, a display state, a downloading flag and the last
// error; stateChanged(model) follows every change (from the download's thread).
class ModelDownloadStage : public QObject {
    Q_OBJECT
public:
    using ProgressHandler = HuggingFaceDownloader::ProgressHandler;
    using StatusHandler = std::function<void(const QString &)>;
    using WeightDownloader = std::function<void(const QString &repoID, const QString &destination,
                                                const QStringList &additionalFiles, const ProgressHandler &,
                                                const StatusHandler &, const CancellationToken &)>;
    using ModelLoader = std::function<void(const QString &folder, const QString &repoID,
                                           const std::function<void(double, const QString &)> &progress)>;
    using Preflight = std::function<std::vector<ModelDependencyIssue>(TranscriptionModel model, bool isDownloaded)>;

    ModelDownloadStage(ModelStageContext context, ModelDiscoveryStage &discovery, ModelDependencyStage &dependencies,
                       ModelLoader loader = {}, WeightDownloader downloader = {}, Preflight preflight = {});
    ~ModelDownloadStage() override;
    // Cancels the running downloads and migrations and waits for their threads (before
    // the process's exit, which tears down tables they read).
    void shutDown();

    static QStringList additionalFiles();

    // The running download, or nothing when it started nothing or a migration.
    std::optional<std::shared_future<void>> downloadModel(TranscriptionModel model);
    void migrateLegacyModel(TranscriptionModel model);
    void cancel(TranscriptionModel model);

    QHash<QString, double> progress() const;
    // States and errors read in the interface language of the moment: a switch reaches
    // a download's last words without waiting for its next step.
    QHash<QString, ModelDownloadState> states() const;
    QHash<QString, bool> isDownloading() const;
    QHash<QString, QString> errors() const;
    // Bytes done and in all of the running or last weight transfer (total 0: not known).
    QHash<QString, std::pair<qint64, qint64>> bytes() const;
    bool gemmaDownloaded() const;
    void setGemmaDownloaded(bool installed);
    // The delete stage's reset of a model's entries.
    void forget(TranscriptionModel model);

    // A text kept as what renders it, so it is composed when read.
    using Text = std::function<QString()>;
    struct KeptState {
        ModelDownloadPhase phase = ModelDownloadPhase::preparing;
        Text message;
        bool prefersIndeterminateProgress = true;
    };

Q_SIGNALS:
    void stateChanged(const QString &model);

private:
    void runDownload(TranscriptionModel model, const CancellationToken &cancel);
    QString downloadQwenModel(TranscriptionModel model, const CancellationToken &cancel);
    void update(TranscriptionModel model, double progress, const QString &status);
    void setState(TranscriptionModel model, const KeptState &state);
    template<typename F>
    void change(TranscriptionModel model, F &&f);

    ModelStageContext m_context;
    ModelInstallStage m_install;
    ModelDiscoveryStage &m_discovery;
    ModelDependencyStage &m_dependencies;
    ModelLoader m_loader;
    WeightDownloader m_downloader;
    Preflight m_preflight;

    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    QHash<QString, double> m_progress;
    QHash<QString, KeptState> m_states;
    QHash<QString, bool> m_isDownloading;
    QHash<QString, Text> m_errors;
    QHash<QString, std::pair<qint64, qint64>> m_bytes;
    bool m_gemmaDownloaded = false;
    std::map<QString, CancellationSource> m_running;
    int m_liveTasks = 0;
};

} // namespace brintovale
