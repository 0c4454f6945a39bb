import QtQuick
import QtQuick.Controls

// Over a scrolling area's lower edge while more lies below it: at rest the area ends
// on whole lines (a text line the edge would cut is covered from its top, so no line
// shows only its upper half; the scroll bar says more lies below); elsewhere, and
// while the area moves, a fade softens the edge.
// Declared inside the area, it moves onto the area itself so it stays put.
Item {
    id: fade
    required property Flickable area
    property color tint: OnboardingTheme.cream
    Component.onCompleted: parent = area
    x: 0
    y: 0
    z: 1
    // The scroll bar beside it stays whole, the sign that more lies below.
    width: area.width - (area.ScrollBar.vertical && area.ScrollBar.vertical.visible ? area.ScrollBar.vertical.width : 0)
    height: area.height
    visible: area.contentHeight > area.height + 1 && area.contentY + area.height < area.contentHeight - 1
    // Where the covered part begins, in the area's coordinates, and whether only a
    // gap or a box's margin lies right above it (a short fade then softens the cut).
    readonly property var cover: visible && !area.moving ? firstCut(area.contentY, area.width)
                                                          : ({ top: area.height, soft: false })
    readonly property real coverTop: cover.top

    // The top of the highest text line the lower edge cuts (the edge itself when it
    // cuts none); a cut text inside a box the edge cuts too (a quote with its icon)
    // is covered from the box's top, so no half box or icon stays. The scroll offset and
    // width are passed so the binding follows them.
    function firstCut(contentY, width) {
        const edge = area.height
        let found = { top: edge, soft: false }
        const visit = function (item, boxTop) {
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (child === fade || !child.visible || child.opacity === 0)
                    continue
                const at = child.mapToItem(area, 0, 0).y
                // Wholly above or below the edge: nothing in it is cut.
                if (at >= edge || at + child.height <= edge)
                    continue
                if (child.lineCount > 0 && child.contentHeight > 0) {
                    const line = child.contentHeight / child.lineCount
                    const whole = Math.floor((edge - at) / line + 0.01)
                    const inBox = boxTop < edge
                    const top = inBox ? boxTop : at + whole * line
                    if (whole < child.lineCount && top < found.top)
                        found = { top: top, soft: inBox || whole === 0 }
                }
                // A drawn box (a card, a quote) that the edge cuts.
                const box = child.radius !== undefined && child.color !== undefined && child.color.a > 0
                visit(child, box ? at : boxTop)
            }
        }
        visit(area.contentItem, edge)
        return { top: Math.max(0, found.top), soft: found.soft }
    }

    Rectangle {
        readonly property bool covering: fade.coverTop < fade.area.height - 0.5
        width: parent.width
        // Short above a covered box or first line, none right under a whole line
        // (it stays legible).
        visible: !covering || fade.cover.soft
        height: Math.min(covering ? 6 : 36, fade.area.height / 4)
        y: fade.coverTop - height
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.rgba(fade.tint.r, fade.tint.g, fade.tint.b, 0) }
            GradientStop { position: 1; color: fade.tint }
        }
    }
    Rectangle {
        width: parent.width
        y: fade.coverTop
        height: fade.area.height - fade.coverTop
        color: fade.tint
    }
}
