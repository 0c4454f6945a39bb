/*
 * Follows keyboard focus with an application-wide event filter and scrolls the areas around the
 * newly focused item. A Tab or Shift+Tab focus change leads to reveal, which climbs the item's
 * parents and adjusts both axes of the flickables that contain it. The event is never consumed, so
 * focus handling goes on as usual.
 */
#include "Views/Common/FocusScrolling.h"

#include <QCoreApplication>
#include <QFocusEvent>
#include <QQuickItem>

#include <algorithm>

namespace brintovale {

namespace {
// Room for the focus ring drawn around a control.
constexpr qreal ringMargin = 6;

// Moves one axis of `flickable` so that [start, end) (content coordinates) shows.
void scrollAxis(QQuickItem *flickable, const char *position, const char *origin, const char *extent,
                qreal viewSize, qreal start, qreal end)
{
    const qreal current = flickable->property(position).toReal();
    const qreal lowest = flickable->property(origin).toReal();
    // Content shorter than the view leaves only the origin: 300 in a view of 400 gives max(0,
    // -100) = 0.
    const qreal highest = std::max(lowest, lowest + flickable->property(extent).toReal() - viewSize);
    qreal wanted = current;
    // With a view of 400 at position 100, a box from 450 to 520 gives 520 - 400 = 120. A box
    // larger than the view shows its start.
    if (end - start > viewSize || start < current)
        wanted = start;
    else if (end > current + viewSize)
        wanted = end - viewSize;
    wanted = std::clamp(wanted, lowest, highest);
    // The added 1 keeps the relative comparison usable around zero.
    if (!qFuzzyCompare(wanted + 1, current + 1))
        flickable->setProperty(position, wanted);
}
} // namespace

void FocusScrolling::install()
{
    static FocusScrolling *filter = [] {
        auto *f = new FocusScrolling(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(f);
        return f;
    }();
    (void)filter;
}

void FocusScrolling::reveal(QQuickItem *item)
{
    for (QQuickItem *area = item ? item->parentItem() : nullptr; area; area = area->parentItem()) {
        if (!area->inherits("QQuickFlickable"))
            continue;
        auto *content = area->property("contentItem").value<QQuickItem *>();
        if (!content || !content->isAncestorOf(item))
            continue;
        // Mapped anew for each area, since scrolling an inner area has already moved the item
        // within the outer ones.
        const QRectF box = item->mapRectToItem(content, item->boundingRect())
                               .adjusted(-ringMargin, -ringMargin, ringMargin, ringMargin);
        scrollAxis(area, "contentY", "originY", "contentHeight", area->height(), box.top(), box.bottom());
        scrollAxis(area, "contentX", "originX", "contentWidth", area->width(), box.left(), box.right());
    }
}

bool FocusScrolling::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::FocusIn)
        return false;
    const auto reason = static_cast<QFocusEvent *>(event)->reason();
    if (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason)
        return false;
    if (auto *item = qobject_cast<QQuickItem *>(watched); item && item->hasActiveFocus())
        reveal(item);
    return false;
}

} // namespace brintovale
