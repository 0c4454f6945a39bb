import QtQuick
import Brintovale.Common

// Seventeen level bars that sway while active; `level` (0…1, or undefined for full
// height) scales them. They stand still when inactive or under reduce motion.
Item {
    id: wave
    property color color: OnboardingTheme.ink
    property bool active: false
    property var level: undefined
    property real t: 0
    implicitWidth: 17 * 2.5 + 16 * 3
    implicitHeight: 24
    Accessible.ignored: true

    readonly property real amplitude: {
        if (level === undefined || level === null) return 15
        if (isNaN(level) || level < 0) return 0
        return Math.min(4 * level, 1) * 15
    }
    Timer {
        interval: 80
        repeat: true
        running: wave.active && !T.reduceMotion && wave.visible
        onTriggered: wave.t = Date.now() / 1000 - 978307200
        onRunningChanged: if (!running) wave.t = 0
    }
    Row {
        anchors.centerIn: parent
        spacing: 3
        Repeater {
            model: 17
            Rectangle {
                width: 2.5
                height: Math.abs(Math.sin(3 * wave.t + 1.7 * index)) * wave.amplitude + 4
                radius: 1.25
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                color: index % 4 === 0 ? OnboardingTheme.alpha(wave.color, 0.6) : wave.color
            }
        }
    }
}
