import QtQuick

// The signed-out avatar: a person on a lilac disc. Screen readers skip it.
Item {
    implicitWidth: 36
    implicitHeight: 36
    Accessible.ignored: true
    AccountPalette { id: palette }
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: palette.lilac
        antialiasing: true
    }
    Image {
        anchors.centerIn: parent
        width: 22
        height: 22
        source: "icons/person.svg"
        sourceSize: Qt.size(44, 44)
    }
}
