#include "App/WireSettingsPages.h"
#include "Platform/Core/BlockingWork.h"

#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/PermissionManager.h"
#include "Services/ModelHealth/DiagnosticService.h"
#include "Services/ModelSettings/EngineActivation.h"
#include "Services/ModelStore/ModelManager.h"
#include "Services/Recognition/UnifiedTranscriptionEngine.h"
#include "Models/AIProviderPreferences.h"
#include "Models/Settings.h"
#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Services/LanguageModels/AISkillManager.h"
#include "Models/AgentPreferences.h"
#include "Services/Agents/AgentAdapter.h"
#include "Services/Agents/AgentPathResolver.h"
#include "Services/Agents/AgentRouter.h"
#include "Views/AISettings/AIProviderSettingsViewModel.h"
#include "Views/AISettings/AskAnythingFeatureViewModel.h"
#include "Views/AISettings/DictateTranslateViewModel.h"
#include "Views/AISettings/ModeSkillViewModel.h"
#include "Views/Diagnostics/DiagnosticWindowController.h"
#include <QQuickView>
#include "Views/MainWindow/MainWindowViewModel.h"
#include "Views/ModelSettings/ModelSettingsViewModel.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QWebSocket>
#include <QtConcurrent/QtConcurrentRun>
#include <QFutureWatcher>
#include <qcoro/qcorosignal.h>
#include <QDir>
#include <QFileInfo>

namespace brintovale {

namespace {

// The application state as the engine banner's display.
class AppStateEngineDisplay final : public EngineStatusDisplaying {
public:
    explicit AppStateEngineDisplay(AppState &state) : m_state(state) {}
    std::optional<TranscriptionModel> displayedEngineModel() const override { return m_state.engineStateModel(); }
    EngineActivationPhase displayedEnginePhase() const override { return phaseOf(m_state.engineState()); }
    void showEngineStatus(const EngineActivationStatus &s) override
    {
        m_state.setEngineStateModel(s.model);
        AppState::EngineState e;
        switch (s.phase.kind) {
        case EngineActivationPhase::Kind::idle: e.kind = AppState::EngineState::Kind::idle; break;
        case EngineActivationPhase::Kind::activating: e.kind = AppState::EngineState::Kind::loading; break;
        case EngineActivationPhase::Kind::ready: e.kind = AppState::EngineState::Kind::ready; break;
        case EngineActivationPhase::Kind::failed:
            e.kind = AppState::EngineState::Kind::failed;
            e.message = s.phase.message;
            break;
        }
        m_state.setEngineState(e);
        m_state.setEngineStatusText(s.statusText);
    }
    void updateEngineStatusText(const QString &text) override { m_state.setEngineStatusText(text); }

