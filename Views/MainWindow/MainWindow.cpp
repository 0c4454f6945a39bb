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
    loadContent();
    releaseWhileHidden(*m_view, m_view->engine());
    m_releaseTimer = new QTimer(this);
    m_releaseTimer->setSingleShot(true);
    m_releaseTimer->setInterval(kReleaseAfterMs);
    connect(m_releaseTimer, &QTimer::timeout, this, &MainWindow::releaseContent);
    connect(m_view, &QWindow::visibleChanged, this, [this](bool visible) {
        if (visible) {
            m_releaseTimer->stop();
            // Shown other than by present(): the scene comes back all the same.
            if (!hasContent())
                loadContent();
        } else
            m_releaseTimer->start();
    });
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
    // Its hiding while it goes must not start a release of what is being torn down.
    m_view->disconnect(this);
    // The items go before the window that holds them (popups and tooltips live in its overlay).
    clearScene(*m_view);
    delete m_view;
}

QQuickItem *MainWindow::root() const { return m_view->rootObject(); }

bool MainWindow::hasContent() const { return m_view->rootObject() != nullptr; }

void MainWindow::loadContent()
{
    m_view->setInitialProperties({{QStringLiteral("vm"), QVariant::fromValue<QObject *>(m_viewModel)}});
    m_view->setSource(QUrl(QStringLiteral("qrc:/Brintovale/MainWindow/MainWindowView.qml")));
}

bool MainWindow::releaseContent()
{
    m_releaseTimer->stop();
    if (m_view->isVisible() || !m_view->rootObject())
        return false;
    // The items go before the view models they show.
    clearScene(*m_view);
    m_viewModel->releasePages();
    QQmlEngine *engine = m_view->engine();
    m_view->releaseResources();
    // Once the page view models' deferred deletes have run.
    QTimer::singleShot(0, this, [this, engine] {
        engine->collectGarbage();
        engine->clearComponentCache();
        returnFreedMemory();
        Q_EMIT contentReleased();
    });
    return true;
}

bool MainWindow::isVisible() const { return m_view->isVisible(); }

void MainWindow::present()
{
    const bool first = !m_presented;
    m_presented = true;
    if (!hasContent())
        loadContent();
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
