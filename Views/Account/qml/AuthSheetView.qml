import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Environment

// The modal sign-in form: e-mail and password, account creation, a one-time code
// by e-mail, or Google in the browser. Everything it shows derives from the form
// object (typed values) and the sign-in controller behind it.
Rectangle {
    id: sheet
    required property QtObject form
    readonly property string lang: form.language
    readonly property string mode: form.mode
    function t(key) { return form.t(key, lang) }
    AccountPalette { id: palette }
    color: palette.canvas
    implicitWidth: 460
    implicitHeight: 560

    Shortcut { sequence: "Escape"; onActivated: sheet.form.close() }

    ScrollView {
        id: scroll
        anchors.fill: parent
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth - 56
            x: 28
            spacing: 16
            Item { Layout.preferredHeight: Math.max(0, (scroll.availableHeight - 56 - column.implicitHeight) / 2) + 28 }
            ColumnLayout {
                id: column
                Layout.fillWidth: true
                spacing: 16

                // Header
                RowLayout {
                    Layout.fillWidth: true
                    ColumnLayout {
                        spacing: 6
                        Text {
                            objectName: "sheetTitle"
                            text: sheet.mode === "signUp" ? sheet.t("创建 Brintovale 账号") : sheet.t("登录 Brintovale")
                            font.pixelSize: 26
                            font.family: "serif"
                            color: palette.ink
                        }
                        Text {
                            text: sheet.t("登录或创建账号，继续使用 Brintovale。")
                            font.pixelSize: 12
                            color: palette.muted
                        }
                    }
                    Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
                    AbstractButton {
                        Accessible.onPressAction: if (enabled) clicked()
                        objectName: "closeButton"
                        Layout.alignment: Qt.AlignTop
                        implicitWidth: 28
                        implicitHeight: 28
                        hoverEnabled: true
                        Accessible.name: sheet.t("关闭登录")
                        background: Rectangle {
                            radius: 14
                            color: Qt.rgba(palette.ink.r, palette.ink.g, palette.ink.b, parent.hovered ? 0.12 : 0.06)
                        }
                        contentItem: Image { source: "icons/close.svg"; sourceSize: Qt.size(32, 32); fillMode: Image.PreserveAspectFit; anchors.centerIn: parent; width: 16; height: 16 }
                        onClicked: sheet.form.close()
                    }
                }

                AuthMessageBanner {
                    objectName: "banner"
                    visible: sheet.form.bannerText.length > 0
                    Layout.maximumWidth: column.width
                    Layout.preferredWidth: Math.min(implicitWidth, column.width)
                    message: sheet.form.bannerText
                    kind: sheet.form.bannerKind
                }

                // Asking before a callback switches the signed-in account.
                Rectangle {
                    visible: sheet.form.switchPrompt.length > 0
                    Layout.fillWidth: true
                    radius: 14
                    color: Qt.rgba(palette.destructive.r, palette.destructive.g, palette.destructive.b, 0.08)
                    implicitHeight: switchColumn.implicitHeight + 24
                    ColumnLayout {
                        id: switchColumn
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 8
                        Text { Layout.fillWidth: true; text: sheet.form.switchPrompt; wrapMode: Text.Wrap; font.pixelSize: 12; color: palette.ink }
                        RowLayout {
                            Item { Layout.fillWidth: true }
                            AccountButton { text: sheet.t("保持当前账号"); onClicked: sheet.form.declineSwitch() }
                            AccountButton { primary: true; text: sheet.t("切换账号"); onClicked: sheet.form.confirmSwitch() }
                        }
                    }
                }

                AccountButton {
                    objectName: "googleButton"
                    Layout.fillWidth: true
                    enabled: sheet.form.googleEnabled
                    text: sheet.t("继续使用 Google") + "  ↗"
                    onClicked: sheet.form.google()
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.18) }
                    Text { text: sheet.t("或使用邮箱"); color: palette.muted; font.pixelSize: 12 }
                    Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.18) }
                }

                // The card of the selected form.
                Rectangle {
                    Layout.fillWidth: true
                    radius: 14
                    color: palette.surface
                    border.width: 1
                    border.color: Qt.rgba(0, 0, 0, 0.065)
                    implicitHeight: (sheet.mode === "emailCode" ? codeCard.implicitHeight : passwordCard.implicitHeight) + 36

                    ColumnLayout {
                        id: codeCard
                        visible: sheet.mode === "emailCode"
                        anchors.fill: parent
                        anchors.margins: 18
                        spacing: 14
                        Text { text: sheet.t("邮箱地址"); color: palette.muted; font.pixelSize: 12 }
                        AccountTextInput {
                            objectName: "codeEmailField"
                            Layout.fillWidth: true
                            placeholderText: sheet.t("邮箱地址")
                            enabled: !sheet.form.busy
                            inputMethodHints: Qt.ImhEmailCharactersOnly
                            text: sheet.form.email
                            onTextEdited: sheet.form.email = text
                        }
                        Text {
                            visible: !sheet.form.codeSent
                            Layout.fillWidth: true
                            text: sheet.t("我们会发送验证码。新邮箱将自动创建账号。")
                            color: palette.muted
                            font.pixelSize: 11
                            wrapMode: Text.Wrap
                        }
                        RowLayout {
                            visible: !sheet.form.codeSent
                            Item { Layout.fillWidth: true }
                            AccountButton {
                                objectName: "continueButton"
                                primary: true
                                enabled: sheet.form.continueEnabled
                                text: sheet.t("继续")
                                onClicked: sheet.form.sendCode()
                            }
                        }
                        Text { visible: sheet.form.codeSent; text: sheet.t("6 位验证码"); color: palette.muted; font.pixelSize: 12 }
                        AccountTextInput {
                            objectName: "codeField"
                            visible: sheet.form.codeSent
                            Layout.fillWidth: true
                            placeholderText: sheet.t("6 位验证码")
                            enabled: !sheet.form.busy
                            inputMethodHints: Qt.ImhDigitsOnly
                            text: sheet.form.code
                            onTextEdited: sheet.form.code = text
                        }
                        RowLayout {
                            visible: sheet.form.codeSent
                            AccountButton { enabled: !sheet.form.busy; text: sheet.t("重新发送验证码"); onClicked: sheet.form.sendCode() }
                            Item { Layout.fillWidth: true }
                            AccountButton {
                                objectName: "verifyButton"
                                primary: true
                                enabled: sheet.form.verifyEnabled
                                text: sheet.t("验证并登录")
                                onClicked: sheet.form.verify()
                            }
                        }
                    }

                    ColumnLayout {
                        id: passwordCard
                        visible: sheet.mode !== "emailCode"
                        anchors.fill: parent
                        anchors.margins: 18
                        spacing: 12
                        ColumnLayout {
                            spacing: 4
                            Text {
                                text: sheet.mode === "signUp" ? sheet.t("创建账号") : sheet.t("邮箱密码登录")
                                font.pixelSize: 14
                                font.weight: Font.DemiBold
                                color: palette.ink
                            }
                            Text {
                                Layout.fillWidth: true
                                text: sheet.mode === "signUp" ? sheet.t("填写名称、邮箱和密码后创建 Brintovale 账号。")
                                                              : sheet.t("使用已注册邮箱和密码登录。")
                                font.pixelSize: 11
                                color: palette.muted
                                wrapMode: Text.Wrap
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 14
                            AccountTextInput {
                                objectName: "displayNameField"
                                visible: sheet.mode === "signUp"
                                Layout.fillWidth: true
                                placeholderText: sheet.t("显示名称")
                                text: sheet.form.displayName
                                onTextEdited: sheet.form.displayName = text
                            }
                            AccountTextInput {
                                objectName: "emailField"
                                Layout.fillWidth: true
                                placeholderText: sheet.t("邮箱地址")
                                inputMethodHints: Qt.ImhEmailCharactersOnly
                                text: sheet.form.email
                                onTextEdited: sheet.form.email = text
                            }
                            AccountTextInput {
                                objectName: "passwordField"
                                // Named, and read by assistive tools only as a masked text.
                                property bool secret: true
                                property string secretName: sheet.t("密码")
                                Component.onCompleted: Env.keepSecretFromAssistiveTools(this)
                                Accessible.name: secretName
                                Layout.fillWidth: true
                                echoMode: TextInput.Password
                                placeholderText: sheet.mode === "signUp" ? sheet.t("设置密码（至少 8 位）") : sheet.t("密码")
                                text: sheet.form.password
                                onTextEdited: sheet.form.password = text
                            }
                            RowLayout {
                                Item { Layout.fillWidth: true }
                                AccountButton {
                                    objectName: "credentialsButton"
                                    primary: true
                                    enabled: sheet.form.credentialsActionEnabled
                                    text: sheet.mode === "signUp" ? sheet.t("创建并继续") : sheet.t("登录")
                                    onClicked: sheet.form.submitCredentials()
                                }
                            }
                        }
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    enabled: !sheet.form.busy
                    AccountButton {
                        visible: sheet.mode !== "emailCode"
                        text: sheet.t("使用邮箱验证码")
                        onClicked: sheet.form.switchMode("emailCode")
                    }
                    AccountButton {
                        visible: sheet.mode !== "signIn"
                        text: sheet.t("使用密码登录")
                        onClicked: sheet.form.switchMode("signIn")
                    }
                    Item { Layout.fillWidth: true }
                    AccountButton {
                        visible: sheet.mode !== "signUp"
                        text: sheet.t("使用密码创建账号")
                        onClicked: sheet.form.switchMode("signUp")
                    }
                }
            }
            Item { Layout.preferredHeight: 28 }
        }
    }
}
