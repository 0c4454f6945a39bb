import QtQuick
import "OutlinePath.js" as OutlinePath

// The side island's outline: a full-height flat side on the screen edge, a neck
// near each end, and a body with rounded outer corners. roundedEdge "trailing" is
// the island at the left edge (flat side at the left), "leading" its mirror.
Canvas {
    id: shape
    property string roundedEdge: "trailing"
    property color fillColor: "black"
    // The outline as a polygon (x, y, x, y, ... in the shape's coordinates), for a
    // window cut to what it draws.
    readonly property var outline: OutlinePath.polygon(segments)
    readonly property var segments: {
        var W = width, H = height;
        function clamp(v, lo, hi) { return Math.min(Math.max(v, lo), hi); }
        var A = clamp((H - 2) / 2, 0, 32);
        var B = clamp((H - 2 * A - 2) / 2, 0, 18);
        var C = clamp((H - 2) / 2, 0, A + B);
        var R = Math.min(Math.max((H - 2 * C) / 2, 0), W, 20);
        var k = 0.82 * B;
        var xR = W - R, s = Math.max(xR, 0);
        var mirror = roundedEdge === "leading";
        function X(x) { return mirror ? W - x : x; }
        return [
            ["M", X(0), 0],
            ["L", X(0), A],
            ["C", X(0), A + k, X(xR - 0.72 * s), C, X(xR), C],
            ["C", X(xR + 0.55228475 * R), C, X(W), C + 0.44771525 * R, X(W), C + R],
            ["L", X(W), H - C - R],
            ["C", X(W), H - C - 0.44771525 * R, X(W - 0.44771525 * R), H - C, X(xR), H - C],
            ["C", X(xR - 0.72 * s), H - C, X(0), H - A - k, X(0), H - A],
            ["L", X(0), H]
        ];
    }
    onSegmentsChanged: requestPaint()
    onVisibleChanged: if (visible) requestPaint()

    onPaint: {
        var ctx = getContext("2d");
        ctx.reset();
        OutlinePath.trace(ctx, segments);
        ctx.fillStyle = fillColor;
        ctx.fill();
    }
}
