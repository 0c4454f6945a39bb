/*
 * Builds the main window and the tray popover on first use and connects both to the services
 * behind AppDelegate. Data is pulled: the view models get closures that read AppState, the
 * recorder and the preferences when called, and change signals only tell them to read again. User
 * actions go the other way, through closures that call the delegate or the shared services.
 * mainWindow() fills the page table, creates the dictation card and then the window, so a page may
 * rely on things made after its table entry. The popover and the window share one menu model, and
 * refreshDictation() recomputes the card as a whole on each signal.
 */
#include "App/WindowWiring.h"

#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/PermissionManager.h"
#include "App/SoftwareUpdateService.h"
#include "App/SpeechModelWiring.h"
#include "App/WireFileTranscriptionPage.h"
#include "App/WireOnboarding.h"
#include "App/WireSettingsPages.h"
#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Models/LaunchSequence.h"
#include "Models/AudioPreferences.h"
#include "Models/OutputPreferences.h"
#include "Models/PostProcessingPreferences.h"
#include "Models/Settings.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/BrandFont/BrandTypography.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Permissions/PermissionProbe.h"
#include "Services/Capture/AudioDeviceManager.h"
#include "Services/Capture/AudioRecorder.h"
#include "Services/Agents/AgentAdapter.h"
#include "Services/FileJobs/JobSnapshot.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/History/AudioStorageService.h"
#include "Services/History/Runtime/AudioStorageCleanupCoordinator.h"
#include "Services/History/TranscriptionHistory.h"
#include "Services/ModelStore/ModelManager.h"
#include "Views/Common/FileReveal.h"
#include "Views/Common/HiddenWindowRelease.h"
#include "Views/Common/StorageLocations.h"
#include "App/WaylandPlatform.h"
#include "Views/Settings/WaylandBindingGuide.h"
#include "Views/FileTranscription/FileTranscriptionViewModel.h"
#include "Services/DictationState/DictationNoContentReason.h"
#include "Views/MainWindow/DictationControl.h"
#include "Views/MainWindow/MainWindow.h"
#include "Views/MainWindow/MainWindowViewModel.h"
#include "Views/MainWindow/MenuBarPopover.h"
#include "Views/MainWindow/MenuBarViewModel.h"
#include "Views/Settings/GeneralPreferencesViewModel.h"
#include "Views/Vocabulary/VocabularyPageModel.h"
#include "Views/Vocabulary/VocabularyViewResources.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QQuickView>
#include <QQuickWindow>
#include <QSystemTrayIcon>

