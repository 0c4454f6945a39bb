import QtQuick
import Brintovale.HUD.Native

// Scrolling level bars: every 0.06 s the recorder's level (0 below the threshold)
// is appended and the oldest sample drops out on the left (drawn in C++).
Item {
    id: wave
    property var view
    property bool isAnimating: false
    property int barCount: 20
    property real threshold: 0.08
    property bool vertical: false
    property real gain: vertical ? 16.5 : 10.5
    implicitWidth: vertical ? 20 : 80
    implicitHeight: vertical ? 24 : 16

    LevelBars {
        objectName: "levelBars"
        anchors.fill: parent
        view: wave.view
        running: wave.isAnimating && wave.visible
        barCount: wave.barCount
        threshold: wave.threshold
        vertical: wave.vertical
        gain: wave.gain
    }
}
