#include <QApplication>
#include <QQuickStyle>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/signalfd.h>
#include <unistd.h>

#include "App/AppDelegate.h"
#include "App/BrintovaleApp.h"
#include "App/CompanionModels.h"
#include "App/HeadlessSelfCheck.h"
#include "App/DictationCommand/KeyEventTime.h"
#include "App/InstanceMessage.h"
#include "App/WaylandPlatform.h"
#include "Platform/Wayland/WaylandWindowsExit.h"
#include "Models/AIProviderPreferences.h"
#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Models/Settings.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Core/FreedMemory.h"
#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Core/PlatformText.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Logging/AppLogger.h"
#include "Platform/Portal/PortalRequest.h"
#include "Platform/SingleInstance/SingleInstanceChannel.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3SpeechModelLibrary.h"
#include "Platform/SpeechModels/SpeechModelFolder.h"
#include "Platform/SpeechModels/StandInTranscriptRegistry.h"
#include "Platform/Workspace/X11Display.h"
#include "Services/Delivery/PreparedDictationDelivery.h"
#include "Services/Diagnostics/PlatformDiagnosticProbes.h"
#include "Services/ModelStore/FileTranscriptionModelManager.h"
#include "Services/ModelStore/ModelManager.h"
#include "Services/Recognition/RecognitionEnvironment.h"
#include "Views/Common/SceneGraphBackend.h"

using namespace brintovale;

