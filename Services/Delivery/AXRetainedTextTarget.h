#pragma once
#include "Services/Delivery/AXCaptureFailure.h"
#include "Services/Delivery/AXFocusResolver.h"
#include "Services/Delivery/AXRetainedTextSnapshot.h"
#include "Platform/Accessibility/AXAttributeValue.h"

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace brintovale {

enum class AXRetainedTargetChange { content, focus };

// Keeping the observation object alive keeps the change reports coming.
struct AXObservationResult {
    std::shared_ptr<void> observation;
    std::optional<QString> failedNotification;
};

// The focused text field captured for a later delivery: it can be re-read only
// while it is still the focused field of the front application, and watched.
class AXRetainedTextTarget : public std::enable_shared_from_this<AXRetainedTextTarget> {
public:
    struct ReadResult {
        std::optional<AXRetainedTextSnapshot> snapshot;
        std::optional<AXCaptureFailureReason> reason;
        std::optional<QString> role;
        std::optional<QString> attribute;
        std::optional<int> attributeError;
        std::optional<AXAttributeIssue> attributeIssue;
    };
    using AttributeReader = std::function<AXAttributeResult(const AXElement &, const QString &)>;
    using CaptureResult = std::variant<std::shared_ptr<AXRetainedTextTarget>, AXCaptureFailure>;

    static CaptureResult captureDetailed(std::optional<qint32> expectedPID);
    static ReadResult readDetailed(const AXElement &element, const AttributeReader &read);
    // The platform attribute read of the shared accessibility service.
    static AttributeReader platformReader();

    std::optional<AXRetainedTextSnapshot> readFocused() const;
    // The object still holds the focus of the front application and its window is
    // the active one: the start and end of a full read, without the content.
    bool stillFocused() const;
    AXObservationResult observe(std::function<void(AXRetainedTargetChange)> changed) const;

    const AXElement &element() const { return m_element; }
    const AXElement &window() const { return m_window; }
    qint32 pid() const { return m_pid; }
    const QString &role() const { return m_role; }
    // The object's accessible role is a terminal.
    bool isTerminal() const { return m_terminal; }
    const AXRetainedTextSnapshot &original() const { return m_original; }

private:
    AXRetainedTextTarget(AXElement element, AXElement window, qint32 pid, QString role, AXRetainedTextSnapshot original);
    bool frontIsOwn() const;

    AXElement m_element;
    AXElement m_window;
    qint32 m_pid;
    QString m_role;
    bool m_terminal = false;
    AXRetainedTextSnapshot m_original;
};

} // namespace brintovale
