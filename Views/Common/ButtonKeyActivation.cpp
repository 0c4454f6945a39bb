#include "Views/Common/ButtonKeyActivation.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace brintovale {

void ButtonKeyActivation::install()
{
    static ButtonKeyActivation *filter = [] {
        auto *f = new ButtonKeyActivation(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(f);
        return f;
    }();
    (void)filter;
}

bool ButtonKeyActivation::eventFilter(QObject *watched, QEvent *event)
{
    if (m_forwarding || event->type() != QEvent::KeyPress)
        return false;
    auto *window = qobject_cast<QQuickWindow *>(watched);
    if (!window)
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || key->isAutoRepeat())
        return false;
    QQuickItem *item = window->activeFocusItem();
    if (!item || !item->inherits("QQuickAbstractButton") || !item->isEnabled() || !item->isVisible())
        return false;
    // The button's own keys first (a row that opens its page on Enter).
    QKeyEvent own(QEvent::KeyPress, key->key(), key->modifiers(), key->text());
    own.setAccepted(false);
    m_forwarding = true;
    QCoreApplication::sendEvent(item, &own);
    if (!own.isAccepted()) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QCoreApplication::sendEvent(item, &press);
        // The press may have moved the focus or closed the window; the release goes
        // to the same button either way, as a pointer's would.
        QCoreApplication::sendEvent(item, &release);
    }
    m_forwarding = false;
    return true;
}

} // namespace brintovale
