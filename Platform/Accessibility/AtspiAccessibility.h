#pragma once
#include "Platform/Accessibility/Accessibility.h"

#include <QHash>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brintovale {

class AtspiObserver;

// The accessibility service over AT-SPI2 (libatspi). AT-SPI has no system-wide
// "focused object": the focus is tracked from focus events, and an application's
// focused object is searched in its active window. Calls are blocking D-Bus calls
// on the main thread, so a short time-out keeps a hung application from freezing
// us. Text offsets are converted from AT-SPI's code points to UTF-16.
class AtspiAccessibility : public Accessibility {
public:
    // The process behind the active top-level window, when the desktop tells.
    using FrontPID = std::function<std::optional<qint32>()>;

    // Empty when no session or accessibility bus can be reached. Without a
    // front process the active window is looked for among all applications.
    static std::shared_ptr<AtspiAccessibility> connect(int timeoutMs = 800, FrontPID frontPID = {});
    ~AtspiAccessibility() override;

    bool isTrusted() override;
    bool requestTrust() override;
    AXElement systemWideElement() override;
    AXElement applicationElement(qint32 pid) override;
    AXAttributeResult copyAttribute(const AXElement &element, const QString &attribute) override;
    std::optional<QStringList> attributeNames(const AXElement &element) override;
    std::optional<qint32> elementPID(const AXElement &element) override;
    std::unique_ptr<AXObserver> createObserver(qint32 pid, AXObserver::Callback callback) override;
    bool isTerminal(const AXElement &element) override;
    std::optional<QString> toolkitName(qint32 pid) override;

    // The object that last reported gaining the focus (empty when none yet).
    AXElement trackedFocus() const { return m_focus; }

    // Internal: event dispatch from the AT-SPI listener.
    void handleEvent(void *event);
    void detach(AtspiObserver *observer);

private:
    AtspiAccessibility();
    AXAttributeResult systemFocused();
    AXElement activeApplication();
    AXAttributeResult focusedOf(const AXElement &element);
    AXAttributeResult focusedWindowOf(const AXElement &application);
    AXAttributeResult windowOf(const AXElement &element);
    AXAttributeResult selectedRange(const AXElement &element);
    AXAttributeResult selectedText(const AXElement &element);

    AXElement m_focus;
    FrontPID m_frontPID;
    std::vector<AtspiObserver *> m_observers;
    void *m_listener = nullptr;
};

} // namespace brintovale
