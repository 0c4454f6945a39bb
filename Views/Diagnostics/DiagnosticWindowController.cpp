#include "Views/Diagnostics/DiagnosticWindowController.h"

#include "Models/L10n.h"
#include "Services/ModelHealth/DiagnosticService.h"
#include "Views/Common/PreferencesStyle.h"
#include "Views/Common/WindowEnvironment.h"
#include "Views/Diagnostics/DiagnosticViewModel.h"
#include "Views/Diagnostics/DiagnosticsResources.h"

#include <QGuiApplication>
#include <QQuickView>
#include <QScreen>

namespace brintovale {

DiagnosticWindowController &DiagnosticWindowController::shared()
{
    static DiagnosticWindowController controller;
    return controller;
}

void DiagnosticWindowController::showWindow()
{
    if (m_window && m_window->isVisible()) {
        m_window->raise();
        m_window->requestActivate();
        return;
    }
    initDiagnosticsViewResources();
    if (m_window)
        m_window->deleteLater();
    auto *view = new QQuickView();
    WindowEnvironment::install(*view->engine());
    view->setTitle(L10n::translated(QStringLiteral("模型健康诊断")));
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setMinimumSize(QSize(700, 500));
    view->resize(750, 550);
    view->setColor(PreferencesStyle::color(PreferencesStyle::Role::canvas, WindowEnvironment::shared().dark()));
    auto *model = new DiagnosticViewModel(DiagnosticService::shared(), view);
    view->setInitialProperties({{QStringLiteral("vm"), QVariant::fromValue<QObject *>(model)}});
    view->setSource(QUrl(QStringLiteral("qrc:/Brintovale/Diagnostics/DiagnosticView.qml")));
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        view->setPosition(area.center() - QPoint(375, 275));
    }
    view->show();
    view->raise();
    view->requestActivate();
    m_window = view;
}

} // namespace brintovale
