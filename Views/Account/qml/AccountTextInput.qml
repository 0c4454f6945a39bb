import QtQuick
import QtQuick.Controls

// A plain field on the canvas tint with a hairline that thickens while focused.
TextField {
    id: field
    AccountPalette { id: palette }
    leftPadding: 10
    rightPadding: 10
    topPadding: 8
    bottomPadding: 8
    font.pixelSize: 13
    color: palette.ink
    placeholderTextColor: "#8A8690"
    selectByMouse: true
    Accessible.name: placeholderText
    background: Rectangle {
        radius: 7
        color: Qt.rgba(palette.canvas.r, palette.canvas.g, palette.canvas.b, 0.5)
        border.width: field.activeFocus ? 1.5 : 1
        border.color: field.activeFocus ? palette.ink : Qt.rgba(0, 0, 0, 0.16)
    }
}
