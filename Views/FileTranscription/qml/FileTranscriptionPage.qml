import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common
import Brintovale.Environment

// The file-transcription page: drop or choose files, follow the queue, open recent
// transcripts; in place of it, the file-transcription settings with their two tabs.
// All state and actions come from the view model.
Item {
    id: page
    property var model
    implicitWidth: 720
    implicitHeight: 640

    // A segmented picker: one segment per option, the chosen one raised.
    component SegmentedPicker: Rectangle {
        id: picker
        property var options: []
        property int currentIndex: 0
        property string label
        signal chosen(int index)
        implicitWidth: segments.implicitWidth + 4
        implicitHeight: 30
        radius: 8
        color: Qt.rgba(T.c.line.r, T.c.line.g, T.c.line.b, 0.55)
        Accessible.role: Accessible.PageTabList
        Accessible.name: label
        Row {
            id: segments
            x: 2
            y: 2
            spacing: 2
            Repeater {
                model: picker.options
                AbstractButton {
                    id: segment
                    Accessible.onPressAction: if (enabled) clicked()
                    FocusRing {}
                    objectName: "segment_" + index
                    required property int index
                    required property string modelData
                    readonly property bool selected: picker.currentIndex === index
                    width: Math.max(96, label.implicitWidth + 28)
                    height: 26
                    hoverEnabled: true
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.PageTab
                    Accessible.name: modelData
                    Accessible.selected: selected
                    onClicked: picker.chosen(index)
                    background: Rectangle {
                        radius: 6
                        color: segment.selected ? T.c.surface
                                                : segment.hovered ? Qt.rgba(T.c.surface.r, T.c.surface.g, T.c.surface.b, 0.5)
                                                                  : "transparent"
                        border.color: segment.selected ? T.c.line : "transparent"
                    }
                    contentItem: Text {
                        id: label
                        text: segment.modelData
                        font.pixelSize: 13
                        font.weight: segment.selected ? Font.Medium : Font.Normal
                        color: T.c.ink
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                }
            }
        }
    }

    // One entry of the queue: source icon, name and badge, status line, the controls of its status.
    component QueueRow: RowLayout {
        id: row
        required property string jobId
        required property string fileName
        required property string badge
        required property bool isDji
        required property string status
        required property string statusText
        required property real progress
        required property string progressDescription
        required property bool canMoveUp
        required property bool canMoveDown
        required property bool canRetry
        objectName: "queueRow_" + status
        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.bottomMargin: 4
        spacing: 10
        readonly property color statusColor: status === "failed" || status === "cancelled" ? T.c.destructive
                                            : status === "processing" ? T.blue : T.c.muted

        Item {
            implicitWidth: 20
            implicitHeight: 16
            Icon { anchors.centerIn: parent; name: row.isDji ? "externaldrive" : "doc.badge.plus"; size: 16; color: row.statusColor }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Text {
                    objectName: "queueFileName"
                    text: row.fileName
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    color: T.c.ink
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    // Its own width while it fits; narrower (elided in the middle) only when the row is.
                    Layout.preferredWidth: implicitWidth
                    Layout.minimumWidth: 40
                    Accessible.name: text
                }
                Text {
                    text: row.badge
                    font.pixelSize: 10
                    color: T.c.muted
                    leftPadding: 6; rightPadding: 6; topPadding: 2; bottomPadding: 2
                    Rectangle { anchors.fill: parent; z: -1; radius: 6; color: T.c.muted; opacity: 0.12 }
                }
                Item { Layout.fillWidth: true }
            }
            Text {
                objectName: "queueStatus"
                text: row.status === "processing" && row.progressDescription.length > 0
                      ? row.statusText + " · " + row.progressDescription : row.statusText
                color: row.statusColor
                font.pixelSize: 11
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.name: text
            }
            ProgressBar {
                objectName: "jobProgress"
                visible: row.status === "processing"
                Accessible.name: row.fileName
                Accessible.description: Math.round(Math.max(0, Math.min(1, row.progress)) * 100) + "%"
                Layout.fillWidth: true
                Layout.topMargin: 2
                from: 0; to: 1
                value: row.progress
                background: Rectangle { implicitHeight: 4; radius: 2; color: T.c.line }
                contentItem: Item {
                    implicitHeight: 4
                    Rectangle { width: parent.width * Math.max(0, Math.min(1, row.progress)); height: parent.height; radius: 2; color: T.blue }
                }
            }
        }
        BusyIndicator {
            visible: row.status === "processing"
            running: visible
            implicitWidth: 18
            implicitHeight: 18
        }
        IconButton {
            objectName: "moveUpButton"
            visible: row.status === "waiting"
            enabled: row.canMoveUp
            iconName: "arrow.up"
            help: T.t("上移")
            onClicked: page.model.move(row.jobId, -1)
        }
        IconButton {
            objectName: "moveDownButton"
            visible: row.status === "waiting"
            enabled: row.canMoveDown
            iconName: "arrow.down"
            help: T.t("下移")
            onClicked: page.model.move(row.jobId, 1)
        }
        ToolbarButton {
            objectName: "retryButton"
            visible: row.canRetry
            text: T.t("重试")
            font.pixelSize: 12
            onClicked: page.model.retry(row.jobId)
        }
        ToolbarButton {
            objectName: "cancelButton"
            visible: row.status === "processing"
            text: T.t("取消")
            font.pixelSize: 12
            Accessible.name: T.t("取消转录")
            onClicked: page.model.cancel(row.jobId)
        }
        IconButton {
            objectName: "removeButton"
            visible: row.status !== "processing"
            iconName: "xmark"
            help: T.t("移除")
            onClicked: page.model.remove(row.jobId)
        }
    }

    PreferencesPage {
        id: mainView
        objectName: "mainView"
        visible: !page.model.showingSettings
        anchors.fill: parent
        title: T.t("文件转录")
        trailing: Component {
            ToolbarButton {
                objectName: "settingsButton"
                iconName: "gearshape"
                text: T.t("设置")
                Accessible.name: T.t("文件转录设置")
                ToolTip.text: T.t("文件转录设置")
                ToolTip.visible: hovered
                ToolTip.delay: 600
                onClicked: page.model.showingSettings = true
            }
        }

        // The import area: the whole card takes drops and hover.
        Item {
            id: importArea
            objectName: "importArea"
            Layout.fillWidth: true
            implicitHeight: Math.max(180, importColumn.implicitHeight + 48)
            property int motionTrigger: 0
            readonly property bool targeted: drop.containsDrag
            readonly property bool hovered: hover.hovered
            readonly property bool emphasised: targeted || hovered
            property real strokeOpacity: targeted ? 0.8 : hovered ? 0.45 : 0.1
            property real strokeWidth: targeted ? 2 : 1
            Behavior on strokeOpacity { enabled: !T.reduceMotion; NumberAnimation { duration: 160; easing.type: Easing.OutQuad } }
            onStrokeOpacityChanged: border.requestPaint()
            onStrokeWidthChanged: border.requestPaint()
            onTargetedChanged: if (targeted && !T.reduceMotion) motionTrigger += 1

            Rectangle { anchors.fill: parent; radius: 14; color: T.c.surface }
            Canvas {
                id: border
                anchors.fill: parent
                renderStrategy: Canvas.Cooperative
                onWidthChanged: requestPaint()
                onHeightChanged: requestPaint()
                Connections { target: Env; function onAppearanceChanged() { border.requestPaint() } }
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    const w = importArea.strokeWidth, r = 14, inset = w / 2
                    ctx.strokeStyle = Qt.rgba(T.c.ink.r, T.c.ink.g, T.c.ink.b, importArea.strokeOpacity)
                    ctx.lineWidth = w
                    ctx.miterLimit = 10
                    ctx.setLineDash([6 / w, 6 / w])
                    ctx.beginPath()
                    ctx.roundedRect(inset, inset, width - w, height - w, r - inset, r - inset)
                    ctx.stroke()
                }
            }
            HoverHandler {
                id: hover
                onHoveredChanged: if (hovered && !T.reduceMotion) importArea.motionTrigger += 1
            }
            ColumnLayout {
                id: importColumn
                anchors.centerIn: parent
                width: parent.width - 48
                spacing: 14
                LucideDownloadMotion {
                    objectName: "downloadMotion"
                    Layout.alignment: Qt.AlignHCenter
                    trigger: importArea.motionTrigger
                    color: T.c.icon
                }
                Text {
                    objectName: "importPrompt"
                    Layout.alignment: Qt.AlignHCenter
                    text: importArea.targeted ? T.t("松开以加入队列") : T.t("将音频或视频拖到这里")
                    font.pixelSize: 17
                    font.weight: Font.Medium
                    color: T.c.ink
                    Accessible.name: text
                }
                ToolbarButton {
                    objectName: "chooseFilesButton"
                    Layout.alignment: Qt.AlignHCenter
                    role: "primary"
                    leftPadding: 14
                    rightPadding: 14
                    text: T.t("选择文件…")
                    onClicked: page.model.chooseFiles()
                }
            }
            DropArea {
                id: drop
                anchors.fill: parent
                keys: ["text/uri-list"]
                onDropped: function (event) {
                    page.model.handleDrop(event.urls)
                    event.accept()
                }
            }
        }

        // Shown while the file-transcription model set is incomplete or downloading.
        PreferencesGroup {
            objectName: "attentionRow"
            visible: page.model.attention.needsAttention === true
            RowLayout {
                id: attentionLine
                // Why its buttons are offered: the notice beside them.
                readonly property string reason: [page.model.attention.title || "", page.model.attention.summary || ""]
                                                 .filter(t => t !== "").join("\n")
                Layout.fillWidth: true
                spacing: 12
                Icon { name: "arrow.down.circle"; size: 16; color: T.c.muted; Layout.alignment: Qt.AlignTop }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: 4
                    Text {
                        objectName: "attentionTitle"
                        text: page.model.attention.title || ""
                        font.pixelSize: 13
                        font.weight: Font.Medium
                        color: T.c.ink
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    Text {
                        objectName: "attentionSummary"
                        text: page.model.attention.summary || ""
                        color: T.c.muted
                        font.pixelSize: 11
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                Item { Layout.minimumWidth: 8 }
                ToolbarButton {
                    objectName: "downloadMissingModelsButton"
                    Layout.alignment: Qt.AlignTop
                    visible: page.model.attention.canDownload === true
                    role: "primary"
                    text: page.model.attention.downloadTitle || ""
                    Accessible.description: attentionLine.reason
                    onClicked: page.model.downloadMissingModels()
                }
                ToolbarButton {
                    objectName: "showModelsButton"
                    Layout.alignment: Qt.AlignTop
                    text: T.t("查看模型")
                    Accessible.description: attentionLine.reason
                    onClicked: page.model.showModelSettings()
                }
            }
        }

        RowLayout {
            objectName: "queueErrorLine"
            visible: page.model.showsLastError
            Layout.fillWidth: true
            spacing: 6
            Icon { name: "exclamationmark.circle"; size: 14; color: T.c.destructive; Layout.alignment: Qt.AlignTop }
            Text {
                text: page.model.lastErrorMessage
                color: T.c.destructive
                font.pixelSize: 12
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.name: text
            }
        }

        ColumnLayout {
            objectName: "queueSection"
            visible: page.model.hasQueue
            Layout.fillWidth: true
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 4
                Text {
                    text: T.t("转录任务")
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: T.c.ink
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
            }
            PreferencesGroup {
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: page.model.queue
                        delegate: QueueRow {}
                    }
                }
            }
        }

        // The newest transcripts of the output folder; ten unless expanded.
        ColumnLayout {
            id: recentSection
            objectName: "recentSection"
            Layout.fillWidth: true
            spacing: 8
            readonly property bool empty: page.model.recentFiles.length === 0
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 4
                Text {
                    objectName: "recentHeader"
                    text: recentSection.empty ? T.t("文稿") : T.t("最近文稿")
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: T.c.ink
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Item { Layout.fillWidth: true }
                AbstractButton {
                    Accessible.onPressAction: if (enabled) clicked()
                    FocusRing {}
                    objectName: "openFolderHeaderButton"
                    visible: !recentSection.empty
                    hoverEnabled: true
                    Accessible.role: Accessible.Button
                    Accessible.name: T.t("打开文稿文件夹")
                    onClicked: page.model.openTranscriptFolder()
                    contentItem: Text {
                        text: T.t("打开文稿文件夹")
                        font.pixelSize: 11
                        font.underline: parent.hovered
                        color: T.c.ink
                    }
                    background: Item {}
                }
            }
            PreferencesGroup {
                Text {
                    objectName: "recentEmptyDescription"
                    visible: page.model.recentFiles.length === 0
                    text: T.t("转录完成后，文稿会保存在输出文件夹，并显示在这里。")
                    color: T.c.muted
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                ToolbarButton {
                    objectName: "openFolderButton"
                    visible: page.model.recentFiles.length === 0
                    text: T.t("打开文稿文件夹")
                    onClicked: page.model.openTranscriptFolder()
                }
                ColumnLayout {
                    visible: page.model.recentFiles.length > 0
                    Layout.fillWidth: true
                    spacing: 0
                    Repeater {
                        model: page.model.recentFiles
                        delegate: ColumnLayout {
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            spacing: 0
                            RowSeparator { visible: index > 0; opacity: 0.6 }
                            AbstractButton {
                                id: entry
                                Accessible.onPressAction: if (enabled) clicked()
                                FocusRing {}
                                objectName: "recentEntry"
                                readonly property bool noted: modelData.speakerNote.length > 0
                                Layout.fillWidth: true
                                implicitHeight: noted ? 50 : 34
                                hoverEnabled: true
                                Accessible.role: Accessible.Button
                                Accessible.name: modelData.source.length > 0 ? modelData.name + " " + modelData.source
                                                                             : modelData.name
                                Accessible.description: modelData.speakerNote
                                onClicked: page.model.openFile(modelData.path)
                                background: Rectangle {
                                    radius: 6
                                    color: entry.hovered ? Qt.rgba(T.c.line.r, T.c.line.g, T.c.line.b, 0.35) : "transparent"
                                }
                                contentItem: RowLayout {
                                    spacing: 8
                                    Icon { name: "file-text"; size: 16; color: T.c.icon }
                                    ColumnLayout {
                                        spacing: 2
                                        Layout.fillWidth: true
                                        Text {
                                            // Files imported together differ by their source's name.
                                            text: modelData.source.length > 0 ? modelData.name + "  ·  " + modelData.source
                                                                              : modelData.name
                                            font.pixelSize: 13
                                            color: T.c.ink
                                            elide: Text.ElideMiddle
                                            maximumLineCount: 1
                                            Layout.fillWidth: true
                                        }
                                        // Fewer than two speakers found where they were asked for:
                                        // news about the transcript, in the muted colour of a note.
                                        RowLayout {
                                            visible: entry.noted
                                            spacing: 4
                                            Layout.fillWidth: true
                                            Icon { name: "user-round"; size: 12; color: T.c.muted }
                                            Text {
                                                objectName: "recentSpeakerNote"
                                                text: modelData.speakerNote
                                                color: T.c.muted
                                                font.pixelSize: 11
                                                elide: Text.ElideRight
                                                maximumLineCount: 1
                                                Layout.fillWidth: true
                                                Accessible.role: Accessible.StaticText
                                                Accessible.name: text
                                            }
                                        }
                                    }
                                    Text { text: modelData.modified; color: T.c.muted; font.pixelSize: 11 }
                                }
                            }
                        }
                    }
                    RowSeparator { visible: page.model.hiddenRecentCount > 0; opacity: 0.6 }
                    AbstractButton {
                        id: expand
                        Accessible.onPressAction: if (enabled) clicked()
                        FocusRing {}
                        objectName: "recentToggle"
                        visible: page.model.hiddenRecentCount > 0
                        Layout.fillWidth: true
                        implicitHeight: 32
                        hoverEnabled: true
                        Accessible.role: Accessible.Button
                        Accessible.name: page.model.recentExpanded ? T.t("收起最近文稿") : T.t("查看更多文稿")
                        Accessible.description: page.model.recentExpanded ? T.t("已展开") : T.t("显示最近 10 篇")
                        onClicked: page.model.recentExpanded = !page.model.recentExpanded
                        background: Item {}
                        contentItem: RowLayout {
                            spacing: 8
                            Text {
                                objectName: "recentToggleLabel"
                                text: page.model.recentExpanded ? T.t("收起")
                                                                : T.t("查看更多（还有 {0} 篇）", [String(page.model.hiddenRecentCount)])
                                font.pixelSize: 12
                                font.underline: expand.hovered
                                color: T.c.ink
                                Layout.fillWidth: true
                            }
                            Icon { name: page.model.recentExpanded ? "chevron.up" : "chevron.down"; size: 16; color: T.c.ink }
                        }
                    }
                }
            }
        }
    }

    PreferencesPage {
        id: settingsView
        objectName: "settingsView"
        visible: page.model.showingSettings
        anchors.fill: parent
        title: T.t("文件转录设置")

        SegmentedPicker {
            objectName: "settingsTabs"
            label: T.t("设置分类")
            options: [T.t("模型与识别"), T.t("文件保存")]
            currentIndex: page.model.settingsTab
            onChosen: (index) => page.model.settingsTab = index
        }

        TranscriptModelPreferencesPanel {
            objectName: "modelPanel"
            visible: page.model.settingsTab === 0
            Layout.fillWidth: true
            model: page.model.modelPanel
        }

        FileSavingPreferencesContent {
            objectName: "savingPanel"
            visible: page.model.settingsTab === 1
            Layout.fillWidth: true
        }
    }
}
