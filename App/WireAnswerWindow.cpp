#include "App/AppDelegate.h"
#include "App/LaterServices.h"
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
    AnswerWindowSlot slot;
    slot.available = true;
    slot.window = window;
    slot.beginRequest = [window](const QUuid &id) { window->beginRequest(id); };
    slot.cancelPendingRequest = [window](const QUuid &id) { window->cancelPendingRequest(id); };
    return slot;
}

} // namespace brintovale
