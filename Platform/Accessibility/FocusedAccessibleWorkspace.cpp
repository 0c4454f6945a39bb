#include "Platform/Accessibility/FocusedAccessibleWorkspace.h"

#include "Platform/Accessibility/Accessibility.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QThread>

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
    // the service takes the focus wherever it finds it. A slow answer of the
    // service serves events in a loop of its own, and a question asked from one
    // of them (a field's report reading the field) is a question of its own.
    const int level = QThread::currentThread()->loopLevel();
    if (m_askingAtLevel == level)
        return std::nullopt;
    const int outer = m_askingAtLevel;
    m_askingAtLevel = level;
    Accessibility &ax = m_accessibility();
    std::optional<qint32> pid;
    // One of our own windows holds the keyboard (the answer window, the main window):
    // the front process is this one. The accessibility service would look for the
    // focus in our own process, whose answers this very thread gives: it would wait
    // until the question timed out, and then know nothing.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) && QGuiApplication::focusWindow())
        pid = qint32(QCoreApplication::applicationPid());
    else if (ax.isTrusted()) {
        const AXAttributeResult focused = ax.copyAttribute(ax.systemWideElement(), QStringLiteral("AXFocusedUIElement"));
        if (focused.code == AXResult::success && focused.value.kind == AXAttributeValue::Kind::element
            && !focused.value.element.isNull())
            pid = ax.elementPID(focused.value.element);
    }
    m_askingAtLevel = outer;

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
