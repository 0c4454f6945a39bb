import QtQuick
import QtQuick.Layouts
import Brintovale.Common

// Step 1: what the application needs of this desktop. A microphone is required
// (continue waits for it); the accessibility bus is recommended; global and
// synthetic keys and the keyring are reported as they are. Polled every 1.5 s.
ColumnLayout {
    id: step
    property var vm
    spacing: 0
    Component.onCompleted: vm.pageShown(0)
    Component.onDestruction: vm.pageHidden(0)

    OnboardingPage {
        Layout.fillWidth: true
        Layout.fillHeight: true
        eyebrow: T.t("01 / 权限")
        title: T.t("先让声音，\n被听见。")
        subtitle: T.t("开启麦克风，说出你的想法。再开启辅助功能，让文字直接落在当前输入框。")
        accent: OnboardingTheme.apricot

        ColumnLayout {
            width: Math.min(parent.width, 500)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10

            PermissionCard {
                objectName: "microphoneCard"
                Layout.fillWidth: true
                icon: "mic.fill"
                title: T.t("麦克风")
                subtitle: T.t("用于录制你的语音。")
                required: true
                isGranted: step.vm.microphoneVerified
                buttonLabel: T.t("开启麦克风")
                onActivated: step.vm.requestMicrophone()
            }
            Text {
                visible: step.vm.microphoneHelpShown && !step.vm.microphoneVerified
                Layout.fillWidth: true
                Layout.leftMargin: 4
                text: T.t("没有找到可用的麦克风：请连接输入设备，并确认声音服务（PulseAudio 或 PipeWire）正在运行。")
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: OnboardingTheme.ink
            }
            Rectangle {
                visible: step.vm.microphoneVerified
                Layout.fillWidth: true
                implicitHeight: micTest.implicitHeight + 32
                radius: 20
                color: OnboardingTheme.ink
                RowLayout {
                    id: micTest
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 18
                    OnboardingWaveform {
                        Layout.preferredWidth: 98
                        Layout.preferredHeight: 34
                        color: "white"
                        active: step.vm.micTestActive
                        level: step.vm.audioLevel
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 5
                        Text {
                            text: T.t("做一次声音检查")
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                            color: "white"
                        }
                        Text {
                            objectName: "micTestStatus"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            font.pixelSize: 12
                            font.weight: step.vm.micTestPassed ? Font.Medium : Font.Normal
                            text: step.vm.micTestPassed ? T.t("已检测到声音")
                                : step.vm.micTestActive ? T.t("说一句话，Brintovale 正在聆听。")
                                : step.vm.micTestFailed ? T.t("未检测到声音，请检查输入设备。")
                                : T.t("确认麦克风可以正常录音。")
                            color: step.vm.micTestPassed ? OnboardingTheme.lilac
                                : step.vm.micTestFailed && !step.vm.micTestActive ? OnboardingTheme.apricot
                                : Qt.rgba(1, 1, 1, 0.72)
                        }
                        Rectangle {
                            visible: step.vm.micTestActive
                            Layout.fillWidth: true
                            height: 4
                            radius: 2
                            color: Qt.rgba(1, 1, 1, 0.16)
                            Rectangle {
                                width: parent.width * Math.max(0, step.vm.audioLevel)
                                height: 4
                                radius: 2
                                color: OnboardingTheme.lilac
                            }
                        }
                    }
                    Rectangle {
                        visible: step.vm.micTestPassed
                        width: 33
                        height: 33
                        radius: 16.5
                        color: OnboardingTheme.lilac
                        Icon { anchors.centerIn: parent; name: "checkmark"; size: 15; color: OnboardingTheme.ink }
                    }
                    SecondaryButton {
                        visible: !step.vm.micTestPassed && !step.vm.micTestActive
                        text: step.vm.micTestFailed ? T.t("重新测试") : T.t("开始测试")
                        onClicked: step.vm.startMicTest()
                    }
                    Text {
                        visible: step.vm.micTestActive
                        text: "…"
                        color: "white"
                        font.pixelSize: 16
                    }
                }
            }
            PermissionCard {
                objectName: "accessibilityCard"
                Layout.fillWidth: true
                icon: "text.cursor"
                title: T.t("辅助功能")
                subtitle: T.t("推荐开启：读取当前输入框，让整理后的文字直接落在光标处。")
                isGranted: step.vm.accessibilityVerified
                buttonLabel: T.t("开启辅助功能")
                onActivated: step.vm.requestAccessibility()
            }
            PermissionCard {
                Layout.fillWidth: true
                icon: "keyboard"
                title: T.t("全局快捷键与输入")
                subtitle: step.vm.wayland && step.vm.keyboardGuidance.length > 0
                    ? step.vm.keyboardGuidance
                    : step.vm.wayland
                    ? T.t("Wayland 下应用收不到全局按键：请在桌面的快捷键设置中把按键绑定到听写命令（设置 → 常规 → 权限中有 GNOME、KDE 与 sway 的写法），或在主窗口中用按钮听写。")
                    : T.t("需要 X11 的 XInput2 与 XTest 扩展。")
                isGranted: step.vm.keyboardAvailable
                showButton: false
            }
            PermissionCard {
                Layout.fillWidth: true
                icon: "key"
                title: T.t("钥匙串")
                subtitle: T.t("未找到 Secret Service 钥匙串：登录和 API 密钥将无法保存。")
                isGranted: step.vm.keyringAvailable
                showButton: false
            }
            Text {
                Layout.leftMargin: 4
                text: T.t("这些权限随时可以在系统设置中调整。")
                font.pixelSize: 12
                color: OnboardingTheme.muted
            }
        }
    }
    OnboardingFooter {
        Layout.fillWidth: true
        coordinator: step.vm.coordinator
        nextTitle: T.t("继续")
        canContinue: step.vm.microphoneGranted
    }
}
