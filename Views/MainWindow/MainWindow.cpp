#include "Views/MainWindow/MainWindow.h"

#include "Views/Common/HiddenWindowRelease.h"
#include "Views/Common/WindowEnvironment.h"
#include "Views/MainWindow/MainWindowViewModel.h"
#include "Views/MainWindow/SettingsWindowPlacement.h"
#include "Views/Settings/ShortcutSectionController.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

static void initMainWindowResources()
{
    Q_INIT_RESOURCE(main_window);
    Q_INIT_RESOURCE(qmlcache_main_window);
}

namespace brintovale {

MainWindow::MainWindow(MainWindowViewModel *viewModel, QObject *parent)
    : QObject(parent), m_viewModel(viewModel)
{
    initMainWindowResources();
    viewModel->setParent(this);
    m_view = new QQuickView;
    m_view->setTitle(QStringLiteral("Brintovale"));
    m_view->setResizeMode(QQuickView::SizeRootObjectToView);
    m_view->setMinimumSize(QSize(900, 680));
    m_view->resize(1080, 760);
    WindowEnvironment::install(*m_view->engine());
    registerShortcutSettingsTypes();
    m_view->setInitialProperties({{QStringLiteral("vm"), QVariant::fromValue<QObject *>(viewModel)}});
    m_view->setSource(QUrl(QStringLiteral("qrc:/Brintovale/MainWindow/MainWindowView.qml")));
    releaseWhileHidden(*m_view, m_view->engine());
    m_placement = new SettingsWindowPlacement(this);
    m_placement->attach(m_view);
    connect(m_view, &QWindow::visibleChanged, this, [this](bool visible) {
        if (visible && !m_shown) {
            m_shown = true;
            Q_EMIT firstShown();
        }
    });
}

MainWindow::~MainWindow()
{
    // The items go before the window that holds them (popups and tooltips live in its overlay).
    m_view->setSource(QUrl());
    delete m_view;
}

QQuickItem *MainWindow::root() const { return m_view->rootObject(); }

bool MainWindow::isVisible() const { return m_view->isVisible(); }

void MainWindow::present()
{
    const bool first = !m_presented;
    m_presented = true;
    if (first)
        SettingsWindowPlacement::positionForPresentation(m_view, true, m_placement->isSheetAttached());
    m_view->show();
    m_view->raise();
    m_view->requestActivate();
    QPointer<MainWindow> self(this);
    QTimer::singleShot(0, this, [self, first] {
        if (self)
            SettingsWindowPlacement::positionForPresentation(self->m_view, first, self->m_placement->isSheetAttached());
    });
}

} // namespace brintovale
