import QtQuick
import QtQuick.Layouts

// A drawn application window around caller content: three dots, a centred title
// and an optional note at the right of the title bar.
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
            Row {
                spacing: 6
                Rectangle { width: 10; height: 10; radius: 5; color: OnboardingTheme.apricot }
                Rectangle { width: 10; height: 10; radius: 5; color: OnboardingTheme.lilac }
                Rectangle { width: 10; height: 10; radius: 5; color: OnboardingTheme.alpha(OnboardingTheme.ink, 0.18) }
            }
            Item { Layout.fillWidth: true }
            Text { text: chrome.title; font.pixelSize: 12; color: OnboardingTheme.muted }
            Item { Layout.fillWidth: true }
            Text {
                visible: chrome.trailingInfo !== undefined
                text: chrome.trailingInfo !== undefined ? chrome.trailingInfo : ""
                font.pixelSize: 11
                color: OnboardingTheme.muted
            }
            Item { visible: chrome.trailingInfo === undefined; width: 42; height: 10 }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: OnboardingTheme.line }
        Item {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
