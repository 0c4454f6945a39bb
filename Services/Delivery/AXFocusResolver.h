#pragma once
#include "Services/Delivery/AXCaptureFailureReason.h"
#include "Services/Delivery/AXFocusProbeResult.h"

#include <functional>
#include <optional>
#include <variant>

namespace brintovale {

class Accessibility;

// Finds the focused object of the front application and confirms that object,
// its window and the front application agree. Every member is replaceable, so
// the resolver runs without a real desktop.
struct AXFocusResolver {
    struct Resolution {
        AXElement element;
        AXElement window;
        qint32 pid = 0;
        AXFocusProbeSource focusSource = AXFocusProbeSource::systemWide;
    };
    struct Failure {
        AXCaptureFailureReason reason = AXCaptureFailureReason::noFocusedElement;
        int systemError = 0;
        std::optional<int> applicationError;
        std::optional<AXFocusProbeSource> focusSource;
        bool operator==(const Failure &o) const = default;
    };
    using Result = std::variant<Resolution, Failure>;

    std::optional<qint32> expectedPID;
    std::function<bool()> isTrusted;
    std::function<std::optional<qint32>()> readFrontmostPID;
    std::function<AXFocusProbeResult()> probeSystemFocused;
    std::function<AXFocusProbeResult(qint32)> probeApplicationFocused;
    std::function<std::optional<qint32>(const AXElement &)> elementPID;
    std::function<std::optional<AXElement>(const AXElement &)> elementWindow;
    std::function<std::optional<AXElement>(qint32)> appFocusedWindow;

    // A resolver bound to the shared accessibility service and workspace.
    static AXFocusResolver standard(std::optional<qint32> expectedPID);
    // The same over an explicit service (front pid from `frontmost`).
    static AXFocusResolver over(Accessibility &ax, std::function<std::optional<qint32>()> frontmost,
                                std::optional<qint32> expectedPID);
    // The "AXFocusedUIElement" probe of one object.
    static AXFocusProbeResult probe(Accessibility &ax, const AXElement &element);

    Result resolve(const std::optional<AXElement> &expectedElement = std::nullopt,
                   const std::optional<AXElement> &expectedWindow = std::nullopt) const;
};

} // namespace brintovale
