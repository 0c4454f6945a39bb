import QtQuick

// The keyboard-focus indicator of the application's own controls: a ring just
// outside the control, shown while the focus came from the keyboard (Tab, arrows).
Rectangle {
    property Item control: parent
    property real cornerRadius: 8
    visible: control !== null && control.visualFocus === true && control.enabled
    x: -3
    y: -3
    width: control ? control.width + 6 : 0
    height: control ? control.height + 6 : 0
    radius: cornerRadius + 3
    color: "transparent"
    border.width: 2
    border.color: T.blue
    z: 100
}
