import QtQuick
import Brintovale.Environment

// A square line icon that replays a short motion each time `trigger` changes and
// otherwise rests; with reduce motion on it always rests.
Item {
    id: root
    property string symbol
    property real size: 16
    property int trigger: 0
    property color color: "black"
    width: size
    height: size
    Accessible.ignored: true

    readonly property string motion: {
        switch (symbol) {
        case "gearshape": return "turn"
        case "mic": return "hop"
        case "chevron.left": return "nudgeLeft"
        case "panel-left-open": return "nudgeRight"
        case "panel-left-close": return "nudgeLeft"
        case "book-text": case "mailbox": return "wobble"
        case "audio-lines": case "doc.text": case "sparkles": case "cloud": case "internaldrive":
        case "rocket": case "point.3.connected.trianglepath.dotted": case "hat-glasses": case "earth":
            return "swell"
        default: return "none"
        }
    }

    Icon {
        id: glyph
        name: root.symbol
        size: root.size
        color: root.color
        transform: [
            Rotation { id: rot; origin.x: root.size / 2; origin.y: root.size / 2; angle: 0 },
            Translate { id: move; x: 0; y: 0 },
            Scale { id: swell; origin.x: root.size / 2; origin.y: root.size / 2; xScale: 1; yScale: 1 }
        ]
    }

    onTriggerChanged: {
        if (Env.reduceMotion || motion === "none")
            return
        anim.stop(); rot.angle = 0; move.x = 0; move.y = 0; swell.xScale = 1; swell.yScale = 1
        anim.start()
    }

    SequentialAnimation {
        id: anim
        ParallelAnimation {
            NumberAnimation { target: rot; property: "angle"; to: root.motion === "turn" ? 180 : (root.motion === "wobble" ? -8 : 0); duration: root.motion === "turn" ? 600 : 120; easing.type: root.motion === "turn" ? Easing.OutBack : Easing.InOutQuad }
            NumberAnimation { target: move; property: "y"; to: root.motion === "hop" ? -3 * root.size / 24 : 0; duration: 150; easing.type: Easing.InOutQuad }
            NumberAnimation { target: move; property: "x"; to: root.motion === "nudgeLeft" ? -2 * root.size / 24 : (root.motion === "nudgeRight" ? 1.5 * root.size / 24 : 0); duration: 200; easing.type: Easing.InOutQuad }
            NumberAnimation { targets: [swell]; properties: "xScale,yScale"; to: root.motion === "swell" || root.motion === "wobble" ? 1.05 : 1; duration: 200; easing.type: Easing.OutQuad }
        }
        ParallelAnimation {
            NumberAnimation { target: rot; property: "angle"; to: root.motion === "turn" ? 180 : 0; duration: 200; easing.type: Easing.InOutQuad }
            NumberAnimation { target: move; property: "y"; to: 0; duration: 150; easing.type: Easing.InOutQuad }
            NumberAnimation { target: move; property: "x"; to: 0; duration: 200; easing.type: Easing.InOutQuad }
            NumberAnimation { targets: [swell]; properties: "xScale,yScale"; to: 1; duration: 250; easing.type: Easing.InOutQuad }
        }
        // A gear that repeats every half turn looks the same at rest after the turn.
        ScriptAction { script: rot.angle = 0 }
    }
}