namespace {

// SIGTERM/SIGINT/SIGHUP reach the main loop through a signalfd; the signals are
// blocked before any thread starts so every thread inherits the mask.
int blockTerminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

QStringList argumentList(int argc, char **argv)
{
    QStringList out;
    for (int i = 0; i < argc; ++i)
        out.append(QString::fromLocal8Bit(argv[i]));
    return out;
}

// Test only: "BRINTOVALE_TEST_TRANSCRIPTS" names a JSON file with the stand-in
// recognizer's answers: {"voiced": text for any voiced audio, "digests": {sha256: text}}.
void loadTestTranscriptTable(const AppLog &log)
{
    const QString path = LaunchEnvironment::value(QStringLiteral("BRINTOVALE_TEST_TRANSCRIPTS"));
    if (path.isEmpty())
        return;
    QFile file(path);
    const QJsonObject table = file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                                             : QJsonObject();
    const QJsonObject digests = table.value(QStringLiteral("digests")).toObject();
    for (auto it = digests.begin(); it != digests.end(); ++it)
        StandInTranscriptRegistry::registerDigest(it.key(), it.value().toString());
    if (table.value(QStringLiteral("voiced")).isString())
        StandInTranscriptRegistry::setVoicedFallback(table.value(QStringLiteral("voiced")).toString());
    log.warning(QStringLiteral("test transcript table loaded digests=%1 voiced=%2")
                    .arg(digests.size())
                    .arg(table.contains(QStringLiteral("voiced")) ? QStringLiteral("yes") : QStringLiteral("no")));
}

int sendDictationCommand(int argc, char **argv, const InstanceMessage::DictationArgument &argument)
{
    if (!argument.valid) {
        std::fprintf(stderr, "usage: Brintovale --dictation press|release|toggle|cancel [--mode dictate|translate|ask]\n");
        return 2;
    }
    InstanceMessage message;
    message.dictation = argument.command;
    message.mode = argument.mode;
    message.atMicros = keyEventMicros();
    QCoreApplication core(argc, argv);
    SingleInstanceChannel channel;
    // A desktop busy with other work may keep the instance from answering for a few seconds.
    switch (channel.send(message.encode(), 5000)) {
    case SingleInstanceChannel::Sent::handed:
        return 0;
    case SingleInstanceChannel::Sent::unanswered:
        // Written: the instance reads it however late it gets to it.
        std::fprintf(stderr, "Brintovale is busy and has not answered yet; the key's event waits for it "
                             "and is taken as soon as it is free.\n");
        return 0;
    case SingleInstanceChannel::Sent::noInstance:
        std::fprintf(stderr, "Brintovale is not running; start it first, then use its dictation key.\n");
        return 1;
    case SingleInstanceChannel::Sent::noAnswer:
        break;
    }
    std::fprintf(stderr, "Brintovale is running but did not take the key's event. Try the dictation key again.\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Two heaps for all threads: measured over a day of dictation, the resident
    // memory stays about a megabyte lower, at the same speed.
    limitThreadHeaps(2);
    std::signal(SIGPIPE, SIG_IGN);
    // "--dictation press|release|toggle|cancel [--mode …]": what the desktop's key bindings run.
    // It hands the event to the running instance and ends, before any window system
    // is touched, so a key binding costs milliseconds.
    if (const auto dictation = InstanceMessage::dictationArgument(argumentList(argc, argv)))
        return sendDictationCommand(argc, argv, *dictation);
    // The separate check of one speaker model copy, started by the application itself.
    if (argc > 1 && std::strcmp(argv[1], kCheckSpeakerCopyArgument) == 0)
        return checkSpeakerCopy(argc, argv);
    Q_INIT_RESOURCE(brintovale);
    const bool unitTestHost = LaunchEnvironment::isUnitTestHost();
    const int sigfd = unitTestHost ? -1 : blockTerminationSignals();
    // A unit-test host never runs a self-check; a self-check never writes the
    // user's settings (they are read once and kept in memory for the run).
    const bool headless = !unitTestHost && HeadlessSelfCheck::requested(argumentList(argc, argv));
    if (headless)
        HeadlessSelfCheck::useNonPersistingSettings();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brintovale"));
    QApplication::setOrganizationDomain(QStringLiteral("brintovale.com"));
    QApplication::setApplicationVersion(QStringLiteral(BRINTOVALE_VERSION));
    QApplication::setDesktopFileName(QString::fromLatin1(LaunchEnvironment::desktopId));
    // The desktop portal names the application by this id (its .desktop file) in its dialogs.
    Portal::setHostAppId(QApplication::desktopFileName());
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(BrintovaleApp::icon());
    // The stock controls as the application's own: their accessible press and toggle
    // actions do what a click does (a style the user chose is kept).
    Q_INIT_RESOURCE(common);
    if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE")
        && QFile::exists(QStringLiteral(":/qt-project.org/imports/BrintovaleControls/qmldir")))
        QQuickStyle::setStyle(QStringLiteral("BrintovaleControls"));

    // One instance per user: a second launch hands over its URLs (or asks the
    // running one to show its window) and ends.
    SingleInstanceChannel channel;
    if (!unitTestHost && !headless) {
        const QStringList urls = InstanceMessage::urlArguments(QCoreApplication::arguments());
        if (channel.claim() == SingleInstanceChannel::Role::secondary) {
            // The one that won may have been launched at the same moment and still be
            // starting: it takes messages once its event loop runs.
            const SingleInstanceChannel::Sent sent = channel.send(InstanceMessage{urls}.encode(), 15000);
            const bool handed = sent == SingleInstanceChannel::Sent::handed;
            const bool unanswered = sent == SingleInstanceChannel::Sent::unanswered;
            std::fprintf(stderr, handed       ? "Brintovale is already running; handed over.\n"
                                 : unanswered ? "Brintovale is already running and busy; handed over, not answered yet.\n"
                                              : "Brintovale is already running but did not answer.\n");
            return handed || unanswered ? 0 : 1;
        }
        // The permission check and the walkthrough ask for it during the start.
        Accessibility::connectInBackground();
    }

    AppLogger::shared().setDiagnosticProbes(PlatformDiagnosticProbes::make());
    const AppLog log(QStringLiteral("App"));
    log.info(QStringLiteral("launch version=%1 platform=%2").arg(QStringLiteral(BRINTOVALE_VERSION),
                                                              QApplication::platformName()));
    const SceneGraphChoice sceneGraph = applySceneGraphChoice();
    log.info(QStringLiteral("windows drawn by %1 (%2)")
                 .arg(sceneGraph.software ? QStringLiteral("the software renderer") : QStringLiteral("OpenGL"),
                      sceneGraph.reason));
    loadTestTranscriptTable(log);

    // Until the user picks one, the interface speaks the desktop's language.
    if (!unitTestHost)
        InterfacePreferences::setFirstStartLanguage(InterfacePreferences::languageFromLocale(
            qEnvironmentVariable("LANGUAGE"), qEnvironmentVariable("LC_ALL"), qEnvironmentVariable("LC_MESSAGES"),
            qEnvironmentVariable("LANG")));
    // Texts of the platform layer that reach the user inside its own errors speak the
    // interface language.
    PlatformText::setRenderer([](const QString &key, const QStringList &arguments) { return L10n::render(key, arguments); });
    // The settings root reads (and migrates) every preference group before
    // anything else asks for one.
    Settings &settings = Settings::shared();
    log.info(QStringLiteral("settings ready firstRun=%1 language=%2 model=%3 dataFolder=%4")
                 .arg(settings.firstRun.isReady ? QStringLiteral("ready")
                                                : QStringLiteral("onboarding(%1)").arg(int(settings.firstRun.step)),
                      settings.interface->appLanguage(), settings.transcription->selectedModelRaw(),
                      AppPaths::applicationSupportURL()));
    // Recognition and alignment run on the CPU engine wherever the models folder
    // holds a Qwen3 checkpoint; folders without one keep the stand-in. Diarization
    // runs the speaker networks once both speaker models are there, voice activity
    // Silero's network once its file is there. The aligner's, the speaker models'
    // and the voice-activity model's places are looked up at each load, so a changed
    // models folder counts.
    auto modelsRoot = [] {
        QUrl root = Settings::shared().transcription->modelDirectoryURL();
        if (!root.isLocalFile())
            root = TranscriptionPreferences::defaultModelDirectoryURL();
        return root.toLocalFile();
    };
    auto speechLibrary = std::make_shared<Qwen3SpeechModelLibrary>(
        [modelsRoot] { return Qwen3SpeechModelLibrary::findForcedAligner(modelsRoot()); },
        [modelsRoot] { return Qwen3SpeechModelLibrary::findSpeakerModels(modelsRoot()); });
    speechLibrary->setDefaultVoiceActivityModel(
        [modelsRoot] { return Qwen3SpeechModelLibrary::findVoiceActivityModel(modelsRoot()); });
    SpeechModelLibrary::setShared(speechLibrary);
    // Recognition reads the models folder, prompt and language from the live settings;
    // set after the library, which it captures.
    // The model store decides which local copy is ready (required files and its
    // integrity manifest) and downloads new ones; recognition asks it, not the folder.
    ModelManager::Options storeOptions;
    storeOptions.roots.usesDefaultBundledRoot = true;
    storeOptions.roots.modelDirectoryPreference = [p = settings.transcription.get()] {
        return std::optional<QString>(p->modelDirectoryURL().toString(QUrl::FullyEncoded));
    };
    storeOptions.applyModelDownloadEnvironment = [p = settings.transcription.get()] {
        p->applyModelDownloadEnvironment();
    };
    storeOptions.verifyCopy = [](const QString &folder) {
        holdModelCheckForTest("BRINTOVALE_TEST_HOLD_RECOGNITION_CHECK");
        SpeechModelFolder::validateWeights(folder);
    };
    auto modelStore = std::make_shared<ModelManager>(std::move(storeOptions));
    ModelManager::setShared(modelStore);
    RecognitionEnvironment recognition = RecognitionEnvironment::live(*settings.transcription);
    recognition.useModelStore(modelStore);
    RecognitionEnvironment::setStandard(recognition);
    if (!settings.provider->isCredentialKnown(AIProviderPreferences::Credential::anthropic))
        log.warning(QStringLiteral("credential store did not answer; stored keys stay untouched this run"));

    if (AppDelegate::isWaylandClient())
        log.info(QStringLiteral("wayland session %1").arg(WaylandPlatform::install().describe()));

    // Test only: a paste waits before its read-back while the named file exists.
    if (const QString hold = LaunchEnvironment::value(QStringLiteral("BRINTOVALE_TEST_HOLD_READBACK")); !hold.isEmpty()) {
        log.warning(QStringLiteral("test only: BRINTOVALE_TEST_HOLD_READBACK is set"));
        PreparedDictationDelivery::setReadBackHold([hold] { return QFileInfo::exists(hold); });
    }
    AppDelegate::LaunchOptions options;
    options.unitTestHost = unitTestHost;
    options.observeSyntheticKeys = LaunchEnvironment::value(QStringLiteral("BRINTOVALE_TEST_OBSERVE_XTEST")) == QLatin1String("1");
    if (options.observeSyntheticKeys)
        log.warning(QStringLiteral("test only: keys posted through XTest are observed"));
    AppDelegate delegate(options);
    BrintovaleApp shell(delegate);
    // The X server went away: the application ends as a quit ends it. (Where the
    // toolkit's own connection notices first, the toolkit ends the process itself.)
    X11Display::setLostHandler([&delegate, log] {
        log.warning(QStringLiteral("X server connection lost; quitting"));
        // On the file before the toolkit, whose connection broke too, ends the process.
        AppLogger::shared().waitForQueuedLines(std::chrono::milliseconds(500));
        QMetaObject::invokeMethod(
            &delegate, [&delegate] { delegate.requestQuit(QStringLiteral("X server connection lost")); },
            Qt::QueuedConnection);
    });

    QObject::connect(&channel, &SingleInstanceChannel::messageReceived, &delegate, [&delegate, log](const QByteArray &line) {
        const auto message = InstanceMessage::decode(line);
        if (!message) {
            log.warning(QStringLiteral("instance message not understood; ignored"));
            return;
        }
        if (message->dictation)
            delegate.handleDictationCommand(*message->dictation, message->mode, message->atMicros);
        else if (message->urls.isEmpty())
            delegate.handleReopen();
        else
            delegate.handleOpenURLs(message->urls);
    });

    if (sigfd >= 0) {
        auto *notifier = new QSocketNotifier(sigfd, QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &delegate, [&delegate, sigfd] {
            signalfd_siginfo info{};
            while (read(sigfd, &info, sizeof info) == sizeof info)
                delegate.handleTerminationSignal(int(info.ssi_signo));
        });
    }
    // Logging out: the session manager asks before it ends the session.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &delegate,
                     [&delegate](QSessionManager &) { delegate.requestQuit(QStringLiteral("session end")); });

