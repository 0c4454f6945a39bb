import QtQuick

// A dot with an optional status line, over which a bright band sweeps from left to
// right: 0.5 s wait, then a 1.2 s sweep in every 2 s cycle. Static with reduced motion.
Item {
    id: shimmer
    property string status: ""
    property bool reduceMotion: false
    property real initialDelay: 0.5
    property real cycleDuration: 2.0
    property real sweepDuration: 1.2
    readonly property double startMs: Date.now()
    property real bandX: -0.9
    implicitWidth: row.implicitWidth
    implicitHeight: Math.max(14, row.implicitHeight)

    function bandAt(elapsed) {
        var t = Math.max(0, elapsed - initialDelay);
        var p = (t % cycleDuration) / sweepDuration;
        if (isNaN(p)) return -0.9;
        return -0.9 + 2.8 * Math.min(p, 1);
    }
    Timer {
        interval: 33; repeat: true; running: !shimmer.reduceMotion && shimmer.visible
        onTriggered: shimmer.bandX = shimmer.bandAt((Date.now() - shimmer.startMs) / 1000)
    }
    Row {
        id: row
        spacing: 6
        anchors.verticalCenter: parent.verticalCenter
        Item {
            width: 14; height: 14
            Rectangle {
                anchors.centerIn: parent; width: 10; height: 10; radius: 5
                color: shimmer.tone(0.05)
            }
        }
        Text {
            visible: shimmer.status !== ""
            text: shimmer.status
            textFormat: Text.PlainText
            font.pixelSize: 12; font.weight: Font.Medium; font.family: "monospace"
            color: shimmer.tone(0.55)
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    // The band's brightness at a horizontal position of the row (0..1).
    function tone(pos) {
        if (reduceMotion) return Qt.rgba(1, 1, 1, 0.62);
        var local = (pos - bandX) / 0.85;
        var a = 0.38;
        if (local > 0.28 && local < 0.72)
            a = 0.38 + 0.62 * (1 - Math.abs(local - 0.5) / 0.22);
        return Qt.rgba(1, 1, 1, a);
    }
}
