import QtQuick
import QtQuick.Layouts
import Brintovale.Common

// The two-column page: eyebrow, title, subtitle and the closing line on the left,
// the step's own content on the right.
Item {
    id: page
    property string eyebrow
    property string title
    property string subtitle
    property color accent: OnboardingTheme.apricot
    default property alias content: right.data

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 36
        anchors.rightMargin: 36
        anchors.topMargin: 24
        anchors.bottomMargin: 24
        spacing: 36

        ColumnLayout {
            Layout.preferredWidth: 252
            Layout.maximumWidth: 252
            Layout.fillHeight: true
            Layout.topMargin: 16
            Layout.bottomMargin: 16
            spacing: 20
            Row {
                spacing: 8
                Rectangle { width: 22; height: 4; radius: 2; color: page.accent; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    text: page.eyebrow
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    font.letterSpacing: 1.5
                    color: OnboardingTheme.muted
                }
            }
            Text {
                Layout.fillWidth: true
                text: page.title
                font.family: "serif"
                font.pixelSize: 38
                lineHeight: 1.12
                wrapMode: Text.Wrap
                color: OnboardingTheme.ink
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Text {
                Layout.fillWidth: true
                text: page.subtitle
                font.pixelSize: 14
                lineHeight: 1.45
                wrapMode: Text.Wrap
                color: OnboardingTheme.muted
            }
            Item { Layout.fillHeight: true; Layout.minimumHeight: 16 }
            Text {
                Layout.fillWidth: true
                text: T.t("A little less typing.\nA little more you.")
                font.family: "serif"
                font.pixelSize: 17
                font.italic: true
                lineHeight: 1.25
                wrapMode: Text.Wrap
                color: OnboardingTheme.alpha(OnboardingTheme.muted, 0.75)
            }
        }
        Item {
            id: right
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