    QTimer::singleShot(0, &delegate, [&] {
        // The self-check takes the process over: none of the rest of the launch runs.
        if (headless && HeadlessSelfCheck::launch(delegate, QCoreApplication::arguments()))
            return;
        delegate.applicationDidFinishLaunching();
        if (!unitTestHost && !headless)
            shell.installTray();
        const QStringList urls = InstanceMessage::urlArguments(QCoreApplication::arguments());
        if (!urls.isEmpty())
            delegate.handleOpenURLs(urls);
    });

    const int rc = app.exec();
    X11Display::setLostHandler({}); // the delegate it quits does not outlive this function
    // Ending: a launch from now on waits for this process to go, then starts anew,
    // instead of handing its request to one that will never answer it.
    channel.stopListening();
    log.info(QStringLiteral("exit code=%1").arg(rc));
    if (AppDelegate::isWaylandClient()) {
        // Before anything destroys them: a window destroyed with a frame pending may
        // abort the exit in the toolkit's Wayland client.
        const WaylandWindowsExit::Result windows = WaylandWindowsExit::hideShownWindows(500);
        if (windows.shown > 0)
            log.info(QStringLiteral("quit: %1 of %2 shown windows hidden with no frame pending")
                         .arg(windows.settled)
                         .arg(windows.shown));
    }
    // A self-check built none of the services and wrote nothing that needs
    // closing: its report is out, so the process ends without the teardown.
    if (headless) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(rc);
    }
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // The model stores' discovery passes, downloads and removals run on threads of their
    // own and read tables the exit destroys: they end before it begins.
    if (auto companions = FileTranscriptionModelManager::shared())
        companions->shutDown();
    if (auto store = ModelManager::shared())
        store->shutDown();
    if (sigfd >= 0)
        close(sigfd);
    return rc;
}
