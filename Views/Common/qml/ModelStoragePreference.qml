import QtQuick
import QtQuick.Layouts
import Brintovale.Environment

// Where the local models live, with a button that opens the folder. It only shows
// and reveals the folder; it offers no way to change it.
PreferencesGroup {
    header: T.t("本地模型")
    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        ColumnLayout {
            spacing: 5
            Layout.fillWidth: true
            Text { text: T.t("模型存放位置"); font.pixelSize: 13; color: T.c.ink }
            PathLabel {
                objectName: "modelDirectoryPath"
                fullPath: Locations.modelDirectory
                Layout.fillWidth: true
            }
        }
        ToolbarButton {
            objectName: "openModelDirectory"
            text: T.t("在文件管理器中打开")
            onClicked: Locations.openModelDirectory()
        }
    }
    Text {
        text: T.t("用于本地语音模型和文字处理模型，由相关功能共用。")
        font.pixelSize: 11
        color: T.c.muted
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
