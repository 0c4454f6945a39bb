import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The note-taker page: meetings on the left; the open note, its transcription and
// its transcript on the right.
Item {
    id: page
    property var runtime: noteTaker

    SplitView {
        anchors.fill: parent

        ColumnLayout {
            SplitView.minimumWidth: 240
            SplitView.preferredWidth: 280
            SplitView.maximumWidth: 360
            spacing: 8

            Button {
                Layout.margins: 8
                text: qsTr("新建笔记")
                onClicked: page.runtime.createMeeting("")
            }
            ListView {
                id: list
                objectName: "meetingList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: page.runtime.meetings
                delegate: ItemDelegate {
                    width: ListView.view.width
                    highlighted: modelData.relativePath === page.runtime.selectedPath
                    onClicked: page.runtime.select(modelData.relativePath)
                    contentItem: ColumnLayout {
                        spacing: 4
                        Label { text: modelData.title; elide: Text.ElideRight; Layout.fillWidth: true }
                        Label { text: modelData.created; font.pixelSize: 11; opacity: 0.6 }
                    }
                }
            }
        }

        ColumnLayout {
            SplitView.minimumWidth: 320
            SplitView.fillWidth: true
            spacing: 12

            Label {
                visible: page.runtime.selectedPath === ""
                Layout.fillWidth: true
                Layout.fillHeight: true
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.Wrap
                opacity: 0.6
                text: qsTr("选择或新建一篇笔记。归档中的录音和转录材料在此版本中只读。")
            }

            ColumnLayout {
                visible: page.runtime.selectedPath !== ""
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 12
                spacing: 8

                Label { text: page.runtime.selectedTitle; font.pixelSize: 18; font.bold: true }
                RowLayout {
                    Label { objectName: "saveLabel"; text: page.runtime.saveLabel; font.pixelSize: 11; opacity: 0.7 }
                    Button {
                        visible: page.runtime.saveLabel === qsTr("保存失败；编辑仍保留在内存中")
                        text: qsTr("重试保存")
                        onClicked: page.runtime.retrySave()
                    }
                }
                ScrollView {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredHeight: 3
                    TextArea {
                        id: editor
                        objectName: "manualNote.editor"
                        wrapMode: TextEdit.Wrap
                        readOnly: !page.runtime.canEdit
                        text: page.runtime.noteText
                        onTextChanged: if (text !== page.runtime.noteText) page.runtime.updateNote(text)
                    }
                }

                RowLayout {
                    spacing: 8
                    Label { text: qsTr("会后转录"); font.bold: true }
                    Label { objectName: "transcriptionStatus"; text: page.runtime.transcriptionStatus; opacity: 0.8; Layout.fillWidth: true; elide: Text.ElideRight }
                    Button {
                        text: qsTr("开始 ASR 草稿")
                        enabled: !page.runtime.transcriptionBusy && !page.runtime.canRetryTranscription
                        onClicked: page.runtime.requestTranscription(false)
                    }
                    Button {
                        visible: page.runtime.canRetryTranscription
                        text: qsTr("重试或恢复 ASR 草稿")
                        onClicked: page.runtime.requestTranscription(true)
                    }
                    Button {
                        visible: page.runtime.transcriptionBusy
                        text: qsTr("取消转录")
                        onClicked: page.runtime.invalidateTranscription()
                    }
                }
                ScrollView {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredHeight: 2
                    TextArea {
                        objectName: "transcript"
                        readOnly: true
                        wrapMode: TextEdit.Wrap
                        text: page.runtime.transcriptText
                        placeholderText: qsTr("尚无转录。")
                    }
                }
            }

            Label {
                objectName: "message"
                visible: text !== ""
                Layout.fillWidth: true
                Layout.margins: 12
                wrapMode: Text.Wrap
                color: "#c0392b"
                text: page.runtime.message
            }
        }
    }
}
