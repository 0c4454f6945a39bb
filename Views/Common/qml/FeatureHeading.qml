import QtQuick
import QtQuick.Layouts

// The heading of a feature section; its icon replays when the pointer enters.
RowLayout {
    id: heading
    property string title
    property string icon
    property int trigger: 0
    spacing: 10
    Layout.fillWidth: true
    Accessible.role: Accessible.Heading
    Accessible.name: title
    NavigationMotionIcon {
        visible: heading.icon.length > 0
        symbol: heading.icon
        size: 20
        trigger: heading.trigger
        color: T.c.ink
    }
    Text { text: heading.title; font.pixelSize: 18; font.weight: Font.DemiBold; color: T.c.ink; Layout.fillWidth: true }
    HoverHandler {
        onHoveredChanged: if (hovered && heading.icon.length > 0) heading.trigger += 1
    }
}
