import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// The version and the software-update state with its control.
RowLayout {
    id: footer
    property var vm
    readonly property var status: vm.updateStatus
    readonly property string kind: status.kind || "idle"
    readonly property bool usesUpdateButton: ["available", "downloading", "readyToInstall", "installing",
                                              "downloadFailed", "installationFailed", "failed", "checking"].indexOf(kind) >= 0
    spacing: 6

    function tint(name) {
        return name === "success" ? T.c.success : name === "destructive" ? T.c.destructive : name === "orange" ? T.orange : T.c.muted
    }

    Text { objectName: "versionLabel"; text: "v" + footer.vm.version; font.pixelSize: 10; color: T.c.muted }
    Item { Layout.fillWidth: true; Layout.minimumWidth: 4 }
    // Shrinks before anything else does: the sidebar keeps its width and Quit stays in it.
    RowLayout {
        visible: footer.kind !== "idle"
        spacing: 6
        Layout.fillWidth: true
        Layout.minimumWidth: 13
        Layout.maximumWidth: implicitWidth
        Rectangle { width: 7; height: 7; radius: 3.5; color: footer.tint(footer.status.color) }
        Text {
            id: summary
            objectName: "updateSummary"
            text: footer.status.text || ""
            font.pixelSize: 10
            color: T.c.muted
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.maximumWidth: Math.min(implicitWidth, 140)
            // A failure's message rarely fits the sidebar: hovering shows all of it.
            HoverHandler { id: summaryHover }
            ToolTip.visible: summaryHover.hovered && summary.truncated
            ToolTip.text: summary.text
            ToolTip.delay: 400
            Accessible.role: Accessible.StaticText
            Accessible.name: summary.text
        }
    }
    IconButton {
        objectName: "footerCheckForUpdates"
        visible: !footer.usesUpdateButton
        iconName: "arrow.triangle.2.circlepath"
        iconSize: 11
        implicitWidth: 24
        implicitHeight: 24
        help: T.t("检查更新")
        Keys.onSpacePressed: clicked()
        onClicked: footer.vm.checkForUpdates()
    }
    AbstractButton {
        id: updateButton
        Accessible.onPressAction: if (enabled) clicked()
        FocusRing {}
        objectName: "sidebarUpdateButton"
        // Grows on hover and on each click: the glyph replays its motion.
        property int animationTrigger: 0
        readonly property string title: ({ available: T.t("下载更新"), downloading: T.t("查看下载进度"), readyToInstall: T.t("安装并重新启动"),
                 installing: T.t("查看安装进度"), downloadFailed: T.t("下载失败，点击重试"),
                 installationFailed: T.t("安装失败，点击重试"), failed: T.t("检查更新失败，点击重试"),
                 checking: T.t("正在检查更新") })[footer.kind] || ""
        visible: footer.usesUpdateButton
        enabled: footer.kind !== "checking"
        implicitWidth: 28
        implicitHeight: 28
        hoverEnabled: true
        focusPolicy: Qt.StrongFocus
        onHoveredChanged: if (hovered) animationTrigger += 1
        onClicked: {
            animationTrigger += 1
            footer.vm.checkForUpdates()
        }
        Accessible.role: Accessible.Button
        Accessible.name: title
        ToolTip.visible: hovered && title.length > 0
        ToolTip.text: title
        ToolTip.delay: 600
        background: Rectangle { radius: 14; color: T.c.surface }
        contentItem: Item {
            AccountUpdateIcon {
                objectName: "accountUpdateIcon"
                anchors.centerIn: parent
                kind: footer.kind === "available" ? "download"
                    : (footer.kind === "downloading" || footer.kind === "installing" || footer.kind === "checking") ? "loading" : "restart"
                trigger: updateButton.animationTrigger
                color: footer.kind.indexOf("ailed") >= 0 ? T.c.destructive : T.c.ink
            }
        }
    }
    // Quitting from the window: on a desktop without a tray this is the only way out.
    IconButton {
        objectName: "quitButton"
        iconName: "power"
        iconSize: 12
        implicitWidth: 24
        implicitHeight: 24
        help: T.t("退出 Brintovale")
        Keys.onSpacePressed: clicked()
        onClicked: footer.vm.quit()
    }
}
