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

    Repeater {
        model: list.entries
        delegate: Item {
            id: row
            objectName: "recentRow" + index
            Layout.fillWidth: true
            implicitHeight: 44
            readonly property bool copied: list.vm.copiedID === modelData.id
            readonly property string entryId: modelData.id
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
                    enabled: modelData.enabled
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData.accessibleName
                    // A kept run's name says how to retry; what failed is read from its title.
                    Accessible.description: modelData.isRecovery ? modelData.title : ""
                    ToolTip.visible: hovered
                    ToolTip.text: modelData.help
                    ToolTip.delay: 600
                    hoverEnabled: true
                    onClicked: list.vm.activateRow(modelData.id)
                    contentItem: RowLayout {
                        spacing: 8
                        Icon { name: modelData.icon; size: 12; color: modelData.isRecovery ? T.c.destructive : T.c.muted }
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            Text { text: modelData.title; font.pixelSize: 11; color: modelData.isRecovery ? T.c.destructive : T.c.ink; elide: Text.ElideRight; Layout.fillWidth: true; maximumLineCount: 1 }
                            Text { text: modelData.detail; font.pixelSize: 10; color: T.c.muted; elide: Text.ElideRight; Layout.fillWidth: true }
                        }
                        RowLayout {
                            visible: hover.hovered && !modelData.isRecovery
                            spacing: 3
                            Icon { name: row.copied ? "checkmark" : "doc.on.doc"; size: 12; color: row.copied ? T.c.success : T.c.muted }
                            Text { visible: row.copied; text: T.t("已复制"); font.pixelSize: 10; color: T.c.muted }
                        }
                    }
                }
                IconButton { visible: modelData.isRecovery && modelData.hasRetainedText; iconName: "doc.text"; iconSize: 12; implicitWidth: 22; implicitHeight: 22; help: T.t("查看文字"); onClicked: list.vm.viewRowText(modelData.id) }
                IconButton { visible: modelData.isRecovery && modelData.hasRetainedText; iconName: "doc.on.doc"; iconSize: 12; implicitWidth: 22; implicitHeight: 22; help: T.t("复制文字"); onClicked: list.vm.copyRowText(modelData.id) }
                Repeater {
                    model: modelData.isRecovery && hover.hovered ? modelData.controls : []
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
