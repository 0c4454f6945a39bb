#include "App/SpeechModelWiring.h"
#include "App/WireOnboarding.h"

#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/LaterServices.h"
#include "App/PermissionManager.h"
#include "App/WaylandPlatform.h"
#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Models/Settings.h"
#include "Models/ShortcutPreferences.h"
#include "Platform/Audio/PulseAudioInputEngine.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Keys/EvdevKeyReader.h"
#include "Platform/Keys/KeyCodeMap.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Logging/AppLogger.h"
#include "Platform/Permissions/PermissionProbe.h"
#include "Services/Delivery/AccessibilityDeliveryGuidance.h"
#include "Services/ModelStore/ManagedModelPaths.h"
#include "Services/ModelStore/ModelManager.h"
#include "Services/Onboarding/OnboardingCoordinator.h"
#include "Views/AgentConnection/AgentConnectionController.h"
#include "Views/AskAnything/AskAnythingResultWindow.h"
#include "Views/MainWindow/MainWindow.h"
#include "Views/MainWindow/MainWindowViewModel.h"
#include "Views/Onboarding/GuideViewModel.h"
#include "Views/Onboarding/OnboardingViewModel.h"
#include "Views/Onboarding/OnboardingWindow.h"

#include <QFileDialog>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLocale>
#include <QProcess>
#include <QQuickView>
#include <QScreen>
#include <QStandardPaths>
#include <QThreadPool>

namespace brintovale {

namespace {

const AppLog &wireOnboardingLog()
{
    static const AppLog l(QStringLiteral("OnboardingCoordinator"));
    return l;
}

bool pinnedModelChecking()
{
    const std::shared_ptr<ModelManager> models = ModelManager::shared();
    if (!models)
        return false;
    const auto readiness = models->modelReadiness();
    const auto it = readiness.find(TranscriptionModel::qwen3ASR06B4Bit);
    return it != readiness.end() && it->second.readiness == ManagedModelReadinessKind::checking;
}

// The desktop's keyboard settings, where there is a settings program that has them.
bool openKeyboardSettings()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("gnome-control-center"));
    return !program.isEmpty() && QProcess::startDetached(program, {QStringLiteral("keyboard")});
}

OnboardingCoordinator &coordinator()
{
    if (OnboardingCoordinator *existing = OnboardingCoordinator::shared())
        return *existing;
    OnboardingCoordinator::Ports ports;
    ports.isPinnedModelChecking = pinnedModelChecking;
    ports.finishGuide = [](bool) {}; // no guide beside a settings pane here: permissions are explained on the page
    ports.openKeyboardSettings = openKeyboardSettings;
    auto *c = new OnboardingCoordinator(UserDefaults::standard(), ShortcutPreferences::shared(), std::move(ports),
                                        qApp);
    OnboardingCoordinator::setShared(c);
    if (const std::shared_ptr<ModelManager> models = ModelManager::shared())
        QObject::connect(models.get(), &ModelManager::changed, c, &OnboardingCoordinator::notifyModelReadinessChanged,
                         Qt::QueuedConnection);
    return *c;
}

// The keys where the desktop's shortcut service binds them, for the walkthrough and
// the guide page: the General page's keys row reads the same roads and says the same lines.
DesktopKeys desktopKeys(const AppDelegate &delegate)
{
    const WaylandBindingGuide::Roads roads = WaylandPlatform::roads(delegate);
    DesktopKeys keys;
    // Also where its service answered without a key for dictation: the key is set there too.
    // And while it asks for them: no key of ours would count meanwhile.
    keys.owned = (roads.portal || roads.portalAsking || (roads.portalRefused && roads.listedInSettings))
        && roads.inputDevices != WaylandBindingGuide::Roads::InputDevices::active;
    if (!keys.owned)
        return keys;
    keys.keys = roads.portalKeys.mid(0, 3);
    keys.tapsOnly = roads.portalKeyTapsOnly;
    keys.asking = roads.portalAsking;
    keys.text = WaylandBindingGuide::triggerRoad(
        WaylandBindingGuide::currentDesktop(),
        WaylandBindingGuide::dictationCommand(QCoreApplication::applicationFilePath()), roads,
        Settings::shared().interface->appLanguage());
    return keys;
}

