#pragma once
#include "Models/FileTranscriptionSpecializedModel.h"
#include "Models/TranscriptionModel.h"
#include "Platform/Core/CancellationToken.h"
#include "Platform/Core/ChildProcess.h"
#include "Platform/Core/NotificationCenter.h"
#include "Services/ModelStore/ManagedModelPaths.h"
#include "Services/ModelStore/ModelSelectionPolicy.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

namespace brintovale {

// The companion models that file transcription needs beside the recognition model:
// speaker diarization (three hub repositories) and the forced aligner. Finds their
// copies in the bundle, current and older roots, moves usable older copies into
// the current root, publishes a readiness per companion, downloads and deletes
// them, and answers whether file transcription may start with a given model.
//
// A deleted companion leaves a marker file (content "v1") in the current root; while
// it is there no copy is adopted from the bundle or older roots, until the user
// downloads the companion again.
//
// State is read under a lock from any thread; changed() follows every change
// (emitted from the thread that made it). Refreshes and downloads run on worker
// threads; deleteModel() refuses at once or removes and rediscovers off the calling thread.
class FileTranscriptionModelManager : public QObject {
    Q_OBJECT
public:
    using Companion = FileTranscriptionSpecializedModel;
    using ProgressHandler = std::function<void(double)>;
    using WeightDownloader = std::function<void(const QString &repoID, const QString &destination,
                                                const QStringList &additionalFiles, const ProgressHandler &,
                                                const CancellationToken &)>;

    // One hub repository of a companion.
    struct Artifact {
        QString repoID;
        QStringList requiredFiles;
        QStringList additionalFiles; // named to the download engine
        double progressStart = 0;    // the share of the companion's progress before it
        double progressWeight = 1;
        QString statusText;
    };

    struct Options {
        ManagedModelRoots roots;
        bool registerNotifications = true;
        bool autoRefresh = true;
        // The repositories and the files of theirs a copy needs (settings of this
        // system, not of the user), all downloadable without a hub token: the
        // segmentation network's ONNX export and the embedding network's checkpoint.
        // Their configuration files are not among them: the loaders know the networks'
        // architecture and check every weight against it, and read nothing else.
        // The voice-activity network comes with the speaker companion: the
        // speaker-segmented roads cut a file into speech with it.
        QString segmentationRepoID = QStringLiteral("onnx-community/pyannote-segmentation-3.0");
        QStringList segmentationFiles{QStringLiteral("onnx/model.onnx")};
        QString voiceActivityRepoID = QStringLiteral("onnx-community/silero-vad");
        QStringList voiceActivityFiles{QStringLiteral("onnx/model.onnx")};
        QString speakerEmbeddingRepoID = QStringLiteral("pyannote/wespeaker-voxceleb-resnet34-LM");
        QStringList speakerEmbeddingFiles{QStringLiteral("pytorch_model.bin")};
        QString forcedAlignerRepoID = QStringLiteral("mlx-community/Qwen3-ForcedAligner-0.6B-4bit");
        // A real load of a speaker model's copy (repository, folder); throws when its
        // weights cannot be run. Asked after every download, and in discovery for a
        // copy that carries no integrity manifest (whose files were never checked).
        // Empty: the files' presence is all that is checked.
        std::function<void(const QString &repoID, const QString &folder)> verifyCopy;
        // The program and arguments that run verifyCopy's load of (repository, folder)
        // in a short-lived process of its own: it exits 0 when the copy loads, 3 when
        // memory ran short, any other code (its reason on its standard output) when it
        // does not load. A reader that crashes then takes only that process down, and a
        // quit ends it at once. Empty: the load runs in this process, under a mark that
        // keeps a load that killed it from running again.
        std::function<QStringList(const QString &repoID, const QString &folder)> trialCommand;
        WeightDownloader downloader; // empty: the download engine
        std::function<void()> applyModelDownloadEnvironment;
        // Runs in every refresh pass before it publishes (tests hold a pass open with it).
        std::function<void()> beforePublish;
        // The main model's published readiness; empty: the shared store's.
        std::function<std::optional<ManagedModelReadiness>(TranscriptionModel)> mainReadiness;
    };

    explicit FileTranscriptionModelManager(Options options);
    ~FileTranscriptionModelManager() override;

    static std::shared_ptr<FileTranscriptionModelManager> shared();
    static void setShared(std::shared_ptr<FileTranscriptionModelManager> manager);

    // What deletion asks before it removes anything (installed by the composition root):
    // the foreground pipeline busy with a recording or a transcription, the user-visible
    // queue processing, the number of active file jobs.
    void setForegroundBusy(std::function<bool()> provider);
    void setQueueProcessing(std::function<bool()> provider);
    void setImportedJobCount(std::function<int()> provider);

