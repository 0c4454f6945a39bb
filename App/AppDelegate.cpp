#include "Platform/Portal/DesktopShortcuts.h"
#include "Platform/Core/BlockingWork.h"
#include "Platform/Keys/EvdevKeyReader.h"
#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/ForegroundRounds.h"
#include "Services/Delivery/RetainedTextRecoveryService.h"
#include "App/InstanceMessage.h"
#include "App/NotificationManager.h"
#include "App/PermissionManager.h"
#include "App/SoftwareUpdateService.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Notifications/UserNotificationCenter.h"
#include "Platform/Permissions/PermissionProbe.h"

#include "Models/L10n.h"
#include "Models/Settings.h"
#include "Platform/Core/UserDefaults.h"
#include "Models/LaunchSequence.h"
#include "Platform/Logging/AppLog.h"
#include "Services/Capture/AudioDeviceManager.h"
#include "Services/Capture/AudioRecorder.h"
#include "Services/DictationSession/DictationSession.h"
#include "Services/DictationState/AudioRecorderEventForwarder.h"
#include "Services/DictationState/ForegroundDictationProjection.h"
#include "Services/DictationState/RealtimeDictationProjectionService.h"
#include "Services/History/TranscriptionHistory.h"
#include "Services/LanguageModels/SharedLanguageModelSources.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"
#include "Services/Shortcuts/ShortcutManager.h"
#include "Platform/Keys/KeySource.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

