#include "App/AppDelegate.h"
#include "App/LaterServices.h"
#include "App/SpeechModelWiring.h"
#include "App/WaylandPlatform.h"
#include "Models/L10n.h"
#include "Platform/Wayland/WaylandConnection.h"
#include "Platform/Wayland/WaylandLayerSurface.h"
#include "Platform/Workspace/SwayWorkspace.h"
#include "Services/Capture/AudioRecorder.h"
#include "Views/AgentIsland/AgentProgressWindow.h"
#include "Views/HUD/Bindings/RecordingHUDServiceBindings.h"
#include "Views/HUD/RecordingHUDWindow.h"
#include "Views/HUD/RecordingSignOverlay.h"
#include "Models/LaunchSequence.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QHash>
#include <QPointer>
#include <QRect>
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
    // Its name, for a screen reader (and sway's placement rules, below).
    env.windowTitle = L10n::render(QStringLiteral("Brintovale 录音提示"), {});
    if (!WaylandPlatform::showsRecordingHUD()) {
        // No way to tell this compositor not to focus the panel (GNOME gives
        // every new window the keyboard): no panel, so typing goes on in the field.
        env.keepOffScreen = [] { return true; };
    } else if (AppDelegate::isWaylandClient()) {
        if (WaylandPlatform::current().overlayLayer) {
            // Drawn on the compositor's overlay layer, where no window of ours would
            // keep from the keyboard or stay where it is put.
            env.overlayLayer = [] {
                // KWin reads the purpose from the name: a dock's clicks leave the keyboard
                // where it is (any other purpose takes it from the window the user is in).
                return WaylandLayerSurface::create(WaylandConnection::shared(), QStringLiteral("dock"));
            };
        }
        if (const auto sway = WaylandPlatform::current().sway) {
            // sway floats our panels without focus (our rules), in the middle of the
            // screen: each is moved where it belongs by its title, at every map (a
            // rule) and at once.
            auto place = [sway, placed = std::make_shared<QHash<QString, QRect>>()](const QString &title, const QRect &frame) {
                const QString criteria = QStringLiteral("[pid=%1 title=\"^%2$\"]")
                                             .arg(QCoreApplication::applicationPid())
                                             .arg(title); // plain words: nothing a pattern reads specially
                const QString move = QStringLiteral(" move absolute position %1 %2").arg(frame.x()).arg(frame.y());
                if (placed->value(title) != frame) {
                    sway->runCommand(QStringLiteral("for_window ") + criteria + move);
                    placed->insert(title, frame);
                }
                sway->runCommand(criteria + move);
            };
            if (!env.overlayLayer)
                env.placeWindow = place;
            // The HUD's top form: the agent island at the top edge.
            AgentProgressWindowEnvironment::setLivePlacement(L10n::render(QStringLiteral("Brintovale 顶部提示"), {}), place);
        }
    }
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
    if (AppDelegate::isWaylandClient() && WaylandPlatform::current().overlayLayer && !WaylandPlatform::current().sway
        && QDBusConnection::sessionBus().interface()
        && QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.kde.KWin")).value()) {
        // KWin keeps the HUD's panel (a dock) below a full-screen window: a sign on the
        // on-screen-display layer above it says a recording runs, and takes no input.
        // (The other compositors draw the overlay layer above full-screen windows.)
        auto *sign = new RecordingSignOverlay(
            [] { return WaylandLayerSurface::create(WaylandConnection::shared(), QStringLiteral("on-screen-display")); }, window);
        QObject::connect(recorder, &AudioRecorder::isRecordingChanged, sign,
                         [sign, recorder] { sign->setRecording(recorder->isRecording()); });
    }
    auto bindings = std::make_shared<RecordingHUDServiceBindings>(*window);
    // A dictation that failed for want of the speech model offers its download on the
    // capsule; the click starts it and says so (its progress shows on the voice page
    // and in the tray popover).
    bindings->downloadSpeechModel = [guarded = QPointer<RecordingHUDWindow>(window)] {
        speechModelStatus().download();
        if (guarded)
            guarded->show(HUDState::success(QStringLiteral("已开始下载语音识别模型"), 0));
    };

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
    slot.bindRecoveryRetry = [bindings](std::function<void()> retry) { bindings->bindRecoveryRetry(std::move(retry)); };
    slot.withdrawSpeechModelOffer = [bindings] { bindings->withdrawSpeechModelOffer(); };
    return slot;
}

} // namespace brintovale
