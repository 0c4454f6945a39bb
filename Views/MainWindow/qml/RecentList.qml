import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// Recent texts (a click copies the full text again) and failed recordings (a click
// runs them again); 44 points a row.
ColumnLayout {
    id: list
    property var vm
    property var entries: []
    spacing: 0
    implicitHeight: 44 * entries.length

    // Counted, not the rows themselves: the menu's model is made anew on every change
    // of it, and a new list would remake every row (and every accessible object the
    // desktop's accessibility clients then keep for good). The rows stay; their data
    // follows the list.
    Repeater {
        model: list.entries.length
        delegate: Item {
            id: row
            // A row past a shortened list reads as empty until it goes.
            readonly property var entry: list.entries[index]
                ?? ({ id: "", title: "", detail: "", icon: "", help: "", accessibleName: "", enabled: false,
                      isRecovery: false, hasRetainedText: false, controls: [] })
            objectName: "recentRow" + index
            Layout.fillWidth: true
            implicitHeight: 44
            readonly property bool copied: list.vm.copiedID === row.entry.id
            readonly property string entryId: row.entry.id
            HoverHandler { id: hover }
            Rectangle { anchors.fill: parent; radius: 6; color: hover.hovered ? Qt.rgba(T.c.ink.r, T.c.ink.g, T.c.ink.b, 0.08) : "transparent" }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 4
                anchors.topMargin: 5
                anchors.bottomMargin: 5
                spacing: 4
                AbstractButton {
                    Accessible.onPressAction: if (enabled) clicked()
                    FocusRing {}
                    objectName: "recentPrimary" + index
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    enabled: !!row.entry.enabled
                    Accessible.role: Accessible.Button
                    Accessible.name: row.entry.accessibleName
                    // A kept run's name says how to retry; what failed is read from its title.
                    Accessible.description: row.entry.isRecovery ? row.entry.title : ""
                    ToolTip.visible: hovered
                    ToolTip.text: row.entry.help
                    ToolTip.delay: 600
                    hoverEnabled: true
                    onClicked: list.vm.activateRow(row.entry.id)
                    contentItem: RowLayout {
                        spacing: 8
                        Icon { name: row.entry.icon; size: 12; color: row.entry.isRecovery ? T.c.destructive : T.c.muted }
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            Text { text: row.entry.title; font.pixelSize: 11; color: row.entry.isRecovery ? T.c.destructive : T.c.ink; elide: Text.ElideRight; Layout.fillWidth: true; maximumLineCount: 1 }
                            Text { text: row.entry.detail; font.pixelSize: 10; color: T.c.muted; elide: Text.ElideRight; Layout.fillWidth: true }
                        }
                        RowLayout {
                            visible: hover.hovered && !row.entry.isRecovery
                            spacing: 3
                            Icon { name: row.copied ? "checkmark" : "doc.on.doc"; size: 12; color: row.copied ? T.c.success : T.c.muted }
                            Text { visible: row.copied; text: T.t("已复制"); font.pixelSize: 10; color: T.c.muted }
                        }
                    }
                }
                IconButton { visible: row.entry.isRecovery && !!row.entry.hasRetainedText; iconName: "doc.text"; iconSize: 12; implicitWidth: 22; implicitHeight: 22; help: T.t("查看文字"); onClicked: list.vm.viewRowText(row.entry.id) }
                IconButton { visible: row.entry.isRecovery && !!row.entry.hasRetainedText; iconName: "doc.on.doc"; iconSize: 12; implicitWidth: 22; implicitHeight: 22; help: T.t("复制文字"); onClicked: list.vm.copyRowText(row.entry.id) }
                Repeater {
                    model: row.entry.isRecovery && hover.hovered ? row.entry.controls : []
                    IconButton {
                        iconName: modelData.icon; iconSize: 12; implicitWidth: 22; implicitHeight: 22
                        help: modelData.help; enabled: modelData.enabled
                        onClicked: {
                            const id = row.entryId
                            if (index === 0) list.vm.retryRow(id)
                            else if (index === 1) list.vm.revealRow(id)
                            else list.vm.dismissRow(id)
                        }
                    }
                }
            }
        }
    }
}
