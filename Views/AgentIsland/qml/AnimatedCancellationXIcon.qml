import QtQuick

// A cross that draws itself on each time it becomes visible: the first stroke over
// 0.3 s, the second 0.2 s later. Drawn in full at once with reduced motion.
Canvas {
    id: icon
    property bool isVisible: true
    property bool reduceMotion: false
    property color color: "white"
    property real first: reduceMotion ? 1 : 0
    property real second: reduceMotion ? 1 : 0
    Accessible.name: qsTr("已取消")
    onFirstChanged: requestPaint()
    onSecondChanged: requestPaint()
    onIsVisibleChanged: play()
    Component.onCompleted: play()
    function play() {
        if (!isVisible) return;
        anim.stop();
        if (reduceMotion) { first = 1; second = 1; return; }
        first = 0; second = 0;
        anim.start();
    }
    SequentialAnimation {
        id: anim
        ParallelAnimation {
            NumberAnimation { target: icon; property: "first"; to: 1; duration: 300; easing.type: Easing.InOutQuad }
            SequentialAnimation { PauseAnimation { duration: 200 }
                NumberAnimation { target: icon; property: "second"; to: 1; duration: 300; easing.type: Easing.InOutQuad } }
        }
    }
    onPaint: {
        var ctx = getContext("2d"); ctx.reset();
        var s = Math.min(width, height) / 24, ox = width / 2 - 12 * s, oy = height / 2 - 12 * s;
        ctx.lineCap = "round"; ctx.lineWidth = Math.min(width, height) / 12;
        function stroke(x0, y0, x1, y1, t) {
            if (t <= 0) return;
            ctx.globalAlpha = t;
            ctx.strokeStyle = icon.color;
            ctx.beginPath();
            ctx.moveTo(ox + x0 * s, oy + y0 * s);
            ctx.lineTo(ox + (x0 + (x1 - x0) * t) * s, oy + (y0 + (y1 - y0) * t) * s);
            ctx.stroke();
        }
        stroke(18, 6, 6, 18, first);
        stroke(6, 6, 18, 18, second);
    }
}
