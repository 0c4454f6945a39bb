import QtQuick

// The side island's loader: nine dim dots, and a comet of three bright dots that
// laps the outer ring every 0.8 s in eight discrete steps. Still (step 0) when not
// animating or when the desktop asks for reduced motion.
Item {
    id: root
    property bool isAnimating: false
    property bool reduceMotion: false
    readonly property bool running: isAnimating && !reduceMotion
    readonly property var trail: [1.0, 23 / 30, 8 / 15]
    // Ring order, counter-clockwise on screen from the bottom left; y measured down here.
    readonly property var ring: [[13.5, 77.5], [45.5, 77.5], [77.5, 77.5], [77.5, 45.5], [77.5, 13.5], [45.5, 13.5], [13.5, 13.5], [13.5, 45.5]]
    property int step: 0
    readonly property real unit: Math.min(width, height) / 91
    readonly property real ox: (width - 91 * unit) / 2
    readonly property real oy: (height - 91 * unit) / 2

    onRunningChanged: step = 0
    Timer {
        interval: 100; repeat: true; running: root.running && root.visible
        onTriggered: root.step = (root.step + 1) % 8
    }
    function opacityFor(i) {
        var idx = ((root.step - i) % 8 + 8) % 8;
        return idx < 3 ? trail[idx] : 0;
    }
    Repeater {
        model: 9
        Rectangle {
            width: 27 * root.unit; height: width; radius: width / 2
            x: root.ox + root.unit * (13.5 + 32 * (index % 3)) - width / 2
            y: root.oy + root.unit * (13.5 + 32 * Math.floor(index / 3)) - height / 2
            color: Qt.rgba(35 / 255, 36 / 255, 36 / 255, 1)
        }
    }
    Repeater {
        model: 8
        Rectangle {
            width: 27 * root.unit; height: width; radius: width / 2
            x: root.ox + root.unit * root.ring[index][0] - width / 2
            y: root.oy + root.unit * root.ring[index][1] - height / 2
            color: Qt.rgba(236 / 255, 237 / 255, 239 / 255, 1)
            opacity: root.opacityFor(index)
        }
    }
}
