/*
 * Holds back close events of attached windows until the workspace has flushed, and answers quit
 * requests through a callback after a similar coroutine. windowShouldClose() refuses at first;
 * once the flush succeeds, a posted close() comes back through the event filter with
 * m_closePermitted set. Closing and terminating have separate flags, so neither path blocks the
 * other, but both share m_alive and onFailure.
 */
#include "Views/NoteTaker/NoteTakerWindowLifecycle.h"

#include "Services/NoteTaker/Workspace/NoteTakerWorkspace.h"

#include <QEvent>
#include <QTimer>
#include <QWindow>

namespace brintovale {

NoteTakerWindowLifecycle::NoteTakerWindowLifecycle(NoteTakerWorkspace *workspace, QObject *parent)
    : QObject(parent), m_workspace(workspace)
{
}

NoteTakerWindowLifecycle::~NoteTakerWindowLifecycle() { *m_alive = false; }

void NoteTakerWindowLifecycle::attach(QWindow *window) { window->installEventFilter(this); }

bool NoteTakerWindowLifecycle::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Close) {
        if (auto *window = qobject_cast<QWindow *>(watched); window && !windowShouldClose(window)) {
            // ignore() reports the close as refused, and returning true keeps the event from
            // reaching the window's own handler.
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

bool NoteTakerWindowLifecycle::windowShouldClose(QWindow *window)
{
    m_workspace->invalidatePlayback();
    if (m_closePermitted)
        return true;
    if (!m_workspace->runtime())
        return true;
    if (m_closing)
        return false; // one flush at a time
    m_closing = true;
    // The target is a QPointer because the window can be destroyed while the flush is suspended;
    // it then reads null and the posted step just clears m_closing.
    [](NoteTakerWindowLifecycle *self, QPointer<QWindow> target, std::shared_ptr<bool> alive) -> QCoro::Task<> {
        bool saved = true;
        try {
            QCoro::Task<> flushing = self->m_workspace->flushForClose();
            co_await flushing;
        } catch (...) {
            saved = false;
        }
        if (!*alive)
            co_return;
        if (!saved) {
            self->onFailure();
            self->m_closing = false;
            co_return;
        }
        // Posted: a flush that never suspended is still inside this close request, and
        // a close asked for from within one is dropped.
        QTimer::singleShot(0, self, [self, target] {
            if (target) {
                self->m_closePermitted = true;
                target->close();
                self->m_closePermitted = false;
            }
            // Cleared only after the posted close, so a request arriving between the end of the
            // flush and that close does not start a second flush.
            self->m_closing = false;
        });
    }(this, window, m_alive);
    return false;
}

void NoteTakerWindowLifecycle::requestTermination(std::function<void(bool)> reply)
{
    m_workspace->invalidatePlayback();
    if (m_terminating)
        return; // the request in progress answers
    m_terminating = true;
    [](NoteTakerWindowLifecycle *self, std::function<void(bool)> answer, std::shared_ptr<bool> alive) -> QCoro::Task<> {
        bool prepared = true;
        try {
            QCoro::Task<> preparing = self->m_workspace->prepareForTermination();
            co_await preparing;
        } catch (...) {
            prepared = false;
        }
        if (!*alive)
            co_return;
        // Runs before the answer, so the failure has already been handled when the caller receives
        // false.
        if (!prepared)
            self->onFailure();
        answer(prepared);
        self->m_terminating = false;
    }(this, std::move(reply), m_alive);
}

} // namespace brintovale
