import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common

// An answer in Markdown: each text run is one selectable rich text, each code block
// a card of its own. `model` is the C++ MarkdownTextModel.
ColumnLayout {
    id: view
    property var model
    spacing: 8
    Binding { target: view.model; property: "mutedColor"; value: T.c.muted.toString() }
    Binding { target: view.model; property: "accentColor"; value: T.blue.toString() }

    Repeater {
        model: view.model ? view.model.groups : []
        delegate: Loader {
            Layout.fillWidth: true
            sourceComponent: modelData.kind === "code" ? codeCard : textRun
            property var group: modelData
        }
    }

    Component {
        id: textRun
        TextEdit {
            objectName: "answerTextRun"
            width: parent ? parent.width : 0
            text: group.html
            textFormat: TextEdit.RichText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            color: T.c.ink
            selectionColor: T.blue
            font.pixelSize: 15
            onLinkActivated: (link) => view.model.openLink(link)
            HoverHandler { cursorShape: parent.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.IBeamCursor }
            Accessible.role: Accessible.StaticText
            Accessible.name: getText(0, length)
        }
    }
    Component {
        id: codeCard
        Rectangle {
            objectName: "answerCodeCard"
            width: parent ? parent.width : 0
            implicitHeight: code.implicitHeight + 24
            radius: 8
            color: T.c.surface
            TextEdit {
                id: code
                x: 12
                y: 12
                width: parent.width - 24
                text: group.code
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                color: T.c.ink
                selectionColor: T.blue
                font.family: "monospace"
                font.pixelSize: 12
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
