import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// The grouped page rows, moved through with the arrow keys, and the footer with
// the version and the update control.
FocusScope {
    id: sidebar
    property var vm
    // One pane to assistive tools: its rows and footer lie in its width.
    Accessible.role: Accessible.Pane
    Accessible.name: T.t("边栏")
    // Whether the page on show has a row (a sub-page such as the speech engines has none).
    readonly property bool selectionHasRow: vm.groups.some(g => g.rows.some(r => r.id === vm.selection))
    // Near the window's minimum height the rows draw closer, so the last ones stay
    // clear of the account block instead of scrolling under it.
    readonly property bool compact: height > 0 && height < 720

    // A modal sheet holds the window's input: its dimmer stands in the overlay, and
    // a press from an assistive tool waits as a click on the dimmed row would.
    function modalSheetOpen() {
        const overlay = sidebar.Overlay.overlay
        if (!overlay) return false
        for (let i = 0; i < overlay.children.length; ++i) {
            const child = overlay.children[i]
            if (child.visible && child.opacity > 0 && !String(child).startsWith("QQuickPopupItem")) return true
        }
        return false
    }

    function rowFor(id) {
        for (let i = 0; i < rowsRepeater.count; ++i) {
            const g = rowsRepeater.itemAt(i)
            if (!g) continue
            const r = g.rowFor(id)
            if (r) return r
        }
        return null
    }
    Connections {
        target: sidebar.vm
        function onFocusChanged() {
            const r = sidebar.rowFor(sidebar.vm.focusedItem)
            if (r) { r.forceActiveFocus(Qt.TabFocusReason); flick.ensureVisible(r) }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Flickable {
            id: flick
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: column.implicitHeight + 20
            clip: true
            // The rows' visible part, so a row under the account block reads as scrolled away.
            Accessible.role: Accessible.Pane
            boundsBehavior: Flickable.StopAtBounds
            // Shown while rows lie beyond the visible part, so none is hidden unnoticed.
            ScrollBar.vertical: ScrollBar { policy: flick.contentHeight > flick.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }
            function ensureVisible(item) {
                const p = item.mapToItem(column, 0, 0)
                if (p.y < contentY) contentY = p.y
                else if (p.y + item.height > contentY + height) contentY = p.y + item.height - height
            }
            Keys.onUpPressed: sidebar.vm.moveFocus(-1)
            Keys.onDownPressed: sidebar.vm.moveFocus(1)
            ColumnLayout {
                id: column
                x: 10
                y: sidebar.compact ? 8 : 12
                width: flick.width - 20
                spacing: sidebar.compact ? 6 : 12
                Repeater {
                    id: rowsRepeater
                    model: sidebar.vm.groups
                    delegate: ColumnLayout {
                        id: group
                        readonly property int groupIndex: index
                        Layout.fillWidth: true
                        spacing: 2
                        function rowFor(id) {
                            for (let i = 0; i < rows.count; ++i)
                                if (rows.itemAt(i) && rows.itemAt(i).itemId === id) return rows.itemAt(i)
                            return null
                        }
                        Text {
                            text: modelData.title
                            font.pixelSize: 11
                            font.weight: Font.Medium
                            color: T.c.muted
                            leftPadding: 10
                            bottomPadding: 2
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                        }
                        Repeater {
                            id: rows
                            model: modelData.rows
                            // A tab button: screen readers hear a page tab and its selection.
                            delegate: TabButton {
                                id: row
                                Accessible.onPressAction: if (enabled && !sidebar.modalSheetOpen()) clicked()
                                objectName: "sidebarRow_" + modelData.id
                                readonly property string itemId: modelData.id
                                readonly property bool selected: sidebar.vm.selection === modelData.id
                                Layout.fillWidth: true
                                implicitHeight: sidebar.compact ? 27 : 30
                                hoverEnabled: true
                                // One stop of the Tab chain, the selected row (the first while
                                // no row is selected): the arrows move between rows, Tab goes
                                // on to the page.
                                readonly property bool tabStop: selected || activeFocus
                                    || (!sidebar.selectionHasRow && group.groupIndex === 0 && index === 0)
                                focusPolicy: tabStop ? Qt.StrongFocus : Qt.ClickFocus
                                checkable: false
                                padding: 0
                                Accessible.role: Accessible.PageTab
                                Accessible.name: modelData.title
                                Accessible.selected: selected
                                Accessible.selectable: true
                                Keys.onUpPressed: sidebar.vm.moveFocus(-1)
                                Keys.onDownPressed: sidebar.vm.moveFocus(1)
                                Keys.onSpacePressed: sidebar.vm.activate(modelData.id)
                                Keys.onReturnPressed: sidebar.vm.activate(modelData.id)
                                onClicked: sidebar.vm.activate(modelData.id)
                                background: Rectangle {
                                    radius: 7
                                    color: Qt.rgba(T.c.ink.r, T.c.ink.g, T.c.ink.b,
                                                   row.pressed ? 0.1 : row.selected ? 0.065 : row.hovered ? 0.035 : 0)
                                    // Inside the row: the list clips what stands outside it.
                                    border.width: row.visualFocus ? 2 : 0
                                    border.color: T.blue
                                }
                                contentItem: RowLayout {
                                    spacing: 9
                                    NavigationMotionIcon {
                                        symbol: modelData.icon
                                        size: 13
                                        trigger: sidebar.vm.iconTriggers[modelData.id] || 0
                                        color: T.c.muted
                                        Layout.preferredWidth: 18
                                        Layout.leftMargin: 10
                                    }
                                    Text {
                                        id: label
                                        text: modelData.title
                                        font.pixelSize: 13
                                        color: row.selected ? T.c.ink : T.c.muted
                                        elide: Text.ElideRight
                                        Layout.fillWidth: !modelData.mcp
                                    }
                                    TechnologyTag { visible: modelData.mcp; text: "MCP" }
                                    Item { Layout.fillWidth: modelData.mcp; Layout.rightMargin: 10 }
                                }
                            }
                        }
                    }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; Layout.leftMargin: 12; Layout.rightMargin: 12; implicitHeight: 1; color: T.c.line }
        // The account block, when sign-in is part of this application.
        Loader {
            id: accountHeader
            objectName: "accountHeader"
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Layout.topMargin: 8
            visible: status === Loader.Ready
            function reload() {
                if (sidebar.vm.accountModel && sidebar.vm.accountHeaderSource.toString().length > 0)
                    setSource(sidebar.vm.accountHeaderSource, { model: sidebar.vm.accountModel })
                else
                    source = ""
            }
            Connections {
                target: sidebar.vm
                function onAccountChanged() {
                    if (accountHeader.item === null || accountHeader.item.model !== sidebar.vm.accountModel) accountHeader.reload()
                }
            }
            Component.onCompleted: reload()
        }
        VersionFooter {
            Layout.fillWidth: true
            Layout.margins: 8
            vm: sidebar.vm
        }
    }
}
