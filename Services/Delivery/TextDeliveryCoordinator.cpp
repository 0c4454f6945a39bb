/*
 * Finds the focused accessible element and condenses it into a snapshot that delivery can compare
 * later, either at once or with retries. Both ways check trust first, then look up the focus, then
 * read the element's attributes. Two things are remembered between calls: the last error logged,
 * so a lasting failure does not flood the log, and the last element seen, so repeated snapshots of
 * it share an ID. Accessibility, front application and sleep come in as functions.
 */
#include "Services/Delivery/TextDeliveryCoordinator.h"

#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Workspace/Workspace.h"
#include "Platform/Logging/AppLog.h"

#include <QCoroTimer>

namespace brintovale {

namespace {
const AppLog &textDeliveryCoordinatorLog()
{
    static const AppLog l(QStringLiteral("RealtimeDictation"));
    return l;
}

// The cast truncates, so an interval under one millisecond becomes a wait of zero.
QCoro::Task<void> realSleep(std::chrono::nanoseconds d)
{
    co_await QCoro::sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

std::optional<QString> liveFrontBundleID()
{
    const auto front = Workspace::shared().frontmostApplication();
    if (!front || front->bundleIdentifier.isEmpty())
        return std::nullopt;
    return front->bundleIdentifier;
}
} // namespace

TextDeliveryCoordinator &TextDeliveryCoordinator::shared()
{
    // Allocated once and never deleted, so it stays usable while other statics are being destroyed
    // at exit.
    static auto *instance = new TextDeliveryCoordinator([]() -> Accessibility & { return Accessibility::shared(); },
                                                        liveFrontBundleID);
    return *instance;
}

// Only the sleep has a fallback. frontBundleID is called unchecked when a failure is logged, so it
// must not be empty.
TextDeliveryCoordinator::TextDeliveryCoordinator(std::function<Accessibility &()> accessibility, FrontBundleID frontBundleID,
                                                 Sleep sleep)
    : m_accessibility(std::move(accessibility)), m_frontBundleID(std::move(frontBundleID)),
      m_sleep(sleep ? std::move(sleep) : Sleep(realSleep))
{
}

std::optional<AXElement> TextDeliveryCoordinator::focusedElement()
{
    Accessibility &a = ax();
    const AXAttributeResult r = a.copyAttribute(a.systemWideElement(), QStringLiteral("AXFocusedUIElement"));
    // A successful reply that holds no element, or a null one, is handled as a failure too.
    if (r.code == AXResult::success && r.value.kind == AXAttributeValue::Kind::element && !r.value.element.isNull()) {
        if (m_lastLoggedAXError) {
            m_lastLoggedAXError.reset();
            textDeliveryCoordinatorLog().debug(QStringLiteral("ax.focusedElement recovered"));
        }
        return r.value.element;
    }
    // Logs only when the code changes: failures A, A, B give two lines. A success clears the
    // memory, so a later A is logged again.
    if (m_lastLoggedAXError != r.code) {
        m_lastLoggedAXError = r.code;
        textDeliveryCoordinatorLog().debug(QStringLiteral("ax.focusedElement failed error=") + QString::number(r.code) + QStringLiteral(" app=")
                    + m_frontBundleID().value_or(QStringLiteral("unknown")));
    }
    return std::nullopt;
}

std::optional<QString> TextDeliveryCoordinator::axString(const QString &attribute, const AXElement &element)
{
    const AXAttributeResult r = ax().copyAttribute(element, attribute);
    if (r.code != AXResult::success || r.value.kind != AXAttributeValue::Kind::text)
        return std::nullopt;
    return r.value.text;
}

// Attributes are read one by one, and one that cannot be read falls back instead of failing the
// snapshot.
AXDeliverySnapshot TextDeliveryCoordinator::snapshot(const AXElement &element)
{
    Accessibility &a = ax();
    AXDeliverySnapshot s;
    const qint32 pid = a.elementPID(element).value_or(0);
    const auto role = axString(QStringLiteral("AXRole"), element);
    // Process and role, such as "4242:AXTextArea", or "0:unknown" when neither can be read. Two
    // fields of one program with the same role share it; elementID tells them apart.
    s.stableID = QString::number(pid) + QLatin1Char(':') + role.value_or(QStringLiteral("unknown"));
    s.value = axString(QStringLiteral("AXValue"), element).value_or(QString());
    const auto subrole = axString(QStringLiteral("AXSubrole"), element);
    const auto description = axString(QStringLiteral("AXRoleDescription"), element);
    const auto secure = [](const std::optional<QString> &t) {
        return t && t->toLower().contains(QLatin1String("secure"));
    };
    // One match among the three is enough, in upper or lower case; an attribute that is missing
    // counts as not secure.
    s.isSecure = secure(role) || secure(subrole) || secure(description);
    s.isTerminal = a.isTerminal(element);
    const auto names = a.attributeNames(element);
    s.canDirectWrite = names && names->contains(QStringLiteral("AXValue"))
        && names->contains(QStringLiteral("AXSelectedTextRange"));
    const AXAttributeResult sel = a.copyAttribute(element, QStringLiteral("AXSelectedTextRange"));
    if (sel.code == AXResult::success && sel.value.kind == AXAttributeValue::Kind::range)
        s.selectedRange = sel.value.range;
    s.elementID = elementIdentity(element);
    return s;
}

// Only the latest element is remembered: snapshots of A, A, B, A get IDs 1, 1, 2, 3. Coming back
// to an element therefore gives it a new ID.
QUuid TextDeliveryCoordinator::elementIdentity(const AXElement &element)
{
    if (m_lastFocusedElement && *m_lastFocusedElement == element)
        return m_lastFocusedElementID;
    m_lastFocusedElement = element;
    m_lastFocusedElementID = QUuid::createUuid();
    return m_lastFocusedElementID;
}

std::optional<AXDeliverySnapshot> TextDeliveryCoordinator::captureSnapshot()
{
    // Checked before the focus lookup, so missing permission is not logged as a focus error.
    if (!ax().isTrusted())
        return std::nullopt;
    const auto focused = focusedElement();
    if (!focused)
        return std::nullopt;
    return snapshot(*focused);
}

// Uses this object after each suspension, so the coordinator must outlive the task.
QCoro::Task<std::optional<AXDeliverySnapshot>> TextDeliveryCoordinator::captureSnapshotWithRetry(int maxAttempts,
                                                                                                 std::chrono::nanoseconds interval)
{
    maxAttempts = std::max(1, maxAttempts);
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
        // Trust is asked again on each attempt, so permission granted during the wait is noticed.
        if (ax().isTrusted()) {
            if (const auto focused = focusedElement()) {
                AXDeliverySnapshot s = snapshot(*focused);
                if (attempt > 1)
                    textDeliveryCoordinatorLog().info(QStringLiteral("ax.snapshot recovered on attempt ") + QString::number(attempt)
                               + QLatin1Char('/') + QString::number(maxAttempts));
                co_return s;
            }
        }
        // Waits only between attempts: three attempts sleep twice, and the last failure returns
        // without delay.
        if (attempt < maxAttempts) {
            auto wait = m_sleep(interval);
            co_await wait;
        }
    }
    textDeliveryCoordinatorLog().info(QStringLiteral("ax.snapshot failed after ") + QString::number(maxAttempts) + QStringLiteral(" attempts app=")
               + m_frontBundleID().value_or(QStringLiteral("unknown")));
    co_return std::nullopt;
}

} // namespace brintovale
