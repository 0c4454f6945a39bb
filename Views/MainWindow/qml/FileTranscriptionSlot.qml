import QtQuick
import "qrc:/Brintovale/FileTranscription"

// The file-transcription page in the main window; its view model comes as `vm`.
Item {
    id: slot
    property var vm
    FileTranscriptionPage {
        anchors.fill: parent
        model: slot.vm
    }
}
