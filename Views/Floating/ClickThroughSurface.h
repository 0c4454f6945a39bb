#pragma once
#include <QPointF>

class QWindow;

namespace brintovale {

// What a click-through controller needs of a floating panel.
class ClickThroughSurface {
public:
    virtual ~ClickThroughSurface() = default;
    virtual bool isVisible() const = 0;
    virtual void setClickThrough(bool on) = 0;
    virtual QPointF convertFromScreen(const QPointF &point) const = 0;
    virtual bool ownsEventWindow(const QWindow *window) const = 0;
};

} // namespace brintovale
