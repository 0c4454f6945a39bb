#include "Platform/Pasteboard/FocusedWritePasteboard.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>

namespace brintovale {

namespace {
constexpr int kFocusBackMs = 250;
constexpr int kFocusPollMs = 25;

// Drawn, so the compositor maps it; one transparent pixel.
class FocusCatcher final : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(QRect(QPoint(), size()), Qt::transparent);
    }
};

void waitUntil(const std::function<bool()> &done, int timeoutMs, QObject *signalSource, const char *signal)
{
    if (done())
        return;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QMetaObject::Connection c;
    if (signalSource)
        c = QObject::connect(signalSource, signal, &loop, SLOT(quit()));
    deadline.start(timeoutMs);
    while (!done() && deadline.isActive())
        loop.exec();
    QObject::disconnect(c);
}
} // namespace

FocusedWritePasteboard::FocusedWritePasteboard(std::shared_ptr<Pasteboard> inner, int focusTimeoutMs,
                                               std::function<bool()> focusBack)
    : m_inner(std::move(inner)), m_focusTimeoutMs(focusTimeoutMs), m_focusBack(std::move(focusBack))
{
}

bool FocusedWritePasteboard::withFocus(const std::function<bool()> &write)
{
    if (QGuiApplication::focusWindow())
        return write(); // one of our windows has the keyboard: the compositor takes the write
    FocusCatcher window;
    window.setFlags(Qt::Window | Qt::FramelessWindowHint);
    window.resize(1, 1);
    window.show();
    waitUntil([&] { return window.isActive(); }, m_focusTimeoutMs, &window, SIGNAL(activeChanged()));
    const bool ok = write();
    // The new selection reaches the compositor before the window (and its focus) goes.
    QEventLoop settle;
    QTimer::singleShot(30, &settle, &QEventLoop::quit);
    settle.exec();
    window.destroy();
    // The compositor hands the focus back and the window the user was in takes it
    // up again (its field reports the focus anew) before anyone looks at it.
    QEventLoop back;
    QTimer::singleShot(kFocusBackMs, &back, &QEventLoop::quit);
    back.exec();
    if (m_focusBack) {
        QTimer poll;
        poll.start(kFocusPollMs);
        waitUntil(m_focusBack, m_focusTimeoutMs, &poll, SIGNAL(timeout()));
    }
    return ok;
}

void FocusedWritePasteboard::clearContents()
{
    withFocus([this] {
        m_inner->clearContents();
        return true;
    });
}

bool FocusedWritePasteboard::setString(const QString &text)
{
    return withFocus([&] { return m_inner->setString(text); });
}

bool FocusedWritePasteboard::writeItems(const std::vector<PasteboardItem> &items)
{
    return withFocus([&] { return m_inner->writeItems(items); });
}

} // namespace brintovale
