import QtQuick
import Brintovale.Environment

// A square line icon that plays its symbol's short motion once each time `trigger`
// changes and otherwise rests; with reduce motion on it always shows the rest pose.
// The motion time is the seconds since the last trigger change; a change during a
// motion starts it again from 0.
Item {
    id: root
    property string symbol
    property real size: 16
    property int trigger: 0
    property color color: "black"
    property real motionTime: 0
    width: size
    height: size
    Accessible.ignored: true

    NavigationMotionGlyph {
        id: glyph
        objectName: "motionGlyph"
        anchors.fill: parent
        symbol: root.symbol
        color: root.color
        time: Env.reduceMotion ? 0 : root.motionTime
    }

    onTriggerChanged: {
        ramp.stop()
        root.motionTime = 0
        ramp.to = glyph.duration
        ramp.duration = Math.round(glyph.duration * 1000)
        ramp.start()
    }

    NumberAnimation {
        id: ramp
        target: root
        property: "motionTime"
        from: 0
        easing.type: Easing.Linear
    }
}
