import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common
import Brintovale.Environment

// The cloud sentence recogniser's settings and its test on the shipped sample.
Rectangle {
    id: root
    property var vm
    property var card: ({})
    Layout.fillWidth: true
    Layout.topMargin: 12
    radius: 12
    color: T.c.surface
    border.color: Qt.rgba(T.c.muted.r, T.c.muted.g, T.c.muted.b, 0.2)
    implicitHeight: column.implicitHeight + 32
    ColumnLayout {
        id: column
        x: 16; y: 16; width: parent.width - 32
        spacing: 16
        Text { text: T.t("豆包一句话识别配置"); font.pixelSize: 14; font.weight: Font.DemiBold; color: T.c.ink }
        RowLayout {
            Text { text: "App ID"; font.pixelSize: 13; color: T.c.ink; Layout.fillWidth: true }
            TextField { implicitWidth: 280; placeholderText: T.t("应用 ID"); text: root.card.appID || ""; onTextEdited: root.vm.setCloudAppID(text) }
        }
        RowLayout {
            Text { text: "Cluster"; font.pixelSize: 13; color: T.c.ink; Layout.fillWidth: true }
            ComboBox {
                implicitWidth: 220
                model: root.card.clusters || []
                textRole: "text"; valueRole: "value"
                currentIndex: { const o = root.card.clusters || []; for (let i = 0; i < o.length; ++i) if (o[i].value === root.card.cluster) return i; return -1 }
                onActivated: (index) => root.vm.setCloudCluster(root.card.clusters[index].value)
            }
        }
        Text { visible: !!root.card.clusterNote; text: root.card.clusterNote || ""; font.pixelSize: 11; color: T.c.muted }
        RowLayout {
            Text { text: "Access token"; font.pixelSize: 13; color: T.c.ink; Layout.fillWidth: true }
            TextField { implicitWidth: 280; placeholderText: "Access Token"; echoMode: TextInput.Password; property bool secret: true; property string secretName: "Access Token"; Component.onCompleted: Env.keepSecretFromAssistiveTools(this); onTextEdited: root.vm.setCloudAccessToken(text) }
        }
        RowLayout {
            spacing: 12
            ToolbarButton {
                role: "primary"
                enabled: !root.vm.isTestingDoubaoSentenceRecognition
                text: root.vm.isTestingDoubaoSentenceRecognition ? "…" : T.t("测试识别")
                onClicked: root.vm.testDoubaoSentenceRecognition()
            }
            Text {
                visible: !!root.card.result
                text: root.card.result ? root.card.result.text : ""
                color: root.card.result && root.card.result.success ? T.c.success : T.c.destructive
                font.pixelSize: 11; maximumLineCount: 3; wrapMode: Text.Wrap; elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        Text { text: T.t("该引擎仅用于实时录音转写与点击测试，不参与导入文件转录。"); font.pixelSize: 11; color: T.c.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
    }
}
