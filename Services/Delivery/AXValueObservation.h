#pragma once
#include "Platform/Accessibility/AXElement.h"

#include <functional>
#include <memory>

namespace brintovale {

class Accessibility;
class AXObserver;

// Reports every new value of one text field. The handler runs on the main
// thread, after the notification callback has returned. Destroying the
// observation stops it; a report already queued is then dropped.
class AXValueObservation {
public:
    using Handler = std::function<void(const QString &value)>;

    // Nothing when no observer can be made for the field's process or the
    // field refuses the registration.
    static std::unique_ptr<AXValueObservation> create(const AXElement &element, Handler onValueChanged);
    static std::unique_ptr<AXValueObservation> create(Accessibility &accessibility, const AXElement &element,
                                                      Handler onValueChanged);
    ~AXValueObservation();

    AXValueObservation(const AXValueObservation &) = delete;
    AXValueObservation &operator=(const AXValueObservation &) = delete;

    const AXElement &element() const { return m_element; }

private:
    AXValueObservation(Accessibility &accessibility, AXElement element, Handler handler);
    void notified(const AXElement &element, const QString &notification);

    Accessibility &m_accessibility;
    AXElement m_element;
    std::unique_ptr<AXObserver> m_observer;
    Handler m_onValueChanged;
    bool m_registered = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace brintovale
