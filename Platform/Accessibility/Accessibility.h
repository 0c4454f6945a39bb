#pragma once
#include "Platform/Accessibility/AXAttributeValue.h"
#include "Platform/Accessibility/AXObserver.h"

#include <QStringList>
#include <memory>
#include <vector>
#include <optional>

namespace brintovale {

// The accessibility service of the desktop, in attribute terms: objects are
// read attribute by attribute ("AXRole", "AXValue", "AXSelectedTextRange", ...)
// and every read answers a result code. Main thread only. Nothing here writes
// a value into another application.
//
// Attributes understood: "AXFocusedUIElement" (on the system-wide or an
// application object), "AXFocusedWindow" (application), "AXWindow", "AXRole",
// "AXSubrole", "AXRoleDescription", "AXEnabled", "AXValue", "AXSelectedTextRange",
// "AXSelectedText", "AXFocused" (the object holds its application's keyboard focus)
// and "AXMain" (a window: it is its application's active window). Ranges and
// offsets are UTF-16 code units.
// One attribute of one object, as asked of copyAttributes.
struct AXAttributeRequest {
    AXElement element;
    QString attribute;
};

class Accessibility {
public:
    virtual ~Accessibility();

    // The bus answers and applications are asked to export their objects.
    virtual bool isTrusted() = 0;
    // Asks the desktop to turn accessibility on; answers isTrusted() afterwards.
    virtual bool requestTrust() { return isTrusted(); }

    virtual AXElement systemWideElement() = 0;
    virtual AXElement applicationElement(qint32 pid) = 0;
    virtual AXAttributeResult copyAttribute(const AXElement &element, const QString &attribute) = 0;
    // The answers in the order asked, read one after the other as copyAttribute
    // would; a backend that answers from a thread of its own goes there once for
    // all of them.
    virtual std::vector<AXAttributeResult> copyAttributes(const std::vector<AXAttributeRequest> &requests);
    // Empty when the list cannot be read.
    virtual std::optional<QStringList> attributeNames(const AXElement &element) = 0;
    // Empty when it cannot be read or is not positive.
    virtual std::optional<qint32> elementPID(const AXElement &element) = 0;
    // Empty when no observer can be made for the process.
    virtual std::unique_ptr<AXObserver> createObserver(qint32 pid, AXObserver::Callback callback) = 0;

    // Whether the object is a terminal (paste needs Ctrl+Shift+V there, and a
    // synthetic Ctrl+C would interrupt the running program).
    virtual bool isTerminal(const AXElement &element) { return false; }

    // The toolkit the process's accessible objects come from ("Qt", "GTK"); empty
    // when it cannot be told.
    virtual std::optional<QString> toolkitName(qint32 pid) { return std::nullopt; }

    // Hands the observers every report the applications sent before their last
    // answer and that is still on its way here (main thread): what a question
    // answered is then also what the reports have said.
    virtual void deliverPendingReports() {}
    // The process whose window is active, this process's own windows left out, by the
    // windows' own state: no look for the focused object inside it (a look through a
    // large window takes long). Absent when no other process's window is active or it
    // cannot be told.
    virtual std::optional<qint32> othersActiveWindowPID() { return std::nullopt; }

    // The process-wide service: AT-SPI when its bus is reachable, else one that
    // reports itself untrusted (and the connection is tried again a moment later, so
    // a bus that answers late is still found). Tests install a fake.
    // Safe from any thread: the connection is made on a thread of its own and the
    // callers wait for it; the main thread serves its events meanwhile (user input
    // excepted), since the bus may take its whole time-out to answer.
    static Accessibility &shared();
    // The service when it is made; else none, and the connection is started. For
    // main-thread callers that must not wait (a window being built).
    static Accessibility *sharedIfConnected();
    static void setShared(std::shared_ptr<Accessibility> accessibility);
    // Starts the connection of the process-wide service, so the first caller
    // finds it made (the connection and its event subscriptions are some dozen
    // round trips to the accessibility bus).
    static void connectInBackground();
};

} // namespace brintovale
