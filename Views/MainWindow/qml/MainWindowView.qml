import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common
import Brintovale.Environment

// The main window: the sidebar beside the selected page, a 44-point top band with
// the sidebar toggle, the back button and the title strip.
Rectangle {
    id: root
    property var vm
    color: T.c.canvas
    implicitWidth: 1080
    implicitHeight: 760

    readonly property int band: 44

    // Ctrl+Q quits, from any page of the window.
    Shortcut {
        sequences: [StandardKey.Quit]
        context: Qt.WindowShortcut
        onActivated: root.vm.quit()
    }
    readonly property int sidebarWidth: 248

    // The sidebar column.
    Item {
        id: sidebarColumn
        x: 0
        y: 0
        width: root.vm.showSidebar ? root.sidebarWidth : 0
        height: parent.height
        clip: true
        enabled: root.vm.showSidebar
        visible: width > 0
        Behavior on width { enabled: !T.reduceMotion; NumberAnimation { duration: 240; easing.type: Easing.InOutQuad } }
        Rectangle { anchors.fill: parent; color: T.c.sidebar }
        Sidebar {
            id: sidebar
            objectName: "sidebar"
            vm: root.vm
            y: root.band
            width: root.sidebarWidth
            height: parent.height - root.band
        }
    }
    Rectangle {
        id: divider
        x: sidebarColumn.width
        width: root.vm.showSidebar ? 1 : 0
        height: parent.height
        color: T.c.line
    }

    // The page column: the page keeps its width W - 249 whether or not the sidebar shows.
    Item {
        id: pageColumn
        x: divider.x + divider.width
        y: root.band
        width: parent.width - x
        height: parent.height - root.band
        Item {
            id: pageArea
            width: Math.max(0, root.width - 249)
            height: parent.height
            anchors.horizontalCenter: parent.horizontalCenter
            // Each page gets its context object as `vm` before its bindings run. A page is
            // made on its first visit and kept, hidden while another shows: tearing a page
            // down while the accessibility bridge watches crashed the application in Qt's
            // item destruction, so pages are only dropped when their slot is replaced.
            Item {
                id: pageLoader
                objectName: "pageLoader"
                anchors.fill: parent
                property var pages: ({})
                property var sources: ({})
                property Item item: null
                property int status: 0 // 1 (ready) while the selected page shows
                function reload() {
                    for (const key in pages)
                        if (pages[key]) pages[key].visible = false
                    item = null
                    status = 0
                    if (!root.vm.pageAvailable)
                        return
                    const key = root.vm.selection
                    let page = pages[key]
                    if (page && (page.vm !== root.vm.pageContext || sources[key] !== root.vm.pageSource.toString())) {
                        page.destroy()
                        page = null
                    }
                    if (!page) {
                        const component = Qt.createComponent(root.vm.pageSource)
                        if (component.status !== Component.Ready) {
                            console.warn(component.errorString())
                            return
                        }
                        page = component.createObject(pageLoader, { vm: root.vm.pageContext })
                        page.anchors.fill = pageLoader
                        sources[key] = root.vm.pageSource.toString()
                        pages[key] = page
                    }
                    page.visible = true
                    item = page
                    status = 1
                }
                Connections {
                    target: root.vm
                    function onPageChanged() { pageLoader.reload() }
                }
                Component.onCompleted: reload()
            }
            // A page whose service is not there yet says so.
            ColumnLayout {
                objectName: "pageUnavailable"
                visible: root.vm.selection.length > 0 && !root.vm.pageAvailable && root.vm.selection !== "manualNote"
                anchors.centerIn: parent
                spacing: 8
                Text { text: root.vm.pageTitle; font.pixelSize: 18; font.weight: Font.DemiBold; color: T.c.ink; Layout.alignment: Qt.AlignHCenter; Accessible.role: Accessible.Heading; Accessible.name: text }
                Text { text: T.t("此功能尚不可用。"); font.pixelSize: 13; color: T.c.muted; Layout.alignment: Qt.AlignHCenter; Accessible.name: text }
            }
            // The note-taker page without a signed-in user.
            ColumnLayout {
                objectName: "signInPrompt"
                visible: root.vm.selection === "manualNote" && !root.vm.signedIn
                anchors.centerIn: parent
                spacing: 16
                Text { text: T.t("登录后可创建和保存笔记。"); Accessible.name: text; font.pixelSize: 13; color: T.c.ink; Layout.alignment: Qt.AlignHCenter }
                ToolbarButton {
                    objectName: "signInButton"
                    visible: root.vm.signInConfigured
                    Layout.alignment: Qt.AlignHCenter
                    text: T.t("登录")
                    enabled: root.vm.signInAvailable
                    onClicked: root.vm.presentSignIn()
                }
                Text { visible: root.vm.signInConfigured && !root.vm.signInAvailable; text: T.t("登录服务尚不可用。"); font.pixelSize: 11; color: T.c.muted; Layout.alignment: Qt.AlignHCenter }
                Text {
                    objectName: "signInNotice"
                    visible: root.vm.signInNotice.length > 0
                    text: root.vm.signInNotice
                    Accessible.name: text
                    font.pixelSize: 11
                    color: T.c.muted
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    Layout.maximumWidth: 420
                    Layout.alignment: Qt.AlignHCenter
                }
            }
            Text {
                visible: root.vm.selection.length === 0
                text: T.t("请选择左侧菜单")
                anchors.horizontalCenter: parent.horizontalCenter
                y: 24
                color: T.c.muted
                font.pixelSize: 13
            }
        }
    }

    // Title strip over the page column (the whole width while the sidebar is collapsed).
    Rectangle {
        id: titleStrip
        x: root.vm.showSidebar ? 249 : 0
        width: parent.width - x
        height: root.band
        color: T.c.canvas
        Row {
            anchors.centerIn: parent
            spacing: 6
            Icon { name: "audio-lines"; size: 14; color: T.c.muted; anchors.verticalCenter: parent.verticalCenter }
            Text { text: T.t("Brintovale"); font.pixelSize: 13; font.weight: Font.DemiBold; color: T.c.muted; anchors.verticalCenter: parent.verticalCenter }
        }
    }

    // Sidebar toggle.
    AbstractButton {
        id: toggle
        Accessible.onPressAction: if (enabled) clicked()
        FocusRing {}
        objectName: "sidebarToggle"
        property int trigger: 0
        x: 92 - 64
        y: (root.band - height) / 2
        width: 28
        height: 28
        hoverEnabled: true
        focusPolicy: Qt.StrongFocus
        onHoveredChanged: if (hovered) trigger += 1
        onClicked: root.vm.toggleSidebar()
        Accessible.role: Accessible.Button
        Accessible.name: root.vm.showSidebar ? T.t("隐藏边栏") : T.t("显示边栏")
        ToolTip.visible: hovered
        ToolTip.text: Accessible.name
        background: Rectangle { radius: 14; color: toggle.hovered ? Qt.rgba(T.c.line.r, T.c.line.g, T.c.line.b, 0.45) : "transparent" }
        contentItem: Item {
            NavigationMotionIcon {
                anchors.centerIn: parent
                symbol: root.vm.showSidebar ? "panel-left-close" : "panel-left-open"
                size: 15
                trigger: toggle.trigger
                color: T.c.muted
            }
        }
    }
    Shortcut {
        sequence: "Ctrl+Meta+S"
        onActivated: root.vm.toggleSidebar()
    }

    // Back button of the sub-pages.
    AbstractButton {
        id: backButton
        Accessible.onPressAction: if (enabled) clicked()
        FocusRing {}
        objectName: "backButton"
        property int trigger: 0
        visible: root.vm.backVisible
        x: root.vm.showSidebar ? 257 : 132 - 64
        y: (root.band - height) / 2
        width: 42
        height: 28
        hoverEnabled: true
        onHoveredChanged: if (hovered) trigger += 1
        onClicked: root.vm.back()
        Accessible.role: Accessible.Button
        Accessible.name: root.vm.backAccessibleName
        ToolTip.visible: hovered
        ToolTip.text: root.vm.backTooltip
        background: Rectangle {
            radius: 14
            color: backButton.hovered ? Qt.rgba(T.c.line.r, T.c.line.g, T.c.line.b, 0.45) : T.c.canvas
            border.color: T.c.line
            border.width: 0.5
        }
        contentItem: Row {
            spacing: 5
            leftPadding: 6
            NavigationMotionIcon { symbol: "chevron.left"; size: 10; trigger: backButton.trigger; color: T.c.icon; anchors.verticalCenter: parent.verticalCenter }
            Icon { name: root.vm.backIcon; size: 14; color: T.c.icon; anchors.verticalCenter: parent.verticalCenter }
        }
    }

    // The tray popover's content, for desktops without a tray host: a control at the
    // right end of the top band opens it over the page.
    IconButton {
        id: popoverButton
        objectName: "popoverButton"
        visible: !!root.vm.popoverModel
        x: root.width - width - 12
        y: (root.band - height) / 2
        iconName: "tray"
        iconSize: 15
        help: T.t("最近内容与状态")
        readonly property bool unseen: !!root.vm.popoverModel && root.vm.popoverModel.hasUnseenRecovery
        Accessible.description: unseen ? root.vm.popoverModel.unseenRecoveryText : ""
        ToolTip.text: unseen ? help + " — " + root.vm.popoverModel.unseenRecoveryText : help
        // A kept dictation no popover has shown yet: a dot until the popover shows it.
        Rectangle {
            objectName: "unseenRecoveryMark"
            visible: popoverButton.unseen
            width: 8
            height: 8
            radius: 4
            x: parent.width - width - 3
            y: 3
            color: T.orange
            border.color: T.c.canvas
            border.width: 1
        }
        // A press outside closes the panel before this click arrives: that click only closes.
        onClicked: {
            if (popover.opened) popover.close()
            else if (Date.now() - popover.closedAt > 300) popover.open()
        }
    }
    Popup {
        id: popover
        objectName: "windowPopover"
        x: root.width - width - 12
        y: root.band
        padding: 0
        width: 320
        height: Math.min(root.height - root.band - 12, popoverContent.implicitHeight)
        SheetName { sheet: popover; name: T.t("最近内容与状态") }
        focus: true
        property double closedAt: 0
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        background: Rectangle { color: T.c.surface; radius: 10; border.color: T.c.line; border.width: 1 }
        onOpened: if (root.vm.popoverModel) { root.vm.popoverModel.invalidate(); root.vm.popoverModel.startHeartbeat() }
        onClosed: {
            closedAt = Date.now()
            if (root.vm.popoverModel) root.vm.popoverModel.stopHeartbeat()
        }
        contentItem: Flickable {
            clip: true
            contentHeight: popoverContent.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            Loader {
                id: popoverContent
                width: 320
                active: !!root.vm.popoverModel
                sourceComponent: MenuBarView {
                    objectName: "windowPopoverContent"
                    width: 320
                    inWindow: true
                    vm: root.vm.popoverModel
                }
            }
        }
        Connections {
            target: root.vm.popoverModel
            function onDismissRequested() { popover.close() }
        }
    }
}
