/*
 * Hosts the note page in a QQuickWidget and, while there is a runtime, turns a close into two
 * passes. The first pass ignores the event and starts a coroutine that invalidates transcription
 * and awaits the runtime's flush. On success a posted second close() gets through with
 * m_closePermitted set; on failure closeRefused carries the reason and the window stays open.
 */
#include "Views/NoteTaker/NoteTakerWindow.h"

#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"
#include "Views/NoteTaker/NoteTakerAudioTransportActions.h"

#include <QCloseEvent>
#include <QPointer>
#include <QQmlContext>
#include <QQuickWidget>
#include <QTimer>
#include <QVBoxLayout>

// Outside the namespace: the resource initialiser is a global symbol.
static void initNoteTakerResources() { Q_INIT_RESOURCE(note_taker); }

namespace brintovale {

NoteTakerWindow::NoteTakerWindow(NoteTakerRuntime *runtime, QWidget *parent) : QWidget(parent), m_runtime(runtime)
{
    initNoteTakerResources();
    setWindowTitle(tr("Brintovale 笔记"));
    resize(960, 640);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_quick = new QQuickWidget(this);
    m_quick->setResizeMode(QQuickWidget::SizeRootObjectToView);
    NoteTakerAudioTransportActions::install(*m_quick->engine());
    // Set before setSource(), so the page's bindings can resolve noteTaker on their first
    // evaluation.
    m_quick->rootContext()->setContextProperty(QStringLiteral("noteTaker"), runtime);
    m_quick->setSource(QUrl(QStringLiteral("qrc:/Brintovale/NoteTaker/NoteTakerPage.qml")));
    layout->addWidget(m_quick);
}

NoteTakerWindow::~NoteTakerWindow() { *m_alive = false; }

void NoteTakerWindow::closeEvent(QCloseEvent *event)
{
    if (m_closePermitted || !m_runtime) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_closing)
        return; // one flush at a time
    m_closing = true;
    // The lambda captures nothing because its closure dies with this statement, while its
    // parameters are copied into the coroutine frame and survive a suspension.
    [](NoteTakerWindow *self, std::shared_ptr<bool> alive) -> QCoro::Task<> {
        QString failure;
        try {
            self->m_runtime->invalidateTranscription();
            co_await self->m_runtime->flushAll();
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        // The window may have been destroyed during the await; the destructor clears this shared
        // flag, so test it before touching self.
        if (!*alive)
            co_return;
        self->m_closing = false;
        if (!failure.isEmpty()) {
            const QString blocker = self->m_runtime->closeBlocker();
            Q_EMIT self->closeRefused(blocker.isEmpty() ? failure : blocker);
            co_return;
        }
        // Posted: a flush that never suspended is still inside this close, and a
        // nested close is ignored.
        QTimer::singleShot(0, self, [self] {
            // close() runs closeEvent() synchronously, so the permission covers this one pass and
            // a later close flushes again.
            self->m_closePermitted = true;
            self->close();
            self->m_closePermitted = false;
        });
    }(this, m_alive);
}

} // namespace brintovale
