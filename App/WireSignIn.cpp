#include "App/AppDelegate.h"
#include "App/LaterServices.h"
#include "Services/Account/AuthLive.h"
#include "Services/Account/AuthSheet.h"
#include "Views/Account/AuthSheetPresenter.h"
#include "Views/Account/ExternalFlowGuidePanel.h"

#include <QGuiApplication>
#include <QWindow>

namespace brintovale {

namespace {
// The window a sheet belongs to: the application's main window when it shows. A
// pop-up of that window (the account menu the sheet is opened from) hands it on.
QWindow *presentingWindow()
{
    if (QWindow *focus = QGuiApplication::focusWindow()) {
        while (focus->transientParent())
            focus = focus->transientParent();
        return focus;
    }
    for (QWindow *w : QGuiApplication::topLevelWindows())
        if (w->isVisible() && !w->transientParent() && w->type() == Qt::Window)
            return w;
    return nullptr;
}
} // namespace

// Sign-in is built on first use: the deferred start after the first interface, a
// callback URL or the main window, whichever comes first.
SignInSlot LaterServices::wireSignIn(AppDelegate &delegate)
{
    if (delegate.launchOptions().unitTestHost)
        return {};
    AppDelegate *shell = &delegate;
    AuthLive::setStandardGuide(std::make_shared<ExternalFlowGuidePanel>([shell] { Q_EMIT shell->mainWindowRequested(); }));
    AuthLive::whenReady(&delegate, [](AuthLive &live) {
        new AuthSheetPresenter(live.sheet(), presentingWindow, &live);
    });
    SignInSlot slot;
    slot.available = true;
    slot.start = [] { AuthLive::startShared(); };
    slot.handleCallback = [&delegate](const QUrl &url) {
        AuthLive::startShared();
        AuthLive::whenReady(&delegate, [url](AuthLive &live) {
            // Not awaited: the request returns at once and the sheet reports the outcome.
            live.sheet().handleIncomingURL(url);
        });
    };
    return slot;
}

} // namespace brintovale
