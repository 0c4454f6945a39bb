import QtQuick
import QtQuick.Layouts
import "AgentClients.js" as Clients

// The agent clients that can use the connection: as many 140-point columns as the
// width allows, in table order, each a full-colour logo with its name.
GridLayout {
    id: grid
    readonly property int columnWidth: 140
    columns: Math.max(1, Math.floor((width + columnSpacing) / (columnWidth + columnSpacing)))
    rowSpacing: 12
    columnSpacing: 8
    Layout.fillWidth: true
    Repeater {
        model: Clients.clients
        delegate: RowLayout {
            objectName: "agentClient_" + index
            spacing: 8
            Layout.minimumWidth: grid.columnWidth
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
            Image {
                source: Clients.source(modelData.asset)
                sourceSize: Qt.size(44, 44)
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                fillMode: Image.PreserveAspectFit
                Accessible.ignored: true
            }
            Text {
                text: modelData.name
                font.pixelSize: 12
                color: T.c.muted
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
        }
    }
}