namespace brintovale {

namespace {
const AppLog &appDelegateLog()
{
    static const AppLog l(QStringLiteral("App"));
    return l;
}
} // namespace

AppDelegate::AppDelegate(LaunchOptions options, QObject *parent)
    : QObject(parent), m_options(options), m_appState(new AppState(nullptr, this))
{
}

AppDelegate::~AppDelegate()
{
    // The forwarder and projections refer to the recorder and session: they go first.
    m_updates.reset();
    m_permissions.reset();
    m_shortcuts.reset();
    m_keySource.reset();
    // Rounds refer to the session and forwarder through the host.
    m_rounds.reset();
    m_workHost.reset();
    if (m_recorder)
        m_recorder->setDelegate(nullptr);
    m_forwarder.reset();
    m_realtimeProjection.reset();
    m_projection.reset();
    m_session.reset();
    m_recorder.reset();
}

void AppDelegate::applicationDidFinishLaunching()
{
    if (m_options.unitTestHost) {
        std::fputs("BRINTOVALE_UNIT_TEST_HOST=1: production startup skipped\n", stderr);
        return;
    }
    if (m_launched)
        return;
    m_launched = true;

    m_appState->loadRecentTranscriptions();
    setupServices();
    installRecorderConnectionNotices();
    restoreRememberedBluetoothPeer();

    if (m_services.history.initializeContentSafety)
        m_services.history.initializeContentSafety();
    if (m_services.history.scheduleRetention)
        m_services.history.scheduleRetention();
    QMetaObject::invokeMethod(this, [this] { startDeviceMonitoring(); }, Qt::QueuedConnection);

    // Linux asks no one: switching accessibility on is what makes other
    // applications export their fields for delivery, so it is done at start.
    if (!m_permissions->isAccessibilityGranted())
        m_permissions->requestAccessibilityPermission();

    // Global keys are registered after the first accessibility check (1.5 s in),
    // then accessibility is polled until it is there.
    QPointer<AppDelegate> self(this);
    m_permissions->delayedAccessibilityCheck([self] {
        if (!self || self->m_quitting)
            return;
        self->m_shortcuts->registerGlobalShortcut();
        self->startShortcutPortal();
        self->m_globalShortcutRegistered = true;
        appDelegateLog().info(QStringLiteral("Startup: global shortcut registered observation=%1")
                       .arg(self->m_keySource->isObservationAvailable() ? QStringLiteral("true")
                                                                        : QStringLiteral("false")));
        self->m_permissions->startPermissionPolling();
    });

    appDelegateLog().info(QStringLiteral("Brintovale started successfully"));

    if (m_services.agents.startHookListener)
        m_services.agents.startHookListener();

    // "OpenSettings" (a notice's click, the delivery guidance) opens the main window.
    m_openSettingsObservation = NotificationObservation(QStringLiteral("OpenSettings"), [self](const Notification &) {
        if (self)
            QMetaObject::invokeMethod(self, [self] {
                if (self) Q_EMIT self->mainWindowRequested();
            }, Qt::QueuedConnection);
    });

    if (!Settings::shared().firstRun.isReady)
        appDelegateLog().info(QStringLiteral("Onboarding not yet completed — ready to show onboarding flow"));
    const bool bound = m_services.djiMic.hasDeviceBinding && m_services.djiMic.hasDeviceBinding();
    if (!bound || !Settings::shared().firstRun.isReady)
        Q_EMIT mainWindowRequested();

    if (m_services.localAPI.start)
        m_services.localAPI.start();

    // Deferred start: sign-in and updates once the first interface is ready.
    QMetaObject::invokeMethod(this, [self] {
        if (self)
            self->startDeferredLaunchServices();
    }, Qt::QueuedConnection);
}

QCoro::Task<> AppDelegate::startDeferredLaunchServices()
{
    QPointer<AppDelegate> self(this);
    // The first window's first frame ends the wait; a start that shows no window (or
    // one that never draws) waits no longer than the bound.
    QTimer::singleShot(lateServicesBoundMs, this, [] {
        if (LaunchSequence::shared().phase() >= LaunchSequence::Phase::uiReady)
            return;
        appDelegateLog().info(QStringLiteral("Startup: no window drawn within %1 ms").arg(lateServicesBoundMs));
        LaunchSequence::shared().advance(LaunchSequence::Phase::uiReady);
    });
    appDelegateLog().info(QStringLiteral("Startup: waiting for first UI readiness before deferred auth and updater startup"));
    co_await LaunchSequence::shared().wait(LaunchSequence::Phase::uiReady);
    if (!self || m_quitting)
        co_return;
    logPermissionLine();
    appDelegateLog().info(QStringLiteral("Startup: starting deferred Supabase Auth"));
    if (m_services.signIn.start)
        m_services.signIn.start();
    Q_EMIT deferredServicesStarting();
    softwareUpdateService().startUpdaterIfNeeded(QStringLiteral("deferred startup"));
    // The hook install looks the agents up on the login shell's PATH (a "bash -lic").
    if (m_services.agents.installHooks) {
        auto install = m_services.agents.installHooks;
        blockingWorkPool().start([install] { install(); });
    }
    LaunchSequence::shared().advance(LaunchSequence::Phase::servicesStarted);
}

void AppDelegate::setupServices()
{
    m_permissions = std::make_unique<PermissionManager>(PermissionProbe::system(), !m_options.unitTestHost);
    buildRecorder();
    buildForegroundRounds();
    wireLaterServices();
    // The composer's live input and the local model's folder and endpoints follow the settings.
    SharedLanguageModelSources::install(m_services.vocabulary.promptSnapshot);
    buildSession();
    buildForwarder();
    foregroundDictationProjection();
    buildShortcuts();
    PermissionManager::Hooks tap;
    ShortcutManager *shortcuts = m_shortcuts.get();
    tap.isEventTapInstalled = [shortcuts] { return shortcuts->captureState().eventTapPort().has_value(); };
    // Before the shortcut is registered there is no tap to reinstall: registering installs it.
    tap.reinstallEventTap = [this, shortcuts] {
        if (m_globalShortcutRegistered)
            shortcuts->retryEventTapInstallation();
    };
    m_permissions->setHooks(std::move(tap));
    installAdmissionHooks();
    if (m_services.hud.setOnCancel) {
        QPointer<AppDelegate> self(this);
        m_services.hud.setOnCancel([self] {
            if (self) self->cancelFromHUD();
        });
    }
}

void AppDelegate::startDeviceMonitoring()
{
    // One monitor of removable volumes, the transmitter recordings' own: it logs and
    // shows its failure itself, and nothing retries (the rest works without it).
    if (!m_quitting && m_services.djiMic.startMonitoring)
        m_services.djiMic.startMonitoring();
}

void AppDelegate::installRecorderConnectionNotices()
{
    if (!m_services.recorderDevice.setConnectionNotices)
        return;
    // Link notices wait while dictation work goes on: they would cover its HUD.
    QPointer<AppDelegate> self(this);
    auto lost = [self](bool bluetooth) {
        if (!self || self->isForegroundTranscriptionBusy() || !self->m_services.hud.showErrorIfIdle)
            return;
        const QString key = bluetooth ? QStringLiteral("{0}蓝牙已断开") : QStringLiteral("{0} USB 已断开");
        self->m_services.hud.showErrorIfIdle(L10n::render(key, {QStringLiteral("AI Dravik")}));
    };
    auto ready = [self](bool bluetooth) {
        if (!self || self->isForegroundTranscriptionBusy() || !self->m_services.hud.showConnectionSuccessIfIdle)
            return;
        self->m_services.hud.showConnectionSuccessIfIdle(L10n::render(
            bluetooth ? QStringLiteral("AI Dravik蓝牙已连接") : QStringLiteral("AI Dravik USB 已连接"), {}));
    };
    m_services.recorderDevice.setConnectionNotices(std::move(lost), std::move(ready));
}

void AppDelegate::restoreRememberedBluetoothPeer()
{
    const auto &device = m_services.recorderDevice;
    if (!device.restoreBluetoothConnection) {
        appDelegateLog().info(QStringLiteral("Startup: no handheld recorder link; remembered Bluetooth peer not restored"));
        return;
    }
    const std::shared_ptr<UserDefaults> defaults = Settings::shared().defaults;
    const QString key = QString::fromLatin1(rememberedBluetoothPeerKey);
    std::optional<QUuid> peer;
    if (const auto stored = defaults->optString(key)) {
        const QUuid id(*stored);
        if (!id.isNull())
            peer = id;
    }
    device.restoreBluetoothConnection(peer, [defaults, key](const std::optional<QUuid> &remembered) {
        if (remembered)
            defaults->set(key, remembered->toString(QUuid::WithoutBraces).toUpper());
        else
            defaults->remove(key);
    });
}

void AppDelegate::wireLaterServices()
{
    m_services.hud = LaterServices::wireHUD(*this);
    m_services.history = LaterServices::wireHistory(*this);
    m_services.fileJobs = LaterServices::wireFileJobs(*this);
    m_services.localAPI = LaterServices::wireLocalAPI(*this);
    m_services.vocabulary = LaterServices::wireVocabulary(*this);
    m_services.agents = LaterServices::wireAgents(*this);
    m_services.noteTaker = LaterServices::wireNoteTaker(*this);
    m_services.recorderDevice = LaterServices::wireRecorderDevice(*this);
    m_services.djiMic = LaterServices::wireDJIMic(*this);
    m_services.signIn = LaterServices::wireSignIn(*this);
    m_services.answerWindow = LaterServices::wireAnswerWindow(*this);
    appDelegateLog().info(QStringLiteral("services %1").arg(m_services.summary()));
}

void AppDelegate::cancelFromHUD() { m_rounds->runHUDCancel(); }

void AppDelegate::toggleDictationFromWindow()
{
    if (m_recorder->isRecording() || m_recorder->isStartRequested()) {
        appDelegateLog().info(QStringLiteral("window control: stop recording"));
        m_recorder->stopRecording();
        return;
    }
    if (m_recorder->isTranscribing() || (m_session && m_session->isActive())) {
        appDelegateLog().info(QStringLiteral("window control: busy, start refused"));
        return;
    }
    appDelegateLog().info(QStringLiteral("window control: start recording"));
    m_recorder->applyModeUpgradeFromShortcut(DictationMode::dictate);
    m_recorder->startRecording(AudioRecorder::InputSource::computerMicrophone);
}

void AppDelegate::handleReopen()
{
    appDelegateLog().info(QStringLiteral("reopen"));
    Q_EMIT mainWindowRequested();
}

void AppDelegate::handleOpenURLs(const QStringList &urls)
{
    // Only the first URL of a request counts, and only in a form sign-in expects.
    if (urls.isEmpty())
        return;
    const std::optional<QUrl> url = InstanceMessage::acceptedCallbackURL(urls.first());
    if (!url) {
        appDelegateLog().warning(QStringLiteral("open url ignored: not an expected callback (%1)")
                          .arg(InstanceMessage::loggable(urls.first())));
        return;
    }
    appDelegateLog().info(QStringLiteral("open url accepted (%1)").arg(InstanceMessage::loggable(urls.first())));
    if (m_services.signIn.handleCallback)
        m_services.signIn.handleCallback(*url);
    else
        appDelegateLog().info(QStringLiteral("sign-in not available; callback dropped"));
}

void AppDelegate::logPermissionLine()
{
    m_permissions->startupLine(QCoreApplication::applicationFilePath(),
                               [](const QString &line) { appDelegateLog().info(line); });
}

PermissionManager &AppDelegate::permissionManager() { return *m_permissions; }

SoftwareUpdateService &AppDelegate::softwareUpdateService()
{
    if (!m_updates)
        m_updates = std::make_unique<SoftwareUpdateService>(*m_appState, QCoreApplication::applicationVersion());
    return *m_updates;
}

NotificationManager &AppDelegate::notificationManager()
{
    if (!m_notifications)
        m_notifications = std::make_unique<NotificationManager>(UserNotificationCenter::current());
    return *m_notifications;
}

// --- quit -------------------------------------------------------------------

void AppDelegate::requestQuit(const QString &reason)
{
    if (m_quitting)
        return;
    m_quitting = true;
    appDelegateLog().info(QStringLiteral("quit requested reason=%1").arg(reason));
    Q_EMIT quitStarted();

    // A signal or the session's end must not hang a logout: its whole quit is bounded.
    // A quit the user asked for waits for the note-taker's saves as long as they take;
    // only what follows them is bounded.
    const bool userQuit = reason == QLatin1String("menu");
    m_quitBound = new QTimer(this);
    m_quitBound->setSingleShot(true);
    connect(m_quitBound, &QTimer::timeout, this, [this, userQuit] {
        appDelegateLog().warning(QStringLiteral("quit: bounded wait of %1 ms ended; quitting now").arg(quitBoundMs));
        if (!userQuit)
            rescueUnsavedNotes();
        finishQuit();
    });
    if (!userQuit)
        m_quitBound->start(quitBoundMs);

    AudioDeviceManager::shared().unmuteSystemOutput();
    if (m_shortcuts)
        m_shortcuts->resetAllStates();
    // An in-flight recording is stopped so its file is finalised before the exit.
    if (m_recorder && (m_recorder->isRecording() || m_recorder->isStartRequested())) {
        appDelegateLog().info(QStringLiteral("quit: stopping the recording in flight"));
        m_recorder->stopRecording();
    }

    auto waitForCapture = [this] {
        auto *poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this, poll] {
            if (m_recorder && (m_recorder->hasCaptureSession() || m_recorder->isRecording()))
                return;
            poll->stop();
            poll->deleteLater();
            finishQuit();
        });
        poll->start(20);
    };
    if (m_services.noteTaker.requestTermination) {
        QPointer<AppDelegate> self(this);
        m_services.noteTaker.requestTermination([self, waitForCapture, userQuit](bool proceed) {
            if (!self)
                return;
            if (userQuit && proceed)
                self->m_quitBound->start(quitBoundMs);
            if (!proceed && !userQuit) {
                // Nobody is there to answer a refusal: what could not be saved is
                // kept in the recovery folder and the quit goes on.
                self->rescueUnsavedNotes();
                waitForCapture();
                return;
            }
            if (!proceed) {
                appDelegateLog().info(QStringLiteral("quit: the note-taker keeps the application open"));
                self->m_quitting = false;
                self->m_quitBound->stop();
                Q_EMIT self->mainWindowRequested();
                return;
            }
            waitForCapture();
        });
    } else {
        if (userQuit)
            m_quitBound->start(quitBoundMs);
        waitForCapture();
    }
}

