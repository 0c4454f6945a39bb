import QtQuick
import QtQuick.Layouts

// A drawn application window around caller content, as a Linux window manager
// draws one: a centred title, an optional note, and minimise, maximise and close
// at the right of the title bar.
Rectangle {
    id: chrome
    property string title
    property var trailingInfo: undefined
    default property alias content: body.data
    radius: 16
    color: OnboardingTheme.paper
    border.width: 1
    border.color: OnboardingTheme.line
    clip: true

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 1
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            spacing: 6
            Item { width: 54; height: 10 }
            Item { Layout.fillWidth: true }
            Text { text: chrome.title; font.pixelSize: 12; color: OnboardingTheme.muted }
            Item { Layout.fillWidth: true }
            Text {
                visible: chrome.trailingInfo !== undefined
                text: chrome.trailingInfo !== undefined ? chrome.trailingInfo : ""
                font.pixelSize: 11
                color: OnboardingTheme.muted
            }
            Row {
                spacing: 4
                Repeater {
                    model: ["\u2013", "\u25a1", "\u2715"]
                    Text {
                        required property string modelData
                        width: 14
                        horizontalAlignment: Text.AlignHCenter
                        text: modelData
                        font.pixelSize: 10
                        color: OnboardingTheme.alpha(OnboardingTheme.ink, 0.45)
                        Accessible.ignored: true
                    }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: OnboardingTheme.line }
        Item {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
