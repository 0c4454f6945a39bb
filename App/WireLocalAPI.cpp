// The local agent API in the running application: the loopback server over the
// application's one job manager, its connection files, and the running flag.
#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/LaterServices.h"
#include "App/WireLocalAPI.h"

#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Logging/AppLog.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/LocalAPI/LocalAPIConnectionService.h"
#include "Views/AgentConnection/AgentConnectionController.h"

#include <QPointer>

namespace brintovale {

namespace {

// Test only: another port than the standard one, so test runs side by side never
// meet on it. Anything but a whole number from 1 to 65535 keeps the standard port.
quint16 listenPort()
{
    const QString value = LaunchEnvironment::value(QStringLiteral("BRINTOVALE_TEST_LOCAL_API_PORT"));
    if (value.isEmpty())
        return LocalAPIConnectionService::kDefaultPort;
    bool ok = false;
    const uint port = value.toUInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return LocalAPIConnectionService::kDefaultPort;
    AppLog(QStringLiteral("App")).warning(QStringLiteral("test only: local API port %1").arg(port));
    return static_cast<quint16>(port);
}

} // namespace

LocalAPISlot LaterServices::wireLocalAPI(AppDelegate &app)
{
    AppState *state = &app.appState();
    LocalAPIConnectionService::Ports ports;
    ports.setServerRunning = [state](bool running) { state->setIsLocalAPIServerRunning(running); };
    ports.engineReady = [state] { return state->engineState().kind == AppState::EngineState::Kind::ready; };
    // One job manager in the application: the file jobs' (its jobs wait while a dictation
    // holds the engine). Without file jobs the service's own manager fails every job as
    // having no runner.
    const FileJobsSlot &fileJobs = app.services().fileJobs;
    if (fileJobs.jobManager && fileJobs.jobManager())
        ports.jobManagerFactory = [manager = fileJobs.jobManager()] { return manager; };

    auto *service = new LocalAPIConnectionService(std::nullopt, std::move(ports), &app);
    QPointer<LocalAPIConnectionService> guarded(service);
    // Built at launch, so file jobs, clean-up and the busy checks all see the same manager.
    service->ensureTranscriptionJobManager();

    LocalAPISlot slot;
    slot.available = true;
    slot.start = [guarded] {
        if (guarded)
            guarded->start(listenPort());
    };
    slot.stop = [guarded] {
        if (!guarded)
            return;
        guarded->stopServer();
        guarded->clearConnectionFiles();
    };
    slot.jobManager = [guarded]() -> TranscriptionJobManager * {
        return guarded ? guarded->transcriptionJobManager() : nullptr;
    };
    slot.connectionService = [guarded]() -> LocalAPIConnectionService * { return guarded.data(); };
    return slot;
}

QObject *createAgentConnectionPageModel(AppDelegate &app, QObject *parent)
{
    const LocalAPISlot &slot = app.services().localAPI;
    LocalAPIConnectionService *service = slot.connectionService ? slot.connectionService() : nullptr;
    if (!service)
        return nullptr;
    AppState *state = &app.appState();
    auto *controller = new AgentConnectionController(
        AgentConnectionController::live(service, [state] { return state->isLocalAPIServerRunning(); }), parent);
    QObject::connect(state, &AppState::isLocalAPIServerRunningChanged, controller, &AgentConnectionController::refresh);
    if (TranscriptionJobManager *manager = service->transcriptionJobManager())
        QObject::connect(manager, &TranscriptionJobManager::jobsChanged, controller, &AgentConnectionController::refresh);
    return controller;
}

} // namespace brintovale
