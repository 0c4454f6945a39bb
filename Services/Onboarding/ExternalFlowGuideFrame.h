#pragma once
#include <QRectF>
#include <optional>

namespace brintovale {

// Where the external flow guide stands. Coordinates have their origin at the
// bottom left with y growing upwards, as the placement rule is written; callers on
// a top-left screen convert. A permission guide sits below the settings window
// that it accompanies (or at the bottom centre without one), a sign-in guide at
// the top right of the visible area.
namespace ExternalFlowGuideFrame {

enum class GuideKind { signIn, permission };

QRectF frame(GuideKind kind, const QRectF &visible, const std::optional<QRectF> &settings);

// The same rule for a top-left-origin screen (Qt's), given the screen's full height.
QRectF frameTopLeft(GuideKind kind, const QRectF &visibleTopLeft, const QRectF &screenTopLeft);

} // namespace ExternalFlowGuideFrame

} // namespace brintovale
