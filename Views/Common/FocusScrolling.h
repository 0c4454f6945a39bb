#pragma once
#include <QObject>

class QQuickItem;

namespace brintovale {

// A control reached with Tab or Shift+Tab is scrolled into view: every scrolling
// area around it (page, sidebar, sheet) moves just enough to show it with its focus
// ring, so the keyboard never lands on something the user cannot see. Installed
// once on the application.
class FocusScrolling : public QObject {
    Q_OBJECT
public:
    static void install();
    // Scrolls each flickable ancestor of `item` so that the item lies in its visible part.
    static void reveal(QQuickItem *item);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using QObject::QObject;
};

} // namespace brintovale
