import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common
import Brintovale.Environment

// The contact page: the recommendation score, the written feedback and the send
// bar, over the two shared models (its page model comes as `vm`). Only layout
// state is the page's own: the editor's height, the icon's replay counter.
Rectangle {
    id: root
    property var vm
    readonly property var form: vm.feedback
    property real messageEditorHeight: 160
    property int mailboxTrigger: 0
    color: T.c.canvas

    PreferencesPage {
        anchors.fill: parent
        title: T.t("联系我们")
        subtitle: T.t("小困扰、新想法，或只是打个招呼。我们都想听听。")

        Rectangle {
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: -72
            width: 60; height: 60; radius: 30
            color: T.c.lilac
            Accessible.ignored: true
            NavigationMotionIcon {
                anchors.centerIn: parent
                symbol: "mailbox"
                size: 30
                trigger: root.mailboxTrigger
                color: T.c.onLilac
            }
            HoverHandler { onHoveredChanged: if (hovered) root.mailboxTrigger += 1 }
        }

        Text {
            objectName: "notConfigured"
            visible: !root.form.isConfigured
            text: T.t("此安装未配置反馈服务，暂时无法发送。")
            font.pixelSize: 12
            color: T.c.destructive
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        // No score is offered where nothing can be sent.
        ContactNPSCard { Layout.fillWidth: true; vm: root.vm; visible: root.vm.scoreDelivery.isConfigured }

        PreferencesGroup {
            enabled: !root.form.isSending
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 10
                Text { text: T.t("反馈类型"); font.pixelSize: 13; color: T.c.ink }
                RowLayout {
                    objectName: "categoryPicker"
                    spacing: 0
                    Accessible.name: T.t("反馈类型")
                    Repeater {
                        model: [["issue", "问题反馈"], ["idea", "功能建议"], ["other", "分享体验"]]
                        delegate: Button {
                            required property var modelData
                            checkable: true
                            checked: root.form.category === modelData[0]
                            text: T.t(modelData[1])
                            font.pixelSize: 12
                            onClicked: root.form.category = modelData[0]
                            contentItem: Text {
                                text: parent.text; font: parent.font
                                color: parent.checked ? T.c.surface : T.c.ink
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                            }
                            background: Rectangle {
                                implicitWidth: 92; implicitHeight: 28; radius: 7
                                color: parent.checked ? T.c.ink : T.c.surface
                                border.color: T.c.line
                            }
                        }
                    }
                }
            }
            RowSeparator {}
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 8
                Text { text: T.t("反馈内容"); font.pixelSize: 13; color: T.c.ink }
                Text {
                    objectName: "messageHint"
                    text: T.t(root.vm.messageHintKey)
                    font.pixelSize: 11
                    color: T.c.muted
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                RowLayout {
                    objectName: "starters"
                    visible: root.form.message.length === 0
                    spacing: 8
                    ToolbarButton { text: T.t("我想完成…"); onClicked: { root.vm.startMessage("我想完成的是："); editor.forceActiveFocus() } }
                    ToolbarButton { text: T.t("我遇到了…"); onClicked: { root.vm.startMessage("我遇到的情况是："); editor.forceActiveFocus() } }
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: root.messageEditorHeight
                    radius: 8
                    color: T.c.canvas
                    border.color: editor.activeFocus ? T.c.ink : T.c.line
                    border.width: editor.activeFocus ? 1.5 : 1
                    ScrollView {
                        anchors.fill: parent
                        anchors.margins: 8
                        anchors.bottomMargin: 20
                        TextArea {
                            id: editor
                            objectName: "messageEditor"
                            text: root.form.message
                            onTextChanged: if (text !== root.form.message) root.form.message = text
                            wrapMode: TextArea.Wrap
                            font.pixelSize: 13
                            color: T.c.ink
                            background: null
                            Accessible.name: T.t("反馈内容")
                            // Tab goes on to the next control: no tab characters in this text.
                            Keys.onTabPressed: nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                            Keys.onBacktabPressed: nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                            Accessible.description: T.t(root.vm.messageHintKey)
                        }
                    }
                    // The resize grip: 160 to 400 points.
                    Rectangle {
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        width: 24; height: 24
                        color: "transparent"
                        Accessible.role: Accessible.Slider
                        Accessible.name: T.t("调整反馈输入框高度")
                        // From the keyboard: Up and Down change the height in steps.
                        activeFocusOnTab: true
                        readonly property bool visualFocus: activeFocus
                        Keys.onUpPressed: root.messageEditorHeight = Math.max(160, root.messageEditorHeight - 40)
                        Keys.onDownPressed: root.messageEditorHeight = Math.min(400, root.messageEditorHeight + 40)
                        FocusRing { cornerRadius: 4 }
                        Text { anchors.centerIn: parent; text: "⋰"; color: T.c.muted; font.pixelSize: 12 }
                        DragHandler {
                            property real startHeight: 0
                            target: null
                            yAxis.enabled: true
                            xAxis.enabled: false
                            onActiveChanged: startHeight = active ? root.messageEditorHeight : 0
                            onTranslationChanged: if (active)
                                root.messageEditorHeight = Math.max(160, Math.min(400, startHeight + translation.y))
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    Text { text: T.t("几句话就好，不必写得很正式。"); font.pixelSize: 11; color: T.c.muted }
                    Item { Layout.fillWidth: true }
                    Text { objectName: "counter"; text: root.vm.messageScalarCount + "/2000"; font.pixelSize: 11; color: T.c.muted }
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 8
                Text { text: T.t("联系方式（选填）"); font.pixelSize: 13; color: T.c.ink }
                TextField {
                    objectName: "contactField"
                    Layout.fillWidth: true
                    placeholderText: T.t("邮箱或其他联系方式")
                    Accessible.name: T.t("联系方式（选填）")
                    Accessible.description: T.t("想收到回复？留一个方便联系你的方式。")
                    text: root.form.contact
                    onTextChanged: if (text !== root.form.contact) root.form.contact = text
                    font.pixelSize: 13
                    color: T.c.ink
                    background: Rectangle {
                        implicitHeight: 30; radius: 7; color: T.c.canvas
                        border.color: parent.activeFocus ? T.c.ink : T.c.line
                    }
                }
                Text { text: T.t("想收到回复？留一个方便联系你的方式。"); font.pixelSize: 11; color: T.c.muted }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Text {
                objectName: "sendStatus"
                text: root.form.hasReceipt ? T.t("反馈已收到，谢谢！")
                    : root.form.failed ? T.t("未能确认送达，内容已保留，请重试。") : ""
                color: root.form.hasReceipt ? T.c.success : T.c.destructive
                font.pixelSize: 12
            }
            Item { Layout.fillWidth: true }
            ToolbarButton {
                objectName: "sendButton"
                role: "primary"
                text: root.form.isSending ? T.t("正在发送…") : T.t("发送反馈")
                enabled: root.form.canSend
                // Why it cannot send, at the control (the red line above says the same).
                Accessible.description: root.form.isConfigured ? "" : T.t("此安装未配置反馈服务，暂时无法发送。")
                onClicked: root.vm.sendFeedback()
            }
        }
    }
}
