import QtQuick

// A circle with a check mark drawn on from left to right (0.4 s) while it fades in
// (0.1 s), each time it becomes visible. Drawn in full at once with reduced motion.
Canvas {
    id: icon
    property bool isVisible: true
    property bool reduceMotion: false
    property color color: "white"
    property real checkProgress: 0
    property real checkOpacity: 0
    Accessible.name: qsTr("已完成")
    onCheckProgressChanged: requestPaint()
    onCheckOpacityChanged: requestPaint()
    onIsVisibleChanged: play()
    Component.onCompleted: play()
    function play() {
        if (!isVisible) return;
        anim.stop();
        checkProgress = 0; checkOpacity = 0;
        if (!reduceMotion) anim.start();
    }
    ParallelAnimation {
        id: anim
        NumberAnimation { target: icon; property: "checkProgress"; to: 1; duration: 400; easing.type: Easing.OutQuad }
        NumberAnimation { target: icon; property: "checkOpacity"; to: 1; duration: 100 }
    }
    onPaint: {
        var ctx = getContext("2d"); ctx.reset();
        var s = Math.min(width, height) / 24, ox = width / 2 - 12 * s, oy = height / 2 - 12 * s;
        ctx.lineCap = "round"; ctx.lineJoin = "round"; ctx.lineWidth = 7 / 6;
        ctx.strokeStyle = icon.color;
        ctx.beginPath(); ctx.arc(ox + 12 * s, oy + 12 * s, 10 * s, 0, 2 * Math.PI); ctx.stroke();
        var p = reduceMotion ? 1 : checkProgress;
        ctx.globalAlpha = reduceMotion ? 1 : checkOpacity;
        var pts = [[9, 12], [11, 14], [15, 10]];
        var l1 = Math.SQRT2 * 2, l2 = Math.SQRT2 * 4, want = (l1 + l2) * p;
        if (want <= 0) return;
        ctx.beginPath(); ctx.moveTo(ox + 9 * s, oy + 12 * s);
        if (want <= l1) { var a = want / l1; ctx.lineTo(ox + (9 + 2 * a) * s, oy + (12 + 2 * a) * s); }
        else { var b = (want - l1) / l2; ctx.lineTo(ox + 11 * s, oy + 14 * s); ctx.lineTo(ox + (11 + 4 * b) * s, oy + (14 - 4 * b) * s); }
        ctx.stroke();
    }
}
