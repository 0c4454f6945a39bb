#include "App/AppDelegate.h"
#include "App/LaterServices.h"
#include "Services/Capture/AudioRecorder.h"
#include "Views/AgentIsland/AgentProgressWindow.h"
#include "Views/HUD/Bindings/RecordingHUDServiceBindings.h"
#include "Views/HUD/RecordingHUDWindow.h"
#include "Models/LaunchSequence.h"

#include <QPointer>
#include <QTimer>

namespace brintovale {

HUDSlot LaterServices::wireHUD(AppDelegate &app)
{
    // The unit-test host shows no panels.
    if (app.launchOptions().unitTestHost)
        return {};
    AudioRecorder *recorder = &app.recorder();
    RecordingHUDEnvironment env = RecordingHUDEnvironment::live();
    env.currentMode = [recorder] { return recorder->currentMode(); };
    env.stopRecording = [recorder] { recorder->stopRecording(); };
    env.audioLevel = [recorder] { return recorder->audioLevel(); };
    env.setOverrideTargetLanguage = [recorder](const QString &code) { recorder->setOverrideTargetLanguage(code); };
    // The HUD's top form lives in the agent island, which also shows the agents' sessions.
    env.island = &AgentProgressWindow::shared();
    env.preparePanelLater = true;
    // The one HUD window of the run lives as long as the delegate.
    auto *window = new RecordingHUDWindow(env, &app);
    // Its panel is built a moment after the first window has drawn, off the start
    // path; a dictation before then builds it at its first show.
    auto prepareSoon = [guarded = QPointer<RecordingHUDWindow>(window)] {
        QTimer::singleShot(1000, guarded, [guarded] {
            if (guarded)
                guarded->preparePanel();
        });
    };
    if (LaunchSequence::shared().phase() >= LaunchSequence::Phase::uiReady) {
        prepareSoon();
    } else {
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(&LaunchSequence::shared(), &LaunchSequence::phaseChanged, window,
                                       [connection, prepareSoon] {
                                           if (LaunchSequence::shared().phase() < LaunchSequence::Phase::uiReady)
                                               return;
                                           QObject::disconnect(*connection);
                                           prepareSoon();
                                       });
    }
    auto bindings = std::make_shared<RecordingHUDServiceBindings>(*window);

    HUDSlot slot;
    slot.available = true;
    slot.recorder = bindings->recorderPort();
    slot.presenter = bindings;
    slot.presentShortcutState = bindings->shortcutPresenter();
    slot.setProcessingSessionActive = [window](bool active) { window->processingSessionActive = active; };
    slot.pinToScreenUnderMouse = bindings->shortcutScreenPin();
    slot.setAppNamePreview = [window](const std::optional<QString> &name) { window->appNamePreview = name; };
    // One cancel for both controls, rebound by the shell to whichever operation owns the HUD.
    slot.setOnCancel = [window](std::function<void()> cancel) {
        window->onCancel = cancel;
        window->setOwnerCancelAction(cancel);
    };
    slot.showErrorIfIdle = [window](const QString &message) { window->showErrorIfIdle(message); };
    slot.showConnectionSuccessIfIdle = [window](const QString &message) { window->showConnectionSuccessIfIdle(message); };
    return slot;
}

} // namespace brintovale
