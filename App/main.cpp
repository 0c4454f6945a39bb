#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

#include "Models/AIProviderPreferences.h"
#include "Models/InterfacePreferences.h"
#include "Models/Settings.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3SpeechModelLibrary.h"
#include "Services/Diagnostics/PlatformDiagnosticProbes.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Logging/AppLogger.h"
#include "Services/Recognition/RecognitionEnvironment.h"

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

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const int sigfd = blockTerminationSignals();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brintovale"));
    QApplication::setOrganizationDomain(QStringLiteral("brintovale.com"));
    QApplication::setApplicationVersion(QStringLiteral(BRINTOVALE_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    AppLogger::shared().setDiagnosticProbes(PlatformDiagnosticProbes::make());

    const AppLog log(QStringLiteral("App"));
    log.info(QStringLiteral("launch version=%1 platform=%2").arg(QStringLiteral(BRINTOVALE_VERSION),
                                                              QApplication::platformName()));

    // The settings root reads (and migrates) every preference group before
    // anything else asks for one.
    Settings &settings = Settings::shared();
    log.info(QStringLiteral("settings ready firstRun=%1 language=%2 model=%3 dataFolder=%4")
                 .arg(settings.firstRun.isReady ? QStringLiteral("ready")
                                                : QStringLiteral("onboarding(%1)").arg(int(settings.firstRun.step)),
                      settings.interface->appLanguage(), settings.transcription->selectedModelRaw(),
                      AppPaths::applicationSupportURL()));
    // Recognition and alignment run on the CPU engine wherever the models folder
    // holds a Qwen3 checkpoint; folders without one keep the stand-in. The aligner's
    // folder is looked up at each load, so a changed models folder counts.
    SpeechModelLibrary::setShared(std::make_shared<Qwen3SpeechModelLibrary>([] {
        QUrl root = Settings::shared().transcription->modelDirectoryURL();
        if (!root.isLocalFile())
            root = TranscriptionPreferences::defaultModelDirectoryURL();
        return Qwen3SpeechModelLibrary::findForcedAligner(root.toLocalFile());
    }));

    // Recognition reads the models folder, prompt and language from the live settings;
    // set after the library, which it captures.
    RecognitionEnvironment::setStandard(RecognitionEnvironment::live(*settings.transcription));
    if (!settings.provider->isCredentialKnown(AIProviderPreferences::Credential::anthropic))
        log.warning(QStringLiteral("credential store did not answer; stored keys stay untouched this run"));

    QSocketNotifier *notifier = nullptr;
    if (sigfd >= 0) {
        notifier = new QSocketNotifier(sigfd, QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, sigfd, log] {
            signalfd_siginfo info{};
            if (read(sigfd, &info, sizeof info) != sizeof info)
                return;
            log.info(QStringLiteral("terminate signal=%1").arg(info.ssi_signo));
            // Let the log line reach the file before the loop ends.
            QTimer::singleShot(0, &app, [&app] { app.quit(); });
        });
    }

    QSystemTrayIcon *tray = nullptr;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray = new QSystemTrayIcon(QIcon::fromTheme(QStringLiteral("audio-input-microphone")), &app);
        auto *menu = new QMenu();
        menu->addAction(QStringLiteral("退出 Brintovale"), &app, &QApplication::quit);
        tray->setContextMenu(menu);
        tray->setToolTip(QStringLiteral("Brintovale"));
        tray->show();
    }

    const int rc = app.exec();
    log.info(QStringLiteral("exit code=%1").arg(rc));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    if (sigfd >= 0)
        close(sigfd);
    return rc;
}
