import QtQuick
import QtQuick.Layouts

// One status (info) or error line of the sign-in sheet, shown as given.
Rectangle {
    id: banner
    property string message: ""
    property string kind: "info"
    AccountPalette { id: palette }
    readonly property color kindColor: kind === "error" ? palette.destructive : palette.ink
    radius: 14
    color: Qt.rgba(kindColor.r, kindColor.g, kindColor.b, 0.08)
    implicitHeight: row.implicitHeight + 24
    implicitWidth: row.implicitWidth + 28
    Accessible.role: Accessible.StaticText
    Accessible.name: message

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 10
        Image {
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
            source: banner.kind === "error" ? "icons/warning.svg" : "icons/info.svg"
            sourceSize: Qt.size(32, 32)
        }
        Text {
            Layout.fillWidth: true
            text: banner.message
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: palette.ink
        }
    }
}
