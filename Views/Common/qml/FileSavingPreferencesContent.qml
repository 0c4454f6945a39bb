import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Environment

// The file-saving settings: the transcript folder with its chooser, and which
// audio copies the application keeps. Two cards; the page spaces them.
ColumnLayout {
    id: content
    spacing: 24
    Layout.fillWidth: true

    PreferencesGroup {
        header: T.t("文稿")
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            ColumnLayout {
                spacing: 5
                Layout.fillWidth: true
                Text { text: T.t("保存位置"); font.pixelSize: 13; color: T.c.ink }
                PathLabel {
                    objectName: "outputDirectoryPath"
                    fullPath: Locations.outputDirectory
                    pixelSize: 11
                    Layout.fillWidth: true
                }
            }
            ToolbarButton {
                objectName: "changeOutputDirectory"
                text: T.t("更改…")
                onClicked: Locations.pickOutputDirectory()
            }
        }
        Text {
            text: T.t("文件转录与设备转写共用此位置；语音输入的文稿在录音历史中。")
            font.pixelSize: 11
            color: T.c.muted
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    PreferencesGroup {
        header: T.t("音频副本")
        RowLayout {
            Layout.fillWidth: true
            Text { text: T.t("手动导入"); font.pixelSize: 13; color: T.c.ink; Layout.fillWidth: true }
            Text { text: T.t("自动保存"); font.pixelSize: 13; color: T.c.muted }
        }
        Text {
            text: T.t("保留导入音频的副本，原文件保持不动；不受录音保留期限影响。")
            font.pixelSize: 11
            color: T.c.muted
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        ToolbarButton {
            objectName: "openImportedAudio"
            text: T.t("打开已保存音频")
            onClicked: Locations.openImportedAudio()
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: T.c.line; opacity: 0.45 }
        RowLayout {
            Layout.fillWidth: true
            Text { text: T.t("来自 AI MCP 的文件"); font.pixelSize: 13; color: T.c.ink; Layout.fillWidth: true }
            Text { text: T.t("保存在本机"); font.pixelSize: 13; color: T.c.muted }
        }
        Text {
            text: T.t("保留通过 MCP 连接的 Agent 提交的音频副本，供失败或中断后重试。")
            font.pixelSize: 11
            color: T.c.muted
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
