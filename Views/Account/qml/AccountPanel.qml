import QtQuick
import QtQuick.Layouts

// The account panel's content: the status card over the version line.
ColumnLayout {
    id: panel
    required property QtObject model
    property string versionText: "v" + Qt.application.version
    signal signInOpened()
    AccountPalette { id: palette }
    spacing: 10
    AccountStatusCard { Layout.fillWidth: true; model: panel.model; onSignInOpened: panel.signInOpened() }
    Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.1) }
    Text { text: panel.versionText; font.pixelSize: 10; color: palette.muted }
}
