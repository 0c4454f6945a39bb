import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// The speech-model settings page over its view model `vm`.
Item {
    id: root
    property var vm
    readonly property var p: vm ? vm.page : ({})
    implicitWidth: 800
    implicitHeight: 700

    component Notice: Rectangle {
        id: notice
        property string icon
        property color iconColor: T.c.ink
        property string title
        property color titleColor: T.c.ink
        property string message
        property color tint: T.blue
        property real tintOpacity: 0.08
        default property alias extra: extraColumn.data
        Layout.fillWidth: true
        radius: 12
        color: Qt.rgba(tint.r, tint.g, tint.b, tintOpacity)
        implicitHeight: noticeRow.implicitHeight + 24
        RowLayout {
            id: noticeRow
            x: 12; y: 12; width: parent.width - 24
            spacing: 12
            Icon { name: notice.icon; size: 22; color: notice.iconColor; Layout.alignment: Qt.AlignTop }
            ColumnLayout {
                id: extraColumn
                Layout.fillWidth: true
                spacing: 4
                Text { text: notice.title; font.pixelSize: 14; font.weight: Font.DemiBold; color: notice.titleColor; wrapMode: Text.Wrap; Layout.fillWidth: true }
                Text { text: notice.message; font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
            }
        }
    }

    PreferencesPage {
        id: page
        anchors.fill: parent
        title: T.t("语音转写模型")
        subtitle: T.t("当前正式发布仅展示 Qwen3-ASR 语音转写模型。")

        // Health check.
        AbstractButton {
            Accessible.onPressAction: if (enabled) clicked()
            FocusRing {}
            objectName: "healthCheckEntry"
            Layout.fillWidth: true
            enabled: root.p.healthCheckAvailable === true
            implicitHeight: healthRow.implicitHeight + 24
            onClicked: root.vm.openHealthCheck()
            Accessible.role: Accessible.Button
            Accessible.name: T.t("模型健康检查")
            background: Rectangle { radius: 12; color: Qt.rgba(T.blue.r, T.blue.g, T.blue.b, 0.08) }
            contentItem: RowLayout {
                id: healthRow
                spacing: 12
                Icon { name: "stethoscope"; size: 22; color: T.c.ink; Layout.leftMargin: 12 }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Text { text: T.t("模型健康检查"); font.pixelSize: 14; font.weight: Font.DemiBold; color: T.c.ink }
                    Text { text: T.t("一键诊断已下载模型的性能指标（冷启动、推理耗时、RTF）"); font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
                }
                Icon { name: "chevron.right"; size: 14; color: T.c.muted; Layout.rightMargin: 12 }
            }
        }

        Notice {
            objectName: "dependencyBanner"
            visible: root.p.dependency ? root.p.dependency.visible : false
            icon: root.p.dependency && root.p.dependency.packaging ? "xmark.circle.fill" : "exclamationmark.triangle.fill"
            iconColor: root.p.dependency && root.p.dependency.packaging ? T.c.destructive : T.orange
            title: root.p.dependency && root.p.dependency.title ? root.p.dependency.title : ""
            titleColor: root.p.dependency && root.p.dependency.packaging ? T.c.destructive : T.c.ink
            message: root.p.dependency && root.p.dependency.message ? root.p.dependency.message : ""
            tint: root.p.dependency && root.p.dependency.packaging ? "red" : "orange"
            tintOpacity: 0.1
            ToolbarButton {
                visible: !!(root.p.dependency && root.p.dependency.packaging === true)
                text: T.t("切回默认模型")
                onClicked: root.vm.switchToDefaultModel()
                Layout.topMargin: 4
            }
        }
        Notice {
            objectName: "legacyNotice"
            visible: root.p.legacyNotice === true
            icon: "arrow.triangle.2.circlepath.circle.fill"
            title: T.t("检测到旧目录中的已下载模型")
            message: T.t("旧版本保存在 Documents 中的模型已被扫描到。卡片上的“迁移”按钮可直接导入，无需重新下载。")
        }

        // The model list with the engine banner under the selected card.
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 16
            Repeater {
                model: root.p.cards || []
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    ModelCard { vm: root.vm; c: modelData }
                    Rectangle {
                        id: banner
                        objectName: "engineBanner"
                        visible: modelData.isSelected
                        readonly property string kind: root.p.engine ? root.p.engine.kind : "idle"
                        readonly property color tint: kind === "ready" ? T.c.success : kind === "failed" ? "red" : kind === "loading" ? T.blue : T.c.muted
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        radius: 8
                        color: Qt.rgba(tint.r, tint.g, tint.b, 0.08)
                        implicitHeight: bannerRow.implicitHeight + 20
                        RowLayout {
                            id: bannerRow
                            x: 16; y: 10; width: parent.width - 32
                            spacing: 10
                            BusyIndicator { visible: banner.kind === "loading"; running: visible; implicitWidth: 16; implicitHeight: 16 }
                            Icon {
                                visible: banner.kind !== "loading"
                                name: banner.kind === "ready" ? "checkmark.circle.fill" : banner.kind === "failed" ? "exclamationmark.triangle.fill" : "circle.dashed"
                                color: banner.kind === "ready" ? T.c.success : banner.kind === "failed" ? T.c.destructive : T.c.muted
                                size: 16
                            }
                            Text {
                                objectName: "engineBannerText"
                                text: root.p.engine ? root.p.engine.text : ""
                                font.pixelSize: 12
                                color: banner.kind === "failed" ? T.c.destructive : banner.kind === "ready" ? T.c.ink : T.c.muted
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }
                        }
                    }
                    CloudRecognitionCard {
                        visible: !!(modelData.isSelected && modelData.cloud && root.p.cloudCard.visible)
                        vm: root.vm
                        card: root.p.cloudCard
                    }
                }
            }
        }

        // Input source.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 16
            spacing: 16
            Text { text: T.t("输入源配置"); font.pixelSize: 17; font.bold: true; color: T.c.ink }
            Rectangle {
                Layout.fillWidth: true
                radius: 12
                color: T.c.surface
                border.color: Qt.rgba(T.c.muted.r, T.c.muted.g, T.c.muted.b, 0.2)
                implicitHeight: bindRow.implicitHeight + 24
                RowLayout {
                    id: bindRow
                    x: 12; y: 12; width: parent.width - 24
                    ColumnLayout {
                        spacing: 4
                        Layout.fillWidth: true
                        Text { objectName: "bindingTitle"; text: root.p.binding ? root.p.binding.device : ""; font.pixelSize: 14; font.weight: Font.DemiBold; color: T.c.ink; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        Text { visible: !!(root.p.binding && root.p.binding.bound); text: root.p.binding ? root.p.binding.path : ""; font.pixelSize: 12; color: T.c.muted }
                    }
                    ToolbarButton {
                        role: "primary"
                        text: T.t("绑定 DJI Mic 3...")
                        enabled: !!(root.p.binding && root.p.binding.available)
                        onClicked: root.vm.bindDevice()
                    }
                }
            }
        }
    }

    ConfirmationSheet {
        objectName: "modelDeleteConfirmation"
        presented: root.p.deletePending === true
        title: T.t("删除模型")
        message: root.p.deleteMessage || ""
        actions: [{ text: T.t("取消"), role: "cancel" }, { text: T.t("删除"), role: "destructive" }]
        onTriggered: (index) => index === 0 ? root.vm.cancelDelete() : root.vm.confirmDelete()
        onDismissed: root.vm.cancelDelete()
    }

    Component.onCompleted: if (vm) vm.appear()
}
