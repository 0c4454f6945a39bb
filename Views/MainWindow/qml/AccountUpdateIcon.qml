import QtQuick
import Brintovale.Common

// The update button's glyph, drawn on a 24-point grid shown at 16 points: a tray
// with an arrow that bounces, an arc that turns once every 0.8 s, or a restart
// arrow that swings. Each change of `trigger` replays the bounce or the swing; with
// reduce motion nothing moves, though the phases still run.
Item {
    id: icon
    property string kind: "download" // download, loading or restart
    property int trigger: 0
    property bool reduceMotion: T.reduceMotion
    property color color: T.c.ink
    // 0 → 1 → 0 on each trigger.
    property real phase: 0
    // The loading arc's angle in degrees.
    property real turn: 0
    implicitWidth: 16
    implicitHeight: 16
    Accessible.ignored: true

    onTriggerChanged: if (kind !== "loading") replay.restart()
    SequentialAnimation {
        id: replay
        NumberAnimation { target: icon; property: "phase"; to: 1; duration: icon.kind === "download" ? 220 : 200; easing.type: Easing.InOutQuad }
        NumberAnimation { target: icon; property: "phase"; to: 0; duration: icon.kind === "download" ? 220 : 200; easing.type: Easing.InOutQuad }
    }
    Timer {
        objectName: "turnTimer"
        running: icon.kind === "loading" && !icon.reduceMotion && icon.visible
        interval: 33
        repeat: true
        triggeredOnStart: true
        onTriggered: icon.turn = ((Date.now() / 1000) % 0.8) / 0.8 * 360
    }
    onReduceMotionChanged: if (reduceMotion) turn = 0
    onKindChanged: { turn = 0; canvas.requestPaint() }
    onPhaseChanged: canvas.requestPaint()
    onTurnChanged: canvas.requestPaint()
    onColorChanged: canvas.requestPaint()

    Canvas {
        id: canvas
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.scale(width / 24, height / 24)
            ctx.strokeStyle = icon.color
            ctx.lineWidth = 2
            ctx.lineCap = "round"
            ctx.lineJoin = "round"
            ctx.miterLimit = 10
            const still = icon.reduceMotion
            if (icon.kind === "download") {
                ctx.beginPath()
                ctx.moveTo(21, 15); ctx.lineTo(21, 19); ctx.quadraticCurveTo(21, 21, 19, 21)
                ctx.lineTo(5, 21); ctx.quadraticCurveTo(3, 21, 3, 19); ctx.lineTo(3, 15)
                ctx.stroke()
                ctx.save()
                ctx.translate(0, still ? 0 : 2 * icon.phase)
                ctx.beginPath()
                ctx.moveTo(7, 10); ctx.lineTo(12, 15); ctx.lineTo(17, 10)
                ctx.moveTo(12, 15); ctx.lineTo(12, 3)
                ctx.stroke()
                ctx.restore()
            } else if (icon.kind === "loading") {
                ctx.translate(12, 12)
                ctx.rotate((still ? 0 : icon.turn) * Math.PI / 180)
                ctx.translate(-12, -12)
                ctx.beginPath()
                ctx.arc(12, 12, 9, 0, 288 * Math.PI / 180, false)
                ctx.stroke()
            } else {
                ctx.translate(12, 12)
                ctx.rotate((still ? 0 : 50 * icon.phase) * Math.PI / 180)
                ctx.translate(-12, -12)
                ctx.beginPath()
                ctx.arc(12, 12, 9, 0, 270 * Math.PI / 180, false)
                ctx.bezierCurveTo(14.52, 3, 16.93, 4, 18.74, 5.74)
                ctx.lineTo(21, 8)
                ctx.moveTo(21, 3); ctx.lineTo(21, 8); ctx.lineTo(16, 8)
                ctx.stroke()
            }
        }
    }
}
