import QtQuick

// The outline of a surface hanging from the top edge: top corners flaring out into
// the full width, the body inset by the top radius, with rounded bottom corners.
Canvas {
    id: shape
    property real topCornerRadius: 6
    property real bottomCornerRadius: 14
    property color fillColor: "black"
    antialiasing: true
    onTopCornerRadiusChanged: requestPaint()
    onBottomCornerRadiusChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onPaint: {
        var ctx = getContext("2d");
        ctx.reset();
        var t = topCornerRadius, b = bottomCornerRadius, W = width, H = height;
        ctx.beginPath();
        ctx.moveTo(0, 0);
        ctx.quadraticCurveTo(t, 0, t, t);
        ctx.lineTo(t, H - b);
        ctx.quadraticCurveTo(t, H, t + b, H);
        ctx.lineTo(W - t - b, H);
        ctx.quadraticCurveTo(W - t, H, W - t, H - b);
        ctx.lineTo(W - t, t);
        ctx.quadraticCurveTo(W - t, 0, W, 0);
        ctx.closePath();
        ctx.fillStyle = fillColor;
        ctx.fill();
    }
}
