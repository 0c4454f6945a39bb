import QtQuick

// The live-text strip: the last line of the streamed text, its newest words kept.
Rectangle {
    id: strip
    property string text: ""
    color: "black"
    radius: height / 2
    border.width: 0.5
    border.color: Qt.rgba(1, 1, 1, 0.12)
    height: label.implicitHeight + 12
    width: Math.min(label.implicitWidth + 28, 500)
    Text {
        id: label
        anchors.fill: parent
        anchors.leftMargin: 14; anchors.rightMargin: 14
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: implicitWidth > width ? Text.AlignRight : Text.AlignHCenter
        text: strip.text
        color: Qt.rgba(1, 1, 1, 0.9)
        font.pixelSize: 13
        elide: Text.ElideLeft
        maximumLineCount: 1
    }
}