OnboardingViewModel::Ports viewPorts(AppDelegate &delegate)
{
    PermissionManager *permissions = &delegate.permissionManager();
    const std::shared_ptr<PermissionProbe> probe = PermissionProbe::system();
    OnboardingViewModel::Ports p;
    p.microphoneStatus = [permissions] { return permissions->microphoneAuthorizationStatus(); };
    p.accessibilityAvailable = [probe] { return probe->accessibilityAvailable(); };
    p.turnOnAccessibility = [permissions, probe] {
        permissions->requestAccessibilityPermission();
        return probe->accessibilityAvailable();
    };
    AppDelegate *owner = &delegate;
    if (AppDelegate::isWaylandClient()) {
        // Keys there come from the desktop's shortcut portal (or the user's own
        // bindings, which nothing can see): only the portal counts as ready.
        p.keyboardAvailable = [owner, probe] {
            const WaylandBindingGuide::Roads roads = WaylandPlatform::roads(*owner);
            return (roads.portal || roads.inputDevices == WaylandBindingGuide::Roads::InputDevices::active)
                && probe->eventPostingAvailable();
        };
        p.keyboardGuidance = [owner]() -> QString {
            const QString lang = Settings::shared().interface->appLanguage();
            const WaylandBindingGuide::Roads roads = WaylandPlatform::roads(*owner);
            // Asking: the keys row's waiting line, not that the desktop gives no keys.
            const bool served = roads.portal || roads.portalAsking
                || roads.inputDevices == WaylandBindingGuide::Roads::InputDevices::active;
            // Served: the keys row's own lines, with where this desktop changes the keys.
            const QString keys = served
                ? WaylandBindingGuide::triggerRoad(WaylandBindingGuide::currentDesktop(),
                                                   WaylandBindingGuide::dictationCommand(QCoreApplication::applicationFilePath()),
                                                   roads, lang)
                : L10n::render(QStringLiteral("Wayland 下应用收不到全局按键：请在桌面的快捷键设置中把按键绑定到听写命令"
                                              "（设置 → 常规 → 权限中有 GNOME、KDE 与 sway 的写法），或在主窗口中用按钮听写。"),
                               {}, lang);
            return keys + QLatin1Char('\n') + WaylandBindingGuide::pasteRoad(roads, lang);
        };
        p.desktopKeys = [owner] { return desktopKeys(*owner); };
    } else {
        p.keyboardAvailable = [probe] { return probe->inputMonitoringAvailable() && probe->eventPostingAvailable(); };
    }
    p.keyringAvailable = [probe] { return probe->keyringAvailable(); };
    p.refreshPermissions = [permissions, probe] {
        permissions->checkAccessibility();
        if (permissions->allowsSystemPermissionAccess())
            permissions->setMicrophoneAuthorizationStatus(probe->microphoneAvailable() ? PermissionManager::authorized
                                                                                      : PermissionManager::denied);
    };
    p.requestMicrophone = [permissions] { permissions->requestMicrophonePermission({}); };
    p.wayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    p.hudShown = WaylandPlatform::showsRecordingHUD();
    p.pollPermissions = !delegate.launchOptions().unitTestHost;
    p.fnKeyAvailable = [] {
        static const bool available = [] {
            EvdevKeyReader::Options fn;
            fn.codes = {KeyCodeMap::evdevFn};
            fn.followHotPlug = false;
            EvdevKeyReader reader(std::move(fn), {});
            return reader.start() > 0;
        }();
        return available;
    };
    p.micTester.microphoneAvailable = [probe] { return probe->microphoneAvailable(); };
    p.micTester.makeEngine = []() -> std::unique_ptr<AudioInputEngine> { return std::make_unique<PulseAudioInputEngine>(); };
    AppState *state = &delegate.appState();
    const LocalAPISlot *api = &delegate.services().localAPI;
    p.makeCopyController = [api, state](QObject *parent) -> AgentConnectionController * {
        LocalAPIConnectionService *service = api->connectionService ? api->connectionService() : nullptr;
        auto *controller = new AgentConnectionController(
            AgentConnectionController::live(service, [state] { return state->isLocalAPIServerRunning(); }), parent);
        return controller;
    };
    p.refreshModelReadiness = [] {
        if (const std::shared_ptr<ModelManager> models = ModelManager::shared())
            models->refreshDownloadedModels();
    };
    p.closeAnswerWindow = [&delegate] {
        if (auto *window = dynamic_cast<AskAnythingResultWindow *>(delegate.services().answerWindow.window.get()))
            window->view().close();
    };
    p.preferredLanguages = QLocale::system().uiLanguages();
    p.appIcon = QStringLiteral("qrc:/brintovale/brintovale.svg");
    p.speechModel = &speechModelStatus();
    return p;
}

} // namespace

