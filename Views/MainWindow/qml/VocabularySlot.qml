import QtQuick
import Brintovale.Common
import "qrc:/Brintovale/Vocabulary"

// The dictionary page in the main window; its page model comes as `vm`.
Item {
    id: slot
    property var vm
    VocabularyPage {
        anchors.fill: parent
        pageModel: slot.vm
        theme: T.c
    }
}
