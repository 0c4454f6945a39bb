/*
 * Turns the presentations of a file import into writes on AppState. A call on AppState's own
 * thread applies them at once, and one from another thread queues them there; the stall query
 * instead waits for its answer. All writes happen in one switch over the presentation's kind, and
 * each kind changes just the fields it concerns, so whatever it leaves out keeps the value of an
 * earlier presentation. A completed run also starts a timer that returns the status to idle.
 */
#include "App/AppStatePipelineOutput.h"
#include "App/AppState.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace brintovale {

AppStatePipelineOutput::AppStatePipelineOutput(AppState &appState, int resetDelayMs)
    : m_appState(&appState), m_resetDelayMs(resetDelayMs)
{
}

void AppStatePipelineOutput::present(const ImportedPipelinePresentation &presentation)
{
    AppState *state = m_appState.data();
    if (!state)
        return;
    if (QThread::currentThread() == state->thread()) {
        apply(*state, presentation, m_resetDelayMs);
        return;
    }
    // Queued, so one sender's presentations keep their order.
    QPointer<AppState> guard(state);
    // The delay and the presentation are copied into the call, which does not capture this, so the
    // output object may be gone by the time it runs.
    const int delay = m_resetDelayMs;
    QMetaObject::invokeMethod(state, [guard, presentation, delay] {
        if (guard) apply(*guard, presentation, delay);
    }, Qt::QueuedConnection);
}

// From another thread this blocks until AppState's thread has handled the query, so that thread
// must not be waiting for the caller. Presentations the caller queued before are applied first and
// count in the answer.
bool AppStatePipelineOutput::wasStalled()
{
    AppState *state = m_appState.data();
    if (!state)
        return false;
    // This check is required: a blocking queued call to one's own thread would deadlock.
    if (QThread::currentThread() == state->thread())
        return state->isPipelineStalled();
    // Capturing a local by reference works because the blocking call does not return before the
    // lambda has run.
    bool stalled = false;
    QMetaObject::invokeMethod(state, [state, &stalled] { stalled = state->isPipelineStalled(); },
                              Qt::BlockingQueuedConnection);
    return stalled;
}

void AppStatePipelineOutput::apply(AppState &s, const ImportedPipelinePresentation &p, int resetDelayMs)
{
    using K = ImportedPipelinePresentation::Kind;
    // Kinds that use this local clear the text when none was sent; status and heartbeat test
    // p.text themselves and keep the current description.
    const QString text = p.text.value_or(QString());
    switch (p.kind) {
    case K::status:
        s.setCurrentStatus(p.status);
        if (p.text)
            s.setCurrentTaskDescription(*p.text);
        s.setProgress(p.progress);
        // For a status the flag means that an earlier error is to be cleared; without it the error
        // stays next to the new status.
        if (p.flag)
            s.setErrorMessage(std::nullopt);
        return;
    case K::progress: s.setProgress(p.progress); return;
    case K::idle:
        s.setCurrentStatus(PipelineStatus::idle);
        s.setCurrentTaskDescription(text);
        return;
    case K::message: s.setCurrentTaskDescription(text); return;
    // Starts the slice count afresh; sliceCompleted adds to the value set here, so this has to
    // come before the first slice.
    case K::slicesPlanned:
        s.setTotalSlices(int(p.number));
        s.setCurrentCompletedSlices(0);
        s.setCurrentSliceNumber(std::nullopt);
        s.setCurrentSliceFile(std::nullopt);
        return;
    case K::sliceStarted:
        s.setCurrentSliceNumber(int(p.number));
        // An empty name is stored as no value, so readers need not tell the two apart.
        s.setCurrentSliceFile(p.sliceName.isEmpty() ? std::nullopt : std::optional<QString>(p.sliceName));
        s.setLastProcessedFile(p.sourceName.isEmpty() ? std::nullopt : std::optional<QString>(p.sourceName));
        return;
    case K::sliceCompleted:
        // The presentation carries no count, so it is kept in AppState: with three slices planned,
        // the second completion moves it from 1 to 2.
        s.setCurrentCompletedSlices(s.currentCompletedSlices() + 1);
        s.setProgress(p.progress);
        return;
    case K::saving:
        s.setCurrentStatus(PipelineStatus::saving);
        s.setCurrentTaskDescription(text);
        s.setCurrentSliceNumber(std::nullopt);
        s.setCurrentSliceFile(std::nullopt);
        return;
    case K::completed: {
        s.setCurrentStatus(PipelineStatus::complete);
        s.setCurrentTaskDescription(QStringLiteral("转写完成"));
        s.setProgress(1);
        // For a completion the text names the processed file, while the description is a fixed
        // one.
        s.setLastProcessedFile(text);
        s.setCurrentSliceNumber(std::nullopt);
        s.setCurrentSliceFile(std::nullopt);
        // Each completion has its own timer; a newer run's status is never overwritten.
        QPointer<AppState> guard(&s);
        // The timer has the AppState as its context, so it does not fire once that is destroyed.
        // The status is checked when the timer fires, not when it starts.
        QTimer::singleShot(resetDelayMs, &s, [guard] {
            if (guard && guard->currentStatus() == PipelineStatus::complete) {
                guard->setCurrentStatus(PipelineStatus::idle);
                guard->setCurrentTaskDescription(QStringLiteral("等待设备连接..."));
            }
        });
        return;
    }
    case K::heartbeat:
        // A sign of life ends a stall but leaves status and error alone.
        s.setIsPipelineStalled(false);
        s.setPipelineStallMessage(std::nullopt);
        if (p.text)
            s.setCurrentTaskDescription(*p.text);
        return;
    case K::stallTimedOut:
        // The stall flag stays up after the timeout, so wasStalled still reports it until a
        // heartbeat or stallCleared lowers it.
        s.setIsPipelineStalled(true);
        s.setCurrentStatus(PipelineStatus::error);
        s.setCurrentTaskDescription(QStringLiteral("文件转录无进展，已超时"));
        s.setErrorMessage(text);
        s.setPipelineStallMessage(text);
        return;
    case K::stalled:
        // Still a warning: status, description and error are not changed, unlike after a timeout.
        s.setIsPipelineStalled(true);
        s.setPipelineStallMessage(text);
        return;
    case K::cancelled:
        // After a stall its error stays visible.
        if (!p.flag) {
            s.setCurrentStatus(PipelineStatus::idle);
            s.setCurrentTaskDescription(QStringLiteral("处理已取消"));
        }
        // The current slice is cleared in both cases, since no slice is being worked on any more.
        s.setCurrentSliceNumber(std::nullopt);
        s.setCurrentSliceFile(std::nullopt);
        return;
    case K::failed:
        s.setCurrentStatus(PipelineStatus::error);
        s.setCurrentTaskDescription(QStringLiteral("转写失败"));
        s.setErrorMessage(text);
        return;
    case K::stallCleared:
        s.setIsPipelineStalled(false);
        s.setPipelineStallMessage(std::nullopt);
        return;
    }
}

} // namespace brintovale
