// A Qt Quick window with one text field; every change of the field's text is printed.
import QtQuick
import QtQuick.Controls

Window {
    width: 420
    height: 120
    visible: true
    title: "Qt Quick window"
    TextField {
        anchors.fill: parent
        anchors.margins: 20
        focus: true
        onTextChanged: console.log("text:" + text)
    }
}
