import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// The recommendation score: eleven buttons 0–10, final once a score is confirmed.
PreferencesGroup {
    id: card
    property var vm
    readonly property var nps: vm.nps
    readonly property var delivery: vm.scoreDelivery
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 12
        Text { text: T.t("愿意推荐 Brintovale 吗？"); font.pixelSize: 16; font.weight: Font.DemiBold; color: T.c.ink }
        Text {
            text: T.t("你有多大可能向朋友或同事推荐 Brintovale？")
            color: T.c.muted; font.pixelSize: 13; wrapMode: Text.Wrap; Layout.fillWidth: true
        }
        RowLayout {
            objectName: "scoreRow"
            Layout.fillWidth: true
            spacing: 4
            Repeater {
                model: 11
                delegate: Button {
                    required property int index
                    readonly property bool chosen: card.nps.hasScore && card.nps.score === index
                    Layout.fillWidth: true
                    Layout.minimumHeight: 28
                    enabled: card.delivery.isConfigured && !card.nps.hasScore && !card.delivery.isSending
                    text: index
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    Accessible.name: index + " / 10"
                    Accessible.checked: chosen
                    onClicked: card.vm.sendScore(index)
                    contentItem: Text {
                        text: parent.text; font: parent.font
                        color: parent.chosen ? T.c.surface : T.c.ink
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle { radius: 6; color: parent.chosen ? T.c.ink : T.c.sidebar }
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Text { text: T.t("完全不可能"); font.pixelSize: 11; color: T.c.muted }
            Item { Layout.fillWidth: true }
            Text { text: T.t("非常可能"); font.pixelSize: 11; color: T.c.muted }
        }
        RowLayout {
            objectName: "scoreStatus"
            Layout.fillWidth: true
            Text {
                font.pixelSize: 11
                text: card.delivery.hasReceipt ? T.t("评分已收到，谢谢！")
                    : card.delivery.isSending ? T.t("正在发送…")
                    : card.delivery.failed ? T.t("评分未能确认送达，请重试。")
                    : T.t("点击分数即可发送，不必填写留言。")
                color: card.delivery.hasReceipt ? T.c.success
                     : card.delivery.failed && !card.delivery.isSending ? T.c.destructive : T.c.muted
            }
            Item { Layout.fillWidth: true }
            ToolbarButton {
                objectName: "retryScore"
                visible: card.delivery.failed && !card.delivery.hasReceipt && !card.delivery.isSending
                text: T.t("重试")
                onClicked: card.vm.retryScore()
            }
        }
    }
}
