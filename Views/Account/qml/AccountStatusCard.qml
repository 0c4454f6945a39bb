import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Who is signed in, with the sign-out button; or the invitation to sign in.
ColumnLayout {
    id: card
    required property QtObject model
    property bool reduceMotion: false
    readonly property string lang: model.language
    // The sign-in sheet opens in a window of its own: whatever holds this card closes.
    signal signInOpened()
    AccountPalette { id: palette }
    spacing: 12

    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        Loader {
            Layout.preferredWidth: 36
            Layout.preferredHeight: 36
            sourceComponent: card.model.signedIn ? signedInAvatar : signedOutAvatar
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: card.model.signedIn ? card.model.displayName : card.model.t("账号", card.lang)
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: palette.ink
                elide: card.model.signedIn ? Text.ElideRight : Text.ElideNone
                maximumLineCount: card.model.signedIn ? 1 : 100
            }
            Text {
                objectName: "cardStatusLine"
                Layout.fillWidth: true
                text: card.model.signedIn ? card.model.email : card.model.statusLine
                font.pixelSize: 11
                color: palette.muted
                wrapMode: card.model.signedIn ? Text.NoWrap : Text.Wrap
                elide: Text.ElideRight
                maximumLineCount: card.model.signedIn ? 1 : 2
            }
        }
        Item { Layout.minimumWidth: 8; Layout.fillWidth: false }
        AccountButton {
            id: signOutButton
            objectName: "signOutButton"
            visible: card.model.signedIn
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
            text: ""
            Accessible.name: card.model.t("退出登录", card.lang)
            background: Item {
                Rectangle {
                    anchors.fill: parent
                    anchors.margins: -3
                    radius: 8
                    color: "transparent"
                    border.width: 2
                    border.color: palette.ink
                    visible: signOutButton.visualFocus
                }
            }
            contentItem: AccountLogoutIcon { reduceMotion: card.reduceMotion }
            hoverEnabled: true
            ToolTip.visible: hovered
            ToolTip.delay: 500
            ToolTip.text: card.model.t("退出登录", card.lang)
            onClicked: card.model.signOut()
        }
    }
    AccountButton {
        objectName: "signInButton"
        visible: !card.model.signedIn
        primary: true
        enabled: card.model.configured
        text: card.model.t("登录或创建账号", card.lang)
        onClicked: { card.model.openSignIn(); card.signInOpened() }
    }

    Component { id: signedInAvatar; ProfileAvatarView { avatarURL: card.model.avatarURL; initials: card.model.initials } }
    Component { id: signedOutAvatar; DefaultAccountAvatar {} }
}
