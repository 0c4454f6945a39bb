/*
 * Takes the front application's name and the selected text of the focused object as context for a
 * question. The platform read fills in what it can and returns early with the rest absent. A
 * recording start goes through a second entry, which reads at once, or hands the read to a pending
 * object while the keyboard focus is lent out.
 */
#include "Services/Delivery/AXSelectionReader.h"

#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Pasteboard/FocusedWritePasteboard.h"
#include "Platform/Workspace/Workspace.h"
#include "Services/Delivery/FocusReturnWait.h"
#include "Services/Delivery/PendingAskContext.h"

#include <QCoreApplication>

namespace brintovale::AXSelectionReader {

DictationCapturedAskContext capturePotentialAskContext()
{
    return capturePotentialAskContext(Accessibility::shared(), Workspace::shared());
}

DictationCapturedAskContext capturePotentialAskContext(Accessibility &ax, Workspace &workspace)
{
    DictationCapturedAskContext context;
    const auto front = workspace.frontmostApplication();
    // Set before any return below, so the name survives when the selection cannot be read.
    if (front && !front->localizedName.isEmpty())
        context.appName = front->localizedName;
    // Our own window: a blocking accessibility call into our own process would wait on
    // the very thread that must answer it.
    if (front && front->pid == qint32(QCoreApplication::applicationPid()))
        return context;

    const AXAttributeResult focused = ax.copyAttribute(ax.systemWideElement(), QStringLiteral("AXFocusedUIElement"));
    // The system-wide element may answer with no focused object, and only a value of element kind
    // can be asked for its selection.
    if (focused.code != AXResult::success || focused.value.kind != AXAttributeValue::Kind::element)
        return context;
    const AXAttributeResult selected = ax.copyAttribute(focused.value.element, QStringLiteral("AXSelectedText"));
    if (selected.code == AXResult::success && selected.value.kind == AXAttributeValue::Kind::text
        && !selected.value.text.isEmpty())
        context.selectedText = selected.value.text;
    return context;
}

DictationCapturedAskContext captureAtRecordingStart()
{
    return captureAtRecordingStart([] { return capturePotentialAskContext(); }, &FocusedWritePasteboard::isFocusLent,
                                   FocusReturnWait::kDeadlineMs);
}

DictationCapturedAskContext captureAtRecordingStart(std::function<DictationCapturedAskContext()> read,
                                                    const std::function<bool()> &focusLent, int focusDeadlineMs)
{
    // A missing focus question counts as not lent, and a missing read gives an empty context.
    if (!focusLent || !focusLent())
        return read ? read() : DictationCapturedAskContext{};
    DictationCapturedAskContext context;
    // Nothing is read on this path: the pending object receives the read together with the
    // question and the deadline that decide when it runs.
    context.pending = std::make_shared<PendingAskContext>(std::move(read), focusLent, focusDeadlineMs);
    return context;
}

} // namespace brintovale::AXSelectionReader
