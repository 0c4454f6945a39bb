// The contact page in the main window and the feedback endpoint from the
// installation's backend settings (none configured: the page says so).
#include "App/WindowWiring.h"

#include "Services/Account/AuthConfiguration.h"
#include "Services/Feedback/ContactFeedbackModel.h"
#include "Services/Feedback/FeedbackTransport.h"
#include "Views/Diagnostics/ContactPageModel.h"
#include "Views/Diagnostics/DiagnosticsResources.h"
#include "Views/MainWindow/MainWindowViewModel.h"

namespace brintovale {

// Pairs the view's address with a factory, so a model is made only when the page is opened. The
// feedback models behind it are shared, so they outlast any single page.
MainWindowViewModel::Page WindowWiring::contactPage()
{
    // The static initialiser runs once, at the first call, so later changes to the backend
    // settings are not picked up during this run.
    static const bool configured = [] {
        const AuthConfiguration backend = AuthConfiguration::load();
        std::optional<QUrl> endpoint;
        if (backend.url && backend.url->isValid() && !backend.url->isEmpty()) {
            QUrl url = *backend.url;
            QString path = url.path();
            // Strips every trailing slash before the join: "/api//" becomes "/api", and "/"
            // becomes empty.
            while (path.endsWith(QLatin1Char('/')))
                path.chop(1);
            url.setPath(path + BackendFeedbackTransport::functionPath);
            endpoint = url;
        }
        ContactFeedbackModel::configureEndpoint(endpoint);
        return true;
    }();
    (void)configured;
    return {QUrl(QStringLiteral("qrc:/Brintovale/Diagnostics/ContactFeedbackView.qml")), [](QObject *parent) {
                initDiagnosticsViewResources();
                return new ContactPageModel(ContactFeedbackModel::shared(), ContactNPSModel::shared(), parent);
            }};
}

} // namespace brintovale
