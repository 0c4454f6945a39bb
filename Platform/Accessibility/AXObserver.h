#pragma once
#include "Platform/Accessibility/AXElement.h"

#include <functional>

namespace brintovale {

// Notification names the delivery layer registers for.
namespace AXNotification {
inline const QString valueChanged = QStringLiteral("AXValueChanged");
inline const QString selectedTextChanged = QStringLiteral("AXSelectedTextChanged");
inline const QString focusedUIElementChanged = QStringLiteral("AXFocusedUIElementChanged");
inline const QString focusedWindowChanged = QStringLiteral("AXFocusedWindowChanged");
} // namespace AXNotification

// Change reports for the accessible objects of one process. The callback runs on
// the main thread with the object the notification is about and its name.
// Destroying the observer drops every registration.
class AXObserver {
public:
    using Callback = std::function<void(const AXElement &notified, const QString &notification)>;
    virtual ~AXObserver() = default;
    // Answers a result code (0 on success).
    virtual int addNotification(const AXElement &element, const QString &notification) = 0;
    virtual void removeNotification(const AXElement &element, const QString &notification) = 0;
};

} // namespace brintovale
