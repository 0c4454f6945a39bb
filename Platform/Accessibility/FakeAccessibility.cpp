/*
 * Answers accessibility queries from an in-memory table of nodes keyed by id, and delivers
 * notifications synchronously when told to. The setup methods write attribute results into that
 * table, and copyAttribute reads them back, working out focus answers that were not stored. Focus
 * is held twice, as one system-wide id and as attributes on each application's node, and focus()
 * updates both. Observers belong to the caller while the service keeps raw pointers to them, so
 * the service must outlive its observers. Changing the table notifies nobody: a change is heard
 * about only through post().
 */
#include "Platform/Accessibility/FakeAccessibility.h"

#include <algorithm>

namespace brintovale {

class FakeAXObserver : public AXObserver {
public:
    FakeAXObserver(FakeAccessibility *owner, qint32 pid, Callback cb) : owner(owner), pid(pid), callback(std::move(cb)) {}
    // Takes the raw pointer out of the owner's list, which post() and registrationCount() walk.
    // The owner is dereferenced here, so it must still exist.
    ~FakeAXObserver() override
    {
        owner->m_observers.erase(std::remove(owner->m_observers.begin(), owner->m_observers.end(), this),
                                 owner->m_observers.end());
    }
    int addNotification(const AXElement &element, const QString &notification) override
    {
        // The set is consulted at each call, so a name added later affects only later
        // registrations.
        if (owner->failingNotifications.contains(notification))
            return AXResult::notificationUnsupported;
        // Duplicates are kept: adding the same pair twice counts as two registrations, though
        // post() still calls the observer once.
        registrations.push_back({element, notification});
        return AXResult::success;
    }
    void removeNotification(const AXElement &element, const QString &notification) override
    {
        // Drops every copy of the pair, so one removal undoes repeated additions. Removing an
        // unknown pair does nothing.
        registrations.erase(std::remove_if(registrations.begin(), registrations.end(),
                                           [&](const auto &r) { return r.first == element && r.second == notification; }),
                            registrations.end());
    }
    FakeAccessibility *owner;
    qint32 pid;
    Callback callback;
    std::vector<std::pair<AXElement, QString>> registrations;
};

AXElement FakeAccessibility::applicationElement(qint32 pid) { return element(QStringLiteral("app:%1").arg(pid)); }

AXAttributeResult FakeAccessibility::copyAttribute(const AXElement &el, const QString &attribute)
{
    // Counted before any check, so reads that end in an error count too.
    ++readCount;
    // Runs before the trust check and the lookups below, so what the hook changes already shows in
    // this same read. Calling it later could invalidate the iterators taken from the table.
    if (onRead)
        onRead(el.path(), attribute);
    if (!m_trusted)
        return AXAttributeResult::error(AXResult::apiDisabled);
    if (el.path() == QLatin1String("system-wide") && attribute == QLatin1String("AXFocusedUIElement")) {
        if (m_systemFocus.isEmpty())
            return AXAttributeResult::error(AXResult::noValue);
        return AXAttributeResult::ok(AXAttributeValue::ofElement(element(m_systemFocus)));
    }
    const auto node = m_nodes.constFind(el.path());
    if (node == m_nodes.constEnd())
        return AXAttributeResult::error(AXResult::invalidElement);
    // A stored result wins over the computed answers below, including a stored error.
    const auto attr = node->attributes.constFind(attribute);
    if (attr != node->attributes.constEnd())
        return *attr;
    // Unless a test sets them, the focus answers follow the focus as the
    // application reports it: the system-wide focus first, else its own.
    const auto appAttribute = [&](const char *name) {
        return m_nodes.value(QStringLiteral("app:%1").arg(node->pid)).attributes.value(QString::fromLatin1(name));
    };
    // Only nodes with an AXWindow attribute get a computed AXFocused. With the system focus on
    // "a", reading "b" gives false even if b's application names "b" as its focus; the
    // application's own answer counts only while the system focus is empty.
    if (attribute == QLatin1String("AXFocused") && node->attributes.contains(QStringLiteral("AXWindow"))) {
        const AXAttributeResult appFocus = appAttribute("AXFocusedUIElement");
        const bool focused = !m_systemFocus.isEmpty()
            ? m_systemFocus == el.path()
            : appFocus.code == AXResult::success && appFocus.value.element == el;
        return AXAttributeResult::ok(AXAttributeValue::ofBool(focused));
    }
    // A window is main when its application's AXFocusedWindow names it, whatever the system-wide
    // focus is.
    if (attribute == QLatin1String("AXMain")
        && node->attributes.value(QStringLiteral("AXRole")).value.text == QLatin1String("AXWindow")) {
        const AXAttributeResult focusedWindow = appAttribute("AXFocusedWindow");
        return AXAttributeResult::ok(
            AXAttributeValue::ofBool(focusedWindow.code == AXResult::success && focusedWindow.value.element == el));
    }
    return AXAttributeResult::error(AXResult::attributeUnsupported);
}

std::optional<QStringList> FakeAccessibility::attributeNames(const AXElement &el)
{
    const auto node = m_nodes.constFind(el.path());
    if (node == m_nodes.constEnd())
        return std::nullopt;
    if (node->names)
        return node->names;
    // Lists stored keys in QMap's sorted order, including those whose result is an error. The
    // computed AXFocused and AXMain appear only if they were stored.
    return node->attributes.keys();
}

std::optional<qint32> FakeAccessibility::elementPID(const AXElement &el)
{
    const auto node = m_nodes.constFind(el.path());
    if (node == m_nodes.constEnd() || !node->pidReadable || node->pid <= 0)
        return std::nullopt;
    return node->pid;
}

std::unique_ptr<AXObserver> FakeAccessibility::createObserver(qint32 pid, AXObserver::Callback callback)
{
    if (failObserverCreate || pid <= 0)
        return nullptr;
    auto obs = std::make_unique<FakeAXObserver>(this, pid, std::move(callback));
    // The list holds a non-owning pointer; the observer's destructor removes it.
    m_observers.push_back(obs.get());
    return obs;
}

void FakeAccessibility::addApplication(qint32 pid, const QString &windowID)
{
    Node app;
    app.pid = pid;
    app.attributes[QStringLiteral("AXRole")] = AXAttributeResult::ok(AXAttributeValue::ofText(QStringLiteral("AXApplication")));
    app.attributes[QStringLiteral("AXFocusedUIElement")] = AXAttributeResult::error(AXResult::noValue);
    app.attributes[QStringLiteral("AXFocusedWindow")] = AXAttributeResult::ok(AXAttributeValue::ofElement(element(windowID)));
    // Replaces any node already stored for this pid, so adding a second window resets the
    // application's focused element to noValue and makes the new window the focused one.
    m_nodes.insert(QStringLiteral("app:%1").arg(pid), app);
    Node window;
    window.pid = pid;
    window.attributes[QStringLiteral("AXRole")] = AXAttributeResult::ok(AXAttributeValue::ofText(QStringLiteral("AXWindow")));
    m_nodes.insert(windowID, window);
}

void FakeAccessibility::addTextField(const QString &id, qint32 pid, const QString &windowID, const QString &value,
                                     AXTextSelection selection, const QString &role)
{
    // An existing window is left as it is, which keeps the application's focus state when several
    // fields share a window.
    if (!m_nodes.contains(windowID))
        addApplication(pid, windowID);
    Node n;
    n.pid = pid;
    n.attributes[QStringLiteral("AXRole")] = AXAttributeResult::ok(AXAttributeValue::ofText(role));
    n.attributes[QStringLiteral("AXSubrole")] = AXAttributeResult::error(AXResult::noValue);
    n.attributes[QStringLiteral("AXRoleDescription")] = AXAttributeResult::ok(AXAttributeValue::ofText(QStringLiteral("text")));
    n.attributes[QStringLiteral("AXEnabled")] = AXAttributeResult::ok(AXAttributeValue::ofBool(true));
    n.attributes[QStringLiteral("AXWindow")] = AXAttributeResult::ok(AXAttributeValue::ofElement(element(windowID)));
    n.attributes[QStringLiteral("AXValue")] = AXAttributeResult::ok(AXAttributeValue::ofText(value));
    n.attributes[QStringLiteral("AXSelectedTextRange")] = AXAttributeResult::ok(AXAttributeValue::ofRange(selection));
    // Derived from the value so the three text attributes agree: "hello world" with location 6 and
    // length 5 gives "world".
    n.attributes[QStringLiteral("AXSelectedText")] =
        AXAttributeResult::ok(AXAttributeValue::ofText(value.mid(selection.location, selection.length)));
    m_nodes.insert(id, n);
}

void FakeAccessibility::setAttribute(const QString &id, const QString &attribute, AXAttributeResult result)
{
    // An unknown id gets a new node here, with pid 0 and no other attributes.
    m_nodes[id].attributes[attribute] = std::move(result);
}

void FakeAccessibility::removeAttribute(const QString &id, const QString &attribute) { m_nodes[id].attributes.remove(attribute); }

void FakeAccessibility::setAttributeNames(const QString &id, std::optional<QStringList> names) { m_nodes[id].names = std::move(names); }

void FakeAccessibility::setPID(const QString &id, std::optional<qint32> pid)
{
    Node &n = m_nodes[id];
    // An empty pid is stored as 0, which also cuts the node off from its application's focus
    // answers and from application-level notifications in post().
    n.pidReadable = pid.has_value();
    n.pid = pid.value_or(0);
}

void FakeAccessibility::setTerminal(const QString &id, bool terminal)
{
    if (terminal)
        m_terminals.insert(id);
    else
        m_terminals.remove(id);
}

void FakeAccessibility::focus(const QString &id)
{
    m_systemFocus = id;
    // Only the system-wide focus is cleared. The application keeps its last focused element, so
    // AXFocused on that element can still be true.
    if (id.isEmpty())
        return;
    Node &n = m_nodes[id];
    const QString appID = QStringLiteral("app:%1").arg(n.pid);
    // Returning here also means the lookups below never insert, which could otherwise invalidate
    // the reference n.
    if (!m_nodes.contains(appID))
        return;
    m_nodes[appID].attributes[QStringLiteral("AXFocusedUIElement")] = AXAttributeResult::ok(AXAttributeValue::ofElement(element(id)));
    const auto window = n.attributes.value(QStringLiteral("AXWindow"));
    if (window.value.kind == AXAttributeValue::Kind::element)
        m_nodes[appID].attributes[QStringLiteral("AXFocusedWindow")] = window;
}

void FakeAccessibility::setText(const QString &id, const QString &value, AXTextSelection selection)
{
    // The selected text is recomputed along with the value; other attributes and the focus stay
    // untouched.
    Node &n = m_nodes[id];
    n.attributes[QStringLiteral("AXValue")] = AXAttributeResult::ok(AXAttributeValue::ofText(value));
    n.attributes[QStringLiteral("AXSelectedTextRange")] = AXAttributeResult::ok(AXAttributeValue::ofRange(selection));
    n.attributes[QStringLiteral("AXSelectedText")] =
        AXAttributeResult::ok(AXAttributeValue::ofText(value.mid(selection.location, selection.length)));
}

QString FakeAccessibility::valueOf(const QString &id) const
{
    return m_nodes.value(id).attributes.value(QStringLiteral("AXValue")).value.text;
}

void FakeAccessibility::post(const QString &id, const QString &notification)
{
    const AXElement el = element(id);
    // Iterates over a copy because a callback may create or destroy observers. Those created
    // during delivery do not hear this notification.
    const std::vector<FakeAXObserver *> observers = m_observers;
    for (FakeAXObserver *obs : observers) {
        // An earlier callback may have destroyed this observer, so its pointer is checked against
        // the live list before it is dereferenced.
        if (std::find(m_observers.begin(), m_observers.end(), obs) == m_observers.end())
            continue;
        const bool wanted = std::any_of(obs->registrations.begin(), obs->registrations.end(),
                                        [&](const auto &r) { return r.second == notification && (r.first == el || r.first.path().startsWith(QLatin1String("app:"))); });
        if (!wanted)
            continue;
        // Application-level registrations hear about any object of their process.
        const bool direct = std::any_of(obs->registrations.begin(), obs->registrations.end(),
                                        [&](const auto &r) { return r.second == notification && r.first == el; });
        // An observer for pid 7 registered on "app:7" hears about a field of pid 7 but not one of
        // pid 9. A registration on the element itself skips the pid check.
        if (!direct && m_nodes.value(id).pid != obs->pid)
            continue;
        // Copied so that the function stays alive if the callback destroys its own observer.
        const auto cb = obs->callback;
        cb(el, notification);
    }
}

int FakeAccessibility::registrationCount() const
{
    // Covers living observers only, since registrations disappear with the observer that holds
    // them.
    int n = 0;
    for (auto *o : m_observers)
        n += int(o->registrations.size());
    return n;
}

} // namespace brintovale
