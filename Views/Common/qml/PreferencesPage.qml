import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A settings page: title, subtitle and the page's groups in a scrolling column.
Flickable {
    id: page
    property string title
    property string subtitle
    // A small tag beside the title ("MCP"); empty: none.
    property string titleTag
    // An accessory at the trailing end of the title row (a toolbar button); null: none.
    property Component trailing: null
    default property alias content: column.data
    contentWidth: width
    contentHeight: column.implicitHeight + 64
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}
    Accessible.role: Accessible.Pane
    Accessible.name: title

    ColumnLayout {
        id: column
        x: 32
        y: 24
        width: Math.min(page.width - 64, 720)
        spacing: 24
        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                Text {
                    text: page.title
                    font.pixelSize: 22
                    font.weight: Font.DemiBold
                    color: T.c.ink
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                TechnologyTag { visible: page.titleTag.length > 0; text: page.titleTag }
                Item { visible: page.trailing !== null; Layout.fillWidth: true }
                Loader { active: page.trailing !== null; sourceComponent: page.trailing }
            }
            Text {
                visible: text.length > 0
                text: page.subtitle
                font.pixelSize: 13
                color: T.c.muted
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.name: text
            }
        }
    }
}
