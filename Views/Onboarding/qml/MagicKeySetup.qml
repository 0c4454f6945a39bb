import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// Step 2: the trigger key. The choice stays on the page until continue saves it
// (which re-derives the three modes' shortcuts). Fn is offered only where the
// keyboard reports it. Where the desktop's shortcut service bound the keys, the
// page says what it bound and where to change it, and offers no choice.
ColumnLayout {
    id: step
    property var vm
    property bool showConflictDetail: false
    spacing: 0
    Component.onCompleted: vm.pageShown(1)
    Component.onDestruction: vm.pageHidden(1)

    component TriggerKeyCard: AbstractButton {
        id: card
        Accessible.onPressAction: if (enabled) clicked()
        FocusRing {}
        property var key
        readonly property bool selected: step.vm.selectedKey === key.raw
        Layout.fillWidth: true
        implicitHeight: Math.max(52, row.implicitHeight) + 40
        Accessible.role: Accessible.RadioButton
        Accessible.name: T.t("{0} 键", [key.name])
        Accessible.checkable: true
        Accessible.checked: selected
        onClicked: {
            step.vm.selectKey(key.raw)
            step.showConflictDetail = false
        }
        background: Rectangle {
            radius: 20
            color: card.selected ? OnboardingTheme.lilac : OnboardingTheme.paper
            border.width: card.selected ? 1.5 : 1
            border.color: card.selected ? OnboardingTheme.ink : OnboardingTheme.line
        }
        contentItem: Item {
            RowLayout {
                id: row
                anchors.fill: parent
                anchors.margins: 20
                spacing: 10
                LargeKeyCap { label: card.key.glyph; isActive: card.selected }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Row {
                        spacing: 6
                        Text {
                            text: T.t("{0} 键", [card.key.name])
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                            color: OnboardingTheme.ink
                        }
                        Rectangle {
                            visible: card.key.isDefault
                            width: badge.implicitWidth + 12
                            height: badge.implicitHeight + 6
                            radius: height / 2
                            color: OnboardingTheme.apricot
                            Text { id: badge; anchors.centerIn: parent; text: T.t("默认"); font.pixelSize: 10; font.bold: true; color: OnboardingTheme.ink }
                        }
                    }
                    Text {
                        Layout.fillWidth: true
                        text: card.key.hint
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                        color: OnboardingTheme.muted
                    }
                }
                Icon {
                    name: card.selected ? "checkmark.circle.fill" : "circle"
                    size: 16
                    color: card.selected ? OnboardingTheme.ink : OnboardingTheme.line
                }
            }
        }
    }

    OnboardingPage {
        Layout.fillWidth: true
        Layout.fillHeight: true
        eyebrow: T.t("02 / 触发键")
        title: T.t("按一个键，\n就能开口。")
        subtitle: step.vm.desktopOwnsKeys
            ? T.t("这个桌面自己管理全局快捷键：Brintovale 的按键由它绑定，也只能在它的设置中更改。")
            : T.t("选一个顺手的触发键。按住说话，松开后，Brintovale 把声音转为文字。")
        accent: OnboardingTheme.lilac

        ColumnLayout {
            width: Math.min(parent.width, 500)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12

            OnboardingCard {
                visible: step.vm.desktopOwnsKeys
                Layout.fillWidth: true
                fill: OnboardingTheme.cream
                ColumnLayout {
                    width: parent.width
                    spacing: 8
                    Text {
                        text: T.t("桌面绑定的按键")
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: OnboardingTheme.ink
                    }
                    Text {
                        Layout.fillWidth: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: T.t("桌面绑定的按键")
                        Accessible.description: text
                        text: step.vm.desktopKeysText
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                        color: OnboardingTheme.muted
                    }
                }
            }
            ColumnLayout {
                visible: !step.vm.desktopOwnsKeys
                Layout.fillWidth: true
                spacing: 12

                TriggerKeyCard { key: step.vm.triggerKeys[0] }
                OnboardingCard {
                    visible: step.vm.selectedKey === "fn" && step.vm.fnNeedsConfig
                    Layout.fillWidth: true
                    fill: OnboardingTheme.cream
                    RowLayout {
                        width: parent.width
                        spacing: 10
                        Rectangle {
                            width: 28; height: 28; radius: 14; color: OnboardingTheme.apricot
                            Icon { anchors.centerIn: parent; name: "sparkle"; size: 13; color: OnboardingTheme.ink }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text { text: T.t("让 Fn 只负责开口"); font.pixelSize: 12; font.weight: Font.DemiBold; color: OnboardingTheme.ink }
                            Text {
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: T.t("有些键盘不会把 Fn 报告给系统；按住 Fn 没有反应时，请改用其他触发键。")
                                font.pixelSize: 11
                                color: OnboardingTheme.muted
                            }
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 3
                    Layout.bottomMargin: 3
                    spacing: 10
                    Rectangle { Layout.fillWidth: true; height: 1; color: OnboardingTheme.line }
                    Text { text: T.t("其他选择").toUpperCase(); font.pixelSize: 11; font.bold: true; color: OnboardingTheme.muted }
                    Rectangle { Layout.fillWidth: true; height: 1; color: OnboardingTheme.line }
                }
                GridLayout {
                    Layout.fillWidth: true
                    columns: 2
                    columnSpacing: 10
                    rowSpacing: 10
                    Repeater {
                        model: step.vm.triggerKeys.slice(1)
                        TriggerKeyCard { key: modelData }
                    }
                }
                OnboardingCard {
                    visible: !step.vm.selectedKeyIsDefault
                    Layout.fillWidth: true
                    fill: OnboardingTheme.cream
                    ColumnLayout {
                        width: parent.width
                        spacing: 10
                        AbstractButton {
                            Accessible.onPressAction: if (enabled) clicked()
                            FocusRing {}
                            Layout.fillWidth: true
                            implicitHeight: Math.max(30, head.implicitHeight)
                            Accessible.role: Accessible.Button
                            Accessible.name: T.t("使用 {0} 时的快捷键冲突说明", [step.vm.selectedKeyName])
                            Accessible.description: step.showConflictDetail ? T.t("已展开") : T.t("已折叠")
                            onClicked: step.showConflictDetail = !step.showConflictDetail
                            contentItem: RowLayout {
                                id: head
                                spacing: 8
                                Icon { name: "exclamationmark.triangle.fill"; size: 16; color: OnboardingTheme.apricot }
                                Text {
                                    Layout.fillWidth: true
                                    text: T.t("使用 {0} 时，部分系统快捷键可能冲突", [step.vm.selectedKeyName])
                                    font.pixelSize: 12
                                    font.weight: Font.Medium
                                    wrapMode: Text.Wrap
                                    color: OnboardingTheme.ink
                                }
                                Icon { name: "chevron.down"; size: 11; color: OnboardingTheme.ink; rotation: step.showConflictDetail ? 180 : 0 }
                            }
                        }
                        ColumnLayout {
                            visible: step.showConflictDetail
                            spacing: 5
                            Repeater {
                                model: [["Ctrl + Space", T.t("切换输入法")], ["Ctrl + Alt + ←/→", T.t("切换工作区")],
                                        ["Alt + Space", T.t("因 App 而异")]]
                                Row {
                                    spacing: 8
                                    Text { text: modelData[0]; font.family: "monospace"; font.pixelSize: 11; font.weight: Font.Medium; color: OnboardingTheme.ink }
                                    Text { text: "— " + modelData[1]; font.pixelSize: 11; color: OnboardingTheme.muted }
                                }
                            }
                            Text {
                                Layout.topMargin: 3
                                text: T.t("Brintovale 使用长按触发，短按不受影响。")
                                font.pixelSize: 11
                                font.weight: Font.Medium
                                color: OnboardingTheme.muted
                            }
                        }
                    }
                }
                Text {
                    Layout.leftMargin: 4
                    text: T.t("你可以在「语音输入 / 翻译」页中区分左右键。")
                    font.pixelSize: 12
                    color: OnboardingTheme.muted
                }
            }
        }
    }
    OnboardingFooter {
        Layout.fillWidth: true
        coordinator: step.vm.coordinator
        nextTitle: T.t("继续")
        continueAction: function() { step.vm.saveKeyAndAdvance() }
    }
}