void attachOnboarding(AppDelegate &delegate, MainWindow &window, MainWindowViewModel &pages)
{
    OnboardingCoordinator &c = coordinator();
    AccessibilityDeliveryGuidance::installResetOnboarding([] {
        if (OnboardingCoordinator *shared = OnboardingCoordinator::shared())
            shared->reset();
    });

    auto *viewModel = new OnboardingViewModel(c, viewPorts(delegate), &window);
    auto *sheet = new OnboardingWindow(viewModel, &window);
    viewModel->setParent(sheet); // it outlives the walkthrough's view
    // The main window and each new one after a release of its scene.
    window.eachWindow(sheet, [sheet, &c](QQuickWindow &view) {
        QQuickWindow *host = &view;
        // Each time the main window shows, the walkthrough begins when the launch asked
        // for it and it has not been finished since (the launch's answer is fixed for
        // the run, the completion key is not).
        QObject::connect(host, &QWindow::visibleChanged, sheet, [sheet, host, &c](bool visible) {
            if (!visible)
                return;
            const bool completed = UserDefaults::standard()->optBool(OnboardingCoordinator::completedKey).value_or(false);
            if (!completed)
                c.beginIfNeeded(Settings::shared().firstRun);
            sheet->follow(host);
        });
        // When the walkthrough ends, the main window comes back centred on the screen
        // the walkthrough was on.
        QObject::connect(sheet, &OnboardingWindow::dismissed, host, [sheet, host] {
            QScreen *screen = sheet->view() && sheet->view()->screen() ? sheet->view()->screen() : host->screen();
            if (screen) {
                const QRect area = screen->availableGeometry();
                host->setPosition(area.center() - QPoint(host->width() / 2, host->height() / 2));
            }
            host->raise();
            host->requestActivate();
            wireOnboardingLog().info(QStringLiteral("[Onboarding] onboarding window closed"));
        });
    });
    QObject::connect(sheet, &OnboardingWindow::presented, sheet, [sheet] {
        // The walkthrough is typed into (its practices): it takes the keyboard from the
        // main window where the desktop would not give it on its own.
        WaylandPlatform::focusOnSway(sheet->view());
        wireOnboardingLog().info(QStringLiteral("[Onboarding] onboarding window shown"));
    });

    pages.setPage(SidebarItem::guide,
                  {QUrl(QStringLiteral("qrc:/Brintovale/Onboarding/GuideView.qml")), [owner = &delegate](QObject *parent) {
                       GuideViewModel::Ports ports;
                       ports.restartOnboarding = [] {
                           if (OnboardingCoordinator *shared = OnboardingCoordinator::shared())
                               shared->reset();
                       };
                       ports.diagnosticReport = [] { return AppLogger::shared().exportDiagnosticReport(); };
                       // A window of its own: the toolkit's drawn chooser needs a module a desktop
                       // may lack, and crashes the quit when its page goes first.
                       ports.chooseSaveFile = [](const QString &title, const QString &suggested) {
                           return QFileDialog::getSaveFileName(nullptr, title, suggested, L10n::translated(QStringLiteral("文本文件 (*.txt)")));
                       };
                       if (AppDelegate::isWaylandClient())
                           ports.desktopKeys = [owner] { return desktopKeys(*owner); };
                       auto *guide = new GuideViewModel(std::move(ports), parent);
                       QObject::connect(owner, &AppDelegate::waylandKeyRoadsChanged, guide,
                                        &GuideViewModel::refreshDesktopKeys);
                       return guide;
                   }});
}

} // namespace brintovale
