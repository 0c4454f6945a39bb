#include "App/AppDelegate.h"
#include "App/LaterServices.h"
#include "App/WaylandPlatform.h"
#include "Platform/Wayland/WaylandConnection.h"
#include "Platform/Wayland/WaylandLayerSurface.h"
#include "Platform/Core/NotificationCenter.h"
#include "Views/AskAnything/AskAnythingResultWindow.h"
#include "Views/MainWindow/MainWindowViewModel.h"

#include <QTimer>

namespace brintovale {

AnswerWindowSlot LaterServices::wireAnswerWindow(AppDelegate &app)
{
    if (app.launchOptions().unitTestHost)
        return {};
    auto window = std::make_shared<AskAnythingResultWindow>();
    // "检查 Agent 设置": the main window comes forward, then shows its assistant page.
    window->setOnOpenAgentSettings([] {
        NotificationCenter::shared().post(QStringLiteral("OpenSettings"));
        QTimer::singleShot(0, qApp, [] { MainWindowViewModel::postNavigation(SidebarItem::askAnything); });
    });
    if (AppDelegate::isWaylandClient()) {
        // A window of ours would take the keyboard from the field the user is in, and
        // the next press would wait for it to come back. sway's rules keep our windows
        // from the focus; elsewhere (KWin) the answer is a panel on the layer shell.
        window->setOverlayLayer([]() -> std::unique_ptr<WaylandLayerSurface> {
            const WaylandPlatform &platform = WaylandPlatform::current();
            if (platform.sway || !platform.overlayLayer)
                return nullptr;
            // KWin reads the purpose from the name: a dock's clicks leave the keyboard where it is.
            return WaylandLayerSurface::create(WaylandConnection::shared(), QStringLiteral("dock"));
        });
    }
    AnswerWindowSlot slot;
    slot.available = true;
    slot.window = window;
    slot.beginRequest = [window](const QUuid &id) { window->beginRequest(id); };
    slot.cancelPendingRequest = [window](const QUuid &id) { window->cancelPendingRequest(id); };
    return slot;
}

} // namespace brintovale
