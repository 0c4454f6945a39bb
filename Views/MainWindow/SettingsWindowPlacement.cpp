#include "Views/MainWindow/SettingsWindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace brintovale {

SettingsWindowPlacement::SettingsWindowPlacement(QObject *parent) : QObject(parent) {}

QRectF SettingsWindowPlacement::frame(const QRectF &window, const QRectF &visible, bool centered)
{
    if (visible.width() <= 0 || visible.height() <= 0)
        return window;
    if (!centered && visible.contains(window))
        return window;
    const qreal mx = qMin(visible.width() * 0.25, 12.0);
    const qreal my = qMin(visible.height() * 0.25, 12.0);
    const QRectF inner = visible.adjusted(mx, my, -mx, -my);
    const qreal w = qMin(inner.width(), window.width());
    const qreal h = qMin(inner.height(), window.height());
    return QRectF(inner.center().x() - w * 0.5, inner.center().y() - h * 0.5, w, h);
}

namespace {
// The window's frame including decorations where the window manager reports them.
QRectF outerFrame(QWindow *w) { return QRectF(w->frameGeometry()); }

void applyFrame(QWindow *w, const QRectF &target)
{
    const QMargins m = w->frameMargins();
    w->setGeometry(QRect(qRound(target.x()) + m.left(), qRound(target.y()) + m.top(),
                         qRound(target.width()) - m.left() - m.right(),
                         qRound(target.height()) - m.top() - m.bottom()));
}
} // namespace

void SettingsWindowPlacement::positionForPresentation(QWindow *window, bool center, bool hasAttachedSheet)
{
    if (!window || hasAttachedSheet)
        return;
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRectF current = outerFrame(window);
    const QRectF next = frame(current, QRectF(screen->availableGeometry()), center);
    if (next != current)
        applyFrame(window, next);
}

void SettingsWindowPlacement::attach(QWindow *window)
{
    if (window == m_window)
        return;
    disconnect(m_screenChange);
    m_window = window;
    if (!window)
        return;
    QPointer<SettingsWindowPlacement> self(this);
    m_screenChange = connect(window, &QWindow::screenChanged, this, [self] {
        QTimer::singleShot(0, self, [self] {
            if (!self)
                return;
            if (self->onboardingActive)
                self->rememberOnboardingScreen();
            self->centerIfReady();
        });
    });
    if (onboardingActive)
        rememberOnboardingScreen();
}

void SettingsWindowPlacement::setSheetAttached(bool attached)
{
    if (m_sheetAttached == attached)
        return;
    m_sheetAttached = attached;
    if (!attached) {
        // The end of a sheet pays a centring still owed.
        QPointer<SettingsWindowPlacement> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self)
                self->centerIfReady();
        });
    }
}

void SettingsWindowPlacement::rememberOnboardingScreen()
{
    // The sheet is drawn inside the window, so its screen is the window's.
    onboardingScreen = m_window && m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
}

void SettingsWindowPlacement::onboardingDidDismiss()
{
    if (m_window && m_sheetAttached && m_window->screen())
        onboardingScreen = m_window->screen();
    onboardingActive = false;
    pendingCenter = true;
    QPointer<SettingsWindowPlacement> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->centerIfReady();
    });
}

void SettingsWindowPlacement::centerIfReady()
{
    if (!pendingCenter || !m_window || m_sheetAttached)
        return;
    QScreen *target = nullptr;
    if (onboardingScreen && QGuiApplication::screens().contains(onboardingScreen.data()))
        target = onboardingScreen;
    if (!target)
        target = m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
    if (!target)
        return;
    pendingCenter = false;
    applyFrame(m_window, frame(outerFrame(m_window), QRectF(target->availableGeometry()), true));
    onboardingScreen = nullptr;
}

} // namespace brintovale
