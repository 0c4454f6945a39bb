#pragma once
#include "Platform/Accessibility/Accessibility.h"

#include <QHash>
#include <QMap>
#include <QSet>

namespace brintovale {

// A scripted accessibility tree for tests. Objects are named by an id; each has a
// pid and a table of attribute results that tests set directly (any result code,
// any value kind). Helpers build text fields the way the real backend reports them.
class FakeAccessibility : public Accessibility {
public:
    FakeAccessibility() = default;

    static AXElement element(const QString &id) { return AXElement(QStringLiteral("fake"), id); }

    bool isTrusted() override { return m_trusted; }
    bool requestTrust() override { ++trustRequests; return m_trusted; }
    AXElement systemWideElement() override { return element(QStringLiteral("system-wide")); }
    AXElement applicationElement(qint32 pid) override;
    AXAttributeResult copyAttribute(const AXElement &element, const QString &attribute) override;
    std::optional<QStringList> attributeNames(const AXElement &element) override;
    std::optional<qint32> elementPID(const AXElement &element) override;
    std::unique_ptr<AXObserver> createObserver(qint32 pid, AXObserver::Callback callback) override;
    bool isTerminal(const AXElement &element) override { return m_terminals.contains(element.path()); }

    void setTrusted(bool t) { m_trusted = t; }

    // An application with one window (ids "app:<pid>" and `windowID`).
    void addApplication(qint32 pid, const QString &windowID);
    // A text field in a window. Its "AXFocusedUIElement" answers come from focus().
    void addTextField(const QString &id, qint32 pid, const QString &windowID, const QString &value,
                      AXTextSelection selection = {}, const QString &role = QStringLiteral("AXTextField"));
    void setAttribute(const QString &id, const QString &attribute, AXAttributeResult result);
    void removeAttribute(const QString &id, const QString &attribute);
    void setAttributeNames(const QString &id, std::optional<QStringList> names);
    void setPID(const QString &id, std::optional<qint32> pid);
    void setTerminal(const QString &id, bool terminal = true);

    // Moves the focus (system-wide and in the owning application) to `id`, and its
    // window to that application's focused window. Empty id: no focus.
    void focus(const QString &id);
    // Sets the field's value and selection.
    void setText(const QString &id, const QString &value, AXTextSelection selection);
    QString valueOf(const QString &id) const;

    // Delivers a notification to every observer registered for it.
    void post(const QString &id, const QString &notification);

    // Failure injection for observers.
    bool failObserverCreate = false;
    QSet<QString> failingNotifications;
    // Called on every attribute read (to change the tree mid-way).
    std::function<void(const QString &id, const QString &attribute)> onRead;

    int readCount = 0;
    int trustRequests = 0;
    int registrationCount() const;

private:
    friend class FakeAXObserver;
    struct Node {
        qint32 pid = 0;
        bool pidReadable = true;
        QMap<QString, AXAttributeResult> attributes;
        std::optional<QStringList> names;
    };
    QHash<QString, Node> m_nodes;
    QSet<QString> m_terminals;
    bool m_trusted = true;
    QString m_systemFocus;
    std::vector<class FakeAXObserver *> m_observers;
};

} // namespace brintovale
