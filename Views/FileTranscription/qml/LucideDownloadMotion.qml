import QtQuick

// A download arrow over a tray, drawn from two stroked paths. Each change of
// `trigger` plays one bounce of the arrow (up 2, down 2, back to rest in the
// 24-point drawing space; 0.55 s); the tray never moves.
Item {
    id: icon
    property int trigger: 0
    property color color: "#1d1d1f"
    property real arrowOffset: 0
    width: 36
    height: 36
    Accessible.ignored: true

    onTriggerChanged: bounce.restart()

    SequentialAnimation {
        id: bounce
        NumberAnimation { target: icon; property: "arrowOffset"; to: -2; duration: 150; easing.type: Easing.InOutCubic }
        NumberAnimation { target: icon; property: "arrowOffset"; to: 2; duration: 200; easing.type: Easing.InOutCubic }
        NumberAnimation { target: icon; property: "arrowOffset"; to: 0; duration: 200; easing.type: Easing.InOutCubic }
    }

    // The 24-point drawing space, drawn scaled by 1.5 (offset 1 moves the arrow 1.5 points).
    Item {
        anchors.fill: parent
        Canvas {
            objectName: "tray"
            anchors.fill: parent
            renderStrategy: Canvas.Cooperative
            onPaint: {
                const g = getContext("2d")
                g.reset()
                g.scale(1.5, 1.5)
                g.strokeStyle = icon.color
                g.lineWidth = 1.6
                g.lineCap = "round"
                g.lineJoin = "round"
                g.miterLimit = 10
                g.beginPath()
                g.moveTo(21, 15); g.lineTo(21, 19)
                g.quadraticCurveTo(21, 21, 19, 21)
                g.lineTo(5, 21)
                g.quadraticCurveTo(3, 21, 3, 19)
                g.lineTo(3, 15)
                g.stroke()
            }
        }
        Canvas {
            objectName: "arrow"
            anchors.fill: parent
            transform: Translate { y: icon.arrowOffset * 1.5 }
            onPaint: {
                const g = getContext("2d")
                g.reset()
                g.scale(1.5, 1.5)
                g.strokeStyle = icon.color
                g.lineWidth = 1.6
                g.lineCap = "round"
                g.lineJoin = "round"
                g.miterLimit = 10
                g.beginPath()
                g.moveTo(12, 3); g.lineTo(12, 15)
                g.moveTo(7, 10); g.lineTo(12, 15); g.lineTo(17, 10)
                g.stroke()
            }
        }
    }
    onColorChanged: { for (let i = 0; i < children.length; ++i) for (let j = 0; j < children[i].children.length; ++j) children[i].children[j].requestPaint() }
}
