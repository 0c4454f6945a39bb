#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/AppStatePipelineOutput.h"
#include "App/CompanionModels.h"
#include "App/FileJobsWiring.h"
#include "App/LaterServices.h"
#include "App/NotificationManager.h"

#include "Models/L10n.h"
#include "Models/OutputPreferences.h"
#include "Models/Settings.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/ContinueOnMain.h"
#include "Platform/Core/MainThread.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Media/MediaProbe.h"
#include "Services/FileJobs/Queue/FileTranscriptionQueue.h"
#include "Services/FileJobs/Pipeline.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/ModelStore/FileTranscriptionModelManager.h"
#include "Services/ModelStore/ModelManager.h"
#include "Views/FileTranscription/FileTranscriptionPageWidget.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QPointer>

namespace brintovale {

namespace {

const AppLog &wireFileJobsLog()
{
    static const AppLog l(QStringLiteral("FileJobs"));
    return l;
}

// The foreground pipeline is recording or transcribing (anything but a resting status).
bool isForegroundPipelineBusy(PipelineStatus status)
{
    switch (status) {
    case PipelineStatus::idle:
    case PipelineStatus::pendingConfig:
    case PipelineStatus::deviceConnected:
    case PipelineStatus::complete:
    case PipelineStatus::error:
        return false;
    default:
        return true;
    }
}

// The models whose rows may take files (the run of the catalogue from SenseVoice to
// the Qwen3-ASR rows).
bool acceptsImportedFiles(TranscriptionModel model)
{
    switch (model) {
    case TranscriptionModel::senseVoiceSmall:
    case TranscriptionModel::qwen3ASR06B4Bit:
    case TranscriptionModel::qwen3ASR06B8Bit:
    case TranscriptionModel::qwen3ASR17B4Bit:
    case TranscriptionModel::qwen3ASR17B8Bit:
        return true;
    default:
        return false;
    }
}

QString outputDirectory()
{
    return Settings::shared().output->outputDirectoryURL().toLocalFile();
}

// Both entry points check these first: the selected model takes files, and its
// companion models are there. The refusal goes to the status, the log and the caller
// (the file page shows it; none when the import may go on).
std::optional<QString> importRefusal(AppDelegate &app)
{
    AppState &state = app.appState();
    auto refuse = [&state](const QString &message, const QString &title = QStringLiteral("无法导入文件")) {
        wireFileJobsLog().warning(QStringLiteral("file import refused: ") + message);
        if (state.currentStatus() != PipelineStatus::error)
            state.setCurrentStatus(PipelineStatus::error);
        state.setCurrentTaskDescription(title); // a lookup key: shown in the language of the moment
        state.setErrorMessage(message);
        return std::optional<QString>(message);
    };
    const TranscriptionModel model = Settings::shared().transcription->selectedModel();
    if (!acceptsImportedFiles(model))
        return refuse(L10n::translated(QStringLiteral("文件导入转录当前正式发布仅支持 Qwen3-ASR。")));
    const FileJobsSlot &jobs = app.services().fileJobs;
    if (!jobs.available || !jobs.enqueueFiles)
        return refuse(L10n::translated(QStringLiteral("文件转录当前不可用")));
    // The page's jobs ask for no speakers: they need the recognition model alone.
    if (jobs.missingRequiredModelsMessage)
        if (const auto message = jobs.missingRequiredModelsMessage(model, false)) {
            return refuse(*message, QStringLiteral("文件转录需要先下载专用模型"));
        }
    return std::nullopt;
}

bool passesImportGates(AppDelegate &app) { return !importRefusal(app); }

} // namespace

Pipeline::Dependencies fileJobPipelineDependencies(AppState &state,
                                                   std::shared_ptr<FileTranscriptionModelManager> companions,
                                                   std::function<void(const QString &transcriptPath)> notify)
{
    Pipeline::Dependencies deps;
    deps.readiness = [companions](TranscriptionModel model) { return companions->importedTranscriptionReadiness(model); };
    deps.plainReadiness = [companions](TranscriptionModel model) {
        return companions->importedTranscriptionReadiness(model, false);
    };
    deps.sendCompletionNotification = std::move(notify);
    // Job runs report through their events; the application status shows the cancel report.
    deps.applicationOutput = [output = std::make_shared<AppStatePipelineOutput>(state)] { return output; };
    return deps;
}

FileJobsSlot LaterServices::wireFileJobs(AppDelegate &app)
{
    if (app.launchOptions().unitTestHost)
        return {};
    const std::shared_ptr<FileTranscriptionModelManager> companions = companionModels();
    QPointer<AppDelegate> owner(&app);

    Pipeline::Dependencies deps = fileJobPipelineDependencies(app.appState(), companions, [owner](const QString &transcript) {
        runOnMain([owner, transcript] {
            if (owner)
                owner->notificationManager().sendCompletionNotification(transcript);
        });
    });
    auto pipeline = std::make_shared<Pipeline>(std::move(deps));

    TranscriptionJobManager::Configuration config;
    config.runner = [pipeline](const QString &audio, const ImportedTranscriptionRequest &request,
                               TranscriptionJobManager::EventCallback onEvent) {
        return pipeline->runImportedFilesReturningOutput({audio}, {request.sourceURL}, request.options,
                                                         std::move(onEvent));
    };
    config.cancelRunner = [pipeline] { pipeline->cancel(); };
    // Jobs wait while a dictation holds the engine.
    config.foregroundIsBusy = [owner] { return owner && owner->isForegroundEngineBusy(); };
    // A file without readable audio is refused when it is admitted, whoever sends it.
    config.hasAudio = [](const QString &path) { return MediaProbe::hasAudioTrack(path); };
    // A job is refused at submission, on every road, for the models it needs and lacks:
    // the recognition model always, the speaker models only when it asks for speakers (not
    // while the models are still being checked: the run's own check answers that).
    config.missingModels = [weak = std::weak_ptr<FileTranscriptionModelManager>(companions)](bool speakers) {
        const std::shared_ptr<FileTranscriptionModelManager> companions = weak.lock();
        if (!companions)
            return QStringList();
        return companions->modelsMissingFor(TranscriptionModel::qwen3ASR06B4Bit, speakers); // the model the run checks
    };
    auto *manager = new TranscriptionJobManager(std::move(config), &app);
    QPointer<TranscriptionJobManager> jobs(manager);

    // Deleting a model or a companion waits until no dictation or job uses it.
    companions->setForegroundBusy([owner] { return owner && isForegroundPipelineBusy(owner->appState().currentStatus()); });
    companions->setImportedJobCount([jobs] { return jobs ? jobs->activeJobCount() : 0; });
    if (auto store = ModelManager::shared())
        store->setModelInUseProvider([owner, jobs](TranscriptionModel) {
            if (!isMainThread())
                return true; // asked from elsewhere: refuse rather than race the answer
            const bool dictating = owner
                && (owner->isForegroundEngineBusy() || isForegroundPipelineBusy(owner->appState().currentStatus()));
            return dictating || (jobs && jobs->isRunnerActive());
        });

    FileJobsSlot slot;
    slot.available = true;
    slot.jobManager = [jobs] { return jobs.data(); };
    slot.activeJobCount = [jobs] { return jobs ? jobs->activeJobCount() : 0; };
    slot.isImportedTranscriptionBusy = [jobs] { return jobs && jobs->isRunnerActive(); };
    slot.cancelPipeline = [pipeline] { pipeline->cancel(); };
    // Files chosen while the start-up check still runs are taken: each job waits for the
    // check in its run, and fails only if the models it needs then prove missing.
    slot.missingRequiredModelsMessage = [companions](TranscriptionModel model, bool speakers) -> std::optional<QString> {
        if (companions->importedTranscriptionReadiness(model, speakers).kind == ImportedTranscriptionReadiness::Kind::checking)
            return std::nullopt;
        return companions->missingRequiredModelsMessage(model, speakers);
    };
    slot.enqueueFiles = [jobs](const QStringList &paths, std::function<void(int, int)> done) {
        if (!jobs) {
            done(0, int(paths.size()));
            return;
        }
        // A file already waiting or running is not queued a second time.
        QSet<QString> queued;
        for (const JobSnapshot &job : jobs->jobs())
            if (isActive(job.status) && job.stableSourceKey)
                queued.insert(*job.stableSourceKey);
        struct Tally {
            int pending = 0;
            int admitted = 0;
            int refused = 0;
            std::function<void(int, int)> done;
        };
        auto tally = std::make_shared<Tally>();
        tally->done = std::move(done);
        QList<QFuture<TranscriptionJobManager::Submission>> submissions;
        for (const QString &path : paths) {
            const QString key = TranscriptionJobManager::standardizedPath(path);
            if (queued.contains(key))
                continue;
            queued.insert(key);
            ImportedTranscriptionRequest request;
            request.sourceURL = path;
            request.sourceKind = ImportedTranscriptionSourceKind::manual;
            request.stableSourceKey = key;
            submissions.append(jobs->submit(request));
        }
        tally->pending = int(submissions.size());
        if (tally->pending == 0) {
            tally->done(0, 0);
            return;
        }
        for (auto &submission : submissions)
            continueOnMain(jobs.data(), submission, [tally](QFuture<TranscriptionJobManager::Submission> f) {
                try {
                    if (!f.result().duplicate)
                        ++tally->admitted;
                } catch (const std::exception &e) {
                    ++tally->refused;
                    wireFileJobsLog().warning(QStringLiteral("file not queued: %1").arg(QString::fromUtf8(e.what())));
                } catch (...) {
                    ++tally->refused;
                    wireFileJobsLog().warning(QStringLiteral("file not queued"));
                }
                if (--tally->pending == 0)
                    tally->done(tally->admitted, tally->refused);
            });
    };
    // The page's ports, for a widget host or for the main window's page model.
    auto pagePorts = [owner, jobs, companions](QWidget *parent) {
        FileTranscriptionViewModel::Ports ports;
        ports.importFiles = [owner] {
            if (owner)
                owner->importFiles();
        };
        ports.importRefusal = [owner]() -> std::optional<QString> {
            if (!owner)
                return L10n::translated(QStringLiteral("文件转录当前不可用"));
            return importRefusal(*owner);
        };
        ports.importDroppedFiles = [owner](const QList<QUrl> &urls) {
            if (owner)
                owner->processImportedFiles(urls);
        };
        ports.outputDirectory = [] { return outputDirectory(); };
        ports.openPath = [](const QString &path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
        ports.chooseOutputDirectory = [parent] {
            const QString folder = QFileDialog::getExistingDirectory(parent, L10n::translated(QStringLiteral("文稿输出文件夹")),
                                                                     outputDirectory());
            if (!folder.isEmpty())
                Settings::shared().output->setOutputDirectoryURL(QUrl::fromLocalFile(folder));
        };
        ports.companions = companions;
        ports.store = ModelManager::shared();
        ports.selectedModel = [] { return Settings::shared().transcription->selectedModel(); };
        if (owner && owner->services().djiMic.transcriptionQueue)
            ports.transcriptionQueue = owner->services().djiMic.transcriptionQueue();
        ports.variantModel = [] {
            return Settings::shared().transcription->qwen3ASRVariant() == Qwen3ASRVariant::large4Bit
                ? TranscriptionModel::qwen3ASR17B4Bit
                : TranscriptionModel::qwen3ASR06B4Bit;
        };
        return ports;
    };
    slot.makePage = [jobs, pagePorts](QWidget *parent) -> QWidget * {
        return new FileTranscriptionPageWidget(jobs.data(), pagePorts(parent), parent);
    };
    slot.makePageModel = [jobs, pagePorts](QObject *parent) -> QObject * {
        return new FileTranscriptionViewModel(jobs.data(), pagePorts(nullptr), parent);
    };
    wireFileJobsLog().info(QStringLiteral("file jobs ready jobs=%1 spool=%2").arg(manager->jobs().size()).arg(manager->spoolDirectory()));
    return slot;
}

QString AppDelegate::importSummary(int admitted, int refused)
{
    // Counts what the job manager took, not the rows the queue made.
    if (admitted >= 1 && refused >= 1)
        return L10n::render(QStringLiteral("已加入 {0} 个文件到转录队列，{1} 个未能加入"),
                            {QString::number(admitted), QString::number(refused)});
    if (admitted >= 1)
        return L10n::render(QStringLiteral("已加入 {0} 个文件到转录队列"), {QString::number(admitted)});
    if (refused >= 1)
        return L10n::translated(QStringLiteral("所选文件未能加入转录队列"));
    return L10n::translated(QStringLiteral("所选文件已在转录队列中"));
}

void AppDelegate::importFiles()
{
    if (!passesImportGates(*this))
        return;
    QFileDialog dialog;
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setLabelText(QFileDialog::Accept, L10n::translated(QStringLiteral("加入转录队列")));
    if (dialog.exec() != QDialog::Accepted)
        return;
    processImportedFiles(dialog.selectedUrls());
}

void AppDelegate::processImportedFiles(const QList<QUrl> &urls)
{
    if (urls.isEmpty())
        return;
    if (!passesImportGates(*this))
        return;
    QStringList paths;
    for (const QUrl &url : urls)
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    QPointer<AppDelegate> self(this);
    auto done = [self](int admitted, int refused) {
        if (self)
            self->appState().setCurrentTaskDescription(importSummary(admitted, refused));
    };
    // Through the visible queue where it exists, so manual files wait in its rows.
    if (m_services.djiMic.admitManualFiles)
        m_services.djiMic.admitManualFiles(paths, std::move(done));
    else
        m_services.fileJobs.enqueueFiles(paths, std::move(done));
}

} // namespace brintovale
