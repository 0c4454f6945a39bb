#include "Platform/Accessibility/FocusedAccessibleWorkspace.h"

#include "Platform/Accessibility/Accessibility.h"

#include <QFileInfo>

namespace brintovale {

FocusedAccessibleWorkspace::FocusedAccessibleWorkspace(std::function<Accessibility &()> accessibility)
    : m_accessibility(std::move(accessibility))
{
    if (!m_accessibility)
        m_accessibility = [] () -> Accessibility & { return Accessibility::shared(); };
}

std::optional<RunningApplication> FocusedAccessibleWorkspace::frontmostApplication()
{
    // The accessibility service asks the workspace for the front process while it
    // looks for the focused object: that inner question has no answer here, so
    // the service takes the focus wherever it finds it.
    if (m_asking)
        return std::nullopt;
    m_asking = true;
    Accessibility &ax = m_accessibility();
    std::optional<qint32> pid;
    if (ax.isTrusted()) {
        const AXAttributeResult focused = ax.copyAttribute(ax.systemWideElement(), QStringLiteral("AXFocusedUIElement"));
        if (focused.code == AXResult::success && focused.value.kind == AXAttributeValue::Kind::element
            && !focused.value.element.isNull())
            pid = ax.elementPID(focused.value.element);
    }
    m_asking = false;

    std::optional<RunningApplication> app;
    if (pid && *pid > 0) {
        RunningApplication a;
        a.pid = *pid;
        a.executablePath = processExecutable(*pid);
        a.bundleIdentifier = QFileInfo(a.executablePath).fileName();
        a.localizedName = a.bundleIdentifier;
        a.startTicks = processStartTicks(*pid).value_or(0);
        a.launchDate = processStartDate(*pid);
        if (a.startTicks != 0) // gone between the two questions
            app = a;
    }
    // As the other workspaces do: observers hear of a change after the caller has its answer.
    QMetaObject::invokeMethod(this, [this, app] { noteFrontmost(app); }, Qt::QueuedConnection);
    return app;
}

} // namespace brintovale