void AppDelegate::handleTerminationSignal(int signalNumber)
{
    appDelegateLog().info(QStringLiteral("terminate signal=%1").arg(signalNumber));
    if (m_quitting) {
        appDelegateLog().warning(QStringLiteral("second termination signal during quit; exiting now"));
        AudioDeviceManager::shared().unmuteSystemOutput();
        rescueUnsavedNotes();
        // The history's queued writes (records of pastes just made) would be lost
        // with the process; a stuck disk must not keep it alive either.
        if (!TranscriptionHistory::shared().finishQueuedWritesWithin(std::chrono::seconds(1)))
            appDelegateLog().warning(QStringLiteral("quit: the history's queued writes did not finish in time"));
        exitNow(signalNumber);
        return;
    }
    requestQuit(QStringLiteral("signal %1").arg(signalNumber));
}

void AppDelegate::rescueUnsavedNotes()
{
    if (m_services.noteTaker.rescueUnsavedNotes)
        m_services.noteTaker.rescueUnsavedNotes();
}

void AppDelegate::finishQuit()
{
    if (m_exited)
        return;
    m_exited = true;
    if (m_quitBound)
        m_quitBound->stop();
    AudioDeviceManager::shared().unmuteSystemOutput();
    if (m_services.djiMic.stopMonitoring)
        m_services.djiMic.stopMonitoring();
    if (m_services.localAPI.stop)
        m_services.localAPI.stop();
    if (m_services.agents.stopHookListener)
        m_services.agents.stopHookListener();
    // Model downloads run in curl children, which would outlive the application.
    HuggingFaceDownloader::terminateActiveDownloads();
    // A dictation still at work (a language model that does not answer) holds a worker
    // thread that the exit waits for: cancelled, its requests end at once.
    if (m_session && m_session->isActive()) {
        appDelegateLog().info(QStringLiteral("quit: cancelling the dictation still at work"));
        m_session->cancelForQuit();
    }
    if (m_services.history.endRunCleanly)
        m_services.history.endRunCleanly();
    appDelegateLog().info(QStringLiteral("Brintovale terminated"));
    QCoreApplication::exit(0);
}

void AppDelegate::exitNow(int code)
{
    // Queued log lines reach the file first; no static destructors run while
    // worker threads may still be busy.
    QCoreApplication::sendPostedEvents();
    ::_exit(code);
}

} // namespace brintovale