    static EngineActivationPhase phaseOf(const AppState::EngineState &e)
    {
        switch (e.kind) {
        case AppState::EngineState::Kind::idle: return {};
        case AppState::EngineState::Kind::loading: return {EngineActivationPhase::Kind::activating, {}};
        case AppState::EngineState::Kind::ready: return {EngineActivationPhase::Kind::ready, {}};
        case AppState::EngineState::Kind::failed: return EngineActivationPhase::failed(e.message);
        }
        return {};
    }

private:
    AppState &m_state;
};

// Detection for the assistant page, with the dictation's own router (so the next
// dispatch sees what this scan found), run off the main thread. Without agents (the
// unit-test host) nothing is detected.
QCoro::Task<AgentScanResult> scanAgents(std::shared_ptr<AgentRouter> router)
{
    if (!router)
        co_return AgentScanResult{};
    QFutureWatcher<AgentScanResult> watcher;
    watcher.setFuture(QtConcurrent::run(&blockingWorkPool(), [router] {
        router->refreshDetection();
        AgentScanResult scan;
        for (const auto &adapter : router->detectedAgents())
            scan.detected.append(adapter->name());
        for (const AskAnythingFeatureViewModel::Catalogue &row : AskAnythingFeatureViewModel::catalogue()) {
            if (const auto hint = router->detectionHint(row.name))
                scan.hints.insert(row.name, *hint);
            if (scan.detected.contains(row.name))
                if (const auto path = AgentPathResolver::shared().findBinary(row.program))
                    scan.paths.insert(row.program, *path);
        }
        return scan;
    }));
    if (!watcher.isFinished())
        co_await qCoro(&watcher, &QFutureWatcherBase::finished);
    AgentScanResult result = watcher.result();
    co_return result;
}

// The remote gateway's health: one request, any answer counts.
QCoro::Task<bool> probeRemoteGateway(QString url)
{
    auto *socket = new QWebSocket();
    socket->setParent(qApp);
    bool answered = false;
    bool done = false;
    QObject::connect(socket, &QWebSocket::connected, socket, [socket] {
        socket->sendTextMessage(QStringLiteral("{\"method\":\"health\",\"params\":{}}"));
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [&answered, &done] { answered = done = true; });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [&answered, &done] { answered = done = true; });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [&done] { done = true; });
    // The error signal is errorOccurred from Qt 6.5 on; error, deprecated there,
    // is the only one before.
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    QObject::connect(socket, &QWebSocket::errorOccurred, socket, [&done] { done = true; });
#else
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket, [&done] { done = true; });
#endif
    socket->open(QUrl(url));
    while (!done)
        co_await qCoro(socket, &QWebSocket::stateChanged, std::chrono::milliseconds(500));
    if (answered)
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    socket->disconnect(); // the handlers point into this frame
    socket->deleteLater();
    co_return answered;
}

void openTerminalWith(const QString &command)
{
    const QString terminal = QStandardPaths::findExecutable(QStringLiteral("x-terminal-emulator"));
    if (terminal.isEmpty()) {
        QGuiApplication::clipboard()->setText(command); // no terminal: the command is on the clipboard
        return;
    }
    QProcess::startDetached(terminal, {QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                                       command + QStringLiteral("; exec \"$SHELL\"")});
}

} // namespace

std::optional<QString> cloudRecognitionSample()
{
    return DiagnosticService::diagnosticFixtureURL(DiagnosticService::sampleResource, DiagnosticService::sampleExtension);
}

