import QtQuick

// The floating card of the account menu: `inset` points of transparent margin
// around a rounded card with a hairline border (a square card filling the window
// when the margin is 0). Escape asks to close it.
Item {
    id: root
    required property QtObject model
    property string versionText: "v" + Qt.application.version
    property int inset: 16
    signal dismissRequested()
    AccountPalette { id: palette }
    implicitWidth: 280 + 2 * inset
    implicitHeight: content.implicitHeight + 24 + 2 * inset
    Rectangle {
        anchors.fill: parent
        anchors.margins: root.inset
        radius: root.inset > 0 ? 14 : 0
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
            onSignInOpened: root.dismissRequested()
        }
    }
}
