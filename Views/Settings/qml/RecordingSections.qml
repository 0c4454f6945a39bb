import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common
import Brintovale.Environment

ColumnLayout {
    id: root
    property var vm
    property var dictation: null
    property var triggers: ({})
    spacing: 36

    function bump(icon) { const t = Object.assign({}, triggers); t[icon] = (t[icon] || 0) + 1; triggers = t }

    // Without a tray (or global keys) a dictation starts and stops here.
    PreferencesGroup {
        visible: root.dictation !== null
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text { objectName: "dictationStatus"; text: root.dictation ? root.dictation.statusText : ""; Accessible.role: Accessible.StaticText; Accessible.name: text; font.pixelSize: 13; color: T.c.ink; wrapMode: Text.Wrap; Layout.fillWidth: true }
                Text { visible: text.length > 0; text: root.dictation ? root.dictation.guidance : ""; Accessible.role: Accessible.StaticText; Accessible.name: text; font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
            }
            ToolbarButton {
                objectName: "speechModelDownloadButton"
                readonly property var model: root.dictation ? root.dictation.speechModel : null
                visible: !!model && model.offersDownload
                text: T.t("下载模型")
                onClicked: model.download()
            }
            ToolbarButton {
                objectName: "dictationButton"
                role: "primary"
                text: root.dictation && root.dictation.recording ? T.t("停止听写") : T.t("开始听写")
                enabled: root.dictation ? !root.dictation.busy : false
                onClicked: root.dictation.toggle()
            }
        }
    }

    // A feature's heading and blocks, stacked by their drawn heights: the notes under
    // the key rows wrap to the width they are given, and a layout would keep the height
    // a note had at an earlier, narrower width (a gap, then the next section over the
    // card below the note).
    component FeatureStack: Column {
        Layout.fillWidth: true
        spacing: 12
    }
    // The lines under a key row: where the keys come from on this desktop.
    component KeysNote: Text {
        visible: text.length > 0
        x: 2
        width: parent ? parent.width - 4 : 0
        // Read by screen readers: on Wayland these lines are how the keys are set up.
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        font.pixelSize: 11
        color: T.c.muted
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }

    FeatureStack {
        FeatureHeading { width: parent.width; title: T.t("语音输入"); icon: "audio-lines"; trigger: root.triggers["audio-lines"] || 0; onTriggerChanged: if (trigger !== (root.triggers["audio-lines"] || 0)) root.bump("audio-lines") }
        PreferencesGroup { width: parent.width; ShortcutSection { Layout.fillWidth: true; mode: "dictate"; embedded: true; language: Env.english ? "en" : "zh" } }
        // Wayland: which road the key takes, and how to get hold-to-talk where it is missing.
        KeysNote { objectName: "triggerRoadText"; text: root.vm.triggerRoadUnderRow }
        PreferencesGroup {
            width: parent.width
            ToggleRow {
                objectNameForControl: "smartRewriteToggle"
                label: T.t("智能改写")
                detail: T.t("调整表达、结构和自定义处理方式。")
                checked: root.vm.smartRewrite
                onToggled: (on) => root.vm.setSmartRewrite(on)
            }
        }
    }

    FeatureStack {
        FeatureHeading { width: parent.width; title: T.t("翻译"); icon: "languages" }
        PreferencesGroup { width: parent.width; ShortcutSection { id: translateShortcut; Layout.fillWidth: true; mode: "translate"; embedded: true; language: Env.english ? "en" : "zh" } }
        // Wayland: the compositor binding that brings this mode's key.
        KeysNote { objectName: "translateBindingText"; text: translateShortcut.controller.bindingLine }
        PreferencesGroup {
            width: parent.width
            PickerRow {
                objectNameForControl: "targetLanguagePicker"
                label: T.t("翻译目标语言")
                options: [{ text: T.t("英语"), value: "en" }, { text: T.t("中文"), value: "zh" }, { text: T.t("日本語"), value: "ja" }]
                value: root.vm.targetLanguage
                onChosen: (v) => root.vm.setTargetLanguage(v)
            }
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 12
        FeatureHeading { title: T.t("详细设置") }
        PreferencesGroup {
            header: T.t("共享录音设备")
            PickerRow {
                objectNameForControl: "microphonePicker"
                label: T.t("麦克风")
                detail: T.t("用于语音输入、翻译和 AI 助手的麦克风")
                options: root.vm.microphoneOptions
                value: root.vm.preferredMicrophoneUID
                onChosen: (v) => root.vm.setPreferredMicrophoneUID(v)
            }
            RowSeparator {}
            ToggleRow {
                objectNameForControl: "muteToggle"
                label: T.t("录音时静音其他声音")
                detail: T.t("录音期间静音所有系统音频输出，避免干扰语音识别。视频会议时会暂时听不到对方声音。")
                checked: root.vm.muteWhenDictating
                onToggled: (on) => root.vm.setMuteWhenDictating(on)
            }
        }
        PreferencesGroup {
            header: T.t("录音胶囊")
            RowLayout {
                Layout.fillWidth: true
                spacing: 24
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 16
                    PickerRow {
                        objectNameForControl: "hudPositionPicker"
                        label: T.t("显示位置")
                        options: [{ text: T.t("顶部"), value: "顶部" }, { text: T.t("底部"), value: "底部" }, { text: T.t("左侧"), value: "左侧" }, { text: T.t("右侧"), value: "右侧" }]
                        value: root.vm.hudPosition
                        // A desktop that would hand the capsule the keyboard shows none: nothing to place.
                        enabled: root.vm.hudShown
                        onChosen: (v) => root.vm.setHudPosition(v)
                    }
                    Text {
                        objectName: "hudNotShownNote"
                        visible: !root.vm.hudShown
                        text: T.t("这个桌面会把键盘交给每个新出现的窗口，所以不显示录音胶囊，以免打断正在输入的内容；录音时，托盘图标会亮起红点，没有托盘时会显示一条通知，直到录音结束。")
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        font.pixelSize: 11
                        color: T.c.muted
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                // The walkthrough's miniature desktop with the capsule at the chosen edge,
                // laid out at its own size and shown at half of it.
                // Assistive tools read the picture here, at the size it is drawn: the
                // scaled desktop inside would report its unscaled size.
                Item {
                    objectName: "capsulePreview"
                    Layout.preferredWidth: 220
                    Layout.preferredHeight: 140
                    Layout.alignment: Qt.AlignVCenter
                    Accessible.role: Accessible.Graphic
                    Accessible.name: T.t("录音入口位置示意：{0}", [T.t(root.vm.hudPosition)])
                    Loader {
                        objectName: "capsulePreviewDesktop"
                        width: 440
                        height: 280
                        anchors.centerIn: parent
                        scale: 0.5
                        source: "qrc:/Brintovale/Onboarding/HUDDesktop.qml"
                        onLoaded: {
                            item.accessibleShown = false
                            item.position = Qt.binding(() => root.vm.hudPosition)
                        }
                    }
                }
            }
        }
        PreferencesGroup {
            header: T.t("录音与历史")
            ToggleRow {
                objectNameForControl: "preservationToggle"
                label: T.t("保留录音历史")
                detail: T.t("关闭后仍保留最近 5 条录音供恢复；文稿继续保存，已有历史按原期限处理。")
                checked: root.vm.enableAudioPreservation
                onToggled: (on) => root.vm.setEnableAudioPreservation(on)
            }
            PickerRow {
                visible: root.vm.enableAudioPreservation
                Layout.leftMargin: 16
                objectNameForControl: "retentionPicker"
                label: T.t("保留时间")
                detail: T.t("到期仅清理音频，保留文稿与最近 5 条录音")
                enabled: !root.vm.isRunningCleanup
                options: [{ text: T.t("2 天"), value: 2 }, { text: T.t("7 天"), value: 7 }, { text: T.t("30 天"), value: 30 }, { text: T.t("永久"), value: 0 }]
                value: root.vm.retentionDays
                onChosen: (v) => root.vm.chooseRetention(v)
            }
            ToolbarButton { objectName: "openAudioHistoryButton"; text: T.t("打开录音历史"); onClicked: root.vm.openAudioHistoryFolder() }
            Text { text: T.t("适用于语音输入、翻译和向 AI 助手发出的语音指令；不影响文件转录。"); font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
        }
    }
}
