import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Brintovale.Account

// The account row of the sidebar; it opens the floating account panel with the
// status card. Disabled while sign-in is still starting.
Item {
    id: header
    required property QtObject model
    property bool isAccountPresented: false
    property double dismissedByFocusAt: 0
    onIsAccountPresentedChanged: isAccountPresented ? panel.present() : panel.hide()
    property string versionText: "v" + Qt.application.version
    readonly property string lang: model.language
    AccountPalette { id: palette }
    implicitHeight: 52
    implicitWidth: 240

    AbstractButton {
        id: row
        Accessible.onPressAction: if (enabled) clicked()
        objectName: "accountRow"
        anchors.fill: parent
        anchors.margins: 2
        enabled: header.model.authReady
        hoverEnabled: true
        focusPolicy: Qt.StrongFocus
        Accessible.name: header.model.headerAccessibleName
        Keys.onSpacePressed: (event) => {
            if (event.modifiers === Qt.NoModifier && !header.isAccountPresented) row.clicked()
        }
        // A press on this row while the panel is open takes the focus from the
        // panel, which closes it (just before or just after the press arrives);
        // the click that follows must not open it again.
        property bool pressClosesPanel: false
        onPressed: pressClosesPanel = header.isAccountPresented || Date.now() - header.dismissedByFocusAt < 150
        onClicked: {
            const closing = pressClosesPanel
            pressClosesPanel = false
            header.isAccountPresented = closing ? false : !header.isAccountPresented
        }
        background: Rectangle {
            radius: 8
            color: row.hovered ? Qt.rgba(0, 0, 0, 0.045) : "transparent"
            Rectangle {
                anchors.fill: parent
                anchors.margins: -3
                radius: 8
                color: "transparent"
                border.width: 2
                border.color: palette.ink
                visible: row.visualFocus
            }
        }
        contentItem: RowLayout {
            spacing: 10
            Loader {
                Layout.leftMargin: 8
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                sourceComponent: header.model.signedIn ? signedInAvatar : signedOutAvatar
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Text {
                    Layout.fillWidth: true
                    text: header.model.headerFirstLine
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    color: palette.ink
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Text {
                    objectName: "headerSecondLine"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: header.model.headerSecondLine
                    font.pixelSize: 11
                    color: palette.muted
                    wrapMode: Text.Wrap
                }
            }
            Image {
                Layout.rightMargin: 8
                Layout.preferredWidth: 9
                Layout.preferredHeight: 9
                source: "icons/chevrons.svg"
                sourceSize: Qt.size(18, 18)
                Accessible.ignored: true
            }
        }
    }

    // The floating account panel: closes on Escape, a click outside or when the
    // application loses focus; it opens above the row when there is room, else below.
    // A tool window, not a pop-up: pop-ups are left out of the accessibility tree,
    // so screen readers could not reach its entries; losing the focus closes it.
    // Without a compositing manager nothing blends the transparent margin (it would
    // show black), so the card then fills the window. The window itself stays
    // transparent: its surface keeps the alpha channel a compositor started later needs.
    Window {
        id: panel
        objectName: "accountPanel"
        readonly property int inset: Compositing.running ? 16 : 0
        title: header.model.headerAccessibleName
        flags: Qt.Tool | Qt.FramelessWindowHint | Qt.NoDropShadowWindowHint | Qt.WindowStaysOnTopHint
        color: "transparent"
        width: content.implicitWidth
        height: content.implicitHeight
        // Placed before it is shown: a window that maps without a position of its
        // own is put where the window manager likes (openbox: a free corner of the
        // screen), and a move asked for after the map does not always win.
        function place() {
            const origin = header.mapToGlobal(0, 0)
            const above = origin.y - height + inset - 6
            const top = above >= (screen ? screen.virtualY : 0) ? above : origin.y + header.height + 6 - inset
            // In one request: moved one edge at a time, a shown window would jump.
            setGeometry(origin.x - inset, top, width, height)
        }
        function present() {
            place()
            placedOnceDrawn = false
            show()
            requestActivate()
        }
        // Shown again at another place, the window can believe itself at 0,0 (and so its
        // box on the accessibility bus): the window manager takes it into its frame before
        // the toolkit asks the server where the move left it, and the answer is the new
        // frame's place before the frame moves. Drawn, it has its frame where it shows;
        // placed again, it knows it.
        property bool placedOnceDrawn: true
        onFrameSwapped: if (!placedOnceDrawn) {
            placedOnceDrawn = true
            place()
        }
        // The margin comes and goes with a compositing manager, and with it the
        // size: the card stays against the row.
        onWidthChanged: if (visible) place()
        onHeightChanged: if (visible) place()
        onVisibleChanged: if (!visible) header.isAccountPresented = false
        onActiveChanged: if (!active && visible) header.isAccountPresented = false
        // A tool window counts as active while its parent window has the focus,
        // so a click into the main window leaves `active` alone: the scene's
        // own focus, which leaves with the window's, tells instead.
        Connections {
            target: panel.contentItem
            function onActiveFocusChanged() {
                if (!panel.contentItem.activeFocus && panel.visible) {
                    header.dismissedByFocusAt = Date.now()
                    header.isAccountPresented = false
                }
            }
        }

        AccountMenuPanel {
            id: content
            anchors.fill: parent
            model: header.model
            versionText: header.versionText
            inset: panel.inset
            onDismissRequested: header.isAccountPresented = false
        }
    }

    Component { id: signedInAvatar; ProfileAvatarView { avatarURL: header.model.avatarURL; initials: header.model.initials } }
    Component { id: signedOutAvatar; DefaultAccountAvatar {} }
}
