#include "Views/Onboarding/OnboardingWindow.h"

#include "Services/Onboarding/OnboardingCoordinator.h"
#include "Views/Common/HiddenWindowRelease.h"
#include "Views/Common/WindowEnvironment.h"
#include "Views/Onboarding/OnboardingViewModel.h"

#include "Models/L10n.h"

#include <QEvent>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <QQuickView>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

static void initOnboardingResources()
{
    Q_INIT_RESOURCE(onboarding);
    Q_INIT_RESOURCE(qmlcache_onboarding);
}

namespace brintovale {

namespace {
// The walkthrough ends only through the step machine: the window manager's close
// button ends it the way "关闭引导" does, and the machine then hides the window.
class CloseEndsWalkthrough : public QObject {
public:
    CloseEndsWalkthrough(OnboardingCoordinator &coordinator, QObject *parent)
        : QObject(parent), m_coordinator(coordinator)
    {
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close) {
            event->ignore();
            QMetaObject::invokeMethod(this, [this] { m_coordinator.finish(); }, Qt::QueuedConnection);
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    OnboardingCoordinator &m_coordinator;
};
} // namespace

void installOnboardingResources()
{
    static const bool installed = [] {
        initOnboardingResources();
        return true;
    }();
    Q_UNUSED(installed);
}

OnboardingWindow::OnboardingWindow(OnboardingViewModel *viewModel, QObject *parent)
    : QObject(parent), m_viewModel(viewModel)
{
    installOnboardingResources();
}

OnboardingWindow::~OnboardingWindow()
{
    // The items go now, before the view model and the walkthrough they bind to.
    if (m_view) {
        m_view->hide();
        clearScene(*m_view);
        delete m_view;
    }
}

bool OnboardingWindow::isShown() const { return m_view && m_view->isVisible(); }


void OnboardingWindow::fitToScreen(QScreen *screen)
{
    // The card's designed size, never more than the screen holds (a 1280 × 800 screen
    // at 125 % has 640 points of height): its columns scroll in what is left.
    const QSize size = sizeOnScreen(QSize(960, 660), screen, QSize(640, 440));
    m_view->setMinimumSize(size);
    m_view->setMaximumSize(size);
    m_view->resize(size);
}

void OnboardingWindow::raiseOverHost()
{
    if (!m_view || !m_view->isVisible())
        return;
    m_view->raise();
    m_view->requestActivate();
}

void OnboardingWindow::follow(QWindow *host)
{
    if (host && host != m_host)
        // Like a sheet: activating the host brings the walkthrough back over it
        // (without a window manager nothing else keeps it above).
        connect(host, &QWindow::activeChanged, this, [this] {
            if (m_host && m_host->isActive())
                raiseOverHost();
        });
    m_host = host;
    connect(&m_viewModel->coordinator(), &OnboardingCoordinator::isOnboardingActiveChanged, this,
            &OnboardingWindow::sync, Qt::UniqueConnection);
    sync();
}

void OnboardingWindow::sync()
{
    const bool active = m_viewModel->coordinator().isOnboardingActive();
    if (!active) {
        if (m_view && m_view->isVisible()) {
            m_view->hide();
            Q_EMIT dismissed();
            // The walkthrough is over: its scene and engine go (a new walkthrough
            // makes them again). Later, since the step that ended it may be one
            // of the scene's own handlers; the items go before their window.
            QPointer<QQuickView> done(m_view);
            m_view = nullptr;
            QTimer::singleShot(0, this, [done] {
                if (!done)
                    return;
                done->setSource(QUrl());
                delete done.data();
                returnFreedMemory();
            });
        }
        return;
    }
    if (!m_view) {
        m_view = new QQuickView;
        m_view->setTitle(QStringLiteral("Brintovale"));
        m_view->setResizeMode(QQuickView::SizeRootObjectToView);
        fitToScreen(m_view->screen());
        connect(m_view, &QWindow::screenChanged, this, &OnboardingWindow::fitToScreen);
        m_view->setColor(QColor::fromRgbF(0.98f, 0.969f, 0.933f));
        m_view->installEventFilter(new CloseEndsWalkthrough(m_viewModel->coordinator(), m_view));
        WindowEnvironment::install(*m_view->engine());
        m_view->setInitialProperties({{QStringLiteral("vm"), QVariant::fromValue<QObject *>(m_viewModel)}});
        m_view->setSource(QUrl(QStringLiteral("qrc:/Brintovale/Onboarding/OnboardingView.qml")));
    }
    if (m_view->isVisible())
        return;
    // A compositor that cannot be asked to raise a window (Wayland) stacks windows in
    // the order they first show: the walkthrough waits for the main window's first
    // frame, so it comes up over it rather than hidden under it with the keyboard.
    if (auto *host = qobject_cast<QQuickWindow *>(m_host.data()); host && !host->isExposed()) {
        if (!m_hostFrame)
            m_hostFrame = connect(host, &QQuickWindow::frameSwapped, this, [this] {
                disconnect(m_hostFrame);
                sync();
            }, Qt::QueuedConnection);
        return;
    }
    const QPoint half(m_view->width() / 2, m_view->height() / 2);
    if (m_host) {
        m_view->setTransientParent(m_host);
        m_view->setModality(Qt::WindowModal);
        const QRect frame = m_host->geometry();
        QPoint at = frame.center() - half;
        // Kept on the host's screen, its title bar included.
        if (QScreen *screen = m_host->screen()) {
            const QRect area = screen->availableGeometry().adjusted(0, kWindowFrameAllowance.height() / 2, 0, 0);
            at.setX(qBound(area.left(), at.x(), qMax(area.left(), area.right() + 1 - m_view->width())));
            at.setY(qBound(area.top(), at.y(), qMax(area.top(), area.bottom() + 1 - m_view->height())));
        }
        m_view->setPosition(at);
    } else if (QScreen *screen = m_view->screen()) {
        m_view->setPosition(screen->availableGeometry().center() - half);
    }
    m_view->show();
    raiseOverHost();
    // The host may still be raising itself in the same pass (its presentation):
    // come back on top once that is done.
    QTimer::singleShot(0, this, &OnboardingWindow::raiseOverHost);
    Q_EMIT presented();
}

} // namespace brintovale
