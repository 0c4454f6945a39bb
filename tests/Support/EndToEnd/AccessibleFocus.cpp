/*
 * Walks the accessibility tree from the desktop through applications and windows down to single
 * objects, to find where the keyboard focus is. The public checks differ only in the two
 * predicates they hand to focusedIn(), one for the window and one for the focused object, and the
 * waiting ones repeat that walk through waitUntil(). activeWindows() makes a shallower walk of its
 * own, for failure messages. Objects, state sets and names that libatspi returns are owned here
 * and released after use.
 */
#include "tests/Support/EndToEnd/AccessibleFocus.h"

#include "tests/Support/TestSupport.h"

#include <QStringList>
#include <atspi/atspi.h>
#include <functional>

namespace brintovale::test {

namespace {

// An object that gives no state set, for instance because it has just gone, counts as not having
// the state.
bool hasState(AtspiAccessible *acc, AtspiStateType state)
{
    AtspiStateSet *states = atspi_accessible_get_state_set(acc);
    if (!states)
        return false;
    const bool has = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return has;
}

// Each child in turn, released after the call; stops when visit returns true.
bool anyChild(AtspiAccessible *node, const std::function<bool(AtspiAccessible *)> &visit)
{
    GError *error = nullptr;
    const gint count = atspi_accessible_get_child_count(node, &error);
    // A GError must be null again before it is passed to the next call. A failed count comes back
    // as -1, so the loop below does not run and the answer is false.
    g_clear_error(&error);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible *child = atspi_accessible_get_child_at_index(node, i, &error);
        g_clear_error(&error);
        // The tree belongs to another process and can shrink between the count and this request; a
        // child that is gone is passed over and its siblings are still asked.
        if (!child)
            continue;
        const bool hit = visit(child);
        g_object_unref(child);
        if (hit)
            return true;
    }
    return false;
}

// Whether an object of the application with process id pid (any, when not above 0) that
// `wanted` accepts holds the focus inside an active window that `window` accepts.
bool focusedIn(qint64 pid, const std::function<bool(AtspiAccessible *)> &window,
               const std::function<bool(AtspiAccessible *)> &wanted)
{
    // No event loop of libatspi's runs here, so it caches nothing: every answer is asked anew.
    static const bool ready = atspi_init() >= 0;
    if (!ready)
        return false;
    AtspiAccessible *desktop = atspi_get_desktop(0);
    if (!desktop)
        return false;
    // One budget serves the whole search, over all the windows it enters, because the lambda below
    // counts it down by reference.
    int budget = 2000; // objects asked, so a large tree cannot hold a wait past its deadline
    std::function<bool(AtspiAccessible *, int)> focusedBelow = [&](AtspiAccessible *node, int depth) {
        if (budget-- <= 0 || depth > 40)
            return false;
        // A focused object that wanted() refuses does not end the search: its children are asked
        // next, since a container can report the focus along with the field inside it.
        if (hasState(node, ATSPI_STATE_FOCUSED) && wanted(node))
            return true;
        return anyChild(node, [&](AtspiAccessible *child) { return focusedBelow(child, depth + 1); });
    };
    const bool found = anyChild(desktop, [&](AtspiAccessible *application) {
        GError *error = nullptr;
        const guint owner = atspi_accessible_get_process_id(application, &error);
        g_clear_error(&error);
        if (pid > 0 && qint64(owner) != pid)
            return false;
        return anyChild(application, [&](AtspiAccessible *w) {
            // The cheap tests come first, so only an active, accepted window is searched. The
            // search starts at the window itself with depth 0, so a window that holds the focus
            // can match too.
            return hasState(w, ATSPI_STATE_ACTIVE) && window(w) && focusedBelow(w, 0);
        });
    });
    g_object_unref(desktop);
    return found;
}

} // namespace

bool accessibleFocusIs(qint64 pid, const QString &name)
{
    // Names are compared as UTF-8 bytes, the form libatspi returns: the whole name must match,
    // including case.
    const QByteArray wantedName = name.toUtf8();
    return focusedIn(pid, [](AtspiAccessible *) { return true; }, [&](AtspiAccessible *node) {
        GError *error = nullptr;
        gchar *own = atspi_accessible_get_name(node, &error);
        g_clear_error(&error);
        const bool match = own && wantedName == own;
        g_free(own);
        return match;
    });
}

bool waitForAccessibleFocus(qint64 pid, const QString &name, int timeoutMs)
{
    return waitUntil([&] { return accessibleFocusIs(pid, name); }, timeoutMs);
}

bool waitForEditableFocus(qint64 pid, int timeoutMs)
{
    const auto editable = [](AtspiAccessible *node) { return hasState(node, ATSPI_STATE_EDITABLE); };
    return waitUntil([&] { return focusedIn(pid, [](AtspiAccessible *) { return true; }, editable); }, timeoutMs);
}

bool waitForDialogFieldFocus(qint64 pid, int timeoutMs)
{
    const auto dialog = [](AtspiAccessible *window) {
        GError *error = nullptr;
        const AtspiRole role = atspi_accessible_get_role(window, &error);
        g_clear_error(&error);
        // A file chooser has a role of its own, apart from a plain dialog, so both are accepted.
        return role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_FILE_CHOOSER;
    };
    const auto editable = [](AtspiAccessible *node) { return hasState(node, ATSPI_STATE_EDITABLE); };
    return waitUntil([&] { return focusedIn(pid, dialog, editable); }, timeoutMs);
}

QString activeWindows()
{
    // atspi_init() returns 0 the first time and 1 when the library is already set up, so both this
    // flag and the one in focusedIn() come out true, whichever runs first.
    static const bool ready = atspi_init() >= 0;
    if (!ready)
        return QStringLiteral("(no accessibility bus)");
    AtspiAccessible *desktop = atspi_get_desktop(0);
    if (!desktop)
        return QStringLiteral("(no accessibility desktop)");
    const auto nameOf = [](AtspiAccessible *acc) {
        GError *error = nullptr;
        gchar *name = atspi_accessible_get_name(acc, &error);
        g_clear_error(&error);
        const QString text = QString::fromUtf8(name ? name : "");
        g_free(name);
        return text;
    };
    QStringList active;
    anyChild(desktop, [&](AtspiAccessible *application) {
        GError *error = nullptr;
        const guint pid = atspi_accessible_get_process_id(application, &error);
        g_clear_error(&error);
        anyChild(application, [&](AtspiAccessible *window) {
            if (hasState(window, ATSPI_STATE_ACTIVE))
                active.append(QStringLiteral("\"%1\" of %2 (pid %3)").arg(nameOf(window), nameOf(application)).arg(pid));
            // False keeps anyChild() going, here and for the applications below, so the list
            // covers more than the first active window.
            return false;
        });
        return false;
    });
    g_object_unref(desktop);
    return active.isEmpty() ? QStringLiteral("none") : active.join(QStringLiteral(", "));
}

} // namespace brintovale::test
