import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// The dictate and translate page: the recording settings, and one level deeper the
// rewrite style page and the translation prompts.
Item {
    id: root
    property var vm
    implicitWidth: 800
    implicitHeight: 700

    component Example: GridLayout {
        property string before
        property string after
        columns: 2
        columnSpacing: 12
        rowSpacing: 12
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        Text { text: T.t("输入"); font.pixelSize: 12; color: T.c.muted }
        Text { text: parent.before; font.pixelSize: 12; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
        Text { text: T.t("输出"); font.pixelSize: 12; color: T.c.muted }
        Text { text: parent.after; font.pixelSize: 12; color: T.c.ink; wrapMode: Text.Wrap; Layout.fillWidth: true }
    }

    ColumnLayout {
        anchors.fill: parent
        visible: !!(root.vm && root.vm.route.length === 0)
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 32
            Layout.topMargin: 12
            spacing: 12
            ToolbarButton { objectName: "openRewrite"; text: T.t("智能改写") + " ›"; onClicked: root.vm.open("rewrite") }
            ToolbarButton { objectName: "openTranslation"; text: T.t("翻译提示词") + " ›"; onClicked: root.vm.open("translation") }
            Item { Layout.fillWidth: true }
        }
        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Component.onCompleted: setSource("qrc:/Brintovale/Settings/SettingsPage.qml", { vm: root.vm.settings })
        }
    }

    PreferencesPage {
        objectName: "rewritePage"
        anchors.fill: parent
        visible: !!(root.vm && root.vm.route === "rewrite")
        title: T.t("智能改写")
        subtitle: T.t("调整语音转文字后的表达与编排方式。")
        PreferencesGroup {
            header: T.t("语言风格")
            ToggleRow {
                objectNameForControl: "preserveCodeSwitching"
                label: T.t("保留中英夹杂")
                checked: root.vm.rewrite.preserve
                onToggled: (on) => root.vm.setPreserveCodeSwitching(on)
            }
            Example { before: root.vm.rewrite.codeBefore; after: root.vm.rewrite.codeAfter }
        }
        PreferencesGroup {
            header: T.t("结构化表达")
            PickerRow {
                objectNameForControl: "structureLevel"
                label: T.t("编排方式")
                options: [{ text: T.t("分组编号"), value: "high" }, { text: T.t("编号列表"), value: "medium" }, { text: T.t("纯段落"), value: "low" }]
                value: root.vm.rewrite.level
                onChosen: (v) => root.vm.setStructureLevel(v)
            }
            Example { before: root.vm.rewrite.structureBefore; after: root.vm.rewrite.structureAfter }
        }
        ModeSkillList { vm: root.vm.dictatePrompts }
    }

    PreferencesPage {
        objectName: "translationPromptsPage"
        anchors.fill: parent
        visible: !!(root.vm && root.vm.route === "translation")
        title: T.t("翻译提示词")
        ModeSkillList { vm: root.vm.translatePrompts }
    }
}
