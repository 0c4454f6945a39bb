import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common
import Brintovale.Environment

// The model health-check window: copy and run buttons, then one row per result
// (or a placeholder before the first run). Its view model comes as `vm`.
Rectangle {
    id: root
    property var vm
    color: T.c.canvas

    PreferencesPage {
        anchors.fill: parent
        title: T.t("模型健康诊断")
        subtitle: T.t("使用内置音频检查已下载模型的转写能力与运行速度。")

        RowLayout {
            Layout.fillWidth: true
            ToolbarButton {
                objectName: "copyButton"
                Layout.minimumWidth: 120
                text: root.vm.showCopiedToast ? T.t("报告已复制") : T.t("复制诊断报告")
                enabled: root.vm.count > 0
                onClicked: root.vm.copyResultsToClipboard()
            }
            Item { Layout.fillWidth: true }
            ToolbarButton {
                objectName: "runButton"
                Layout.minimumWidth: 100
                role: "primary"
                enabled: !root.vm.isRunning
                text: root.vm.isRunning ? T.t("正在诊断…") : T.t("一键全检")
                onClicked: root.vm.run()
            }
        }

        PreferencesGroup {
            objectName: "resultsGroup"
            visible: root.vm.count > 0 || root.vm.isRunning
            header: T.t("检查结果")
            Repeater {
                model: root.vm
                delegate: ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        Text { text: model.displayName; font.pixelSize: 14; font.weight: Font.DemiBold; color: T.c.ink }
                        Item { Layout.fillWidth: true }
                        StatusBadge { status: model.status }
                    }
                    RowLayout {
                        visible: model.timing.length > 0
                        spacing: 0
                        Text { text: model.timing; font.pixelSize: 11; color: T.c.muted }
                        Text { text: model.rtf; font.pixelSize: 11; color: T.c.ink; visible: text.length > 0 }
                    }
                    Text { visible: model.fixture.length > 0; text: model.fixture; font.pixelSize: 11; color: T.c.muted }
                    Rectangle {
                        visible: model.hasOutput
                        Layout.fillWidth: true
                        implicitHeight: outputText.implicitHeight + 16
                        radius: 7
                        color: T.c.canvas
                        TextEdit {
                            id: outputText
                            x: 8; y: 8
                            width: parent.width - 16
                            text: model.output
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            font.pixelSize: 12
                            color: T.c.ink
                        }
                    }
                    Text {
                        visible: !model.hasOutput && model.hasError
                        text: model.error
                        font.pixelSize: 11
                        color: T.c.destructive
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }
        }

        PreferencesGroup {
            objectName: "placeholder"
            visible: !(root.vm.count > 0 || root.vm.isRunning)
            Item {
                Layout.fillWidth: true
                implicitHeight: placeholderColumn.implicitHeight + 64
                Column {
                    id: placeholderColumn
                    anchors.centerIn: parent
                    spacing: 12
                    Icon { name: "checklist"; size: 28; color: T.c.muted; anchors.horizontalCenter: parent.horizontalCenter }
                    Text {
                        text: T.t("点击「一键全检」开始检查")
                        font.pixelSize: 13
                        color: T.c.muted
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                }
            }
        }
    }
}