    // --- Readiness ---
    void refreshDownloadedModels();                // starts a refresh, returns at once
    void refreshNow();                             // joins or starts one and waits for it
    std::shared_future<void> invalidateDownloadedModels(); // one more pass after the running one
    // Waits for the downloads and removals under way, then lets the running pass end and
    // starts no other: they read tables that the process's exit tears down, so the exit
    // waits for them first.
    void shutDown();
    bool isDownloaded(Companion companion) const;
    std::vector<Companion> missingRequiredModels(TranscriptionModel model) const;
    // A companion's name as every page shows it, in every interface language.
    static QString displayName(FileTranscriptionSpecializedModel companion);
    // Why a job cannot start now (none when it can); speakers as for the readiness below.
    std::optional<QString> missingRequiredModelsMessage(TranscriptionModel model, bool speakers = true) const;
    // The models a job needs and lacks, by their display names: the recognition model,
    // and the speaker models too when it asks for speakers. Empty while they are still
    // being checked, and when nothing is missing.
    QStringList modelsMissingFor(TranscriptionModel model, bool speakers) const;
    // speakers false: a job that asks for no speakers, which needs the recognition model
    // alone (the companions run only to tell speakers apart).
    ImportedTranscriptionReadiness importedTranscriptionReadiness(TranscriptionModel model, bool speakers = true) const;

    // --- The user's two actions ---
    // The running download; nothing when one of that companion is already running.
    std::optional<std::shared_future<void>> downloadModel(Companion companion);
    // The background removal and rediscovery; nothing when deletion is refused (the
    // reason is then in downloadErrors).
    std::optional<std::shared_future<void>> deleteModel(Companion companion);
    std::optional<QString> deletionUnavailableReason() const;

    // --- Published state ---
    std::map<Companion, ManagedModelReadiness> modelReadiness() const;
    QSet<QString> downloadedModels() const;
    QHash<QString, double> downloadProgress() const;
    QHash<QString, QString> downloadStatus() const;
    QHash<QString, bool> isDownloading() const;
    QHash<QString, QString> downloadErrors() const;
    int completedPasses() const;

    // --- Rules, public for the pages and tests ---
    std::vector<Artifact> artifacts(Companion companion) const;
    Companion companionFor(const QString &repoID) const;
    QString currentRoot() const;
    QString canonicalURL(const QString &repoID) const;
    QString uninstallMarker(Companion companion) const;
    static QString uninstallMarkerName(Companion companion);
    std::vector<ManagedModelCandidate> candidates(const Artifact &artifact) const;
    ManagedModelReadiness discover(Companion companion) const;
    // Throws when something other than a genuine marker sits at the marker's path.
    void validateUninstallMarker(const QString &path) const;
    // Removes the companion's folders (both layouts, every repository) inside root,
    // refusing a link anywhere on the way. Throws at the first failure.
    static void removeInstalledFiles(const QStringList &repoIDs, const QString &root);

Q_SIGNALS:
    void changed();

private:
    std::optional<ManagedModelReadiness> mainReadiness(TranscriptionModel model) const;
    std::shared_future<void> startLoopLocked();
    void refreshLoop();
    void performPass();
    void runDownload(Companion companion, const CancellationToken &cancel);
    void downloadArtifact(Companion companion, const Artifact &artifact, const ProgressHandler &progress,
                          const CancellationToken &cancel);
    void configureEnvironment();
    void allowExplicitInstallation(Companion companion);
    void removeInstalledModel(Companion companion);
    std::function<void()> markerCheck(Companion companion) const;
    // False when the copy has no manifest and the real load refuses it.
    // reason: for a copy that does not load, what is wrong with it in a user's words
    // (a lookup key).
    bool verifiedCopy(Companion companion, const Artifact &artifact, const QString &folder, QString *reason = nullptr) const;
    // The "load in progress" record of a copy's folder (in the models folder).
    QString loadMark(const QString &folder) const;
    void forgetGoneMarks() const;
    struct Verdict {
        bool loads = true;
        QString reason; // a lookup key, when it does not load
    };
    std::optional<Verdict> loadsInTrial(const Artifact &artifact, const QString &folder, const QString &signature) const;
    Verdict loadsHere(const Artifact &artifact, const QString &folder, const QString &signature) const;
    mutable ChildProcess m_trial;
    // The last load's answer per folder, with the signature (names, sizes, times) of its files.
    mutable std::mutex m_verifiedMutex;
    mutable std::map<QString, std::pair<QString, Verdict>> m_verified;
    void writeManifest(Companion companion, const QString &repoID, const QString &folder) const;
    template<typename F>
    void change(F &&f);

    Options m_options;
    std::vector<NotificationObservation> m_observations;
    std::function<bool()> m_foregroundBusy;
    std::function<bool()> m_queueProcessing;
    std::function<int()> m_importedJobCount;

    mutable std::mutex m_stateMutex;
    std::map<Companion, ManagedModelReadiness> m_readiness;
    QSet<QString> m_downloaded;
    QHash<QString, double> m_progress;
    QHash<QString, QString> m_status;
    QHash<QString, bool> m_isDownloading;
    QHash<QString, QString> m_errors;
    int m_passes = 0;
    int m_liveDownloads = 0;
    std::condition_variable m_downloadsIdle;

    std::mutex m_refreshLock;
    std::condition_variable m_loopEnded;
    std::optional<std::shared_future<void>> m_refreshTask;
    bool m_mutationRefreshPending = false;
    bool m_shutDown = false;

    mutable std::mutex m_mutationLock; // every change of companion folders and markers
};

} // namespace brintovale
