#include "Views/MainWindow/MainWindow.h"

#include "Views/Common/HiddenWindowRelease.h"
#include "Views/Common/WindowEnvironment.h"
#include "Views/MainWindow/MainWindowViewModel.h"
#include "Views/MainWindow/SettingsWindowPlacement.h"
#include "Views/Settings/ShortcutSectionController.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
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
    registerShortcutSettingsTypes();
    m_placement = new SettingsWindowPlacement(this);
    m_releaseTimer = new QTimer(this);
    m_releaseTimer->setSingleShot(true);
    m_releaseTimer->setInterval(kReleaseAfterMs);
    connect(m_releaseTimer, &QTimer::timeout, this, &MainWindow::releaseContent);
    loadContent();
}

MainWindow::~MainWindow()
{
    // Its hiding while it goes must not start a release of what is being torn down.
    if (m_view)
        m_view->disconnect(this);
    // The items go before the window that holds them (popups and tooltips live in its
    // overlay), the engine after both.
    destroyContent();
    delete m_view;
    delete m_engine;
}

QQuickItem *MainWindow::root() const { return m_root; }

QQmlEngine *MainWindow::engine() const { return m_engine; }

bool MainWindow::hasContent() const { return m_root != nullptr; }

void MainWindow::eachWindow(QObject *context, std::function<void(QQuickWindow &)> attach)
{
    if (m_view)
        attach(*m_view);
    connect(this, &MainWindow::windowCreated, context, [attach = std::move(attach)](QQuickWindow *window) {
        attach(*window);
    });
}

namespace {
// The designed minimum, bounded by the screen: on a small or scaled screen the window
// and the foot of its sidebar stay on it.
QSize minimumOn(const QScreen *screen) { return sizeOnScreen(QSize(900, 680), screen, QSize(480, 360)); }
} // namespace

void MainWindow::createWindow()
{
    m_view = new QQuickWindow;
    m_view->setTitle(QStringLiteral("Brintovale"));
    m_view->setMinimumSize(minimumOn(m_view->screen()));
    connect(m_view, &QWindow::screenChanged, m_view, [view = m_view](QScreen *screen) {
        view->setMinimumSize(minimumOn(screen));
    });
    if (m_geometry.isValid()) {
        // Where the last one was (its client area: the window manager adds the frame
        // around it as before).
        m_view->setGeometry(m_geometry);
        m_view->setWindowStates(m_windowStates);
    } else
        m_view->resize(1080, 760);
    // The content fills the window.
    connect(m_view, &QWindow::widthChanged, this, &MainWindow::fitContent);
    connect(m_view, &QWindow::heightChanged, this, &MainWindow::fitContent);
    releaseWhileHidden(*m_view, [this]() -> QQmlEngine * { return m_engine; });
    connect(m_view, &QWindow::visibleChanged, this, [this](bool visible) {
        if (visible) {
            if (m_releaseTimer->isActive()) {
                m_releaseTimer->stop();
                Q_EMIT releaseCalledOff();
            }
            // Shown other than by present(): the scene comes back all the same.
            if (!hasContent())
                loadContent();
        } else
            m_releaseTimer->start();
        Q_EMIT visibleChanged(visible);
    });
    // Emitted from the render thread where there is one: this object's thread hears it.
    connect(m_view, &QQuickWindow::frameSwapped, this, [this] {
        if (m_drawn)
            return;
        m_drawn = true;
        Q_EMIT firstFrameDrawn();
    });
    m_placement->attach(m_view);
    Q_EMIT windowCreated(m_view);
}

bool MainWindow::destroyWindow()
{
    if (!m_view || m_view->isVisible())
        return false;
    // A shown sheet or dialog over it keeps it (its stacking and modality hang on it);
    // a hidden one is told again whose it is when it next shows.
    const QWindowList windows = QGuiApplication::allWindows();
    for (QWindow *window : windows)
        if (window != m_view && window->transientParent() == m_view && window->isVisible())
            return false;
    for (QWindow *window : windows)
        if (window != m_view && window->transientParent() == m_view)
            window->setTransientParent(nullptr);
    m_geometry = m_view->geometry();
    m_windowStates = m_view->windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen);
    QQuickWindow *view = m_view;
    m_view = nullptr;
    view->disconnect(this);
    delete view;
    return true;
}

void MainWindow::loadContent()
{
    const bool newWindow = !m_view;
    if (newWindow)
        createWindow();
    const bool newEngine = !m_engine;
    if (newEngine) {
        // An engine of the content's own: it goes with the content, and with it
        // everything it learnt of the pages (their types, compiled code, script heap).
        m_engine = new QQmlEngine;
        WindowEnvironment::install(*m_engine);
        Q_EMIT engineCreated(m_engine);
    }
    if (newWindow || newEngine) {
        // As a view would: the window's own items belong to the content's engine,
        // which creates objects in the window's idle time.
        QQmlEngine::setContextForObject(m_view->contentItem(), m_engine->rootContext());
        m_engine->setIncubationController(m_view->incubationController());
    }
    QQmlComponent component(m_engine, QUrl(QStringLiteral("qrc:/Brintovale/MainWindow/MainWindowView.qml")),
                            QQmlComponent::PreferSynchronous);
    QObject *object = component.createWithInitialProperties(
        {{QStringLiteral("vm"), QVariant::fromValue<QObject *>(m_viewModel)}});
    for (const QQmlError &error : component.errors())
        qWarning().noquote() << error.toString();
    m_root = qobject_cast<QQuickItem *>(object);
    if (!m_root) {
        delete object;
        return;
    }
    m_root->setParentItem(m_view->contentItem());
    fitContent();
}

void MainWindow::fitContent()
{
    if (m_root && m_view)
        m_root->setSize(m_view->size());
}

void MainWindow::destroyContent()
{
    if (!m_root)
        return;
    emptyPickers(*m_root);
    delete m_root.data();
}

bool MainWindow::releaseContent()
{
    m_releaseTimer->stop();
    if (!m_view || m_view->isVisible() || !m_root)
        return false;
    // The items go before the view models they show.
    destroyContent();
    m_viewModel->releasePages();
    m_view->releaseResources();
    // Once the page view models' deferred deletes have run: nothing of the engine's is
    // left then, and the next opening makes a new one, with a new window (the old
    // one's buffers and scene graph go with it).
    QTimer::singleShot(0, this, [this] {
        if (!m_root) {
            destroyWindow();
            delete m_engine.data();
            returnFreedMemory();
        }
        Q_EMIT contentReleased();
    });
    return true;
}

bool MainWindow::isVisible() const { return m_view && m_view->isVisible(); }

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
