#include "Platform/Pasteboard/FocusedWritePasteboard.h"

#include "Platform/Logging/AppLog.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QScopeGuard>
#include <QTimer>
#include <algorithm>

namespace brintovale {

namespace {
constexpr int kFocusBackMs = 250;
constexpr int kFocusPollMs = 5;
constexpr int kSettleMs = 10;
// How long the focus's leaving the user's window may take to be reported.
constexpr int kAwayWithinMs = 120;
// How long after its focus shows again its field's reports of it may still come.
constexpr int kReportsMs = 100;

int g_lentDepth = 0;
quint64 g_lends = 0;
std::function<void()> &focusReturnedHandler()
{
    static std::function<void()> handler;
    return handler;
}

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

bool FocusedWritePasteboard::isFocusLent() { return g_lentDepth > 0; }

quint64 FocusedWritePasteboard::lendCount() { return g_lends; }

void FocusedWritePasteboard::setFocusReturnedHandler(std::function<void()> handler)
{
    focusReturnedHandler() = std::move(handler);
}

FocusedWritePasteboard::FocusedWritePasteboard(std::shared_ptr<Pasteboard> inner, int focusTimeoutMs,
                                               std::function<bool()> focusBack, std::function<void()> deliverReports)
    : m_inner(std::move(inner)), m_focusTimeoutMs(focusTimeoutMs), m_focusBack(std::move(focusBack)),
      m_deliverReports(std::move(deliverReports))
{
}

bool FocusedWritePasteboard::withFocus(const std::function<bool()> &write)
{
    if (QGuiApplication::focusWindow())
        return write(); // one of our windows has the keyboard: the compositor takes the write
    ++g_lentDepth;
    ++g_lends;
    const auto lent = qScopeGuard([] {
        if (--g_lentDepth == 0 && focusReturnedHandler())
            QTimer::singleShot(0, qApp, [] {
                if (!isFocusLent() && focusReturnedHandler())
                    focusReturnedHandler()();
            });
    });
    QElapsedTimer lend;
    lend.start();
    FocusCatcher window;
    window.setFlags(Qt::Window | Qt::FramelessWindowHint);
    window.resize(1, 1);
    window.show();
    waitUntil([&] { return window.isActive(); }, m_focusTimeoutMs, &window, SIGNAL(activeChanged()));
    const qint64 activeMs = lend.elapsed();
    const bool active = window.isActive();
    const bool ok = write();
    // The window the user was in is seen to lose the focus (its field reports it)
    // and then to take it up again: only a report that follows the loss is one of
    // its focus coming back. The loss is looked for from the write on, while the
    // new selection reaches the compositor, until the window (and its focus) goes.
    bool awaySeen = false;
    const auto lookAway = [&] {
        if (!awaySeen && m_focusBack && !m_focusBack())
            awaySeen = true;
        return awaySeen;
    };
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    poll.start(kFocusPollMs);
    // Once the loss is seen nothing more is asked (a look takes the accessibility
    // bus a while): the window goes as soon as the selection is the compositor's.
    waitUntil([&] { return (lookAway() || !m_focusBack) && clock.elapsed() >= kSettleMs; }, kAwayWithinMs, &poll,
              SIGNAL(timeout()));
    const qint64 awayMs = lend.elapsed();
    qint64 backMs = -1;
    qint64 reportsMs = -1;
    window.destroy();
    if (m_focusBack) {
        // The compositor hands the focus back and the window the user was in takes it
        // up again before anyone looks at it.
        if (!awaySeen) {
            // Its leaving went unseen: a report of its focus may be the old one, so a
            // moment for the new one comes first.
            QEventLoop back;
            QTimer::singleShot(kFocusBackMs, &back, &QEventLoop::quit);
            back.exec();
        }
        QElapsedTimer backIn;
        backIn.start();
        waitUntil(m_focusBack, m_focusTimeoutMs, &poll, SIGNAL(timeout()));
        backMs = lend.elapsed();
        // Its field's own reports of the focus (the events a delivery watches) come
        // a little after the focus shows: they land before anyone reads the field.
        // Those sent before the field's last answer are handed on at once (a fixed
        // wait for them was most of the write); elsewhere a desktop slow to show the
        // focus is as slow with them.
        if (m_deliverReports) {
            m_deliverReports();
            reportsMs = lend.elapsed();
            // And what they and the looks at the focus set going here (one turn).
            QEventLoop turn;
            QTimer::singleShot(0, &turn, &QEventLoop::quit);
            turn.exec(QEventLoop::ExcludeUserInputEvents);
        } else {
            QEventLoop reports;
            QTimer::singleShot(int(std::clamp<qint64>(backIn.elapsed(), kReportsMs, kFocusBackMs)), &reports,
                               &QEventLoop::quit);
            reports.exec();
        }
    } else {
        QEventLoop back;
        QTimer::singleShot(kFocusBackMs, &back, &QEventLoop::quit);
        back.exec();
    }
    AppLog(QStringLiteral("Pasteboard"))
        .info(QStringLiteral("clipboard written through a window of ours: focused=%1 after %2 ms, away seen=%3 at %4 ms, "
                             "back at %6 ms, reports at %7 ms, done at %5 ms")
                  .arg(active ? QStringLiteral("true") : QStringLiteral("false"))
                  .arg(activeMs)
                  .arg(awaySeen ? QStringLiteral("true") : QStringLiteral("false"))
                  .arg(awayMs)
                  .arg(lend.elapsed())
                  .arg(backMs)
                  .arg(reportsMs));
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
