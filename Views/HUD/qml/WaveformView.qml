import QtQuick

// Scrolling level bars: every 0.06 s the recorder's level (0 below the threshold)
// is appended and the oldest sample drops out on the left.
Item {
    id: wave
    property var view
    property bool isAnimating: false
    property int barCount: 20
    property real threshold: 0.08
    property bool vertical: false
    property real gain: vertical ? 16.5 : 10.5
    property var samples: []
    implicitWidth: vertical ? 20 : 80
    implicitHeight: vertical ? 24 : 16

    Component.onCompleted: {
        var s = [];
        for (var i = 0; i < barCount; ++i) s.push(0);
        samples = s;
    }
    function barLength(x) { return (x > 0) ? 1.5 + gain * Math.sqrt(x) : 1.5; }
    function tick() {
        var level = view ? view.audioLevel() : 0;
        var sample = level >= threshold ? level : 0;
        var s = samples.slice(1);
        s.push(sample);
        samples = s;
    }
    Timer {
        interval: 60; repeat: true
        running: wave.isAnimating && wave.visible
        onTriggered: wave.tick()
    }
    Row {
        visible: !wave.vertical
        anchors.centerIn: parent
        spacing: 2
        opacity: 0.92
        Repeater {
            model: wave.barCount
            Rectangle {
                width: 2; color: "white"
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                height: wave.barLength(wave.samples[index] || 0)
            }
        }
    }
    Column {
        visible: wave.vertical
        anchors.centerIn: parent
        spacing: 1
        Repeater {
            model: wave.vertical ? wave.barCount : 0
            Rectangle {
                height: 1.5; color: Qt.rgba(1, 1, 1, 0.92)
                anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
                width: wave.barLength(wave.samples[index] || 0)
            }
        }
    }
}
