import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// The note-taker page over its model `vm`: the meeting list with a new-note button, and
// beside it the selected note's editor, the read-only archive of a recorded meeting
// (its transport bar, post-meeting controls and texts) or an empty-state text, with the
// message area below. It keeps no state: every value comes from the workspace.
Item {
    id: root
    property var vm
    implicitWidth: 960
    implicitHeight: 640

    component Caption: Text {
        font.pixelSize: 11
        color: T.c.muted
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    component ErrorText: TextEdit {
        Accessible.name: text
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        color: T.c.destructive
        font.pixelSize: 12
        Layout.fillWidth: true
    }

    SplitView {
        anchors.fill: parent
        orientation: Qt.Horizontal
        visible: root.vm.signedIn

        // --- the meeting list ---
        ColumnLayout {
            SplitView.minimumWidth: 240
            SplitView.preferredWidth: 280
            SplitView.maximumWidth: 360
            spacing: 8

            ToolbarButton {
                id: newNote
                objectName: "noteTaker.newNote"
                Layout.topMargin: 12
                Layout.leftMargin: 12
                text: T.t("新建笔记")
                enabled: root.vm.canCreateNote
                onClicked: root.vm.createNote()
                contentItem: Row {
                    spacing: 6
                    leftPadding: 8
                    rightPadding: 8
                    Icon {
                        name: "pencil"
                        size: 14
                        color: newNote.enabled ? T.c.ink : T.c.muted
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        text: newNote.text
                        font: newNote.font
                        color: newNote.enabled ? T.c.ink : T.c.muted
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
            ListView {
                id: list
                objectName: "noteTaker.list"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.bottomMargin: 12
                clip: true
                spacing: 2
                model: root.vm.items
                delegate: ItemDelegate {
                    id: row
                    required property var modelData
                    // The note the pane beside shows.
                    readonly property bool current: root.vm.workspace !== null
                        && root.vm.workspace.selection === modelData.relativePath
                    width: ListView.view.width
                    onClicked: root.vm.select(modelData.relativePath)
                    Accessible.name: modelData.title
                    Accessible.selectable: true
                    Accessible.selected: current
                    // Opened by assistive tools too (a list item gets no press action of its own).
                    Accessible.onPressAction: clicked()
                    background: Rectangle {
                        color: Qt.tint(row.palette.base, Qt.rgba(T.c.ink.r, T.c.ink.g, T.c.ink.b,
                                                                 row.pressed ? 0.1 : row.current ? 0.07 : row.hovered ? 0.035 : 0))
                        border.width: row.visualFocus ? 2 : 0
                        border.color: T.blue
                    }
                    contentItem: ColumnLayout {
                        spacing: 4
                        Text {
                            text: row.modelData.title
                            color: T.c.ink
                            font.pixelSize: 13
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        Caption { text: row.modelData.created }
                        Caption { visible: row.modelData.issue.length > 0; text: row.modelData.issue }
                    }
                    TapHandler {
                        acceptedButtons: Qt.RightButton
                        onTapped: rowMenu.popup()
                    }
                    Menu {
                        id: rowMenu
                        MenuItem {
                            text: T.t("显示原文件夹")
                            onTriggered: root.vm.openFolder(row.modelData.folderURL)
                        }
                    }
                }
            }
        }

        // --- the detail pane ---
        ColumnLayout {
            SplitView.minimumWidth: 320
            SplitView.fillWidth: true
            spacing: 12

            // Editor of the selected note; rebuilt for each document session, so an
            // editor never writes into another session than the one it was made for.
            Repeater {
                model: root.vm.branch === "editor" ? [root.vm.documentEpoch] : []
                delegate: ColumnLayout {
                    id: editorBranch
                    required property string modelData
                    readonly property string epoch: modelData
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.margins: 12
                    spacing: 8
                    RowLayout {
                        spacing: 8
                        Caption {
                            objectName: "noteTaker.saveLabel"
                            text: root.vm.saveLabel
                            Layout.fillWidth: false
                        }
                        ToolbarButton {
                            objectName: "noteTaker.retrySave"
                            visible: root.vm.saveFailed && !root.vm.canReload
                            text: T.t("重试保存")
                            // What failed and what the retry does, spoken at the control.
                            Accessible.description: root.vm.documentError.length > 0 ? root.vm.documentError
                                                    : root.vm.errorMessage.length > 0 ? root.vm.errorMessage
                                                    : root.vm.saveLabel
                            onClicked: root.vm.retry()
                        }
                        ToolbarButton {
                            objectName: "noteTaker.reload"
                            visible: root.vm.canReload
                            text: T.t("重新载入")
                            onClicked: root.vm.reload()
                        }
                    }
                    ScrollView {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        TextArea {
                            objectName: "manualNote.editor"
                            Accessible.name: T.t("笔记正文")
                            // An opened note takes the keyboard: the user types straight into it.
                            Component.onCompleted: {
                                text = root.vm.noteText
                                forceActiveFocus()
                            }
                            // Tab indents the note; Ctrl+Tab leaves it, as in other editors.
                            Keys.onPressed: (event) => {
                                if (event.key === Qt.Key_Tab && (event.modifiers & Qt.ControlModifier)) {
                                    nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                                    event.accepted = true
                                } else if (event.key === Qt.Key_Backtab && (event.modifiers & Qt.ControlModifier)) {
                                    nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                                    event.accepted = true
                                }
                            }
                            wrapMode: TextEdit.Wrap
                            font.pixelSize: 14
                            color: T.c.ink
                            id: noteEditor
                            onTextChanged: if (text !== root.vm.notes(editorBranch.epoch)) root.vm.updateNotes(text, editorBranch.epoch)
                            // Another program's change comes in with the cursor kept where it was.
                            Connections {
                                target: root.vm
                                function onStateChanged() {
                                    const incoming = root.vm.noteText
                                    if (noteEditor.text === incoming)
                                        return
                                    const at = noteEditor.cursorPosition
                                    noteEditor.text = incoming
                                    noteEditor.cursorPosition = Math.min(at, noteEditor.length)
                                }
                            }
                        }
                    }
                    ErrorText {
                        visible: root.vm.documentError.length > 0
                        text: root.vm.documentError
                    }
                }
            }

            // Archive of a recorded meeting.
            ColumnLayout {
                objectName: "noteTaker.archive"
                visible: root.vm.branch === "archive"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 12
                spacing: 12

                Caption { text: T.t("归档文本 · 只读") }
                Loader {
                    objectName: "noteTaker.transport"
                    Layout.fillWidth: true
                    active: root.vm.branch === "archive" && root.vm.transportSource.toString().length > 0
                    source: root.vm.transportSource
                    onLoaded: item.workspace = root.vm.workspace
                }
                ColumnLayout {
                    visible: root.vm.hasTranscription || root.vm.transcriptionIssue.length > 0
                    Layout.fillWidth: true
                    spacing: 6
                    ColumnLayout {
                        visible: root.vm.hasTranscription
                        Layout.fillWidth: true
                        spacing: 6
                        Text {
                            objectName: "postMeeting.status"
                            text: root.vm.transcriptionStatus
                            color: T.c.ink
                            font.pixelSize: 13
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        RowLayout {
                            visible: root.vm.transcriptionAction === "cancel"
                            spacing: 8
                            BusyIndicator { running: visible; implicitWidth: 20; implicitHeight: 20 }
                            ToolbarButton {
                                objectName: "postMeeting.cancel"
                                text: T.t("取消转录")
                                onClicked: root.vm.cancelTranscription()
                            }
                        }
                        RowLayout {
                            visible: root.vm.transcriptionAction === "start"
                            spacing: 8
                            ToolbarButton {
                                objectName: "postMeeting.start"
                                text: T.t("开始 ASR 草稿")
                                onClicked: root.vm.startTranscription(false)
                            }
                            ToolbarButton {
                                objectName: "postMeeting.later"
                                visible: root.vm.showLater
                                text: T.t("稍后")
                                onClicked: root.vm.postponeTranscription()
                            }
                        }
                        ToolbarButton {
                            objectName: "postMeeting.prepareCorrection"
                            visible: root.vm.transcriptionAction === "prepareCorrection"
                            text: root.vm.prepareLabel
                            onClicked: root.vm.prepareCorrection()
                        }
                        ToolbarButton {
                            objectName: "postMeeting.retry"
                            visible: root.vm.transcriptionAction === "retry"
                            text: T.t("重试或恢复 ASR 草稿")
                            onClicked: root.vm.startTranscription(true)
                        }
                        Repeater {
                            model: root.vm.transcriptionWarnings
                            delegate: Caption { required property string modelData; text: modelData }
                        }
                        Caption { text: T.t("准备校对会保存语义工作稿；文字校对仍待配置，原始 ASR 与音频保留。") }
                    }
                    Text {
                        visible: root.vm.transcriptionIssue.length > 0
                        text: root.vm.transcriptionIssue
                        color: T.c.destructive
                        font.pixelSize: 11
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                ScrollView {
                    id: archiveScroll
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                    contentWidth: availableWidth
                    ColumnLayout {
                        width: archiveScroll.availableWidth - 16
                        spacing: 16
                        Repeater {
                            model: [
                                { title: T.t("笔记正文"), text: root.vm.archiveNotes, transcript: false },
                                { title: T.t("转录正文"), text: root.vm.archiveTranscript, transcript: true }
                            ]
                            delegate: ColumnLayout {
                                id: section
                                required property var modelData
                                // The path this section was built for: a copy after another
                                // meeting was selected copies nothing.
                                readonly property string path: root.vm.archivePath
                                Layout.fillWidth: true
                                spacing: 8
                                RowLayout {
                                    Layout.fillWidth: true
                                    Text {
                                        text: section.modelData.title
                                        color: T.c.ink
                                        font.pixelSize: 14
                                        font.weight: Font.DemiBold
                                    }
                                    Item { Layout.fillWidth: true }
                                    ToolbarButton {
                                        objectName: section.modelData.transcript ? "archive.copyTranscript" : "archive.copyNotes"
                                        text: T.t("复制正文")
                                        onClicked: root.vm.copyArchivedText(section.path, section.modelData.transcript)
                                    }
                                }
                                TextEdit {
                                    objectName: section.modelData.transcript ? "archive.transcript" : "archive.notes"
                                    readOnly: true
                                    selectByMouse: true
                                    wrapMode: TextEdit.Wrap
                                    color: T.c.ink
                                    font.pixelSize: 13
                                    text: section.modelData.text
                                    Layout.fillWidth: true
                                }
                            }
                        }
                    }
                }
            }

            // Nothing selected (or an operation running).
            Text {
                objectName: "noteTaker.empty"
                visible: root.vm.branch === "empty"
                text: root.vm.emptyText
                color: T.c.muted
                font.pixelSize: 13
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 12
            }

            // Message area, below every branch.
            ColumnLayout {
                objectName: "noteTaker.messages"
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.bottomMargin: 12
                spacing: 6
                Repeater {
                    model: root.vm.globalIssues.length
                    delegate: Text {
                        required property int index
                        text: root.vm.globalIssues[index]
                        color: T.c.destructive
                        font.pixelSize: 11
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                Text {
                    objectName: "noteTaker.notice"
                    visible: root.vm.notice.length > 0
                    text: root.vm.notice
                    Accessible.name: text
                    color: T.c.muted
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                RowLayout {
                    visible: root.vm.errorMessage.length > 0
                    Layout.fillWidth: true
                    spacing: 8
                    ErrorText {
                        objectName: "noteTaker.errorMessage"
                        text: root.vm.errorMessage
                    }
                    ToolbarButton {
                        objectName: "noteTaker.retryAll"
                        visible: !root.vm.canReload
                        text: T.t("重试保存")
                        Accessible.description: root.vm.errorMessage
                        onClicked: root.vm.retry()
                    }
                }
                ToolbarButton {
                    objectName: "noteTaker.recoveryFolder"
                    visible: root.vm.recoveryFolderURL.length > 0
                    text: T.t("显示原文件或恢复文件夹")
                    onClicked: root.vm.openRecoveryFolder()
                }
            }
        }
    }
}
