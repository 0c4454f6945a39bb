import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// Steps 4 to 6: one practice of each mode through the live dictation road. The
// page starts nothing itself: the user presses the real shortcut, and the text
// delivered into the practice field (or the answer window's completion of an Ask
// Anything request begun here) makes the step ready.
ColumnLayout {
    id: step
    property var vm
    // 3 dictate, 4 translate, 5 ask anything
    property int practiceStep: 3
    readonly property bool dictate: practiceStep === 3
    readonly property bool translate: practiceStep === 4
    readonly property bool ask: practiceStep === 5
    readonly property var keys: dictate ? vm.dictateKeys : translate ? vm.translateKeys : vm.askAnythingKeys
    readonly property string modeTitle: dictate ? T.t("语音输入") : translate ? T.t("翻译") : T.t("AI 助手")
    readonly property string article: "朝の通勤電車で、小さなノートに思いついたことを書き留めるのが習慣になった。書いているうちに、ばらばらだった考えが少しずつ形になっていく。声に出して話すと、その速さはさらに増す。道具が静かに支えてくれれば、考えることそのものに集中できるのだ。"
    property string testText: ""
    readonly property bool hasEditedText: testText.trim().length > 0
    property int selectedCharacterCount: 0
    spacing: 0

    Component.onCompleted: {
        vm.pageShown(practiceStep)
        if (!ask)
            focusTimer.start()
    }
    Component.onDestruction: vm.pageHidden(practiceStep)
    // The practice field takes the keyboard focus so that delivered text lands in it.
    Timer {
        id: focusTimer
        interval: 400
        onTriggered: if (step.vm.coordinator.currentStep === step.practiceStep) field.forceActiveFocus()
    }
    readonly property var field: dictate ? memo : reply

    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true
        RowLayout {
            anchors.fill: parent
            anchors.margins: 32
            spacing: 28
            Flickable {
                id: instructions
                Layout.preferredWidth: 300
                Layout.fillHeight: true
                contentWidth: width
                contentHeight: column.implicitHeight + 12
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: instructions.contentHeight > instructions.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }
                ScrollEdgeFade { area: instructions }
                ColumnLayout {
                    id: column
                    x: 8
                    width: instructions.width - 16
                    spacing: 18
                    ColumnLayout {
                        spacing: 10
                        Text {
                            text: T.t("动手试试 · {0}", [step.modeTitle])
                            font.pixelSize: 11
                            font.weight: Font.Medium
                            font.letterSpacing: 1
                            color: OnboardingTheme.muted
                        }
                        Text {
                            Layout.preferredWidth: column.width
                            text: step.dictate ? T.t("用语音记下一句话。") : step.translate ? T.t("用母语回复这条消息。")
                                                                                       : T.t("把这段日文译成中文。")
                            font.family: "serif"
                            font.pixelSize: 28
                            wrapMode: Text.Wrap
                            color: OnboardingTheme.ink
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                        }
                    }
                    // A practice cannot succeed without the speech model: say so and get it here.
                    ColumnLayout {
                        readonly property var model: step.vm.speechModel
                        visible: !!model && !model.ready && !step.ask
                        Layout.preferredWidth: column.width
                        spacing: 8
                        Text {
                            objectName: "practiceModelNotice"
                            Layout.preferredWidth: column.width
                            wrapMode: Text.Wrap
                            font.pixelSize: 12
                            color: OnboardingTheme.ink
                            text: parent.model ? parent.model.notice : ""
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        SecondaryButton {
                            objectName: "practiceModelDownload"
                            visible: !!parent.model && parent.model.offersDownload
                            text: T.t("下载模型")
                            onClicked: parent.model.download()
                        }
                    }
                    RowLayout {
                        visible: step.translate
                        Layout.topMargin: 4
                        spacing: 8
                        Icon { name: "globe"; size: 16; color: OnboardingTheme.ink }
                        Text { text: T.t("翻译为"); font.pixelSize: 13; color: OnboardingTheme.muted }
                        ComboBox {
                            id: picker
                            model: [{text: T.t("英语"), value: "en"}, {text: T.t("中文"), value: "zh"}, {text: T.t("日本語"), value: "ja"}]
                            textRole: "text"
                            valueRole: "value"
                            currentIndex: Math.max(0, ["en", "zh", "ja"].indexOf(step.vm.targetLanguage))
                            onActivated: step.vm.targetLanguage = currentValue
                            Accessible.name: T.t("翻译为")
                        }
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: card.implicitHeight + 36
                        radius: 20
                        color: OnboardingTheme.lilac
                        border.width: 1
                        border.color: OnboardingTheme.alpha(OnboardingTheme.ink, 0.18)
                        ColumnLayout {
                            id: card
                            x: 18
                            y: 18
                            width: parent.width - 36
                            spacing: 16
                            Text {
                                Layout.fillWidth: true
                                Layout.maximumWidth: card.width
                                wrapMode: Text.Wrap
                                text: step.dictate && step.vm.holdToTalk ? T.t("按住快捷键，说一句话") : T.t("按下快捷键，开始说话")
                                font.pixelSize: 14
                                font.weight: Font.DemiBold
                                color: OnboardingTheme.ink
                            }
                            Flow {
                                Layout.fillWidth: true
                                Layout.maximumWidth: card.width
                                Layout.bottomMargin: 3
                                spacing: 8
                                Accessible.role: Accessible.StaticText
                                Accessible.name: T.t("快捷键：{0}", [step.keys.join(T.t(" 加 "))])
                                Repeater {
                                    model: step.keys.length * 2 - 1 > 0 ? step.keys.length * 2 - 1 : 0
                                    Item {
                                        readonly property bool sign: index % 2 === 1
                                        width: sign ? plus.implicitWidth : Math.max(58, capText.implicitWidth + 28)
                                        height: 59
                                        Text {
                                            id: plus
                                            visible: parent.sign
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: "+"
                                            font.pixelSize: 15
                                            font.weight: Font.Medium
                                            color: OnboardingTheme.alpha(OnboardingTheme.ink, 0.6)
                                        }
                                        Rectangle {
                                            visible: !parent.sign
                                            y: 3; width: parent.width; height: 56; radius: 11
                                            color: OnboardingTheme.ink
                                        }
                                        Rectangle {
                                            visible: !parent.sign
                                            width: parent.width; height: 56; radius: 11
                                            color: OnboardingTheme.paper
                                            border.width: 1.2
                                            border.color: OnboardingTheme.ink
                                            Text {
                                                id: capText
                                                anchors.centerIn: parent
                                                text: parent.parent.sign ? "" : step.keys[index / 2]
                                                font.pixelSize: step.keys.length > 1 ? 18 : 22
                                                font.weight: Font.DemiBold
                                                color: OnboardingTheme.ink
                                            }
                                        }
                                    }
                                }
                            }
                            Text {
                                Layout.fillWidth: true
                                Layout.maximumWidth: card.width
                                wrapMode: Text.Wrap
                                text: step.dictate && step.vm.holdToTalk ? T.t("松开结束，文字会出现在右侧。")
                                    : step.dictate ? T.t("再按一次结束，文字会出现在右侧。")
                                    : step.translate ? T.t("再按一次结束，在右侧查看结果。")
                                    : T.t("再按一次结束，结果会在 AI 回复窗口中出现。")
                                font.pixelSize: 12
                                color: OnboardingTheme.alpha(OnboardingTheme.ink, 0.75)
                            }
                            Rectangle { Layout.fillWidth: true; height: 1; color: OnboardingTheme.alpha(OnboardingTheme.ink, 0.15) }
                            SamplePhraseChip {
                                Layout.fillWidth: true
                                Layout.maximumWidth: card.width
                                phrase: step.dictate ? T.t("明天下午三点，嗯，不对四点半，老地方见")
                                    : step.translate ? T.t("我下周要出差，需要重新安排会议时间") : T.t("翻译成中文")
                            }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        readonly property bool done: step.ask ? step.vm.aiPracticeCompleted : step.hasEditedText
                        Icon {
                            visible: parent.done || !step.dictate
                            name: parent.done ? "checkmark.circle.fill" : "keyboard"
                            size: 14
                            color: parent.done ? OnboardingTheme.ink : OnboardingTheme.muted
                        }
                        Text {
                            objectName: "practiceStatus"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            font.pixelSize: 12
                            color: parent.done ? OnboardingTheme.ink : OnboardingTheme.muted
                            text: parent.done ? (step.ask ? T.t("AI 已完成这次处理，可以继续下一步。")
                                                          : T.t("练习区的文字已更新，可以继续下一步。"))
                                : step.dictate ? T.t("也可以单击开始，再按一次结束。")
                                : T.t("使用键盘上的快捷键，试着完成一次。")
                        }
                    }
                }
            }
            MockWindowChrome {
                Layout.fillWidth: true
                Layout.fillHeight: true
                title: step.dictate ? T.t("备忘录") : step.translate ? T.t("团队消息") : T.t("阅读与处理")
                trailingInfo: step.translate ? (step.vm.targetLanguage === "zh" ? T.t("中文")
                                                : step.vm.targetLanguage === "ja" ? T.t("日本語") : T.t("英语"))
                                             : undefined
                // Dictation: a memo.
                Item {
                    anchors.fill: parent
                    visible: step.dictate
                    TextArea {
                        id: memo
                        objectName: "practiceField"
                        // Tab goes on to the next control: no tab characters in this text.
                        Keys.onTabPressed: nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                        Keys.onBacktabPressed: nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                        anchors.fill: parent
                        padding: 8
                        wrapMode: TextEdit.Wrap
                        font.pixelSize: 14
                        color: OnboardingTheme.ink
                        background: null
                        enabled: step.dictate
                        Accessible.name: T.t("练习区")
                        onTextChanged: if (step.dictate) { step.testText = text; step.vm.practiceTextChanged(3, text) }
                    }
                    Text {
                        visible: memo.text.length === 0
                        x: 13; y: 9
                        text: T.t("按 {0} 开始说话，文字会出现在这里...", [step.vm.dictateDisplayName])
                        font.pixelSize: 14
                        color: OnboardingTheme.alpha(OnboardingTheme.muted, 0.5)
                    }
                }
                // Translation: a message to answer.
                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 24
                    spacing: 18
                    visible: step.translate
                    RowLayout {
                        spacing: 12
                        Layout.alignment: Qt.AlignTop
                        Rectangle {
                            width: 36; height: 36; radius: 11; color: OnboardingTheme.lilac
                            Layout.alignment: Qt.AlignTop
                            Text { anchors.centerIn: parent; text: "A"; font.pixelSize: 15; font.weight: Font.DemiBold; color: OnboardingTheme.ink }
                        }
                        ColumnLayout {
                            spacing: 8
                            Text { text: "Alex  ·  " + T.t("项目讨论"); font.pixelSize: 12; font.weight: Font.Medium; color: OnboardingTheme.ink }
                            Rectangle {
                                implicitWidth: message.implicitWidth + 32
                                implicitHeight: message.implicitHeight + 32
                                radius: 15
                                color: OnboardingTheme.cream
                                Text { id: message; x: 16; y: 16; text: "Shall we find a time to catch up next week?"; font.pixelSize: 14; color: OnboardingTheme.ink }
                            }
                        }
                    }
                    Item { Layout.fillHeight: true; Layout.minimumHeight: 12 }
                    Row {
                        spacing: 6
                        Icon { name: "arrow.down.right"; size: 12; color: OnboardingTheme.muted }
                        Text { text: T.t("用母语回复，翻译后出现在这里"); font.pixelSize: 12; color: OnboardingTheme.muted }
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        height: 132
                        radius: 15
                        color: OnboardingTheme.cream
                        border.width: 1
                        border.color: OnboardingTheme.line
                        TextArea {
                            id: reply
                            objectName: "practiceField"
                            // Tab goes on to the next control: no tab characters in this text.
                            Keys.onTabPressed: nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                            Keys.onBacktabPressed: nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                            anchors.fill: parent
                            padding: 10
                            wrapMode: TextEdit.Wrap
                            font.pixelSize: 14
                            color: OnboardingTheme.ink
                            background: null
                            enabled: step.translate
                            Accessible.name: T.t("练习区")
                            onTextChanged: if (step.translate) { step.testText = text; step.vm.practiceTextChanged(4, text) }
                        }
                        Text {
                            visible: reply.text.length === 0
                            x: 15; y: 12
                            text: T.t("说一句你想回复的话……")
                            font.pixelSize: 14
                            color: OnboardingTheme.alpha(OnboardingTheme.muted, 0.65)
                        }
                    }
                }
                // Ask Anything: a Japanese text to select.
                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 24
                    spacing: 18
                    visible: step.ask
                    RowLayout {
                        Layout.fillWidth: true
                        Text { text: T.t("朝のノート習慣"); font.family: "serif"; font.pixelSize: 25; color: OnboardingTheme.ink }
                        Item { Layout.fillWidth: true }
                        Text { text: T.t("日本語"); font.pixelSize: 10; font.weight: Font.Medium; color: OnboardingTheme.muted }
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: bar.implicitHeight + 24
                        radius: 12
                        color: OnboardingTheme.alpha(OnboardingTheme.line, 0.25)
                        RowLayout {
                            id: bar
                            anchors.fill: parent
                            anchors.margins: 12
                            spacing: 12
                            Text {
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: step.selectedCharacterCount < 1 ? T.t("拖动选中下面的日文。") : T.t("已选中，按左侧快捷键说出指令。")
                                font.pixelSize: 12
                                color: OnboardingTheme.muted
                                // Whether the selection took, for a reader too.
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                            SecondaryButton {
                                text: T.t("全选")
                                Accessible.name: T.t("全选日文原文")
                                onClicked: {
                                    articleView.forceActiveFocus()
                                    articleView.selectAll()
                                    articleView.cursorPosition = 0
                                    articleView.select(0, articleView.length)
                                }
                            }
                        }
                    }
                    TextEdit {
                        id: articleView
                        objectName: "practiceArticle"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        text: step.article
                        font.family: "serif"
                        font.pixelSize: 16
                        color: OnboardingTheme.ink
                        Accessible.name: T.t("日文练习原文")
                        onSelectedTextChanged: step.selectedCharacterCount = selectedText.length
                    }
                }
            }
        }
    }
    OnboardingFooter {
        Layout.fillWidth: true
        coordinator: step.vm.coordinator
        nextTitle: step.vm.coordinator.currentStepReady ? T.t("已完成，继续") : T.t("先跳过，继续")
    }
}
