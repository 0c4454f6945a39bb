import QtQuick

// The translate glyph that draws itself stroke by stroke (accent, baseline, the
// translation strokes, then the A and its crossbar); complete at once when the
// desktop asks for reduced motion.
Item {
    id: root
    property bool isAnimating: false
    property bool reduceMotion: false
    property bool pathsAreDrawn: false
    readonly property var segments: [
        { pts: [[5, 8], [11, 14]], delay: 300 },
        { pts: [[4, 14], [10, 8], [13, 5]], delay: 200 },
        { pts: [[2, 5], [14, 5]], delay: 100 },
        { pts: [[7, 2], [8, 2]], delay: 0 },
        { pts: [[22, 22], [17, 12], [12, 22]], delay: 300 },
        { pts: [[14, 18], [20, 18]], delay: 300 }
    ]
    function restart() {
        if (isAnimating && !reduceMotion) {
            pathsAreDrawn = false;
            Qt.callLater(function() { if (root) root.pathsAreDrawn = true; });
        } else {
            pathsAreDrawn = true;
        }
    }
    Component.onCompleted: restart()
    onIsAnimatingChanged: if (isAnimating) restart(); else pathsAreDrawn = true

    Repeater {
        model: root.segments.length
        Canvas {
            id: seg
            anchors.fill: parent
            property real e: (root.pathsAreDrawn || root.reduceMotion) ? 1 : 0
            opacity: e
            Behavior on e {
                enabled: !root.reduceMotion
                SequentialAnimation {
                    PauseAnimation { duration: root.segments[index].delay }
                    NumberAnimation { duration: 500; easing.type: Easing.OutQuad }
                }
            }
            onEChanged: requestPaint()
            onVisibleChanged: if (visible) requestPaint()
            onPaint: {
                var ctx = getContext("2d");
                ctx.reset();
                var u = Math.min(width, height) / 24, ox = width / 2 - 12 * u, oy = height / 2 - 12 * u;
                var pts = root.segments[index].pts, total = 0, i;
                for (i = 1; i < pts.length; ++i) total += Math.hypot(pts[i][0] - pts[i-1][0], pts[i][1] - pts[i-1][1]);
                var left = total * e;
                ctx.strokeStyle = Qt.rgba(1, 1, 1, 0.86);
                ctx.lineWidth = 7 / 6; ctx.lineCap = "round"; ctx.lineJoin = "round";
                ctx.beginPath();
                ctx.moveTo(ox + pts[0][0] * u, oy + pts[0][1] * u);
                for (i = 1; i < pts.length && left > 0; ++i) {
                    var l = Math.hypot(pts[i][0] - pts[i-1][0], pts[i][1] - pts[i-1][1]);
                    var f = l > 0 ? Math.min(1, left / l) : 1;
                    ctx.lineTo(ox + (pts[i-1][0] + (pts[i][0] - pts[i-1][0]) * f) * u, oy + (pts[i-1][1] + (pts[i][1] - pts[i-1][1]) * f) * u);
                    left -= l;
                }
                ctx.stroke();
            }
        }
    }
}
