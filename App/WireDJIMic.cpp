/*
 * Builds the objects that turn recordings on an attached volume into transcription jobs, and
 * returns the callbacks through which the rest of the app drives them. A device monitor on top of
 * two volume watchers reports attach and detach to the coordinator, which scans the path and
 * shares one queue with files picked by hand. The queue is bound to the app's job manager and
 * reports failures and completions back to the coordinator. Wiring alone watches nothing:
 * monitoring begins when the slot's startMonitoring is called.
 */
#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/LaterServices.h"
#include "Models/AudioPreferences.h"
#include "Models/L10n.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Volumes/UDisks2VolumeWatcher.h"
#include "Services/DJIMic/DJIMicAutoTranscriptionCoordinator.h"
#include "Errors/DeviceError.h"
#include "Services/DJIMic/DeviceMonitor.h"
#include "Services/FileJobs/Queue/FileTranscriptionQueue.h"
#include "Services/DJIMic/TranscriptionManifestStore.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Views/HUD/DJISelection/DJICandidateSelectionPresenter.h"
#include "Views/Common/FileReveal.h"
#include "Views/DJIMic/DJIMicDetailModel.h"
#include "Views/DJIMic/DJIMicViewResources.h"
#include "Views/HUD/DJISelection/DJIMicCandidateSelectionModel.h"
#include <QDBusConnection>
#include <QDesktopServices>
#include <QFileDialog>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace brintovale {

namespace {

// The disk service lives on the system bus; the end-to-end tests run a stand-in on their
// private session bus and say so here.
QDBusConnection diskServiceBus()
{
    // Only the exact value "session" switches the bus; an unset variable reads as an empty string
    // and gives the system bus.
    if (qEnvironmentVariable("BRINTOVALE_UDISKS2_BUS") != QLatin1String("session"))
        return QDBusConnection::systemBus();
    AppLog(QStringLiteral("DeviceMonitor")).warning(QStringLiteral("BRINTOVALE_UDISKS2_BUS=session is set (test only)"));
    return QDBusConnection::sessionBus();
}

// Every parameter is taken by value because the coroutine outlives the call that starts it; a
// reference to the caller's list would dangle after the first suspension.
QCoro::Task<> admitAndReport(QPointer<FileTranscriptionQueue> queue, QStringList paths, std::function<void(int, int)> done)
{
    if (!queue) {
        done(0, 0);
        co_return;
    }
    // Refusals are found by comparing rows before and after. With two old failed rows and three
    // new files of which one fails, only the new row's id is missing here, so refused is 1, not 3.
    QSet<QUuid> before;
    for (const auto &item : queue->items())
        before.insert(item.id);
    auto admission = queue->admitManualFiles(std::move(paths));
    const int admitted = co_await std::move(admission);
    // New rows the job manager refused stay in the queue as failed rows with their reason.
    int refused = 0;
    // The queue may have been destroyed during the await, which leaves the pointer null. The
    // refusals then stay at 0, and the caller still gets its answer.
    if (queue)
        for (const auto &item : queue->items())
            if (!before.contains(item.id) && item.status == FileTranscriptionQueueItemStatus::failed)
                ++refused;
    done(admitted, refused);
}

// The wizard's folder panel: folders only, one at a time, starting on the volume.
std::optional<QString> chooseRecordingsFolder(const QString &startFolder)
{
    QFileDialog dialog(nullptr, L10n::translated(QStringLiteral("请选择音频所在的目录:")), startFolder);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, L10n::translated(QStringLiteral("选择录音目录")));
    // Cancelling and accepting with nothing selected both give no folder, so first() is never
    // reached on an empty list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first();
}

} // namespace

