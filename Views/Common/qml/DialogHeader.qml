import QtQuick
import QtQuick.Layouts

// A dialog's heading with its close button.
RowLayout {
    id: header
    property string title
    signal closeRequested()
    Layout.fillWidth: true
    spacing: 8
    Text {
        text: header.title
        font.pixelSize: 17
        font.weight: Font.DemiBold
        color: T.c.ink
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    IconButton {
        objectName: "dialogCloseButton"
        iconName: "xmark"
        help: T.t("关闭")
        onClicked: header.closeRequested()
    }
}
