/*
 * Gives items whose "secret" property is true an accessibility interface that reports their
 * displayed text. The factory builds this interface for matching items, install() puts the factory
 * at the end of Qt's list, and adopt() discards an interface that another factory made for a field
 * earlier. The interface keeps no copy of the field's data: each answer is read from the item's
 * properties when asked.
 */
#include "Views/Common/SecretFieldAccessibility.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace brintovale {

namespace {

class SecretField : public QAccessibleObject, public QAccessibleTextInterface {
public:
    explicit SecretField(QQuickItem *item) : QAccessibleObject(item) {}

    // The cast holds because the factory creates this object only after a qobject_cast to
    // QQuickItem succeeds.
    QQuickItem *item() const { return static_cast<QQuickItem *>(object()); }

    QWindow *window() const override { return item()->window(); }
    QAccessible::Role role() const override { return QAccessible::EditableText; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.passwordEdit = true;
        s.editable = true;
        s.focusable = true;
        s.focused = item()->hasActiveFocus();
        // A field without a window, or in a hidden one, is reported invisible even if the item
        // itself is visible.
        s.invisible = !item()->isVisible() || !item()->window() || !item()->window()->isVisible();
        s.disabled = !item()->isEnabled();
        return s;
    }
    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name)
            return item()->property("secretName").toString();
        if (kind == QAccessible::Value)
            return masked();
        // What to enter, as its placeholder draws it.
        if (kind == QAccessible::Description)
            return item()->property("placeholderText").toString();
        return {};
    }
    QRect rect() const override
    {
        QQuickWindow *w = item()->window();
        if (!w)
            return {};
        // Accessibility wants screen coordinates, so the item goes to scene and then to global:
        // scene (20, 30) in a window at screen (100, 200) gives (120, 230).
        const QRectF scene = item()->mapRectToScene(QRectF(0, 0, item()->width(), item()->height()));
        return QRect(w->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
    }
    // The accessible item the tree shows it under: the nearest ancestor that is one.
    QAccessibleInterface *parent() const override
    {
        QQuickWindow *w = item()->window();
        for (QQuickItem *p = item()->parentItem(); p; p = p->parentItem()) {
            // The content item stands for the window itself, so the walk ends there with the
            // window's interface.
            if (w && p == w->contentItem())
                return QAccessible::queryAccessibleInterface(w);
            QAccessibleInterface *candidate = QAccessible::queryAccessibleInterface(p);
            // Ancestors with a Client role or no role are skipped, so layout items do not appear
            // as the parent.
            if (candidate && candidate->role() != QAccessible::Client && candidate->role() != QAccessible::NoRole)
                return candidate;
        }
        return w ? QAccessible::queryAccessibleInterface(w) : nullptr;
    }
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast to the second base must come before the conversion to void*, because that base
        // sits at a different address within the object.
        return type == QAccessible::TextInterface ? static_cast<QAccessibleTextInterface *>(this) : nullptr;
    }

    // The text interface reads the masked text: one bullet a character.
    void selection(int, int *start, int *end) const override { *start = *end = 0; }
    // No selection is ever reported, and requests to change the selection or move the cursor are
    // ignored.
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return item()->property("cursorPosition").toInt(); }
    void setCursorPosition(int) override {}
    // The end is exclusive: 2 to 5 returns three characters, fewer if the text is shorter.
    QString text(int start, int end) const override { return masked().mid(start, end - start); }
    int characterCount() const override { return int(masked().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int *start, int *end) const override
    {
        *start = *end = 0;
        return {};
    }

private:
    // Everything that returns the field's content goes through here, so the "text" property is
    // never read.
    QString masked() const { return item()->property("displayText").toString(); }
};

// Returning null passes the object on to the next factory. Qt caches the interface once made, so
// "secret" is read at creation and not on later queries.
QAccessibleInterface *secretFieldFactory(const QString &, QObject *object)
{
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item || !item->property("secret").toBool())
        return nullptr;
    return new SecretField(item);
}

} // namespace

void SecretFieldAccessibility::adopt(QObject *field)
{
    if (!field || !field->property("secret").toBool())
        return;
    QAccessibleInterface *made = QAccessible::queryAccessibleInterface(field);
    // Removing the cached interface makes the next query run the factories again, so ours must be
    // installed by then. An interface that is already a SecretField stays.
    if (made && !dynamic_cast<SecretField *>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

void SecretFieldAccessibility::install()
{
    // The factory installed last is asked first: put this one after Qt Quick's own,
    // which a window's creation installs.
    QAccessible::removeFactory(secretFieldFactory);
    // Qt ignores a factory that is already in its list, so the removal above is what moves it to
    // the end on a repeated call.
    QAccessible::installFactory(secretFieldFactory);
}

} // namespace brintovale