void wireSettingsPages(MainWindowViewModel &vm, AppDelegate &d, std::function<QObject *(QObject *parent)> recordingSettings)
{
    AppState *state = &d.appState();
    static AppStateEngineDisplay *display = new AppStateEngineDisplay(*state);
    const auto makeUseCase = [] {
        EngineActivationUseCase u;
        u.display = display;
        u.isDownloaded = [](TranscriptionModel m) {
            const std::shared_ptr<ModelManager> models = ModelManager::shared();
            return models && models->isDownloaded(m);
        };
        u.engine = EngineActivationEngineControlling::unified(UnifiedTranscriptionEngine::shared());
        return u;
    };
    PermissionManager *permissions = &d.permissionManager();
    vm.setPage(SidebarItem::speechEngines,
               {QUrl(QStringLiteral("qrc:/Brintovale/ModelSettings/ModelSettingsPage.qml")),
                [state, makeUseCase, permissions](QObject *parent) {
                    ModelSettingsViewModel::Ports p;
                    p.models = ModelManager::shared();
                    p.engineState = [state] {
                        return std::pair{AppStateEngineDisplay::phaseOf(state->engineState()), state->engineStatusText()};
                    };
                    p.makeUseCase = makeUseCase;
                    p.sampleURL = cloudRecognitionSample;
                    p.refreshPermissions = [permissions] { permissions->refreshPermissionStatus(); };
                    p.openHealthCheck = [] { DiagnosticWindowController::shared().showWindow(); };
                    auto *page = new ModelSettingsViewModel(std::move(p), parent);
                    QObject::connect(state, &AppState::engineStateChanged, page, &ModelSettingsViewModel::refresh);
                    return page;
                }});

    MainWindowViewModel *window = &vm;
    vm.setPage(SidebarItem::aiEngine,
               {QUrl(QStringLiteral("qrc:/Brintovale/AISettings/AIProviderSettingsPage.qml")), [state, window](QObject *parent) {
                    AIProviderSettingsViewModel::Ports p;
                    AIProviderPreferences *prefs = Settings::shared().provider.get();
                    p.prefs = prefs;
                    p.models = ModelManager::shared();
                    p.engineState = [state] {
                        return std::pair{AppStateEngineDisplay::phaseOf(state->engineState()), state->engineStatusText()};
                    };
                    // Installation settings: read from the keyring once per page, not on every redraw.
                    const bool doubao = prefs->builtInDoubaoKey().has_value();
                    const bool openai = prefs->builtInOpenAIKey().has_value();
                    const bool search = prefs->builtInBraveSearchKey().has_value();
                    p.builtInDoubaoKey = [doubao] { return doubao; };
                    p.builtInOpenAIKey = [openai] { return openai; };
                    p.builtInSearchKey = [search] { return search; };
                    p.pushed = [window] { window->pushModelPath(); };
                    p.goBack = [window] { window->back(); };
                    p.transport = ProviderConnectionTransport::network();
                    p.openHealthCheck = [] { DiagnosticWindowController::shared().showWindow(); };
                    auto *page = new AIProviderSettingsViewModel(std::move(p), parent);
                    QObject::connect(state, &AppState::engineStateChanged, page, &AIProviderSettingsViewModel::refresh);
                    // The window's back control removes the last route.
                    QObject::connect(window, &MainWindowViewModel::backChanged, page,
                                     [page, window] { page->truncateRoutes(window->modelPathDepth()); });
                    return page;
                }});

    vm.setPage(SidebarItem::dictateTranslate,
               {QUrl(QStringLiteral("qrc:/Brintovale/AISettings/DictateTranslatePage.qml")),
                [window, recordingSettings](QObject *parent) {
                    DictateTranslateViewModel::Ports p;
                    p.settings = recordingSettings ? recordingSettings(parent) : nullptr;
                    p.postProcessing = Settings::shared().postProcessing.get();
                    p.pushed = [window] { window->pushVoicePath(); };
                    p.english = [] { return L10n::isEnglish(Settings::shared().interface->appLanguage()); };
                    AISkillManager &skills = AISkillManager::shared();
                    auto *page = new DictateTranslateViewModel(std::move(p), new ModeSkillViewModel(DictationMode::dictate, skills),
                                                               new ModeSkillViewModel(DictationMode::translate, skills), parent);
                    QObject::connect(window, &MainWindowViewModel::backChanged, page,
                                     [page, window] { page->truncateRoutes(window->voicePathDepth()); });
                    QObject::connect(Settings::shared().interface.get(), &InterfacePreferences::appLanguageChanged, page,
                                     &DictateTranslateViewModel::rewriteChanged);
                    return page;
                }});

    vm.setPage(SidebarItem::askAnything,
               {QUrl(QStringLiteral("qrc:/Brintovale/AISettings/AskAnythingFeaturePage.qml")), [&d](QObject *parent) {
                    AskAnythingFeatureViewModel::Ports p;
                    p.prefs = Settings::shared().agent.get();
                    p.scan = [router = d.services().agents.agentRouter](QStringList) { return scanAgents(router); };
                    p.probeRemote = probeRemoteGateway;
                    p.copyText = [](const QString &text) {
                        QGuiApplication::clipboard()->clear();
                        QGuiApplication::clipboard()->setText(text);
                    };
                    p.openTerminal = openTerminalWith;
                    return new AskAnythingFeatureViewModel(std::move(p), parent);
                }});
}

} // namespace brintovale
