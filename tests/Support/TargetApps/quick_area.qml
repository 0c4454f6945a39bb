// A Qt Quick scene with one Qt Quick Controls TextArea, run by Qt's own `qml`
// runtime. It reports on standard error what a test needs to see: the window's
// activation, the area's focus and every change of its text.
import QtQuick
import QtQuick.Controls

ApplicationWindow {
    title: "Quick target"
    width: 420
    height: 260
    visible: true
    onActiveChanged: console.log("active=" + active)

    TextArea {
        id: area
        anchors.fill: parent
        focus: true
        Accessible.name: "area"
        onActiveFocusChanged: console.log("focus=" + activeFocus)
        onTextChanged: console.log("text=" + JSON.stringify(text))
    }

    Component.onCompleted: area.forceActiveFocus()
}
