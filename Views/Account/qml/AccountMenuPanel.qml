import QtQuick

// The floating card of the account menu: 16 points of transparent margin around
// a rounded card with a hairline border. Escape asks to close it.
Item {
    id: root
    required property QtObject model
    property string versionText: "v" + Qt.application.version
    signal dismissRequested()
    AccountPalette { id: palette }
    implicitWidth: 280 + 32
    implicitHeight: content.implicitHeight + 24 + 32
    Rectangle {
        anchors.fill: parent
        anchors.margins: 16
        radius: 14
        color: palette.surface
        border.width: 0.5
        border.color: Qt.rgba(palette.line.r, palette.line.g, palette.line.b, 0.7)
        focus: true
        Keys.onEscapePressed: root.dismissRequested()
        AccountPanel {
            id: content
            x: 12
            y: 12
            width: parent.width - 24
            model: root.model
            versionText: root.versionText
        }
    }
}
