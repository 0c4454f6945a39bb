import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The file-transcription page: drop or choose files, follow the queue, open recent
// transcripts. All state and actions come from the view model.
Rectangle {
    id: page
    property var model
    color: "#f7f7f8"
    implicitWidth: 720
    implicitHeight: 640

    ScrollView {
        objectName: "mainView"
        visible: !page.model.showingSettings
        anchors.fill: parent
        anchors.margins: 24
        contentWidth: availableWidth

        ColumnLayout {
            width: parent.width
            spacing: 16

            RowLayout {
                Layout.fillWidth: true
                Label { text: qsTr("文件转录"); font.pixelSize: 22; font.weight: Font.DemiBold }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "settingsButton"
                    text: "⚙ " + qsTr("设置")
                    flat: true
                    ToolTip.text: qsTr("文件转录设置"); ToolTip.visible: hovered
                    onClicked: page.model.showingSettings = true
                }
            }

            Rectangle {
                id: importArea
                Layout.fillWidth: true
                Layout.minimumHeight: 180
                radius: 14
                color: "white"
                border.width: drop.containsDrag ? 2 : 1
                border.color: drop.containsDrag ? "#cc1d1d1f" : "#1a1d1d1f"

                property int motionTrigger: 0
                HoverHandler { onHoveredChanged: if (hovered) importArea.motionTrigger += 1 }
                ColumnLayout {
                    anchors.centerIn: parent
                    spacing: 14
                    LucideDownloadMotion {
                        objectName: "downloadMotion"
                        Layout.alignment: Qt.AlignHCenter
                        trigger: importArea.motionTrigger
                        color: "#6b6b6f"
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: drop.containsDrag ? qsTr("松开以加入队列") : qsTr("将音频或视频拖到这里")
                        font.pixelSize: 17
                        font.weight: Font.Medium
                    }
                    Button {
                        Layout.alignment: Qt.AlignHCenter
                        text: qsTr("选择文件…")
                        highlighted: true
                        onClicked: page.model.chooseFiles()
                    }
                }
                DropArea {
                    id: drop
                    anchors.fill: parent
                    keys: ["text/uri-list"]
                    onEntered: importArea.motionTrigger += 1
                    onDropped: function (event) {
                        page.model.handleDrop(event.urls)
                        event.accept()
                    }
                }
            }

            Rectangle {
                objectName: "attentionRow"
                visible: page.model.attention.needsAttention === true
                Layout.fillWidth: true
                implicitHeight: attentionContent.implicitHeight + 24
                radius: 10
                color: "white"
                border.color: "#1a1d1d1f"
                RowLayout {
                    id: attentionContent
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 12
                    Label { text: "⬇"; color: "#6b6b6f"; font.pixelSize: 16; Layout.alignment: Qt.AlignTop }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Label { text: page.model.attention.title || ""; font.weight: Font.Medium }
                        Label {
                            text: page.model.attention.summary || ""
                            color: "#6b6b6f"; font.pixelSize: 12
                            wrapMode: Text.Wrap; Layout.fillWidth: true
                        }
                    }
                    Button { text: qsTr("查看模型"); onClicked: page.model.showModelSettings() }
                }
            }

            Label {
                visible: page.model.lastErrorMessage.length > 0
                text: page.model.lastErrorMessage
                color: "#c62828"
            }

            GroupBox {
                visible: page.model.hasQueue
                Layout.fillWidth: true
                title: qsTr("转录任务")

                ColumnLayout {
                    width: parent.width
                    spacing: 8
                    Repeater {
                        model: page.model.queue
                        delegate: RowLayout {
                            required property string jobId
                            required property string fileName
                            required property string badge
                            required property string status
                            required property string statusText
                            required property real progress
                            required property string progressDescription
                            required property bool canMoveUp
                            required property bool canMoveDown
                            Layout.fillWidth: true
                            spacing: 10
                            readonly property color statusColor: status === "failed" || status === "cancelled"
                                ? "#c62828" : status === "processing" ? "#1565c0" : "#6b6b6f"

                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 3
                                RowLayout {
                                    spacing: 8
                                    Label {
                                        text: fileName
                                        font.weight: Font.Medium
                                        elide: Text.ElideMiddle
                                        Layout.maximumWidth: 360
                                    }
                                    Label {
                                        text: badge
                                        font.pixelSize: 11
                                        color: "#6b6b6f"
                                        leftPadding: 6; rightPadding: 6; topPadding: 2; bottomPadding: 2
                                        background: Rectangle { radius: 6; color: "#1f6b6b6f" }
                                    }
                                }
                                Label {
                                    text: status === "processing" && progressDescription.length > 0
                                          ? statusText + " · " + progressDescription : statusText
                                    color: statusColor
                                    font.pixelSize: 12
                                    wrapMode: Text.Wrap
                                    Layout.fillWidth: true
                                }
                                ProgressBar {
                                    objectName: "jobProgress"
                                    visible: status === "processing"
                                    Layout.fillWidth: true
                                    from: 0; to: 1
                                    value: progress
                                }
                            }
                            Button {
                                visible: status === "waiting"
                                text: "↑"; flat: true; enabled: canMoveUp
                                ToolTip.text: qsTr("上移"); ToolTip.visible: hovered
                                onClicked: page.model.move(jobId, -1)
                            }
                            Button {
                                visible: status === "waiting"
                                text: "↓"; flat: true; enabled: canMoveDown
                                ToolTip.text: qsTr("下移"); ToolTip.visible: hovered
                                onClicked: page.model.move(jobId, 1)
                            }
                            Button {
                                visible: status === "failed" || status === "cancelled"
                                text: qsTr("重试")
                                onClicked: page.model.retry(jobId)
                            }
                            Button {
                                visible: status !== "processing"
                                text: "✕"; flat: true
                                ToolTip.text: qsTr("移除"); ToolTip.visible: hovered
                                onClicked: page.model.remove(jobId)
                            }
                        }
                    }
                }
            }

            GroupBox {
                Layout.fillWidth: true
                title: page.model.recentFiles.length > 0 ? qsTr("最近文稿") : qsTr("文稿")

                ColumnLayout {
                    width: parent.width
                    spacing: 6
                    Label {
                        visible: page.model.recentFiles.length === 0
                        text: qsTr("转录完成后，文稿会保存在输出文件夹，并显示在这里。")
                        color: "#6b6b6f"
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    Repeater {
                        model: page.model.recentFiles
                        delegate: ItemDelegate {
                            required property var modelData
                            Layout.fillWidth: true
                            contentItem: RowLayout {
                                Label { text: modelData.name; elide: Text.ElideMiddle; Layout.fillWidth: true }
                                Label { text: modelData.modified; color: "#6b6b6f"; font.pixelSize: 12 }
                            }
                            onClicked: page.model.openFile(modelData.path)
                        }
                    }
                    Button {
                        visible: page.model.hiddenRecentCount > 0
                        flat: true
                        Layout.fillWidth: true
                        text: page.model.recentExpanded ? qsTr("收起")
                                                        : qsTr("查看更多（还有 %1 篇）").arg(page.model.hiddenRecentCount)
                        onClicked: page.model.recentExpanded = !page.model.recentExpanded
                    }
                    Button {
                        text: qsTr("打开文稿文件夹")
                        onClicked: page.model.openTranscriptFolder()
                    }
                }
            }
        }
    }

    ScrollView {
        objectName: "settingsView"
        visible: page.model.showingSettings
        anchors.fill: parent
        anchors.margins: 24
        contentWidth: availableWidth

        ColumnLayout {
            width: parent.width
            spacing: 16

            RowLayout {
                Layout.fillWidth: true
                Button { text: "‹"; flat: true; onClicked: page.model.showingSettings = false }
                Label { text: qsTr("文件转录设置"); font.pixelSize: 22; font.weight: Font.DemiBold }
                Item { Layout.fillWidth: true }
            }

            TabBar {
                id: tabs
                Accessible.name: qsTr("设置分类")
                currentIndex: page.model.settingsTab
                onCurrentIndexChanged: page.model.settingsTab = currentIndex
                TabButton { text: qsTr("模型与识别"); width: implicitWidth }
                TabButton { text: qsTr("文件保存"); width: implicitWidth }
            }

            TranscriptModelPreferencesPanel {
                objectName: "modelPanel"
                visible: page.model.settingsTab === 0
                Layout.fillWidth: true
                model: page.model.modelPanel
            }

            GroupBox {
                visible: page.model.settingsTab === 1
                Layout.fillWidth: true
                title: qsTr("文稿输出文件夹")
                ColumnLayout {
                    width: parent.width
                    spacing: 8
                    Label {
                        objectName: "outputFolder"
                        text: page.model.outputDirectoryText
                        elide: Text.ElideMiddle
                        Layout.fillWidth: true
                    }
                    RowLayout {
                        Button { text: qsTr("更改…"); onClicked: page.model.chooseOutputDirectory() }
                        Button { text: qsTr("打开文稿文件夹"); onClicked: page.model.openTranscriptFolder() }
                    }
                }
            }
        }
    }

    Dialog {
        id: confirmDelete
        property string raw
        property string name
        anchors.centerIn: parent
        modal: true
        title: qsTr("删除模型")
        standardButtons: Dialog.Ok | Dialog.Cancel
        Label { text: qsTr("删除后需要重新下载才能继续文件转录。") + "\n" + confirmDelete.name }
        onAccepted: page.model.deleteCompanion(raw)
    }
}
