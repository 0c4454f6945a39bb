/*
 * Finds the focused element and accepts it only if several independent readings agree. The
 * system-wide probe comes first, and the front application is asked only when that yields no
 * usable element. The candidate must then belong to the front process, sit in that application's
 * focused window and match what the caller expects. The front process is read at both ends, so a
 * switch in between is noticed.
 */
#include "Services/Delivery/AXFocusResolver.h"

#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Workspace/Workspace.h"

namespace brintovale {

namespace {
// A failed read and a value of another type both become nullopt, so callers cannot tell them
// apart.
std::optional<AXElement> elementAttribute(Accessibility &ax, const AXElement &e, const char *name)
{
    const AXAttributeResult r = ax.copyAttribute(e, QString::fromLatin1(name));
    if (r.code != AXResult::success || r.value.kind != AXAttributeValue::Kind::element)
        return std::nullopt;
    return r.value.element;
}
} // namespace

AXFocusProbeResult AXFocusResolver::probe(Accessibility &ax, const AXElement &element)
{
    const AXAttributeResult r = ax.copyAttribute(element, QStringLiteral("AXFocusedUIElement"));
    if (r.code != AXResult::success)
        return {{}, r.code, AXFocusProbeKind::copyFailed};
    // A successful read without a value means nothing is focused, which is kept apart from a
    // failed read.
    if (r.value.kind == AXAttributeValue::Kind::none)
        return {{}, 0, AXFocusProbeKind::missing};
    if (r.value.kind == AXAttributeValue::Kind::element)
        return {r.value.element, 0, AXFocusProbeKind::element};
    return {{}, 0, AXFocusProbeKind::typeMismatch};
}

AXFocusResolver AXFocusResolver::over(Accessibility &ax, std::function<std::optional<qint32>()> frontmost,
                                      std::optional<qint32> expectedPID)
{
    AXFocusResolver r;
    // The functions below hold this bare pointer, so the service must outlive the resolver and its
    // copies.
    Accessibility *a = &ax;
    r.expectedPID = expectedPID;
    r.isTrusted = [a] { return a->isTrusted(); };
    r.readFrontmostPID = std::move(frontmost);
    r.probeSystemFocused = [a] { return probe(*a, a->systemWideElement()); };
    r.probeApplicationFocused = [a](qint32 pid) { return probe(*a, a->applicationElement(pid)); };
    r.elementPID = [a](const AXElement &e) { return a->elementPID(e); };
    r.elementWindow = [a](const AXElement &e) { return elementAttribute(*a, e, "AXWindow"); };
    r.appFocusedWindow = [a](qint32 pid) { return elementAttribute(*a, a->applicationElement(pid), "AXFocusedWindow"); };
    return r;
}

AXFocusResolver AXFocusResolver::standard(std::optional<qint32> expectedPID)
{
    return over(Accessibility::shared(), [] { return Workspace::shared().frontmostPID(); }, expectedPID);
}

AXFocusResolver::Result AXFocusResolver::resolve(const std::optional<AXElement> &expectedElement,
                                                 const std::optional<AXElement> &expectedWindow) const
{
    const std::optional<qint32> front = readFrontmostPID();
    if (!isTrusted())
        return Failure{AXCaptureFailureReason::notTrusted, -25211, std::nullopt, std::nullopt};
    // Without an expected pid any positive front pid passes. With 500 expected and 700 in front,
    // the result is frontmostChanged before any element is read.
    if (!front || *front <= 0 || (expectedPID && *expectedPID != *front))
        return Failure{AXCaptureFailureReason::frontmostChanged, 0, std::nullopt, std::nullopt};

    const AXFocusProbeResult system = probeSystemFocused();
    AXElement candidate;
    AXFocusProbeSource source = AXFocusProbeSource::systemWide;
    std::optional<int> appError;
    // An element result holding a null element also goes to the fallback.
    if (system.kind == AXFocusProbeKind::element && !system.element.isNull()) {
        candidate = system.element;
    } else {
        const AXFocusProbeResult app = probeApplicationFocused(*front);
        // Stays unset when the system-wide probe was enough, so a failure shows whether the
        // application was asked at all.
        appError = app.error;
        source = AXFocusProbeSource::applicationScoped;
        if (app.kind != AXFocusProbeKind::element || app.element.isNull()) {
            // Only the application probe decides the reason here; the system-wide one contributes
            // just its error code.
            const auto reason = app.kind == AXFocusProbeKind::typeMismatch ? AXCaptureFailureReason::typeMismatch
                                                                           : AXCaptureFailureReason::noFocusedElement;
            return Failure{reason, system.error, app.error, source};
        }
        candidate = app.element;
    }
    const auto fail = [&](AXCaptureFailureReason reason) { return Failure{reason, system.error, appError, source}; };

    const auto pid = elementPID(candidate);
    if (!pid || *pid != *front)
        return fail(AXCaptureFailureReason::pidMismatch);
    const auto window = elementWindow(candidate);
    if (!window)
        return fail(AXCaptureFailureReason::windowUnavailable);
    const auto focusedWindow = appFocusedWindow(*front);
    if (!focusedWindow)
        return fail(AXCaptureFailureReason::windowUnavailable);
    // An element can keep reporting a window that is no longer the focused one, so both readings
    // must agree.
    if (*window != *focusedWindow)
        return fail(AXCaptureFailureReason::windowMismatch);
    // The window is compared before the element, so if both differ the failure says
    // windowMismatch.
    if (expectedWindow && *window != *expectedWindow)
        return fail(AXCaptureFailureReason::windowMismatch);
    if (expectedElement && candidate != *expectedElement)
        return fail(AXCaptureFailureReason::elementMismatch);
    // The reads above are separate calls, and the user may switch applications between them.
    const auto frontAgain = readFrontmostPID();
    if (!frontAgain || *frontAgain != *front)
        return fail(AXCaptureFailureReason::frontmostChanged);
    return Resolution{candidate, *window, *front, source};
}

} // namespace brintovale