namespace brintovale {

namespace {
const AppLog &windowWiringLog()
{
    // Built on the first call and kept for the life of the process, so code that holds the
    // returned reference never outlives it.
    static const AppLog l(QStringLiteral("Windows"));
    return l;
}

// The key is the Chinese source text in UTF-8. It is looked up on each call and not cached, so the
// next refresh after a language switch gives the new wording.
QString wiringTr(const char *key) { return L10n::translated(QString::fromUtf8(key)); }

// The desktop's own folder window: the toolkit's drawn chooser needs a module a desktop
// may lack, and crashes the quit when its page goes first.
QString desktopFolderChooser(const QString &title, const QString &start)
{
    // The dialog has no parent window and blocks until it is closed. It returns an empty string
    // when the user cancels, so callers must treat empty as "no choice".
    return QFileDialog::getExistingDirectory(nullptr, title, start);
}

// Flattens the update status into the plain map both the main window and the settings pages read.
// The keys "kind", "text", "icon" and "color" are the contract with the readers of that map, so
// rename them on both sides together.
QVariantMap updatePresentation(const AppState::UpdateStatus &status)
{
    // Indexed by the numeric value of status.kind, so the order must match the enum exactly: value
    // 3 gives "available". There are ten names for values 0 to 9; a new kind needs its name at the
    // same position here, or the lookup reads the wrong entry or past the end.
    static const char *kinds[] = {"idle", "checking", "upToDate", "available", "downloading", "readyToInstall",
                                  "installing", "downloadFailed", "installationFailed", "failed"};
    const AppState::UpdateStatus::Presentation p = status.presentation();
    return {{QStringLiteral("kind"), QString::fromLatin1(kinds[int(status.kind)])},
            {QStringLiteral("text"), p.text},
            {QStringLiteral("icon"), p.symbolName.value_or(QString())},
            {QStringLiteral("color"), p.color}};
}

// The one place that spells this folder's path. The settings page and the popover both open it
// through here, so they cannot drift apart.
QString audioHistoryFolder() { return QDir(AppPaths::applicationSupportURL()).filePath(QStringLiteral("AudioHistory")); }
} // namespace

// Creates no window yet, it only keeps the reference. Closures made later hold the delegate by
// reference too, so it must outlive this object and the view models built here.
WindowWiring::WindowWiring(AppDelegate &delegate, QObject *parent) : QObject(parent), m_delegate(delegate) {}

WindowWiring::~WindowWiring()
{
    // The views go before the models they bind to: a model destroyed under a live view
    // has every binding read null. The main window first, then the popover, which owns
    // the model both show.
    if (m_window && m_window->view())
        m_window->view()->hide();
    if (m_popover)
        m_popover->close();
    delete m_window;
    // Cleared so that existingMainWindow() answers null from here on and not with a pointer to the
    // deleted window.
    m_window = nullptr;
    delete m_popover;
    m_popover = nullptr;
}

// The history service's coordinator: the one whose guard knows the shell's busy answers.
AudioStorageCleanupCoordinator *WindowWiring::cleanupCoordinator()
{
    // Fetched when a settings model is built, not when the page table is filled, so the services
    // only have to be in place by then.
    return m_delegate.services().history.cleanupCoordinator;
}

MainWindow &WindowWiring::mainWindow()
{
    // m_window is set only near the end of this method. Nothing called during the build may
    // therefore call mainWindow() again, or a second window would be built; closures that do so,
    // such as the popover's openSettings, run only on a user action.
    if (m_window)
        return *m_window;
    AppDelegate &d = m_delegate;
    AppState &state = d.appState();
    // The transcript folder's "Change…" (file saving, on the settings and file pages).
    StorageLocations::shared().setFolderChooser(desktopFolderChooser);

    MainWindowViewModel::Ports ports;
    ports.checkForUpdates = [&d] { d.softwareUpdateService().checkForUpdates(); };
    ports.quit = [&d] { d.requestQuit(QStringLiteral("menu")); };
    ports.updateStatus = [&state] { return updatePresentation(state.updateStatus()); };
    ports.version = QCoreApplication::applicationVersion();
    auto *vm = new MainWindowViewModel(std::move(ports));
    // The signal carries no status: it makes the view model call its updateStatus port again,
    // which reads the current value from AppState.
    connect(&state, &AppState::updateStatusChanged, vm, &MainWindowViewModel::refreshUpdateStatus);

    // The settings pages: one view model per shown page.
    auto settingsPage = [this, &d, &state](const QString &page) {
        // Returns the page's address together with a factory for its model. The factory outlives
        // this call, so it captures the page name by value, while the delegate and the state are
        // held by reference.
        return MainWindowViewModel::Page{
            QUrl(QStringLiteral("qrc:/Brintovale/Settings/SettingsPage.qml")), [this, &d, &state, page](QObject *parent) {
                GeneralPreferencesViewModel::Ports p;
                p.checkForUpdates = [&d] { d.softwareUpdateService().checkForUpdates(); };
                p.openAudioHistoryFolder = [] {
                    windowWiringLog().info(QStringLiteral("Opening audio history folder: ") + audioHistoryFolder());
                    FileReveal::openFolder(audioHistoryFolder());
                };
                p.updateStatus = [&state] { return updatePresentation(state.updateStatus()); };
                // Stored as a plain value, read once when the model is made. Ports given as
                // functions, such as updateStatus and inputDevices, are read afresh at each call.
                p.hudShown = WaylandPlatform::showsRecordingHUD();
                p.permissions = PermissionProbe::system();
                p.requestAccessibility = [&d] { d.permissionManager().requestAccessibilityPermission(); };
                p.inputDevices = [] {
                    QList<GeneralPreferencesViewModel::Device> out;
                    for (const AudioInputDevice &dev : AudioDeviceManager::shared().inputDevices())
                        out.append({dev.uid, dev.name});
                    return out;
                };
                p.defaultInputDeviceName = [] { return AudioDeviceManager::shared().defaultInputDeviceName(); };
                p.cleanupCoordinator = cleanupCoordinator();
                p.scan = [](const QString &root) { return AudioStorageService::scan(root); };
                p.historyHasRecords = [] { return !TranscriptionHistory::shared().records.empty(); };
                p.applicationSupportPath = AppPaths::applicationSupportURL();
                p.openFolder = [](const QString &dir) { FileReveal::openFolder(dir); };
                // Off in the unit-test host, on in every other run.
                p.allowPolling = !d.launchOptions().unitTestHost;
                p.defaultAgentWorkingDirectory = AgentAdapterEnvironment::defaultWorkingDirectory();
                p.chooseFolder = desktopFolderChooser;
                // m_dictation is still null when the page table is filled below. This reads it
                // through the captured `this` when the factory runs, by which time the card
                // exists; copying the pointer into the capture list would hand the page null for
                // good. Only the "recording" page gets it.
                p.dictation = page == QLatin1String("recording") ? m_dictation : nullptr;
                // Outside a Wayland session these ports stay empty, so the model must check them
                // before a call. The consent request is set only where the remote-control portal
                // was installed as well.
                if (AppDelegate::isWaylandClient()) {
                    p.waylandRoads = [&d] { return WaylandPlatform::roads(d); };
                    p.toggleInputDevices = [&d] { d.toggleInputDeviceTrigger(); };
                    if (WaylandPlatform::current().remoteDesktop)
                        p.requestPasteConsent = &WaylandPlatform::requestPasteConsent;
                }
                auto *settings = new GeneralPreferencesViewModel(page, std::move(p), parent);
                // Qt drops these connections when either end is destroyed, so a page model that
                // goes away with its parent needs no disconnect here.
                connect(&state, &AppState::updateStatusChanged, settings,
                        &GeneralPreferencesViewModel::refreshUpdateStatus);
                connect(&AudioDeviceManager::shared(), &AudioDeviceManager::inputDevicesChanged, settings,
                        &GeneralPreferencesViewModel::refreshDevices);
                connect(&d.permissionManager(), &PermissionManager::changed, settings,
                        &GeneralPreferencesViewModel::refreshPermissions);
                // The keys rows name what the desktop's service bound: a key changed in its
                // settings reads there at once.
                connect(&d, &AppDelegate::waylandKeyRoadsChanged, settings, &GeneralPreferencesViewModel::refreshPermissions);
                return settings;
            }};
    };
    // The routing table: each page plugs in here with one line.
    vm->setPage(SidebarItem::general, settingsPage(QStringLiteral("general")));
    vm->setPage(SidebarItem::storage, settingsPage(QStringLiteral("storage")));
    // The name "recording" must stay equal to the one compared in the factory above, or the page
    // loses its dictation card. The same name is used again for wireSettingsPages() below.
    vm->setPage(SidebarItem::dictateTranslate, settingsPage(QStringLiteral("recording")));
    vm->setPage(SidebarItem::vocabulary,
                {QUrl(QStringLiteral("qrc:/Brintovale/MainWindow/VocabularySlot.qml")), [](QObject *parent) {
                     initVocabularyViewResources();
                     auto *model = new VocabularyPageModel(VocabularyPageModel::livePorts(), parent);
                     // The switch follows the preference when it changes elsewhere.
                     connect(&PostProcessingPreferences::shared(),
                             &PostProcessingPreferences::enableAutoVocabularyLearningChanged, model,
                             &VocabularyPageModel::learningEnabledChanged);
                     return model;
                 }});
    vm->setPage(SidebarItem::contact, contactPage());
    // A service that was not built leaves makePageModel empty, and then no page is set for this
    // item. The function is copied into the lambda, because the local `make` is gone by the time
    // the page is opened.
    if (const auto make = d.services().fileJobs.makePageModel)
        vm->setPage(SidebarItem::fileTranscription,
                    {QUrl(QStringLiteral("qrc:/Brintovale/MainWindow/FileTranscriptionSlot.qml")), [make, vm](QObject *parent) {
                         QObject *page = make(parent);
                         // The service returns a bare QObject. If it is not a
                         // FileTranscriptionViewModel the cast gives null, and the page is still
                         // shown, only without following the preferences flag.
                         if (auto *files = qobject_cast<FileTranscriptionViewModel *>(page))
                             followFilePreferencesFlag(*vm, *files);
                         return page;
                     }});
    if (const auto make = d.services().djiMic.makePageModel)
        vm->setPage(SidebarItem::djiMic, {QUrl(QStringLiteral("qrc:/Brintovale/DJIMic/DJIMicDetailView.qml")), make});

    hostLaterPages(*vm);
    // Unlike the others, this service gets the whole view model and plugs itself in, so it runs
    // once the view model exists and before the window takes it.
    if (const auto host = d.services().noteTaker.hostPage)
        host(*vm);
    if (const auto make = d.services().recorderDevice.makePageModel)
        vm->setPage(SidebarItem::aiDravik, {QUrl(QStringLiteral("qrc:/Brintovale/RecorderDevice/DravikDevicePage.qml")), make});

    SpeechModelStatus &speechModel = speechModelStatus();
    // Created before the connections and the first refresh, since refreshDictation() returns at
    // once while this is null. Its button goes through the delegate's toggle and does not touch
    // the recorder directly.
    m_dictation = new DictationControl([&d] { d.toggleDictationFromWindow(); }, &speechModel, this);
    connect(&speechModel, &SpeechModelStatus::changed, this, &WindowWiring::refreshDictation);
    AudioRecorder &recorder = d.recorder();
    // The loop works because these signals share one member-pointer type; a signal with other
    // parameters needs its own connect.
    for (auto signal : {&AppState::currentStatusChanged, &AppState::currentTaskDescriptionChanged,
                        &AppState::errorMessageChanged})
        connect(&state, signal, this, &WindowWiring::refreshDictation);
    connect(&recorder, &AudioRecorder::isRecordingChanged, this, &WindowWiring::refreshDictation);
    connect(&m_delegate, &AppDelegate::waylandKeyRoadsChanged, this, &WindowWiring::refreshDictation);
    connect(&recorder, &AudioRecorder::isTranscribingChanged, this, &WindowWiring::refreshDictation);
    connect(&recorder, &AudioRecorder::machineChanged, this, &WindowWiring::refreshDictation);
    // existing() can answer null, and then the language connection is left out.
    if (Settings *settings = Settings::existing())
        connect(settings->interface.get(), &InterfacePreferences::appLanguageChanged, this,
                &WindowWiring::refreshDictation);

    // Hands over only the model factory of the recording page, not its address, so a model made
    // there gets the same ports and connections as the page in the table.
    wireSettingsPages(*vm, d, settingsPage(QStringLiteral("recording")).makeContext);
    // The popover's content also lives in the window: without a tray host it is the only way to it.
    vm->setPopoverModel(&menuBarModel());
    m_window = new MainWindow(vm);
    // The window and each new one after a release of its scene.
    m_window->eachWindow(this, [attach = d.services().noteTaker.attachWindow](QQuickWindow &window) {
        // `attach` was copied out of the services and may be empty, hence the test. Both steps
        // belong here and not after the construction, because a window made after a scene release
        // would otherwise lack them.
        if (attach)
            attach(&window);
        window.setIcon(QIcon(QStringLiteral(":/brintovale/brintovale.svg")));
    });
    attachOnboarding(d, *m_window, *vm);
    connect(m_window, &MainWindow::firstFrameDrawn, this, [] {
        // The phase test keeps the log line to the first frame of the launch. advance() is called
        // for later frames too.
        if (LaunchSequence::shared().phase() < LaunchSequence::Phase::uiReady)
            windowWiringLog().info(QStringLiteral("Startup: first frame drawn"));
        LaunchSequence::shared().advance(LaunchSequence::Phase::uiReady);
    });
    connect(m_window, &MainWindow::contentReleased, this, [] {
        // The fonts only the released scene showed go too.
        BrandTypography::releaseUnusedFontEngines();
        // Comes after the fonts are released, so that their memory can be returned along with that
        // of the scene.
        returnFreedMemory();
        windowWiringLog().info(QStringLiteral("main window released its scene"));
    });
    connect(m_window, &MainWindow::releaseCalledOff, this,
            [] { windowWiringLog().info(QStringLiteral("main window shown again, its scene kept")); });
    // The signals connected above report only later changes; this call gives the card its first
    // content.
    refreshDictation();
    return *m_window;
}

// Works out the card's state, status line and key hint from scratch on each call, so the signals
// connected to it can arrive in any order or repeat without harm.
void WindowWiring::refreshDictation()
{
    // There is no card until mainWindow() has created it.
    if (!m_dictation)
        return;
    AppState &state = m_delegate.appState();
    AudioRecorder &recorder = m_delegate.recorder();
    // A prefix test, because Qt's Wayland platform names can carry a suffix, as in "wayland-egl".
    const bool wayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    // A requested start already counts as recording, so the card changes at once and does not wait
    // for the recorder to run.
    const bool recording = recorder.isRecording() || recorder.isStartRequested();
    // The pipeline's idle description speaks of a device; the page says what the
    // dictation is doing instead. Services leave fixed texts as their Chinese keys:
    // looked up here, so the line is in the current language and follows a switch.
    const QString task = state.currentTaskDescription();
    // The idle description as a key or rendered (in English when it was set then).
    const QString idleKey = QStringLiteral("等待设备连接...");
    // Three forms count as idle: empty, the Chinese key itself, and its English rendering. With
    // "等待设备连接..." and no error, idleTask is true and the line starts out as "可以开始听写。"; any other
    // task text is kept as it is.
    const bool idleTask = task.isEmpty() || task == idleKey || task == L10n::translated(idleKey, QStringLiteral("en"));
    // A run without text leaves its reason's name as the error line: the card says what it means.
    QString idle = state.errorMessage().value_or(idleTask ? QStringLiteral("可以开始听写。") : task);
    // This looks at the chosen line, which is the error message when there is one. Text that is
    // not a known reason gives no value and stays unchanged.
    if (const auto reason = dictationNoContentReasonText(idle))
        idle = *reason;
    // Never "ready" while the speech model it needs is missing: say so (the page offers the
    // download). Once its download runs, its progress is news newer than the last failure.
    const SpeechModelStatus &speechModel = speechModelStatus();
    // With the model missing, an idle task and no error, the notice replaces "ready". With an
    // error set and no download the error stays visible; once downloading() is true, the notice
    // wins over it.
    const bool modelMissing = !speechModel.ready() && ((idleTask && !state.errorMessage()) || speechModel.downloading());
    // The order is the priority: recording, then transcribing, then the missing model, then the
    // idle or error line. While transcribing, an idle description gives the general "正在转写…", and a
    // more specific task is shown instead.
    const QString status = recording                    ? wiringTr("正在听写…")
                           : recorder.isTranscribing() ? (idleTask ? wiringTr("正在转写…") : L10n::translated(task))
                           : modelMissing              ? speechModel.notice()
                                                       : L10n::translated(idle);
    // The hint is worked out on each refresh as well, which is why changed Wayland key roads and a
    // changed language are connected to this method. On other platforms it is the fixed right Ctrl
    // text.
    m_dictation->update(recording, recorder.isTranscribing(), status,
                        wayland ? WaylandBindingGuide::shortHint(WaylandPlatform::roads(m_delegate),
                                                                 Settings::shared().interface->appLanguage())
                                : wiringTr("按住右 Ctrl 说话，松开后文字会输入到当前的输入框；也可以用这个按钮。"));
}

// Shows the window and, if a destination is given, switches to it. Without one the page is left as
// it is.
void WindowWiring::openSettings(std::optional<SidebarItem> destination)
{
    // Has to come first: postNavigation() is called without a window or a view model, so the one
    // meant to receive it must have been built by now.
    MainWindow &window = mainWindow();
    window.present();
    if (destination)
        MainWindowViewModel::postNavigation(*destination);
}

// Builds the popover's model once. It holds no service data of its own making: the sources below
// are read on demand, and the signals at the end mark what was read as stale.
MenuBarViewModel &WindowWiring::menuBarModel()
{
    if (m_menuBarModel)
        return *m_menuBarModel;
    AppDelegate &d = m_delegate;
    AppState &state = d.appState();
    MenuBarViewModel::Sources s;
    // Copies the fields out in one go, so the popover works on one consistent set of values while
    // AppState moves on.
    s.appState = [&state] {
        MenuPresentation::AppStateSnapshot snap;
        snap.currentStatus = state.currentStatus();
        snap.currentTaskDescription = state.currentTaskDescription();
        snap.progress = state.progress();
        snap.errorMessage = state.errorMessage();
        snap.isPipelineStalled = state.isPipelineStalled();
        snap.pipelineStallMessage = state.pipelineStallMessage();
        snap.totalSlices = state.totalSlices();
        snap.currentSliceNumber = state.currentSliceNumber();
        snap.currentCompletedSlices = state.currentCompletedSlices();
        snap.currentSliceFile = state.currentSliceFile();
        snap.lastProcessedFile = state.lastProcessedFile();
        snap.isLocalAPIServerRunning = state.isLocalAPIServerRunning();
        snap.recentTranscriptions = state.recentTranscriptions();
        snap.recoveryRecordings = state.recoveryRecordings();
        return snap;
    };
    // The jobs of the one job manager, or an empty table while there is none.
    s.jobs = [&d] {
        // Two things can be absent, the function and the manager it returns. Both are checked on
        // each call, so an empty table is shown until a manager exists.
        TranscriptionJobManager *manager = d.services().fileJobs.jobManager ? d.services().fileJobs.jobManager() : nullptr;
        if (!manager)
            return MenuPresentation::JobsSnapshot{};
        QList<JobSnapshot> jobs;
        for (const JobSnapshot &job : manager->jobs())
            jobs.append(job);
        return MenuPresentation::JobsSnapshot::fromJobs(jobs);
    };
    s.settings = [&state] {
        MenuPresentation::SettingsSnapshot snap;
        const TranscriptionModel selected = Settings::shared().transcription->selectedModel();
        const std::shared_ptr<ModelManager> models = ModelManager::shared();
        // Without a model manager the selected model counts as not downloaded.
        const bool downloaded = models && models->isDownloaded(selected);
        using ES = MenuPresentation::SettingsSnapshot::EngineState;
        ES engine = ES::idle;
        // Translates the state's kind into the popover's own enum name by name, so the two may
        // differ in order. There is no default: a kind added without a case stays idle here.
        switch (state.engineState().kind) {
        case AppState::EngineState::Kind::idle: engine = ES::idle; break;
        case AppState::EngineState::Kind::loading: engine = ES::loading; break;
        case AppState::EngineState::Kind::ready: engine = ES::ready; break;
        case AppState::EngineState::Kind::failed: engine = ES::failed; break;
        }
        snap.engineStatus = MenuPresentation::SettingsSnapshot::engineStatusFor(
            selected, supportsManagedDownload(selected), downloaded, state.engineStateModel(), engine,
            !speechModelStatus().checking());
        return snap;
    };
    s.modeLabel = [](const RecoveryRecording &r) { return AppState::modeLabel(r); };
    // The time is turned into local time first, so the label does not depend on the zone the
    // caller's clock uses.
    s.timeLabel = [](const RecoveryRecording &r, const QDateTime &now) { return AppState::timeLabel(r, now.toLocalTime()); };
    s.inputDevices = [] {
        QList<MenuBarPresentation::InputDevice> out;
        for (const AudioInputDevice &dev : AudioDeviceManager::shared().inputDevices())
            out.append({dev.uid, dev.name});
        return out;
    };
    s.defaultInputDeviceName = [] { return AudioDeviceManager::shared().defaultInputDeviceName(); };
    s.copyText = [](const QString &text) { QGuiApplication::clipboard()->setText(text); };
    s.revealFile = [](const QString &path) { FileReveal::revealFile(path); };
    s.quit = [&d] { d.requestQuit(QStringLiteral("menu")); };

    MenuActions a;
    a.importFiles = [&d] { d.importFiles(); };
    // The folder is read from the settings at each click, so a folder changed meanwhile is the one
    // opened. toLocalFile() gives an empty string for an address that is not a local file.
    a.openOutputFolder = [] { FileReveal::openFolder(Settings::shared().output->outputDirectoryURL().toLocalFile()); };
    a.openAudioHistoryFolder = [] { FileReveal::openFolder(audioHistoryFolder()); };
    // May build the main window, if the popover was used before the window was ever opened.
    a.openSettings = [this] { openSettings(SidebarItem::general); };
    a.openFileTranscription = [this] { openSettings(SidebarItem::fileTranscription); };
    // The same cancel as the tray menu's: the dictation the popover shows stops.
    a.cancelProcessing = [&d] { d.cancelProcessing(); };
    // Drops the list in memory and the stored copy under recentTranscriptionsKey together.
    a.clearRecentTranscriptions = [&state] {
        state.setRecentTranscriptions({});
        UserDefaults::standard()->remove(QString::fromLatin1(AppState::recentTranscriptionsKey));
    };
    a.dismissRecoveryRecording = [&state](const RecoveryRecording &r) {
        state.dismissRecoveryRecording(r, *UserDefaults::standard());
    };
    // The recovery rows' actions go through the shell: a retry runs the recording
    // again, a copy succeeds only when the clipboard proves the text.
    a.copyRetainedText = [&d](const RecoveryRecording &r) { d.copyRetainedText(r); };
    a.retryRecording = [&d](const RecoveryRecording &r) { d.retryTranscription(r); };
    a.viewRetainedText = [&d](const RecoveryRecording &r) { d.viewRetainedText(r); };
    SpeechModelStatus &speechModel = speechModelStatus();
    // The sources and actions are moved away here, so anything added to `s` or `a` has to be set
    // above this line.
    auto *vm = new MenuBarViewModel(std::move(s), std::move(a), this, &speechModel);
    connect(&speechModel, &SpeechModelStatus::changed, vm, &MenuBarViewModel::invalidate);
    // When the snapshot above gains a field, its change signal belongs in this list, or the
    // popover shows the new value only after some other signal invalidates it.
    for (auto signal : {&AppState::currentStatusChanged, &AppState::progressChanged,
                        &AppState::currentTaskDescriptionChanged, &AppState::errorMessageChanged,
                        &AppState::sliceProgressChanged, &AppState::stallChanged, &AppState::engineStateChanged,
                        &AppState::recoveryRecordingsChanged, &AppState::recentTranscriptionsChanged})
        connect(&state, signal, vm, &MenuBarViewModel::invalidate);
    // Device changes have their own invalidation, apart from the task and progress signals, which
    // come far more often during a run.
    connect(&AudioDeviceManager::shared(), &AudioDeviceManager::inputDevicesChanged, vm,
            &MenuBarViewModel::invalidateDevices);
    connect(&AudioDeviceManager::shared(), &AudioDeviceManager::defaultInputDeviceNameChanged, vm,
            &MenuBarViewModel::invalidateDevices);
    if (TranscriptionJobManager *manager = d.services().fileJobs.jobManager ? d.services().fileJobs.jobManager() : nullptr)
        connect(manager, &TranscriptionJobManager::jobsChanged, vm, &MenuBarViewModel::invalidate);
    m_menuBarModel = vm;
    return *vm;
}

MenuBarPopover &WindowWiring::popover()
{
    // Whichever is opened first, popover or main window, builds the shared model, and the other
    // reuses it.
    if (!m_popover)
        m_popover = new MenuBarPopover(&menuBarModel());
    return *m_popover;
}

void WindowWiring::togglePopover(QSystemTrayIcon *tray)
{
    MenuBarPopover &p = popover();
    if (p.isVisible()) {
        p.close();
        return;
    }
    // A popover that has just been dismissed stays closed on this call. Otherwise the tray click
    // that closed it would find it hidden and open it again.
    if (p.justDismissed())
        return;
    // Without a tray icon the rectangle is null. The cursor position is passed in either case, so
    // there is a place to fall back on when the icon's geometry is empty.
    p.showAt(tray ? tray->geometry() : QRect(), QCursor::pos());
}

} // namespace brintovale
