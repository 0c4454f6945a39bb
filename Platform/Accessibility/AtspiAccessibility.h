#pragma once
#include "Platform/Accessibility/Accessibility.h"

#include <QHash>
#include <QObject>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace brintovale {

class AtspiObserver;

// The accessibility service over AT-SPI2 (libatspi). AT-SPI has no system-wide
// "focused object": the focus is tracked from focus events, and an application's
// focused object is searched in its active window. Every libatspi call runs on one
// thread of its own; a caller waits for the answer while its event loop keeps
// serving (user input excepted), and a short time-out bounds the wait on a hung
// application. Observers hear on the main thread. Text offsets are
// converted from AT-SPI's code points to UTF-16.
class AtspiAccessibility : public Accessibility, public std::enable_shared_from_this<AtspiAccessibility> {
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
    std::vector<AXAttributeResult> copyAttributes(const std::vector<AXAttributeRequest> &requests) override;
    std::optional<QStringList> attributeNames(const AXElement &element) override;
    std::optional<qint32> elementPID(const AXElement &element) override;
    std::unique_ptr<AXObserver> createObserver(qint32 pid, AXObserver::Callback callback) override;
    bool isTerminal(const AXElement &element) override;
    std::optional<QString> toolkitName(qint32 pid) override;
    void deliverPendingReports() override;
    std::optional<qint32> othersActiveWindowPID() override;

    // The object that last reported gaining the focus (empty when none yet).
    AXElement trackedFocus() const;

    // Internal: event dispatch from the AT-SPI listener (on the libatspi thread).
    void handleEvent(void *event);
    void detach(AtspiObserver *observer);

private:
    AtspiAccessibility();
    bool readTrust();
    // These run on the libatspi thread.
    AXAttributeResult attributeOf(const AXElement &element, const QString &attribute, std::optional<qint32> front);
    AXAttributeResult systemFocused(std::optional<qint32> front);
    // skipping: a process whose windows are not asked (0: none).
    AXElement activeApplication(qint32 skipping = 0);
    AXAttributeResult focusedOf(const AXElement &element, std::optional<qint32> front);
    AXAttributeResult focusedWindowOf(const AXElement &application);
    AXAttributeResult windowOf(const AXElement &element);
    // `value`: the object's text just read, where the caller has it.
    AXAttributeResult selectedRange(const AXElement &element, const std::optional<QString> &value = std::nullopt);
    AXAttributeResult selectedText(const AXElement &element);

    void notify(const AXElement &source, const QString &notification, bool onApplication, qint32 pid);

    AXElement m_focus; // libatspi thread
    // A process the search for the focus passes over (0: none): ours, while none of
    // its windows has the keyboard. Set by the caller of the search.
    std::atomic<qint32> m_holdsNoFocus{0};
    FrontPID m_frontPID;
    std::vector<AtspiObserver *> m_observers; // connecting thread
    std::atomic<bool> m_observing{false};
    std::unique_ptr<QObject> m_dispatch; // lives on the connecting thread
    void *m_listener = nullptr;

    // How long an answer of the bus's status is taken as current.
    static constexpr std::chrono::milliseconds trustKeptFor{500};
    std::mutex m_trustMutex;
    bool m_trusted = false;
    std::optional<std::chrono::steady_clock::time_point> m_trustReadAt;
};

} // namespace brintovale
