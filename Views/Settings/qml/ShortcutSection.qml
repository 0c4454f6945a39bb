import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Settings

// One mode's shortcut row: title, recorder, reset button; in a card unless embedded.
Item {
    id: section
    property string mode: "dictate"
    property bool embedded: false
    property string language: "zh"
    readonly property alias controller: controller
    readonly property alias recorder: row.recorder

    implicitWidth: embedded ? row.implicitWidth : group.implicitWidth
    implicitHeight: embedded ? row.implicitHeight : group.implicitHeight

    ShortcutSectionController {
        id: controller
        mode: section.mode
        language: section.language
    }

    RowLayout {
        id: row
        property alias recorder: recorderField
        parent: section.embedded ? section : group.cardItem
        width: parent ? parent.width : implicitWidth
        Layout.fillWidth: true
        Layout.minimumHeight: 28

        Label { text: controller.title }
        Item { Layout.fillWidth: true }
        ShortcutRecorder {
            id: recorderField
            shortcut: controller.shortcut
            prompt: controller.recordingPrompt
            label: controller.title
            onShortcutChanged: controller.shortcut = shortcut
        }
        ToolButton {
            id: reset
            text: "\u21BA"
            flat: true
            enabled: !controller.isDefault
            ToolTip.visible: hovered
            ToolTip.text: controller.resetTooltip
            // Heard as what it does, not as the arrow it shows.
            Accessible.name: controller.resetTooltip
            onClicked: controller.resetToDefault()
        }
    }

    FeatureShortcutsGroup {
        id: group
        property Item cardItem: cardHolder
        visible: !section.embedded
        width: section.width
        hint: controller.bindingLine.length > 0 ? controller.hint + "\n" + controller.bindingLine : controller.hint
        Item {
            id: cardHolder
            Layout.fillWidth: true
            implicitHeight: row.implicitHeight
        }
    }
}
