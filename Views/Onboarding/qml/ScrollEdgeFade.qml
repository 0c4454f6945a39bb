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
    // is covered from the box's top, so no half box or icon stays, unless the box
    // shows a whole text above the cut (a card with its title): covering that card
    // from its top would blank all it shows, so only the cut line is covered. The
    // scroll offset and width are passed so the binding follows them.
    function firstCut(contentY, width) {
        const edge = area.height
        const cuts = []
        const holdsText = function (item) {
            if (item.lineCount > 0 && item.contentHeight > 0)
                return true
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (child.visible && child.opacity !== 0 && holdsText(child))
                    return true
            }
            return false
        }
        // box: the innermost drawn box around the item ({ top, whole, outer }), or null.
        const visit = function (item, box) {
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (child === fade || !child.visible || child.opacity === 0)
                    continue
                const at = child.mapToItem(area, 0, 0).y
                if (at + child.height <= edge && box && holdsText(child))
                    for (let b = box; b; b = b.outer)
                        b.whole = true
                // Wholly above or below the edge: nothing in it is cut.
                if (at >= edge || at + child.height <= edge)
                    continue
                if (child.lineCount > 0 && child.contentHeight > 0) {
                    const line = child.contentHeight / child.lineCount
                    const whole = Math.floor((edge - at) / line + 0.01)
                    if (whole < child.lineCount)
                        cuts.push({ line: at + whole * line, first: whole === 0, box: box })
                }
                // A drawn box (a card, a quote) that the edge cuts.
                const drawn = child.radius !== undefined && child.color !== undefined && child.color.a > 0
                visit(child, drawn ? { top: at, whole: false, outer: box } : box)
            }
        }
        visit(area.contentItem, null)
        let found = { top: edge, soft: false }
        for (const cut of cuts) {
            const fromBox = cut.box !== null && !cut.box.whole
            const top = fromBox ? cut.box.top : cut.line
            if (top < found.top)
                found = { top: top, soft: fromBox || cut.first }
        }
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
