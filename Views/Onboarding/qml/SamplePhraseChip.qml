import QtQuick
import QtQuick.Layouts
import Brintovale.Common

// The sentence the user is invited to say, under a small caption.
ColumnLayout {
    id: chip
    property string phrase
    spacing: 6
    Text { text: T.t("试着说"); font.pixelSize: 11; color: OnboardingTheme.muted }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: row.implicitHeight + 16
        radius: 14
        color: OnboardingTheme.paper
        border.width: 1
        border.color: OnboardingTheme.line
        RowLayout {
            id: row
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 8
            Rectangle {
                width: 28
                height: 28
                radius: 14
                color: OnboardingTheme.apricot
                Icon { anchors.centerIn: parent; name: "mic.fill"; size: 16; color: OnboardingTheme.ink }
            }
            Text {
                Layout.fillWidth: true
                text: "\u201C" + chip.phrase + "\u201D"
                font.pixelSize: 13
                wrapMode: Text.Wrap
                color: OnboardingTheme.ink
            }
        }
    }
}
