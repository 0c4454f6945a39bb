import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The dictionary page: learning switch, terms, format preferences, phrases,
// candidates, ignored terms and clearing; every list comes from the page model.
Rectangle {
    id: page
    property QtObject pageModel
    // The window's palette (light or dark); null keeps the light one.
    property var theme: null
    color: colors.canvas
    implicitWidth: 640
    implicitHeight: 720

    VocabularyColors { id: colors; theme: page.theme }

    property bool isCandidatesExpanded: false
    property bool isIgnoredExpanded: false
    property var entryToDelete: null

    function t(key, args) { return pageModel.language, pageModel.tr(key, args || []) } // follows a language switch

    component Card: Rectangle {
        default property alias content: inner.data
        Layout.fillWidth: true
        implicitHeight: inner.implicitHeight + 36
        radius: 14
        color: colors.surface
        border.color: colors.line
        ColumnLayout {
            id: inner
            x: 18; y: 18
            width: parent.width - 36
            spacing: 12
        }
    }

    component IconButton: ToolButton {
        property string glyph
        property string label
        text: glyph
        Accessible.name: label
        font.pixelSize: 14
    }

    component RuleRow: RowLayout {
        id: ruleRow
        property var entry
        property bool withTerm: true
        Layout.fillWidth: true
        spacing: 6
        Item { Layout.fillWidth: true; implicitHeight: 1; visible: false }
        IconButton {
            glyph: "\u24D8"
            label: ruleRow.withTerm ? page.t("详情 {0}", [ruleRow.entry.term]) : page.t("详情")
            onClicked: detailSheet.openFor(ruleRow.entry.id)
        }
        IconButton {
            objectName: "delete-" + ruleRow.entry.term
            glyph: "\u2715"
            label: ruleRow.withTerm ? page.t("删除 {0}", [ruleRow.entry.term]) : page.t("删除")
            onClicked: { page.entryToDelete = ruleRow.entry; deleteDialog.open() }
        }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: parent.width
            spacing: 18

            ColumnLayout {
                Layout.margins: 24
                Layout.bottomMargin: 0
                spacing: 4
                Text { text: page.t("词典"); font.pixelSize: 24; font.family: "serif"; color: colors.ink }
                Text { text: page.t("管理表达中常用的术语与偏好。"); color: colors.muted }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.bottomMargin: 24
                spacing: 18

                Text {
                    objectName: "loadNotice"
                    visible: pageModel.loadNotice !== ""
                    text: pageModel.loadNotice
                    color: colors.destructive
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }

                Card {
                    RowLayout {
                        Layout.fillWidth: true
                        ColumnLayout {
                            Layout.fillWidth: true
                            // The texts fill the column, so the switch sits at the card's end.
                            Text { text: page.t("从纠正中自动学习"); color: colors.ink; Layout.fillWidth: true }
                            Text { text: page.t("记录你的纠正，证据充分后自动加入词典。"); color: colors.muted; font.pixelSize: 11; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        }
                        Switch {
                            objectName: "learningSwitch"
                            Accessible.name: page.t("从纠正中自动学习")
                            checked: pageModel.learningEnabled
                            onToggled: pageModel.learningEnabled = checked
                        }
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    RowLayout {
                        Layout.fillWidth: true
                        Text { text: page.t("术语"); color: colors.ink; font.weight: Font.Medium }
                        Item { Layout.fillWidth: true }
                        Button { objectName: "addTerm"; text: page.t("添加词条"); highlighted: true; onClicked: termEditor.openFresh() }
                    }
                    Text {
                        objectName: "summary"
                        visible: pageModel.summaryText !== ""
                        text: pageModel.summaryText
                        color: colors.muted
                        font.pixelSize: 11
                    }
                    Card {
                        ColumnLayout {
                            objectName: "emptyState"
                            visible: pageModel.showEmptyState
                            Layout.fillWidth: true
                            // A layout whose rows do not fill stops at its widest row otherwise.
                            Layout.maximumWidth: Number.POSITIVE_INFINITY
                            Layout.topMargin: 32
                            Layout.bottomMargin: 32
                            spacing: 12
                            Text { Layout.alignment: Qt.AlignHCenter; text: page.t("词"); font.pixelSize: 36; color: colors.muted }
                            Text {
                                Layout.alignment: Qt.AlignHCenter
                                horizontalAlignment: Text.AlignHCenter
                                text: page.t("添加品牌名、人名、术语，") + "\n" + page.t("提高识别准确率。")
                                color: colors.muted
                            }
                            Button { Layout.alignment: Qt.AlignHCenter; text: page.t("添加词条"); highlighted: true; onClicked: termEditor.openFresh() }
                        }
                        Text {
                            visible: !pageModel.showEmptyState && pageModel.terms.length === 0
                            text: page.t("暂无术语")
                            color: colors.muted
                        }
                        Repeater {
                            model: pageModel.terms
                            delegate: RowLayout {
                                required property var modelData
                                Layout.fillWidth: true
                                spacing: 8
                                Text { text: modelData.term; color: colors.ink; elide: Text.ElideRight }
                                Rectangle {
                                    visible: modelData.pronounBadge !== ""
                                    implicitWidth: badge.implicitWidth + 12
                                    implicitHeight: badge.implicitHeight + 4
                                    radius: height / 2
                                    color: Qt.rgba(0.5, 0.5, 0.5, 0.12)
                                    Text { id: badge; anchors.centerIn: parent; text: modelData.pronounBadge; color: colors.muted; font.pixelSize: 11 }
                                }
                                Text { visible: modelData.learned; text: "\u2726"; font.pixelSize: 10; color: colors.muted }
                                Item { Layout.fillWidth: true }
                                RuleRow { entry: modelData; Layout.fillWidth: false }
                            }
                        }
                    }
                }

                Card {
                    visible: pageModel.formats.length > 0
                    Text { text: "123 " + page.t("格式偏好"); color: colors.ink; font.weight: Font.Medium }
                    Repeater {
                        model: pageModel.formats
                        delegate: RowLayout {
                            required property var modelData
                            Layout.fillWidth: true
                            Text { visible: modelData.hasFormat; text: modelData.category; color: colors.ink }
                            Text { visible: modelData.hasFormat; text: "→"; color: colors.muted }
                            Text { visible: modelData.hasFormat; text: modelData.pattern; font.bold: true; color: colors.ink }
                            Item { Layout.fillWidth: true }
                            RuleRow { entry: modelData; withTerm: false; Layout.fillWidth: false }
                        }
                    }
                    Text { text: page.t("从你的纠正中学习：数字、日期等格式自动适配你的偏好。"); color: colors.muted; font.pixelSize: 11 }
                }

                Card {
                    visible: pageModel.phrases.length > 0
                    Text { text: "\u201C " + page.t("常用短语"); color: colors.ink; font.weight: Font.Medium }
                    Repeater {
                        model: pageModel.phrases
                        delegate: RowLayout {
                            required property var modelData
                            Layout.fillWidth: true
                            Text { text: modelData.term; color: colors.ink; maximumLineCount: 2; wrapMode: Text.Wrap; Layout.fillWidth: true }
                            RuleRow { entry: modelData; withTerm: false; Layout.fillWidth: false }
                        }
                    }
                    Text { text: page.t("从你的纠正中学习：确认的短语会作为上下文候选，仅在语境匹配时参考。"); color: colors.muted; font.pixelSize: 11 }
                }

                Card {
                    objectName: "candidatesCard"
                    visible: pageModel.candidates.length > 0
                    Button {
                        objectName: "candidatesDisclosure"
                        Layout.fillWidth: true
                        flat: true
                        Accessible.name: page.t("学习候选 {0}，{1} 项纠正有冲突", [pageModel.candidates.length, pageModel.conflictCount])
                        onClicked: page.isCandidatesExpanded = !page.isCandidatesExpanded
                        contentItem: RowLayout {
                            spacing: 8
                            Text { text: page.t("学习候选"); font.weight: Font.Medium; color: colors.ink }
                            Text { text: String(pageModel.candidates.length); color: colors.muted }
                            Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
                            Text {
                                visible: pageModel.conflictCount > 0
                                text: page.t("{0} 项纠正有冲突", [pageModel.conflictCount])
                                color: colors.muted
                                font.pixelSize: 11
                            }
                            Text { text: page.isCandidatesExpanded ? "\u25B4" : "\u25BE"; color: colors.muted }
                        }
                    }
                    ColumnLayout {
                        visible: page.isCandidatesExpanded
                        Layout.fillWidth: true
                        spacing: 16
                        Text {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            color: colors.muted
                            text: page.t("这些候选暂未用于转写。证据充分后会自动加入；你也可以提前加入或忽略。有冲突的纠正不会自动采用。")
                        }
                        Repeater {
                            model: pageModel.candidates
                            delegate: RowLayout {
                                required property var modelData
                                Layout.fillWidth: true
                                spacing: 12
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 3
                                    Text { text: modelData.term; font.weight: Font.Medium; color: colors.ink }
                                    Text { text: modelData.evidenceText; color: colors.muted; font.pixelSize: 11; maximumLineCount: 2; wrapMode: Text.Wrap; Layout.fillWidth: true }
                                }
                                Button { text: page.t("加入"); highlighted: true; onClicked: pageModel.confirmCandidate(modelData.id) }
                                Button { text: page.t("忽略"); onClicked: pageModel.rejectCandidate(modelData.id) }
                            }
                        }
                    }
                }

                Card {
                    visible: pageModel.ignored.length > 0
                    Button {
                        Layout.fillWidth: true
                        flat: true
                        Accessible.name: page.t("已忽略 {0}", [pageModel.ignored.length])
                        onClicked: page.isIgnoredExpanded = !page.isIgnoredExpanded
                        contentItem: RowLayout {
                            spacing: 8
                            Text { text: page.t("已忽略"); font.weight: Font.Medium; color: colors.ink }
                            Text { text: String(pageModel.ignored.length); color: colors.muted }
                            Item { Layout.fillWidth: true }
                            Text { text: page.isIgnoredExpanded ? "\u25B4" : "\u25BE"; color: colors.muted }
                        }
                    }
                    ColumnLayout {
                        visible: page.isIgnoredExpanded
                        Layout.fillWidth: true
                        spacing: 16
                        Text { text: page.t("这些词不会再次自动学习。你可以允许它们重新学习。"); color: colors.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        Repeater {
                            model: pageModel.ignored
                            delegate: RowLayout {
                                required property var modelData
                                Layout.fillWidth: true
                                Text { text: modelData.term; color: colors.ink }
                                Item { Layout.fillWidth: true }
                                Button { text: page.t("允许重新学习"); onClicked: pageModel.allowRelearning(modelData.id) }
                            }
                        }
                    }
                }

                Card {
                    visible: pageModel.entryCount > 0
                    Text {
                        visible: pageModel.sizeWarning !== ""
                        text: pageModel.sizeWarning
                        color: "orange"
                        font.pixelSize: 11
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Item { Layout.fillWidth: true }
                        Button { text: page.t("清空词库"); flat: true; onClicked: clearDialog.open() }
                    }
                }
            }
        }
    }

    TermEditorSheet {
        theme: page.theme
        id: termEditor
        pageModel: page.pageModel
        onAccepted: text => { pageModel.addTerm(text); termEditor.close() }
    }

    EntryDetailSheet {
        theme: page.theme
        id: detailSheet
        pageModel: page.pageModel
        onDeleteRequested: entry => {
            detailSheet.close()
            page.entryToDelete = entry
            Qt.callLater(() => deleteDialog.open())
        }
        onClosed: pageModel.refresh()
    }

    Dialog {
        id: deleteDialog
        anchors.centerIn: parent
        modal: true
        title: page.t("删除词条「{0}」？", [page.entryToDelete ? page.entryToDelete.term : ""])
        Label {
            width: 360
            wrapMode: Text.Wrap
            text: page.t("“允许重新学习”会在将来再次出现纠正时重建词条；“不再学习”会保留一个忽略标记。")
        }
        footer: DialogButtonBox {
            Button {
                text: page.t("删除，允许重新学习")
                onClicked: { if (page.entryToDelete) pageModel.removeEntry(page.entryToDelete.id); page.entryToDelete = null; deleteDialog.close() }
            }
            Button {
                text: page.t("删除且不再学习")
                onClicked: { if (page.entryToDelete) pageModel.deleteAndReject(page.entryToDelete.id); page.entryToDelete = null; deleteDialog.close() }
            }
            Button { text: page.t("取消"); onClicked: { page.entryToDelete = null; deleteDialog.close() } }
        }
    }

    Dialog {
        id: clearDialog
        anchors.centerIn: parent
        modal: true
        title: page.t("清空词库")
        Label { text: page.t("确定要清空所有 {0} 个术语吗？此操作不可撤销。", [pageModel.entryCount]) }
        footer: DialogButtonBox {
            Button { text: page.t("清空"); onClicked: { clearDialog.close(); pageModel.clearAll() } }
            Button { text: page.t("取消"); onClicked: clearDialog.close() }
        }
    }
}