DJIMicSlot LaterServices::wireDJIMic(AppDelegate &app)
{
    // Leaves before any bus is opened or any object is built.
    if (app.launchOptions().unitTestHost)
        return {};
    AppState *appState = &app.appState();
    auto watcher = std::make_shared<FirstAvailableVolumeWatcher>(QList<std::shared_ptr<VolumeWatcher>>{
        std::make_shared<UDisks2VolumeWatcher>(diskServiceBus()), std::make_shared<MountInfoVolumeWatcher>()});

    // All of these live as long as the delegate.
    auto *queue = new FileTranscriptionQueue({&TranscriptionManifestStore::shared(), nullptr, {}, {}, {}}, &app);
    auto *coordinator = new DJIMicAutoTranscriptionCoordinator(
        {&TranscriptionManifestStore::shared(), queue, nullptr,
         DJIMic3SourceProvider([watcher](const QString &path) { return watcher->uuidForMountPath(path); })},
        &app);
    auto *monitor = new DeviceMonitor(watcher, 2000, &app);
    auto *presenter = new DJICandidateSelectionPresenter({}, &app);

    // One job manager for the run: device recordings, manual files and agent requests.
    if (app.services().fileJobs.jobManager)
        queue->bind(app.services().fileJobs.jobManager());

    coordinator->appState = appState;
    // Counts device recordings only: a running manual file beside a finished device job gives
    // false. So does a queue that has no job manager bound.
    coordinator->hasActiveDJITranscription = [queue] {
        TranscriptionJobManager *manager = queue->boundManager();
        if (!manager)
            return false;
        for (const auto &job : manager->jobs())
            if (job.sourceKind == ImportedTranscriptionSourceKind::dji && isActive(job.status))
                return true;
        return false;
    };
    // The coordinator takes the queue in its constructor, so the way back from queue to
    // coordinator can be set only now that both exist.
    queue->setDeviceReports({[coordinator](const QString &text) { coordinator->recordQueueFailed(text); },
                             [coordinator](const QString &path) { coordinator->recordQueueCompleted(path); }});
    queue->onTaskDescriptionUpdate = [appState](const QString &text) { appState->setCurrentTaskDescription(text); };

    QPointer<DJIMicAutoTranscriptionCoordinator> weakCoordinator(coordinator);
    QPointer<DJICandidateSelectionPresenter> weakPresenter(presenter);
    // The chooser opens and closes on a later turn than the event that asks for it.
    coordinator->onSelectionPresentationEvent = [weakCoordinator, weakPresenter](DJISelectionPresentationEvent event) {
        // The presenter is the timer's context, so Qt drops the call if it is destroyed first. The
        // event is captured by value because the callback has returned by the time this runs.
        QTimer::singleShot(0, weakPresenter, [weakCoordinator, weakPresenter, event] {
            if (!weakPresenter)
                return;
            // Dismiss is the one event that closes the chooser; any other value opens it.
            if (event == DJISelectionPresentationEvent::dismiss)
                weakPresenter->dismissSelection();
            else
                weakPresenter->presentSelection(weakCoordinator);
        });
    };
    monitor->onDeviceAttached = [weakCoordinator](const QString &path) {
        if (weakCoordinator)
            weakCoordinator->scan(path, DJIMicAutoTranscriptionCoordinator::ScanTrigger::deviceAttached, false);
    };
    // The path may be absent; it is passed on as it came, and the coordinator handles both cases.
    monitor->onDeviceDetached = [weakCoordinator](const std::optional<QString> &path) {
        if (weakCoordinator)
            weakCoordinator->handleVolumeDetached(path);
    };

    DJIMicSlot slot;
    slot.available = true;
    slot.hasDeviceBinding = [] { return AudioPreferences::shared().hasDeviceBinding(); };
    // A DeviceError stops here: it goes to the log and to the app state's error message, and the
    // caller sees a normal return. Other exceptions pass through.
    slot.startMonitoring = [monitor, appState] {
        try {
            monitor->startMonitoring();
        } catch (const DeviceError &e) {
            AppLog(QStringLiteral("App")).error(QStringLiteral("Failed to start device monitoring: ") + e.localizedDescription());
            appState->setErrorMessage(appState->renderer()(QStringLiteral("设备监控启动失败: {0}"), {e.localizedDescription()}));
        }
    };
    slot.stopMonitoring = [monitor] { monitor->stopMonitoring(); };
    QPointer<FileTranscriptionQueue> weakQueue(queue);
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle, so the result arrives only through done.
    slot.admitManualFiles = [weakQueue](const QStringList &paths, std::function<void(int, int)> done) {
        admitAndReport(weakQueue, paths, std::move(done));
    };
    slot.transcriptionQueue = [weakQueue] { return weakQueue.data(); };
    // Each call makes a new model owned by the given parent, while the coordinator, queue and
    // watcher behind it are shared.
    slot.makePageModel = [coordinator, queue, watcher](QObject *parent) -> QObject * {
        initDJIMicViewResources();
        DJIMicDetailModel::Ports ports;
        ports.coordinator = coordinator;
        ports.openFolder = [](const QString &folder) { FileReveal::openFolder(folder); };
        ports.openFile = [](const QString &file) { QDesktopServices::openUrl(QUrl::fromLocalFile(file)); };
        // No value means the watcher is not running; an empty list means it runs and sees no
        // volume.
        ports.mountedVolumes = [watcher]() -> std::optional<QList<MountedVolume>> {
            if (!watcher->isRunning())
                return std::nullopt;
            return watcher->mountedVolumes();
        };
        ports.chooseFolder = chooseRecordingsFolder;
        auto *model = new DJIMicDetailModel(std::move(ports), parent);
        // Whether a device transcription runs follows the queue's rows.
        QObject::connect(queue, &FileTranscriptionQueue::itemsChanged, model, &DJIMicDetailModel::refresh);
        return model;
    };
    return slot;
}

} // namespace brintovale
