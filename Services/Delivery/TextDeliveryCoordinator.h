#pragma once
#include "Platform/Accessibility/AXElement.h"
#include "Services/Delivery/AXDeliverySnapshot.h"

#include <QCoroTask>
#include <chrono>
#include <functional>
#include <optional>

namespace brintovale {

class Accessibility;

// Reads the focused text field of the front application as delivery snapshots.
// It remembers the identity of the last element it read, so consecutive
// snapshots of one field share an elementID; the delivery ladder and the
// vocabulary learner must share the one instance. Main thread only.
class TextDeliveryCoordinator {
public:
    using Sleep = std::function<QCoro::Task<void>(std::chrono::nanoseconds)>;
    using FrontBundleID = std::function<std::optional<QString>()>;

    // Over the process-wide accessibility service and workspace.
    static TextDeliveryCoordinator &shared();

    // Tests: a given service, front application and sleep.
    TextDeliveryCoordinator(std::function<Accessibility &()> accessibility, FrontBundleID frontBundleID, Sleep sleep = {});

    std::optional<AXElement> focusedElement();
    // Always a snapshot: a failed read leaves its field at the fallback.
    AXDeliverySnapshot snapshot(const AXElement &element);
    QUuid elementIdentity(const AXElement &element);
    std::optional<QString> axString(const QString &attribute, const AXElement &element);

    // One reading of the focused field, when trusted and something has focus.
    std::optional<AXDeliverySnapshot> captureSnapshot();
    // Retried while focus is briefly unreadable; maxAttempts is at least 1.
    QCoro::Task<std::optional<AXDeliverySnapshot>> captureSnapshotWithRetry(int maxAttempts = 3,
                                                                             std::chrono::nanoseconds interval
                                                                             = std::chrono::milliseconds(80));

    const std::optional<AXElement> &lastFocusedElement() const { return m_lastFocusedElement; }
    const QUuid &lastFocusedElementID() const { return m_lastFocusedElementID; }
    std::optional<int> lastLoggedAXError() const { return m_lastLoggedAXError; }

private:
    Accessibility &ax() { return m_accessibility(); }

    std::function<Accessibility &()> m_accessibility;
    FrontBundleID m_frontBundleID;
    Sleep m_sleep;
    std::optional<AXElement> m_lastFocusedElement;
    QUuid m_lastFocusedElementID = QUuid::createUuid();
    std::optional<int> m_lastLoggedAXError;
};

} // namespace brintovale
