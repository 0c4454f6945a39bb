/*
 * Computes where a guide panel stands inside the visible screen area. A size is clamped first,
 * then a position is chosen by guide kind and by whether a settings window is known, and finally
 * the result is pushed back inside an 8-point margin. The top-left variant mirrors its input, runs
 * the same rule without a settings window and mirrors the answer back.
 */
#include "Services/Onboarding/ExternalFlowGuideFrame.h"

#include <algorithm>

namespace brintovale::ExternalFlowGuideFrame {

QRectF frame(GuideKind kind, const QRectF &visible, const std::optional<QRectF> &settings)
{
    const bool permission = kind == GuideKind::permission;
    const QRectF inner = visible.adjusted(8, 8, -8, -8);
    QRectF region = inner;
    if (settings) {
        // The left 32% of the window, at most 230, counts as sidebar, so the guide centres on the
        // content: a 600 wide window gives 192 and leaves 408.
        const double sidebar = std::min(settings->width() * 0.32, 230.0);
        const QRectF content(settings->x() + sidebar, settings->y(), settings->width() - sidebar, settings->height());
        const QRectF cut = content.intersected(inner);
        if (!cut.isEmpty() && cut.width() > 0)
            region = cut;
    }
    const double width = permission ? std::clamp(region.width() - 32, 0.0, 560.0)
                                    : std::clamp(inner.width() - 16, 0.0, 320.0);
    const double height = std::clamp(inner.height() - 16, 0.0, permission ? 164.0 : 350.0);
    double x = 0;
    double y = 0;
    if (!permission) {
        x = visible.right() - width - 16;
        y = visible.bottom() - height - 16; // bottom() is max y here: origin at the bottom left
    } else if (!settings) {
        x = visible.center().x() - width / 2;
        y = visible.top() + 16;
    } else {
        x = region.center().x() - width / 2;
        // With y growing upwards, top() is the window's lower edge; at 300 a 164 high guide lands
        // at 126.
        y = settings->top() - height - 10;
        // Without room underneath, the guide overlaps the window just above its lower edge.
        if (y < inner.top())
            y = std::max(inner.top(), settings->top() + 8);
    }
    x = std::min(std::max(x, inner.left()), inner.right() - width);
    y = std::min(std::max(y, inner.top()), inner.bottom() - height);
    return {x, y, width, height};
}

QRectF frameTopLeft(GuideKind kind, const QRectF &visibleTopLeft, const QRectF &screenTopLeft)
{
    // Flip into bottom-left coordinates of the screen, place, flip back.
    const double h = screenTopLeft.bottom() + screenTopLeft.top();
    // Mirroring twice with the same h restores the rectangle, so one lambda serves both
    // directions.
    auto flip = [h](const QRectF &r) { return QRectF(r.x(), h - r.y() - r.height(), r.width(), r.height()); };
    return flip(frame(kind, flip(visibleTopLeft), std::nullopt));
}

} // namespace brintovale::ExternalFlowGuideFrame
